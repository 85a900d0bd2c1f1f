/*
 * Copies the players and channels of a running server into plain rows for the web pages, and
 * passes the pages' actions on to that server. ReadLiveServer does its copying under both registry
 * locks, so its rows describe one moment and stay usable once the locks are gone. Moves, kicks and
 * channel changes become command values handed to RunExternalCommand, whose result code goes back
 * unchanged. A text message and a ban take a shorter way: one goes straight to the packet buffer,
 * the other to StoreServerBan.
 */
#include "web/live_server.h"

#include <algorithm>

#include "base/datetime.h"
#include "base/result_codes.h"
#include "model/channels.h"
#include "model/clients.h"
#include "transport/packet_buffer.h"
#include "transport/protocol.h"
#include "vserver/external_command.h"
#include "vserver/server_object.h"

namespace vx {

namespace {

// How long a web action waits for the listener, as the query does.
constexpr int64_t kActionWaitMs = 5000;

// A negative difference counts as 0, so a time stamped just after `now` was taken shows 0 seconds
// rather than -1.
int64_t SecondsSince(TDateTime dt, TDateTime now) { return std::max<int64_t>(0, SecondsBetween(dt, now)); }

// The session key of a connected player, or 0 when none has that id. The
// external command acts only on the player with both, so a kick posted
// after the player left never reaches one who got the same id since.
uint32_t ConnectionOf(TServerObject& server, int32_t playerID) {
  TClientsLock lock(*server.Clients());
  const TClient* p = server.Clients()->GetClient(playerID);
  return p ? p->ConnectionID : 0;
}

}  // namespace

TLiveServer ReadLiveServer(TServerObject& server) {
  TLiveServer out;
  // These tests come before the locks, which already dereference the registries. A server without
  // one of its parts gives an empty snapshot, not an error.
  if (!server.Running || !server.Clients() || !server.Channels() || !server.PacketBuffer()) return out;
  const TDateTime now = Now();
  TClientsLock lock(*server.Clients());
  TChannelsLock channelLock(*server.Channels());
  TMultiList<TChannel>& channels = server.Channels()->Channels;
  for (size_t i = 0; i < channels.Count(); ++i) {
    const TChannel& c = *channels.Item(i);
    // Filled by position: the order here must follow the fields of TLiveChannel.
    out.Channels.push_back({c.ID, c.ParentID, c.Name, c.Flags, c.Codec, c.MaxUsers, c.Topic, c.Description});
  }
  TMultiList<TClient>& players = server.Clients()->Players;
  for (size_t i = 0; i < players.Count(); ++i) {
    const TClient& p = *players.Item(i);
    TLivePlayer row;
    row.PlayerID = p.PlayerID;
    row.NickName = p.NickName.str();
    row.LoginName = p.LoginName.str();
    row.ChannelID = p.ChannelID;
    if (const TChannel* c = server.Channels()->GetChannel(p.ChannelID)) row.ChannelName = c->Name;
    row.ChannelPrivileges = p.ChannelPrivileges;
    row.PlayerPrivileges = p.PlayerPrivileges;
    row.PlayerFlags = p.PlayerFlags;
    row.ConnectedSeconds = SecondsSince(p.LoginTime, now);
    row.IdleSeconds = SecondsSince(p.LastActive, now);
    row.Address = server.PacketBuffer()->GetConnectionInfo(static_cast<uint32_t>(p.PlayerID)).PeerIP;
    out.Players.push_back(std::move(row));
  }
  return out;
}

// Works on the caller's thread without the listener. The registry lock lasts through Send, so `p`
// stays valid while the message is built from it.
int32_t RunSendMessage(TServerObject& server, int32_t playerID, const std::string& sender, const std::string& text) {
  TClientsLock lock(*server.Clients());
  const TClient* p = server.Clients()->GetClient(playerID);
  if (!p) return rcPlayerIdMissing;
  try {
    server.PacketBuffer()->Send(BuildTextMessage({p->ConnectionID, static_cast<uint32_t>(p->PlayerID)},
                                                 {kServerTextValue, kTextToPlayer, sender, text}));
  } catch (const std::exception&) {
    // The message is best effort: a closing connection misses it.
  }
  return rcOK;
}

int32_t RunMove(TServerObject& server, int32_t playerID, int32_t channelID) {
  // The command takes the channel first, the reverse of this function's parameters; both are
  // int32_t, so the compiler would not notice a swap.
  return server.RunExternalCommand(TMoveClientToChannel{channelID, playerID}, kActionWaitMs);
}

int32_t RunKick(TServerObject& server, int32_t playerID, const std::string& reason, const std::string& by) {
  const uint32_t connectionID = ConnectionOf(server, playerID);
  if (connectionID == 0) return rcPlayerIdMissing;
  return server.RunExternalCommand(TKickPlayer{playerID, connectionID, reason, by}, kActionWaitMs);
}

int32_t RunKickFromChannel(TServerObject& server, int32_t playerID, const std::string& reason, const std::string& by,
                           bool allRights) {
  const uint32_t connectionID = ConnectionOf(server, playerID);
  if (connectionID == 0) return rcPlayerIdMissing;
  return server.RunExternalCommand(TKickPlayerFromChannel{playerID, connectionID, reason, by, allRights},
                                   kActionWaitMs);
}

int32_t RunSetChannel(TServerObject& server, int32_t channelID, const std::string& what) {
  return server.RunExternalCommand(TSetChannel{channelID, what}, kActionWaitMs);
}

int32_t RunCreateChannel(TServerObject& server, const TCreateChannel& command) {
  return server.RunExternalCommand(command, kActionWaitMs);
}

int32_t RunEditChannel(TServerObject& server, const TEditChannel& command) {
  return server.RunExternalCommand(command, kActionWaitMs);
}

int32_t RunDeleteChannel(TServerObject& server, const TDeleteChannel& command) {
  return server.RunExternalCommand(command, kActionWaitMs);
}

// Returns rcOK once the player's address is known, whatever the store answers; whether the ban was
// stored is read from `result`, which is left untouched when the player is missing.
int32_t RunBanPlayer(TServerObject& server, int32_t playerID, int32_t minutes, const std::string& by,
                     TBanStoreResult& result) {
  std::string ip;
  {
    // The inner block drops the registry lock before the ban is stored; the address must be read
    // inside it, while the player id is known to be in use.
    TClientsLock lock(*server.Clients());
    if (!server.Clients()->GetClient(playerID)) return rcPlayerIdMissing;
    ip = server.PacketBuffer()->GetConnectionInfo(static_cast<uint32_t>(playerID)).PeerIP;
  }
  result = StoreServerBan(server, ip, minutes, by);
  return rcOK;
}

}  // namespace vx
