// ServerSettings: the settings block of one virtual server as the web
// administration reads, shows and edits it, and LoadServerSettings, which
// reads one from the database.
//
// It is a plain value, copied whole: each session keeps one in its cache and
// every caller works on its own copy, so nothing here needs a lock.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/codecs.h"
#include "vserver/permissions.h"

namespace vx {

class TCustomStorage;

struct ServerSettings {
  int32_t ServerID = 0;  // 0: no such server
  int32_t UDPPort = 0;
  std::string ServerName;      // at most 29
  std::string PlatformTag;     // never stored, so a database read leaves it empty
  std::string WelcomeMessage;  // at most 255
  int32_t MaxUsers = 0;
  std::string ServerPassword;  // at most 29
  uint16_t ServerFlags = 0;    // 1 clan, 2 public, 4 freeware
  std::array<bool, kCodecCount> AllowedCodecs{};  // index = codec number
  std::string WebLinkURL;
  std::string WebPostURL;
  TGroupPermissions GroupPermissions{};  // indexed by TUserGroup
};

// Reads server `serverID` with read_server.sql and its six permission sets.
// A server that does not exist gives the zero record (ServerID 0). Takes the
// storage lock; storage errors reach the caller.
ServerSettings LoadServerSettings(TCustomStorage& storage, int32_t serverID);

}  // namespace vx
