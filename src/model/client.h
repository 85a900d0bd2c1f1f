// TClient: the record of one player.
//
// A voice player's record belongs to its server's player registry; the TCP
// query and the web pages use the same record for a logged-in administrator.
// The storage knows accounts only as TAccount; AccountOf and
// NewClientFromAccount carry the fields across. Records come
// from NewClient and go with FreeAndClearClient. The record has no lock of
// its own: whoever holds it in a list guards it with that list's lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/datetime.h"
#include "base/multi_list.h"
#include "base/short_text.h"
#include "storage/account.h"

namespace vx {

// Bits of TClient::PlayerPrivileges.
// PlayerFlags bits the server itself looks at; the client sets the others.
enum : uint16_t {
  pfChannelCommander = 1,
  pfRequestsVoice = 2,
  pfNoWhispers = 4,
  pfNoVoice = 32,
};

enum : uint16_t {
  ppServerAdmin = 1,
  ppAllowRegistration = 2,
  ppRegistered = 4,
  ppSuperServerAdmin = 8,
  ppChannelSticky = 16,
};

// Bits of TClient::ChannelPrivileges.
enum : uint16_t {
  cpChannelAdmin = 1,
  cpOperator = 2,
  cpVoice = 4,
  cpAutoOperator = 8,
  cpAutoVoice = 16,
};

// Keys only: the mute list stores player ids, no values.
using TMuteList = TMultiList<void>;

struct TClient {
  uint32_t ConnectionID = 0;
  int32_t PlayerID = 0;
  int32_t ChannelID = 0;  // set to -1 by the login until the player joins a channel
  uint16_t ChannelPrivileges = 0;
  uint16_t PlayerPrivileges = 0;
  uint16_t PlayerFlags = 0;
  // MuteList holds anybody: kept beside the flags, which the voice relay
  // reads for every recipient anyway, so that a player who mutes nobody
  // costs it no walk to the list.
  bool MutesAnyone = false;
  TShortString29 NickName;
  TShortString29 ClientInfo1;
  TShortString29 ClientInfo2;
  std::array<uint16_t, 4> ClientVersion{};  // major, minor, release, build
  TShortString29 LoginName;
  TShortString29 Password;  // as given at login; never the stored hash
  TDateTime Created = 0;
  uint8_t LoginStep3Flag = 0;
  uint8_t Removed = 0;
  TDateTime LastActive = 0;
  TDateTime LoginTime = 0;
  int32_t UploadBandwidth = 0;
  uint8_t LoggedIn = 0;
  int32_t DBID = 0;
  std::unique_ptr<TMuteList> MuteList;
  TDateTime FloodTime = 0;
  int32_t FloodCount = 0;
};

using TClientPtr = std::unique_ptr<TClient>;

// A new zero-filled record with an empty mute list (8 buckets).
TClientPtr NewClient();

// Frees the record and its mute list and leaves `client` empty; an empty
// pointer does nothing.
void FreeAndClearClient(TClientPtr& client);

// The account fields of a player record: id, login name, password, creation
// time and the server-admin bit.
TAccount AccountOf(const TClient& client);
// A new record holding an account as the storage returned it: server-admin
// bit, login name, Created and DBID (never a password).
TClientPtr NewClientFromAccount(const TAccount& account);

}  // namespace vx
