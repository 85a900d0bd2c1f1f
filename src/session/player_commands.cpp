// Player commands of the voice protocol (TPlayerCommands): switching and
// moving players between channels, quitting, kicking from the server or
// a channel, client flags, voice requests, mute lists, bandwidth, the
// connection and server statistics, and text messages.
//
// Every handler runs on the listener thread with the registry and channel
// locks held and receives its request already parsed (the dispatch table
// names each parser), so a short or truncated request never reaches it: the
// parser's EShortRead is logged by the dispatch, and players and channels
// stay as they were.
//
// On a public server a player only knows the players of its own channel
// tree; whenever a player changes tree, the old tree hears it leave (reason
// 6) and the new tree hears it enter, and the player gets the new tree's
// player list in type-108 packets (the voice server's notifications).
#include "session/player_commands.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/byte_io.h"
#include "model/channels.h"
#include "model/clients.h"
#include "process/log.h"
#include "process/settings.h"
#include "transport/packet_buffer.h"
#include "vserver/permissions.h"
#include "vserver/server_object.h"

namespace vx {
namespace {

// The longest text a message carries. Its notification (the fixed part
// before the text, its terminator after it) then still fits one unfragmented
// command, so every copy costs a recipient one packet of its queue, and
// nobody can bury another player's queue in fragments of a huge text. A chat
// line is far shorter.
constexpr size_t kMaxTextMessage = 500;
static_assert(kTextMessageFixedBytes + kMaxTextMessage + 1 <= kMaxUnfragmentedCommand);

}  // namespace

// ---- channel switch ---------------------------------------------------------

void TPlayerCommands::CMD_cs_PlayerChannelSwitch(TRequest& req, const ChannelSwitchRequest& r) {
  const int32_t channelID = r.channelID;
  const std::string& password = r.password;
  TClient* me = req.Player;

  if ((me->PlayerPrivileges & ppChannelSticky) && !(me->PlayerPrivileges & ppServerAdmin)) return req.Refuse(rcInsufficientRights);
  TChannel* channel = vs_.channels.GetChannel(channelID);
  if (!channel) return req.Refuse(rcChannelIdMissing);
  // The rights that count are the ones the player would have in the channel
  // it wants to enter.
  const bool withoutPassword = vs_.CheckClientChannelPermission(channel, me, upChannelJoinChannelWithoutPassword);
  if (!channel->Password.empty() && password.empty() && !withoutPassword) return req.Refuse(rcInsufficientRights);
  if (!(channel->Flags & (cfDefault | cfUnregistered)) &&
      !vs_.CheckClientChannelPermission(channel, me, upChannelJoinRegisterred))
    return req.Refuse(rcInsufficientRights);

  TResultCode result = vs_.CheckChannelJoin(channelID, password);
  if (result == rcChannelPasswordProtected && withoutPassword) {
    if (vs_.GetPlayersInChannel(channel) >= channel->MaxUsers) return req.Refuse(rcChannelFull);
    result = rcOK;
  }
  if (result == rcWrongChannelPassword) {
    // The error layout plus the channel id, so the client can ask for the
    // password of exactly that channel again.
    vs_.SendTo(BuildErrorReply(AddressOf(*me), rcWrongChannelPassword, req.Type, req.Sequence,
                               static_cast<uint32_t>(channelID)));
    return;
  }
  if (result != rcOK) return req.Refuse(result);

  const int32_t oldChannelID = me->ChannelID;
  me->ChannelID = channel->ID;
  me->PlayerFlags &= static_cast<uint16_t>(~pfRequestsVoice);
  // A channel commander speaks to its own tree; in another tree the status
  // means nothing.
  if (!vs_.channels.SameChannelTree(oldChannelID, channel->ID))
    me->PlayerFlags &= static_cast<uint16_t>(~pfChannelCommander);
  vs_.SetPlayerChannelFlagsAndPrivileges(channel, me);
  vs_.CMD_sc_NotifyPlayerSwitchedChannel(me, oldChannelID, channel->ID);
  vs_.CMD_sc_NotifyPlayerFlagsChanged(me);
  vs_.channels.ClientLeftChannel(vs_.channels.GetChannel(oldChannelID), me);
  vs_.channels.ClientJoinedChannel(channel, me);
  vs_.ClearChannelUp(vs_.channels.GetTopChannelId(oldChannelID), req.Player->PlayerID);
}

// ---- move -------------------------------------------------------------------

void TPlayerCommands::CMD_cs_PlayerMovePlayer(TRequest& req, const PlayerMoveRequest& r) {
  const int32_t targetID = r.playerID;
  const int32_t channelID = r.channelID;
  TClient* me = req.Player;

  if (!vs_.PlayerHasPermission(me, upAdminMovePlayer)) return req.Refuse(rcInsufficientRights);
  TChannel* channel = vs_.channels.GetChannel(channelID);
  if (!channel) return req.Refuse(rcChannelIdMissing);
  if (!channel->Password.empty() && !vs_.CheckClientChannelPermission(channel, me, upChannelJoinChannelWithoutPassword))
    return req.Refuse(rcInsufficientRights);
  TClient* target = vs_.GetTargetPlayer(targetID);
  if (!target) return req.Refuse(rcPlayerIdMissing);
  if (target->ChannelID == channel->ID) return req.Refuse(rcAlreadyMemberOfChannel);
  if (target == me && (me->PlayerPrivileges & ppChannelSticky) && !(me->PlayerPrivileges & ppServerAdmin))
    return req.Refuse(rcInsufficientRights);

  vs_.MovePlayerToChannel(target, channel, me->PlayerID);
}

// ---- quit and kicks -----------------------------------------------------------

void TPlayerCommands::CMD_cs_PlayerQuit(TRequest& req) {
  // The player's own copy closes its connection once delivered; the closed
  // connection then removes the player in the loop.
  vs_.CMD_sc_NotifyPlayerLeftScope(req.Player->PlayerID, kLeftReasonLeft, "", 0);
}

void TPlayerCommands::CMD_cs_PlayerKick(TRequest& req, const PlayerKickRequest& r) {
  const int32_t targetID = r.playerID;
  const std::string& reason = r.reason;
  TClient* me = req.Player;

  TClient* target = vs_.GetTargetPlayer(targetID);
  if (!target) return req.Refuse(rcPlayerIdMissing);
  if (!vs_.PlayerHasPermission(me, upKickPlayerFromServer) ||
      ((target->PlayerPrivileges & ppServerAdmin) && !(me->PlayerPrivileges & ppServerAdmin)))
    return req.Refuse(rcInsufficientRights);

  std::string notice = "Client \"" + target->NickName.str() + "\" got kicked from Server by \"" + me->NickName.str() + "\"";
  if (!reason.empty()) notice += ", reason \"" + reason + "\"";
  vs_.DEBUGMessageToALLServerADMINS(notice);
  vs_.channels.ClientLeftChannel(vs_.channels.GetChannel(target->ChannelID), target);
  vs_.CMD_sc_NotifyPlayerLeftScope(target->PlayerID, kLeftReasonKicked, reason, me->PlayerID);
  if (Settings.LogServerKick)
    vs_.LogFmtSID(LMTALL, LMDINFO, "ServerKickLog",
                  "[PlayerName: %1, LoginName: %2, DBID: %3] got kicked from server by [PlayerName: %4, LoginName: "
                  "%5, DBID: %6], reason: %7",
                  {target->NickName.str(), target->LoginName.str(), target->DBID, me->NickName.str(),
                   me->LoginName.str(), me->DBID, reason});
}

void TPlayerCommands::CMD_cs_PlayerKickFromChannel(TRequest& req, const PlayerKickRequest& r) {
  const int32_t targetID = r.playerID;
  const std::string& reason = r.reason;
  TClient* me = req.Player;

  TClient* target = vs_.GetTargetPlayer(targetID);
  if (!target) return req.Refuse(rcPlayerIdMissing);
  TChannel* channel = vs_.channels.GetChannel(target->ChannelID);
  if (!channel) return req.Refuse(rcChannelIdMissing);
  if (!vs_.CheckClientChannelPermission(channel, me, upKickPlayerFromChannel)) return req.Refuse(rcInsufficientRights);
  if ((target->PlayerPrivileges & ppServerAdmin) && !(me->PlayerPrivileges & ppServerAdmin)) return req.Refuse(rcInsufficientRights);
  TChannel* defaultChannel = vs_.channels.GetDefaultChannelAsPointer();
  if (!defaultChannel) return req.Refuse(rcChannelIdMissing);
  vs_.KickPlayerFromChannel(target, channel, defaultChannel, me, false, reason);
}

// ---- flags and voice requests -------------------------------------------------

void TPlayerCommands::CMD_cs_PlayerFlagsChanged(TRequest& req, const PlayerFlagsRequest& r) {
  uint16_t flags = r.flags;
  TClient* me = req.Player;
  if ((flags & pfChannelCommander) && !vs_.PlayerHasPermission(me, upAllowChannelCommanderStatus)) {
    req.Refuse(rcInsufficientRights);
    return;
  }
  // Asking for voice only means something where voice is granted: in a
  // moderated channel, by a player who cannot speak there yet.
  const TChannel* channel = vs_.channels.GetChannel(me->ChannelID);
  const bool canAskForVoice = channel && (channel->Flags & cfModerated) && !(me->PlayerPrivileges & ppServerAdmin) &&
                              !(me->ChannelPrivileges & (cpChannelAdmin | cpOperator | cpVoice));
  if (!canAskForVoice) flags &= static_cast<uint16_t>(~pfRequestsVoice);
  me->PlayerFlags = flags;
  vs_.CMD_sc_NotifyPlayerFlagsChanged(me);
}

void TPlayerCommands::CMD_cs_PlayerRequestVoice(TRequest& req, const RequestVoiceRequest& r) {
  std::string message = r.message;
  TClient* me = req.Player;
  const TChannel* channel = vs_.channels.GetChannel(me->ChannelID);
  if (channel && !(channel->Flags & cfModerated)) {
    req.Refuse(rcNotInUnmoderated);
    return;
  }
  if ((me->PlayerPrivileges & ppServerAdmin) || (me->ChannelPrivileges & (cpChannelAdmin | cpOperator | cpVoice)) ||
      (me->PlayerFlags & pfRequestsVoice)) {
    req.Refuse(rcAlreadyHasPrivilege);
    return;
  }
  me->PlayerFlags |= pfRequestsVoice;
  message.erase(std::remove(message.begin(), message.end(), '\0'), message.end());
  for (size_t i = 0; i < vs_.clients.Players.Count(); ++i) {
    TClient* p = vs_.clients.Players.Item(i);
    if (p != me && !vs_.IsInScope(me, p)) continue;
    vs_.SendTo(BuildPlayerRequestedVoice(AddressOf(*p), static_cast<uint32_t>(me->PlayerID), message));
  }
}

// ---- mute and bandwidth ---------------------------------------------------------

void TPlayerCommands::CMD_cs_PlayerMutePlayer(TRequest& req, const PlayerMuteRequest& r) {
  const int32_t playerID = r.playerID;
  const uint8_t mute = r.mute;
  TClient* me = req.Player;
  const bool result =
      mute != 0 ? TClients::AddToPlayerMuteList(me, playerID) : TClients::RemoveFromPlayerMuteList(me, playerID);
  vs_.SendTo(BuildPlayerMuted(AddressOf(*me), static_cast<uint32_t>(playerID), result));
}

void TPlayerCommands::CMD_cs_PlayerSetUploadBandwidth(TRequest& req, const UploadBandwidthRequest& r) {
  const int32_t kbit = r.kbit;
  req.Player->UploadBandwidth = kbit;
  vs_.buffer.SetClientBandwidth(static_cast<uint32_t>(req.Player->PlayerID), kbit);
}

// ---- statistics -------------------------------------------------------------------

void TPlayerCommands::CMD_cs_InfoRequestPlayerConnectionInfoOnId(TRequest& req, const ConnectionInfoRequest& r) {
  const int32_t playerID = r.playerID;
  TClient* me = req.Player;
  const TClient* target = vs_.clients.GetClient(playerID);
  if (!target) {
    req.Refuse(rcPlayerIdMissing);
    return;
  }
  const TConnectionInfo info = vs_.buffer.GetConnectionInfo(static_cast<uint32_t>(target->PlayerID));
  const TDateTime now = Now();
  // Addresses are for server admins only.
  const bool admin = (me->PlayerPrivileges & ppServerAdmin) != 0;
  ConnectionInfo out;
  out.playerID = static_cast<uint32_t>(target->PlayerID);
  out.secondsOnline = static_cast<uint32_t>(std::max<int64_t>(0, SecondsBetween(target->LoginTime, now)));
  out.packetLoss = static_cast<uint16_t>(std::min<uint32_t>(info.PacketLoss, 0xFFFF));
  out.averageRTT = info.AverageRTT;
  out.secondsIdle = static_cast<uint32_t>(std::max<int64_t>(0, SecondsBetween(target->LastActive, now)));
  out.clientVersion = target->ClientVersion;
  out.packetsSent = info.PacketsSent;
  out.bytesSent = static_cast<uint32_t>(info.BytesSent);
  out.packetsReceived = info.PacketsReceived;
  out.bytesReceived = static_cast<uint32_t>(info.BytesReceived);
  out.address = admin ? info.PeerIP : std::string();
  out.port = admin ? info.PeerPort : uint16_t{0};
  out.loginName = target->LoginName.str();
  out.channelID = static_cast<uint32_t>(target->ChannelID);
  out.channelPrivileges = target->ChannelPrivileges;
  out.playerPrivileges = target->PlayerPrivileges;
  out.platform = target->ClientInfo2.str();
  vs_.SendTo(BuildConnectionInfo(AddressOf(*me), out));
}

void TPlayerCommands::CMD_cs_InfoRequestServerInfo(TRequest& req) {
  const TBufferStatistics stats = vs_.buffer.GetStatistics();
  auto rate = [](float v) { return static_cast<uint32_t>(std::max<long>(0, std::lround(v))); };
  ServerInfo out;
  out.secondsUp = static_cast<uint64_t>(std::max<int64_t>(0, SecondsBetween(vs_.server.StartTime, Now())));
  out.serverVersion = vs_.server.ServerVersion;
  out.players = static_cast<uint32_t>(vs_.clients.Players.Count());
  out.packetsSent = stats.PacketsSent;
  out.bytesSent = stats.BytesSent;
  out.packetsReceived = stats.PacketsReceived;
  out.bytesReceived = stats.BytesReceived;
  out.receiveRateSecond = rate(stats.ReceiveRateSecond);
  out.sendRateSecond = rate(stats.SendRateSecond);
  out.receiveRateMinute = rate(stats.ReceiveRateMinute);
  out.sendRateMinute = rate(stats.SendRateMinute);
  out.logins = static_cast<uint64_t>(std::max<int32_t>(0, vs_.server.LoginCount));
  vs_.SendTo(BuildServerInfo(AddressOf(*req.Player), out));
}

// ---- text -----------------------------------------------------------------------

void TPlayerCommands::CMD_cs_InfoSendText(TRequest& req, const SendTextRequest& r) {
  const uint32_t value = r.value;
  const uint8_t kind = r.kind;
  const int32_t target = r.target;
  const std::string text = CutText(r.text, kMaxTextMessage);
  TClient* me = req.Player;
  bool allowed = true;
  if (kind == kTextToPlayer)
    allowed = vs_.PlayerHasPermission(me, upSendTextToPlayer);
  else if (kind == kTextToChannel && target != me->ChannelID)
    allowed = vs_.PlayerHasPermission(me, upSendTextToAllChannel);
  else if (kind == kTextToChannel)
    allowed =
        vs_.PlayerHasPermission(me, upSendTextToOwnChannel) || vs_.PlayerHasPermission(me, upSendTextToAllChannel);
  else if (kind == kTextToAll)
    allowed = vs_.PlayerHasPermission(me, upSendTextToAll);
  if (!allowed) {
    req.Refuse(rcInsufficientRights);
    return;
  }
  vs_.CMD_sc_NotifyTextMessage(text, value, kind, me->NickName.str(), target);
}

}  // namespace vx
