/*
 * Carries out the operations on one virtual server that its command handlers share: visibility,
 * notices, privileges, channel joins, moves, kicks and channel cleanup. A typical operation
 * changes the player or channel record, builds packets from it and queues them in the server's
 * buffer, then updates the channel membership and removes channels left empty. The order matters,
 * because scope checks and notices read the current record. A player's ChannelPrivileges are the
 * effective rights for its present channel, while the channels object keeps the stored set for
 * each channel; the two can differ through inheritance, automatic grants and moderation.
 */
#include "session/voice_server.h"

#include <algorithm>

#include "base/byte_io.h"
#include "base/errors.h"
#include "model/channels.h"
#include "model/clients.h"
#include "process/log.h"
#include "process/settings.h"
#include "transport/packet_buffer.h"
#include "vserver/permissions.h"
#include "vserver/server_object.h"

namespace vx {
namespace {

bool IsPublicServer(const TServerObject& s) { return (s.ServerFlags & kServerFlagPublic) != 0; }

}  // namespace

// Binds references to parts of the server object, so those parts must exist already and must
// outlive this object.
TVoiceServer::TVoiceServer(TServerObject& s)
    : server(s), clients(*s.Clients()), channels(*s.Channels()), buffer(*s.PacketBuffer()) {}

void TVoiceServer::LogSID(int type, int depth, const std::string& category, const std::string& text) const {
  Log(type, depth, category, "SID: " + std::to_string(LogServerID) + " " + text);
}

// Contains a failure to one operation: a std::exception is logged under the given name and the
// caller carries on. Changes the body made before it threw are not undone, and exceptions of other
// types pass through.
void TVoiceServer::Guarded(const char* name, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    LogSID(LMTERROR, LMDALL, "UDP Listener", std::string(name) + " Exception: " + DescribeException(e));
  }
}

void TVoiceServer::LogFmtSID(int type, int depth, const std::string& category, const std::string& templ,
                             const std::vector<LogArg>& args) const {
  // The prefix joins the template before the arguments are filled in, so the numbered placeholders
  // keep their meaning.
  LogFmt(type, depth, category, "SID: " + std::to_string(LogServerID) + " " + templ, args);
}

// ---- packets ----------------------------------------------------------------

PlayerEntry PlayerEntryOf(const TClient& c) {
  return PlayerEntry{static_cast<uint32_t>(c.PlayerID),
                     static_cast<uint32_t>(c.ChannelID),
                     c.ChannelPrivileges,
                     c.PlayerPrivileges,
                     c.PlayerFlags,
                     c.NickName.str()};
}

ChannelEntry ChannelEntryOf(const TChannel& c) {
  return ChannelEntry{
      static_cast<uint32_t>(c.ID), c.Flags, c.Codec, c.ParentID, c.Order, c.MaxUsers, c.Name, c.Topic, c.Description};
}

std::array<uint8_t, kPermissionBytes> PermissionBytes(const TGroupPermissions& groups) {
  // Ties the packet field to the group table: with equal sizes the copy loop below fills the array
  // exactly, neither running past its end nor leaving a tail of zeros.
  static_assert(kUserGroupCount * std::tuple_size_v<TPermissionSet::Bytes> == kPermissionBytes);
  std::array<uint8_t, kPermissionBytes> out{};
  auto at = out.begin();
  for (const TPermissionSet& g : groups) at = std::copy(g.Data().begin(), g.Data().end(), at);
  return out;
}

void TVoiceServer::SendTo(PacketPtr packet, bool closeAfter) { buffer.Send(std::move(packet), closeAfter); }

