// What the web administration's live pages read from a running server (its
// connected players, its channels) and the actions they take on its
// players. Every action goes through one function here, so the pages and
// commands never build an external command block themselves; changes to
// players are made by the server's listener, which tells the players
// exactly as for the same TCP query command.
//
// Threads and locks: the caller holds the server list's lock, which keeps
// the server alive; the readers take the player registry's lock, then the
// channel tree's; the actions take the server's ServerLock inside
// RunExternalCommand and wait for the listener with no registry lock held.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vserver/external_command.h"
#include "vserver/server_bans.h"

namespace vx {

class TServerObject;

struct TLivePlayer {
  int32_t PlayerID = 0;
  std::string NickName;
  std::string LoginName;  // empty for an anonymous player
  int32_t ChannelID = 0;
  std::string ChannelName;
  uint16_t ChannelPrivileges = 0;
  uint16_t PlayerPrivileges = 0;
  uint16_t PlayerFlags = 0;
  int64_t ConnectedSeconds = 0;
  int64_t IdleSeconds = 0;
  std::string Address;  // the peer's IP address
};

struct TLiveChannel {
  int32_t ID = 0;
  int32_t ParentID = -1;  // -1 for a top-level channel
  std::string Name;
  uint16_t Flags = 0;
  uint16_t Codec = 0;
  uint16_t MaxUsers = 0;
  std::string Topic;
  std::string Description;
};

struct TLiveServer {
  std::vector<TLivePlayer> Players;    // in the registry's order
  std::vector<TLiveChannel> Channels;  // in the tree's order
};

// A snapshot of the players and channels of a running server.
TLiveServer ReadLiveServer(TServerObject& server);

// The actions. Each returns 0 or a negative result code (ResultCodeText):
// -100 when the player is not connected (any more), -10 when the listener
// did not answer in time.
int32_t RunSendMessage(TServerObject& server, int32_t playerID, const std::string& sender, const std::string& text);
int32_t RunMove(TServerObject& server, int32_t playerID, int32_t channelID);
// `by` is the administrator's name, shown to the server admins on the server.
int32_t RunKick(TServerObject& server, int32_t playerID, const std::string& reason, const std::string& by);
// Kicks the player from its channel into the default channel; `allRights`
// for a superadmin, who takes away all its privileges in that channel.
int32_t RunKickFromChannel(TServerObject& server, int32_t playerID, const std::string& reason, const std::string& by,
                           bool allRights);
// "registered" or "unregistered" for a top-level channel, as the query's
// "channelset".
int32_t RunSetChannel(TServerObject& server, int32_t channelID, const std::string& what);
// The channel changes, made by the listener as the voice commands make them
// and checked as they check a player's rights: `by` stands for the
// administrator (its rights and its name). A refusal is the voice
// command's result code (-1009 for missing rights).
int32_t RunCreateChannel(TServerObject& server, const TCreateChannel& command);
int32_t RunEditChannel(TServerObject& server, const TEditChannel& command);
int32_t RunDeleteChannel(TServerObject& server, const TDeleteChannel& command);
// Bans the player's address; `result` says how the ban was stored when the
// player was found (0 returned).
int32_t RunBanPlayer(TServerObject& server, int32_t playerID, int32_t minutes, const std::string& by,
                     TBanStoreResult& result);

}  // namespace vx