// The arguments are not interchangeable: a removed `player` is in scope of nobody, while `other`
// has to be listed unless it is the same player. A clan server is one scope; otherwise both must
// be in the same channel tree.
bool TVoiceServer::IsInScope(const TClient* player, const TClient* other) const {
  if (!player || !other || player->Removed) return false;
  // Nobody else sees a player who has left (it keeps its record only until
  // its own departure notice is delivered) or one still logging in (its
  // login lists will show it everyone as they are then).
  if (other != player && !IsListed(*other)) return false;
  if (server.IsClanServer()) return true;
  // One step up is enough because a tree has two levels here. A player in sub-channel 7 under 3
  // and one in channel 3 itself both resolve to channel 3.
  auto top = [&](const TClient* c) VX_EVENT_LOCKS(*this) -> const TChannel* {
    const TChannel* ch = channels.GetChannel(c->ChannelID);
    if (ch && ch->ParentID != -1) ch = channels.GetChannel(ch->ParentID);
    return ch;
  };
  const TChannel* a = top(player);
  const TChannel* b = top(other);
  // Two unknown channels would compare equal as null pointers, so both are tested before the
  // comparison.
  return a && b && a == b;
}

void TVoiceServer::CMD_sc_NotifyPlayerEnteredScope(int32_t playerID) {
  TClient* entering = clients.GetClient(playerID);
  if (!entering) return;
  // Announcements to everyone are paced (SendNotice): when hundreds of
  // players arrive at once, each connection gets hundreds of them. The
  // notice is built once, from the record as it is now, and the buffer
  // keeps it once for all recipients.
  std::vector<uint32_t> to;
  for (size_t i = 0; i < clients.Players.Count(); ++i) {
    TClient* p = clients.Players.Item(i);
    if (p == entering || !IsInScope(entering, p)) continue;
    to.push_back(static_cast<uint32_t>(p->PlayerID));
  }
  // The address stays blank because one packet serves everybody; the recipients travel separately
  // in `to`.
  if (!to.empty()) buffer.SendNotice(BuildPlayerEnteredScope(CommandTo{}, PlayerEntryOf(*entering)), to);
}

void TVoiceServer::CMD_sc_NotifyPlayerLeftScope(int32_t playerID, uint16_t reason, const std::string& text,
                                                int32_t actorID) {
  TClient* leaving = clients.GetClient(playerID);
  // The Removed test makes a second call for the same player do nothing, so a departure is
  // announced once even when two events lead to it.
  if (!leaving || !leaving->LoggedIn || leaving->Removed) return;
  const PlayerLeftScope notice{static_cast<uint32_t>(playerID), reason, static_cast<uint32_t>(actorID), text};
  std::vector<uint32_t> to;
  for (size_t i = 0; i < clients.Players.Count(); ++i) {
    TClient* p = clients.Players.Item(i);
    if (!IsInScope(leaving, p)) continue;
    // The leaving player's own copy closes its connection once everything
    // queued for it has been delivered.
    if (p == leaving)
      SendTo(BuildPlayerLeftScope(AddressOf(*p), notice), true);
    else
      to.push_back(static_cast<uint32_t>(p->PlayerID));
  }
  if (!to.empty()) buffer.SendNotice(BuildPlayerLeftScope(CommandTo{}, notice), to);
  // Must stay after the loop: IsInScope rejects a removed player, so setting the mark earlier
  // would leave nobody to notify, not even the leaving player, whose own copy closes the
  // connection.
  leaving->Removed = 1;
}

bool TVoiceServer::PlayerHasPermission(const TClient* player, int permission) const {
  return HasPermission(player, permission, server.GetGroupPermissions());
}

// Gives null both for an unknown id and for a player still logging in, so callers need a single
// test before acting on a target.
TClient* TVoiceServer::GetTargetPlayer(int32_t playerID) {
  TClient* player = clients.GetClient(playerID);
  return player && player->LoggedIn ? player : nullptr;
}

// Saves the player's current rights as its own set for the channel, without a channel admin that
// only comes from the parent. If the record holds admin and operator and the admin is inherited,
// only operator is stored. The bit is masked just for the call, and the live record gets its full
// value back.
void TVoiceServer::StoreChannelPrivileges(TChannel* channel, TClient* player) {
  if (!channel || !player) return;
  const uint16_t held = player->ChannelPrivileges;
  if (isInheritedChannelAdmin(channel, player))
    player->ChannelPrivileges = static_cast<uint16_t>(held & ~cpChannelAdmin);
  channels.SetChannelAttribs(channel, player);
  player->ChannelPrivileges = held;
}

// Inherited means that the stored set for this channel lacks channel admin while the one for the
// parent has it. An admin right held in both counts as the channel's own, and a top-level channel
// can inherit none.
bool TVoiceServer::isInheritedChannelAdmin(TChannel* channel, const TClient* player) {
  if (!channel || !player) return false;
  if (channels.GetChannelAttribs(channel, player) & cpChannelAdmin) return false;
  TChannel* parent = channel->ParentID != -1 ? channels.GetChannel(channel->ParentID) : nullptr;
  return parent && (channels.GetChannelAttribs(parent, player) & cpChannelAdmin);
}

bool TVoiceServer::CheckClientChannelPermission(TChannel* channel, const TClient* player, int permission) {
  if (!channel || !player) return false;
  // The permission check reads a client record, and the player's real one describes the channel it
  // is in now. A temporary record carries the rights stored for the channel in question instead,
  // so the answer holds for a channel the player is not in.
  TClient probe;
  probe.PlayerPrivileges = player->PlayerPrivileges;
  probe.PlayerFlags = player->PlayerFlags;
  probe.ChannelPrivileges = channels.GetChannelAttribs(channel, player);
  TChannel* parent = channel->ParentID != -1 ? channels.GetChannel(channel->ParentID) : nullptr;
  // The stored set leaves out inherited rights, so a channel admin of the parent is added by hand;
  // without this it would fail checks in its own sub-channels.
  if (parent && (channels.GetChannelAttribs(parent, player) & cpChannelAdmin))
    probe.ChannelPrivileges |= cpChannelAdmin;
  return PlayerHasPermission(&probe, permission);
}

// Asks whether the player would have the permission if it were channel admin, whatever its real
// channel rights are. Its server-wide privileges still count.
bool TVoiceServer::CheckClientCAPermission(const TClient* player, int permission) {
  if (!player) return false;
  TClient probe;
  probe.PlayerPrivileges = player->PlayerPrivileges;
  probe.ChannelPrivileges = cpChannelAdmin;
  return PlayerHasPermission(&probe, permission);
}

// Works out the effective rights for a channel and puts them on the record; it neither moves the
// player nor stores anything. A pending voice request is dropped, as it belonged to the previous
// situation.
void TVoiceServer::SetPlayerChannelFlagsAndPrivileges(TChannel* channel, TClient* player) {
  if (!channel || !player) return;
  uint16_t privs = channels.GetChannelAttribs(channel, player);
  if (isInheritedChannelAdmin(channel, player)) privs |= cpChannelAdmin;
  if (privs & cpAutoOperator) privs |= cpOperator;
  if (privs & cpAutoVoice) privs |= cpVoice;
  player->PlayerFlags &= static_cast<uint16_t>(~pfRequestsVoice);
  // Comes last so that it also removes operator and voice just gained from the automatic bits. A
  // stored auto-voice gives voice in a moderated channel but nothing in an unmoderated one, where
  // only channel admin survives.
  if (!(channel->Flags & cfModerated)) privs &= cpChannelAdmin;
  player->ChannelPrivileges = privs;
}

void TVoiceServer::CMD_sc_NotifyTextMessage(const std::string& text, uint32_t value, uint8_t kind,
                                            const std::string& sender, int32_t target) {
  // Only public and channel text is logged; text to a single player is delivered without an entry.
  if (Settings.LogChat && (kind == kTextToAll || kind == kTextToChannel)) {
    const TChannel* channel = kind == kTextToChannel ? channels.GetChannel(target) : nullptr;
    size_t pos = 0;
    // Each line of the text becomes its own log entry with the sender repeated. Because of the <=
    // an empty text still gives one entry, and a text ending in a line break gives a final empty
    // one.
    while (pos <= text.size()) {
      size_t end = text.find_first_of("\r\n", pos);
      std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      if (kind == kTextToAll)
        LogFmtSID(LMTALL, LMDINFO, "ChatLog", "[to all, from %1] %2", {sender, line});
      else if (channel)
        LogFmtSID(LMTALL, LMDINFO, "ChatLog", "[to channel: %1, from %2] %3", {channel->Name, sender, line});
      if (end == std::string::npos) break;
      // A CR LF pair counts as one break: in "a\r\nb" the first line ends at 1 and the next starts
      // at 3. A lone CR or LF moves on by one.
      pos = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
    }
  }
  const TextMessage message{value, kind, sender, text};
  for (size_t i = 0; i < clients.Players.Count(); ++i) {
    TClient* p = clients.Players.Item(i);
    const bool to = kind == kTextToAll || (kind == kTextToChannel && p->ChannelID == target) ||
                    (kind == kTextToPlayer && p->PlayerID == target);
    if (to) SendTo(BuildTextMessage(AddressOf(*p), message));
  }
}

void TVoiceServer::DEBUGMessageToALLServerADMINS(const std::string& text) {
  for (size_t i = 0; i < clients.Players.Count(); ++i) {
    TClient* p = clients.Players.Item(i);
    if (!(p->PlayerPrivileges & ppServerAdmin)) continue;
    // Sent to each admin as a text to one player, which also keeps these messages out of the chat
    // log.
    CMD_sc_NotifyTextMessage(text, kServerTextValue, kTextToPlayer, "SERVER", p->PlayerID);
  }
}

// ---- channel helpers --------------------------------------------------------

int TVoiceServer::GetPlayersInChannel(TChannel* channel) {
  return channel ? static_cast<int>(channel->Players.Count()) : 0;
}

// Counts the whole tree from any channel in it. With 2 players in top channel 3, 4 in sub-channel
// 7 and 1 in sub-channel 8, the result is 7 for all three. If the parent cannot be found, only the
// channel itself is counted.
int TVoiceServer::GetPlayersInChannelTree(TChannel* channel) {
  if (!channel) return 0;
  TChannel* top = channel->ParentID == -1 ? channel : channels.GetChannel(channel->ParentID);
  if (!top) return GetPlayersInChannel(channel);
  int n = GetPlayersInChannel(top);
  for (size_t i = 0; i < channels.Channels.Count(); ++i) {
    TChannel* c = channels.Channels.Item(i);
    if (c->ParentID == top->ID) n += GetPlayersInChannel(c);
  }
  return n;
}

// Unlike the count above, this does not climb: a sub-channel answers for itself alone, and a
// top-level channel also for its sub-channels.
bool TVoiceServer::CheckChannelTreeForPlayers(TChannel* channel) {
  if (!channel) return false;
  if (channel->Players.Count() > 0) return true;
  if (channel->ParentID != -1) return false;
  for (size_t i = 0; i < channels.Channels.Count(); ++i) {
    TChannel* c = channels.Channels.Item(i);
    if (c->ParentID == channel->ID && c->Players.Count() > 0) return true;
  }
  return false;
}

// Goes to every client record whatever its scope, so that no player's channel list keeps the
// channel.
void TVoiceServer::CMD_sc_NotifyChannelDestroyed(int32_t channelID, int32_t actorID) {
  for (size_t i = 0; i < clients.Players.Count(); ++i) {
    TClient* p = clients.Players.Item(i);
    SendTo(BuildChannelDestroyed(AddressOf(*p), static_cast<uint32_t>(channelID), static_cast<uint32_t>(actorID)));
  }
}

// With an id of 0 or more, only that channel is examined; a negative id, or an exception during
// that attempt, leads to a sweep over all channels.
void TVoiceServer::ClearChannelUp(int32_t channelID, int32_t actorID) {
  auto deleteTree = [&](TChannel* c, int32_t actor) VX_EVENT_LOCKS(*this) {
    // A nonzero result means that the deletion failed, and then nobody is told. After a success
    // each channel removed with the tree gets its own notice.
    if (channels.DeleteChannelTree(c->ID) != 0) return false;
    const std::vector<int32_t> changed = channels.ChangedIDs;
    for (int32_t id : changed) CMD_sc_NotifyChannelDestroyed(id, actor);
    return true;
  };
  auto removable = [&](TChannel* c) VX_EVENT_LOCKS(*this) {
    // Only an unregistered top-level channel with nobody in its whole tree qualifies. An empty
    // sub-channel is not removed by itself; it goes together with its parent.
    return c && (c->Flags & cfUnregistered) && c->ParentID == -1 && !CheckChannelTreeForPlayers(c);
  };
  if (channelID >= 0) {
    try {
      TChannel* c = channels.GetChannel(channelID);
      if (removable(c)) deleteTree(c, actorID);
      return;
    } catch (const std::exception&) {
      // fall through to the pass over every channel
    }
  }
  // Deleting a tree can take several entries out of the list, so the index is not reused: each
  // pass removes at most one tree and starts again. The sweep ends when nothing was deleted,
  // including when a deletion fails, and the pass limit bounds it in any case.
  for (int pass = 0; pass < 1001; ++pass) {
    bool deleted = false;
    for (size_t i = channels.Channels.Count(); i-- > 0;) {
      TChannel* c = channels.Channels.Item(i);
      if (removable(c)) {
        deleted = deleteTree(c, 0);
        break;
      }
    }
    if (!deleted) return;
  }
}

TResultCode TVoiceServer::CheckChannelJoin(int32_t channelID, const std::string& password) {
  TChannel* channel = channels.GetChannel(channelID);
  if (!channel) return rcChannelIdMissing;
  // Counts the whole tree, so players in the parent and in sibling channels take up places too. A
  // sub-channel has to pass this count against its own limit and, further down, against its
  // parent's.
  const int n = GetPlayersInChannelTree(channel);
  if (n >= channel->MaxUsers) return rcChannelFull;
  if (channel->ParentID != -1) {
    TChannel* parent = channels.GetChannel(channel->ParentID);
    if (!parent) return rcChannelIdMissing;
    // A sub-channel is guarded by its parent's password; its own is not consulted. A missing
    // password and a wrong one get different codes.
    if (password.empty() && !parent->Password.empty()) return rcChannelPasswordProtected;
    if (parent->Password != password) return rcWrongChannelPassword;
    return n >= parent->MaxUsers ? rcChannelFull : rcOK;
  }
  if (password.empty() && !channel->Password.empty()) return rcChannelPasswordProtected;
  if (!channel->Password.empty() && channel->Password != password) return rcWrongChannelPassword;
  return rcOK;
}

// ---- shared operations --------------------------------------------------------

void TVoiceServer::MovePlayerToChannel(TClient* target, TChannel* channel, int32_t actorID) {
  // Kept because ChannelID is overwritten below, while the notice, the membership update and the
  // cleanup still need the old channel.
  const int32_t oldChannelID = target->ChannelID;
  // Has to come before the move notice, which carries the new rights to the clients.
  SetPlayerChannelFlagsAndPrivileges(channel, target);
  target->ChannelID = channel->ID;
  CMD_sc_NotifyPlayerMovedToChannel(target, actorID, target->ChannelPrivileges, channel->ID, oldChannelID);
  CMD_sc_NotifyPlayerFlagsChanged(target);
  channels.ClientLeftChannel(channels.GetChannel(oldChannelID), target);
  channels.ClientJoinedChannel(channel, target);
  // Runs last: the old channel can be found empty only after the player has left its list.
  ClearChannelUp(channels.GetTopChannelId(oldChannelID), actorID);
}

void TVoiceServer::KickPlayerFromChannel(TClient* target, TChannel* channel, TChannel* defaultChannel, TClient* kicker,
                                         bool allRights, const std::string& reason) {
  // The kicker takes away in that channel what its own rank there may take.
  // The base is the target's own stored set, not its current record, which
  // may carry a channel admin inherited from the parent.
  const uint16_t mine = channels.GetChannelAttribs(channel, kicker);
  uint16_t theirs = channels.GetChannelAttribs(channel, target);
  // Takes one right away if the kicker may revoke it in that channel. allRights skips the
  // permission check but not the rank branches below, which decide what is tried at all.
  auto strip = [&](uint16_t bit, int permission) VX_EVENT_LOCKS(*this) {
    if (allRights || CheckClientChannelPermission(channel, kicker, permission)) theirs &= static_cast<uint16_t>(~bit);
  };
  if ((kicker->PlayerPrivileges & ppServerAdmin) || (mine & cpChannelAdmin)) {
    strip(cpChannelAdmin, upPrivilegeRevokeCA);
    strip(cpOperator, upPrivilegeRevokeOp);
    strip(cpVoice, upPrivilegeRevokeV);
    strip(cpAutoOperator, upPrivilegeRevokeAutoOp);
    strip(cpAutoVoice, upPrivilegeRevokeAutoV);
  } else if (mine & cpOperator) {
    strip(cpOperator, upPrivilegeRevokeOp);
    strip(cpVoice, upPrivilegeRevokeV);
    strip(cpAutoOperator, upPrivilegeRevokeAutoOp);
    strip(cpAutoVoice, upPrivilegeRevokeAutoV);
  } else if (mine & cpVoice) {
    strip(cpVoice, upPrivilegeRevokeV);
    strip(cpAutoVoice, upPrivilegeRevokeAutoV);
  }
  // The reduced set goes through the record because SetChannelAttribs stores from there. This has
  // to happen before the rights for the default channel are computed, which overwrites the field.
  target->ChannelPrivileges = theirs;
  channels.SetChannelAttribs(channel, target);

  const int32_t oldChannelID = target->ChannelID;
  SetPlayerChannelFlagsAndPrivileges(defaultChannel, target);
  // Type 102 reaches the players that still see the target in its old
  // channel.
  for (size_t i = 0; i < clients.Players.Count(); ++i) {
    TClient* p = clients.Players.Item(i);
    // The target gets its own copy without a scope check. For the others the check uses the
    // target's ChannelID, so the change of channel has to wait until this loop is done.
    if (p != target && !IsInScope(target, p)) continue;
    SendTo(BuildPlayerKickedFromChannel(AddressOf(*p), static_cast<uint32_t>(target->PlayerID),
                                        static_cast<uint32_t>(oldChannelID), static_cast<uint32_t>(defaultChannel->ID),
                                        target->ChannelPrivileges, reason));
  }
  target->ChannelID = defaultChannel->ID;
  // Players of the default channel's tree learn of the target only when it
  // comes from another tree; inside one tree they know it already.
  if (IsPublicServer(server) && !channels.SameChannelTree(oldChannelID, defaultChannel->ID)) {
    CMD_sc_NotifyPlayerEnteredScope(target->PlayerID);
    CMD_sc_NotifyPlayersInSwitchedChannel(target);
  }
  CMD_sc_NotifyPlayerFlagsChanged(target);
  channels.ClientLeftChannel(channel, target);
  channels.ClientJoinedChannel(defaultChannel, target);
  if (Settings.LogChannelKick)
    LogFmtSID(LMTALL, LMDINFO, "ChannelKickLog",
              "[PlayerName: %1, LoginName: %2, DBID: %3] got kicked from channel %8 by [PlayerName: %4, "
              "LoginName: %5, DBID: %6], reason: %7",
              {target->NickName.str(), target->LoginName.str(), target->DBID, kicker->NickName.str(),
               kicker->LoginName.str(), kicker->DBID, reason, channel->Name});
  // Comes after the log entry, since it may delete the channel whose name that entry reads.
  ClearChannelUp(channels.GetTopChannelId(oldChannelID), kicker->PlayerID);
}

// The channel may be deleted on the way, so the old pointer must not be used afterwards. The
// return value is the channel if it still exists, for instance because somebody is in it, and null
// otherwise.
TChannel* TVoiceServer::UnregisterChannel(TChannel* channel, int32_t actorID) {
  const int32_t id = channel->ID;
  channel->Flags |= cfUnregistered;
  channels.UpdateSubChannels(channel);
  // Its row goes in every case: a channel that stays because somebody is
  // in it must not come back as registered with the next start.
  channels.RemoveChannelFromDB(channel);
  // Uses the saved id and follows the removal of the row, which still needs the channel object.
  ClearChannelUp(channels.GetTopChannelId(id), actorID);
  return channels.GetChannel(id);
}

void TVoiceServer::PushChangeToSubChannels(TChannel* channel, int32_t actorID, bool unmoderated) {
  if (!channels.HasSubChannels(channel)) return;
  channels.UpdateSubChannels(channel);
  // A copy, because ChangedIDs is a shared result list that other channel operations fill again,
  // and the loop calls back into the channels object.
  const std::vector<int32_t> changed = channels.ChangedIDs;
  for (int32_t subID : changed) {
    // Looked up again by id, so a sub-channel that has gone in the meantime is skipped.
    TChannel* sub = channels.GetChannel(subID);
    if (!sub) continue;
    if (sub->IsRegistered()) channels.UpdateChannelAttribs(sub, clients);
    CMD_sc_NotifyChannelPropertiesChanged(sub, actorID);
    if (unmoderated) RemoveModeratedFlags(subID);
  }
}

// Meant to follow a change of rights: a player who may now speak has no use for its request, so
// the flag is cleared and announced. Nothing is sent if no request was pending.
void TVoiceServer::DropVoiceRequestOfSpeaker(TClient* player) {
  const bool maySpeak = (player->PlayerPrivileges & ppServerAdmin) ||
                        (player->ChannelPrivileges & (cpChannelAdmin | cpOperator | cpVoice));
  if (maySpeak && (player->PlayerFlags & pfRequestsVoice)) {
    player->PlayerFlags &= static_cast<uint16_t>(~pfRequestsVoice);
    CMD_sc_NotifyPlayerFlagsChanged(player);
  }
}

// Keeps server admin and sticky from being held together. Should both be set, sticky is revoked
// and announced with actor 0, as no player took it away.
void TVoiceServer::AdminIsNeverSticky(TClient* player) {
  if ((player->PlayerPrivileges & ppServerAdmin) && (player->PlayerPrivileges & ppChannelSticky)) {
    player->PlayerPrivileges &= static_cast<uint16_t>(~ppChannelSticky);
    CMD_sc_NotifyPlayerPrivilegesChanged(player, 0, kPrivilegeRevoke, kPrivilegeIndexSticky);
  }
}

// The pointers must not be null, and entries keep the order given. A list may need more than one
// packet, hence the vector; the caller has to send them.
std::vector<PacketPtr> TVoiceServer::PlayerListPackets(const TClient& to, uint16_t type,
                                                       const std::vector<const TClient*>& players) {
  std::vector<PlayerEntry> entries;
  entries.reserve(players.size());
  for (const TClient* p : players) entries.push_back(PlayerEntryOf(*p));
  return BuildPlayerList(type, AddressOf(to), entries);
}

}  // namespace vx
