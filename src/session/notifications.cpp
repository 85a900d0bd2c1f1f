// The notifications of TVoiceServer: how every change to channels and
// players is announced to the players who see it. Handlers and external
// commands alike announce through these, so a change reads the same to the
// clients whoever made it.
#include <algorithm>
#include <string>
#include <vector>

#include "base/byte_io.h"
#include "model/channels.h"
#include "model/clients.h"
#include "session/voice_server.h"
#include "vserver/server_object.h"

namespace vx {
namespace {

bool Has(uint16_t flags, uint16_t bit) { return (flags & bit) != 0; }

bool IsPublicServer(const TServerObject& s) { return (s.ServerFlags & kServerFlagPublic) != 0; }

// The departure of `playerID` from the view of `to` only, marking nobody
// removed: the player changed tree, and the players of the old tree must
// forget it.
PacketPtr MovedOutNotice(const TClient& to, int32_t playerID) {
  return BuildPlayerLeftScope(AddressOf(to),
                              PlayerLeftScope{static_cast<uint32_t>(playerID), kLeftReasonMovedOut, 0, ""});
}

// Id, one 16-bit value and the actor: the max-users and order notifications.
void SendChannelValue(TVoiceServer& l, TClients& clients, uint16_t type, const TChannel& c, uint16_t value,
                      int32_t actorID) REQUIRES(clients.Section()) {
  // Channel notices go to every player whatever its tree, without the IsInScope test that the
  // player notices below use.
  for (size_t i = 0; i < clients.Players.Count(); ++i)
    l.SendTo(BuildChannelValueChanged(type, AddressOf(*clients.Players.Item(i)), static_cast<uint32_t>(c.ID), value,
                                      static_cast<uint32_t>(actorID)));
}

// Id, actor and one text: the name, topic and description notifications.
void SendChannelText(TVoiceServer& l, TClients& clients, uint16_t type, const TChannel& c, int32_t actorID,
                     const std::string& text) REQUIRES(clients.Section()) {
  for (size_t i = 0; i < clients.Players.Count(); ++i)
    l.SendTo(BuildChannelTextChanged(type, AddressOf(*clients.Players.Item(i)), static_cast<uint32_t>(c.ID),
                                     static_cast<uint32_t>(actorID), text));
}

}  // namespace

// The channel is looked up by id and an unknown id announces nothing, so a new channel has to be
// in the tree before this is called.
void TVoiceServer::CMD_sc_NotifyChannelCreated(int32_t channelID, int32_t actorID) {
  TChannel* c = channels.GetChannel(channelID);
  if (!c) return;
  // The entry is the same for every recipient and is built once; only the address differs from
  // packet to packet.
  const ChannelEntry entry = ChannelEntryOf(*c);
  for (size_t i = 0; i < clients.Players.Count(); ++i)
    SendTo(BuildChannelCreated(AddressOf(*clients.Players.Item(i)), static_cast<uint32_t>(actorID), entry));
}

void TVoiceServer::CMD_sc_NotifyChannelNameChanged(TChannel* channel, int32_t actorID) {
  // The text is read from the channel record, so the caller stores the new name before announcing
  // it. The topic, description, max-users and order notices work the same way.
  if (channel) SendChannelText(*this, clients, kCmdChannelNameChanged, *channel, actorID, channel->Name);
}

void TVoiceServer::CMD_sc_NotifyChannelTopicChanged(TChannel* channel, int32_t actorID) {
  if (channel) SendChannelText(*this, clients, kCmdChannelTopicChanged, *channel, actorID, channel->Topic);
}

void TVoiceServer::CMD_sc_NotifyChannelDescriptionChanged(TChannel* channel, int32_t actorID) {
  if (channel) SendChannelText(*this, clients, kCmdChannelDescriptionChanged, *channel, actorID, channel->Description);
}

void TVoiceServer::CMD_sc_NotifyChannelMaxUsersChanged(TChannel* channel, int32_t actorID) {
  if (channel) SendChannelValue(*this, clients, kCmdChannelMaxUsersChanged, *channel, channel->MaxUsers, actorID);
}

void TVoiceServer::CMD_sc_NotifyChannelOrderChanged(TChannel* channel, int32_t actorID) {
  if (channel) SendChannelValue(*this, clients, kCmdChannelOrderChanged, *channel, channel->Order, actorID);
}

void TVoiceServer::CMD_sc_NotifyChannelPropertiesChanged(TChannel* channel, int32_t actorID) {
  if (!channel) return;
  // The new properties go out before any player loses a flag below, so clients hear that the
  // channel changed before they hear the consequences.
  for (size_t i = 0; i < clients.Players.Count(); ++i)
    SendTo(BuildChannelPropertiesChanged(AddressOf(*clients.Players.Item(i)), static_cast<uint32_t>(channel->ID),
                                         channel->Flags, channel->Codec, static_cast<uint32_t>(actorID)));
  if (Has(channel->Flags, cfModerated)) return;
  // In an unmoderated channel everybody speaks: voice requests, operator
  // and voice mean nothing there any more.
  for (size_t i = 0; i < clients.Players.Count(); ++i) {
    TClient* p = clients.Players.Item(i);
    // Matches this exact channel only, not its subchannels; RemoveModeratedFlags is the one that
    // covers a whole tree.
    if (p->ChannelID != channel->ID) continue;
    if (Has(p->PlayerFlags, pfRequestsVoice)) {
      // Cleared before the notice, because the notice sends the flags as they stand in the record.
      p->PlayerFlags &= static_cast<uint16_t>(~pfRequestsVoice);
      CMD_sc_NotifyPlayerFlagsChanged(p);
    }
    if (Has(p->ChannelPrivileges, cpOperator)) {
      // Only the record of the connected player changes here; the stored channel attributes are
      // not written. The notice names actor 0, since the loss follows from the channel's change
      // and not from a player's act on this player.
      p->ChannelPrivileges &= static_cast<uint16_t>(~cpOperator);
      CMD_sc_NotifyPlayerChannelPrivilegeChanged(p, 0, kPrivilegeUnmoderated, kPrivilegeIndexOperator);
    }
    if (Has(p->ChannelPrivileges, cpVoice)) {
      p->ChannelPrivileges &= static_cast<uint16_t>(~cpVoice);
      CMD_sc_NotifyPlayerChannelPrivilegeChanged(p, 0, kPrivilegeUnmoderated, kPrivilegeIndexVoice);
    }
  }
}

// Strips the four listed privileges from every player in the tree of channelID, subchannels
// included. Each bit that was set gets its own notice: a player holding cpOperator and cpAutoVoice
// causes two, a player holding none causes none. Voice requests are left as they are.
void TVoiceServer::RemoveModeratedFlags(int32_t channelID) {
  static constexpr struct {
    uint16_t Bit;
    uint8_t Index;
  } kModeratedPrivileges[] = {{cpOperator, kPrivilegeIndexOperator},
                              {cpVoice, kPrivilegeIndexVoice},
                              {cpAutoOperator, kPrivilegeIndexAutoOperator},
                              {cpAutoVoice, kPrivilegeIndexAutoVoice}};
  for (size_t i = 0; i < clients.Players.Count(); ++i) {
    TClient* p = clients.Players.Item(i);
    if (!channels.SameChannelTree(p->ChannelID, channelID)) continue;
    for (const auto& m : kModeratedPrivileges) {
      if (!Has(p->ChannelPrivileges, m.Bit)) continue;
      p->ChannelPrivileges &= static_cast<uint16_t>(~m.Bit);
      CMD_sc_NotifyPlayerChannelPrivilegeChanged(p, 0, kPrivilegeUnmoderated, m.Index);
    }
  }
}

void TVoiceServer::CMD_sc_NotifyPlayerSwitchedChannel(TClient* player, int32_t oldChannelID, int32_t newChannelID) {
  if (!player) return;
  auto send103 = [&](const TClient& to) VX_EVENT_LOCKS(*this) {
    SendTo(BuildPlayerSwitchedChannel(AddressOf(to), static_cast<uint32_t>(player->PlayerID),
                                      static_cast<uint32_t>(oldChannelID), static_cast<uint32_t>(newChannelID),
                                      player->ChannelPrivileges));
  };
  if (!IsPublicServer(server)) {
    for (size_t i = 0; i < clients.Players.Count(); ++i) send103(*clients.Players.Item(i));
    return;
  }
  const int32_t oldTop = channels.GetTopChannelId(oldChannelID);
  const bool sameTree = oldTop != -1 && channels.GetTopChannelId(newChannelID) == oldTop;
  if (sameTree) {
    for (size_t i = 0; i < clients.Players.Count(); ++i) {
      TClient* p = clients.Players.Item(i);
      if (p == player || channels.GetTopChannelId(p->ChannelID) == oldTop) send103(*p);
    }
    return;
  }
  send103(*player);
  for (size_t i = 0; i < clients.Players.Count(); ++i) {
    TClient* p = clients.Players.Item(i);
    if (p != player && oldTop != -1 && channels.GetTopChannelId(p->ChannelID) == oldTop)
      SendTo(MovedOutNotice(*p, player->PlayerID));
  }
  CMD_sc_NotifyPlayerEnteredScope(player->PlayerID);
  CMD_sc_NotifyPlayersInSwitchedChannel(player);
}

void TVoiceServer::CMD_sc_NotifyPlayersInSwitchedChannel(TClient* player) {
  if (!player) return;
  // The visible players are collected first because PlayerListPackets may spread one list over
  // several packets. The player itself is left out of its own list.
  std::vector<const TClient*> inScope;
  for (size_t i = 0; i < clients.Players.Count(); ++i) {
    const TClient* p = clients.Players.Item(i);
    if (p != player && IsInScope(player, p)) inScope.push_back(p);
  }
  for (PacketPtr& p : PlayerListPackets(*player, kCmdPlayersInSwitchedChannel, inScope)) SendTo(std::move(p));
}

void TVoiceServer::CMD_sc_NotifyPlayerFlagsChanged(TClient* player) {
  if (!player) return;
  for (size_t i = 0; i < clients.Players.Count(); ++i) {
    TClient* p = clients.Players.Item(i);
    // The player always gets its own copy; the others only when IsInScope accepts them. The packet
    // holds the complete flag word, so one notice can cover several changed bits.
    if (p != player && !IsInScope(player, p)) continue;
    SendTo(BuildPlayerFlagsChanged(AddressOf(*p), static_cast<uint32_t>(player->PlayerID), player->PlayerFlags));
  }
}

// Announces a move made by actorID. Unlike the switch notice, the privileges come from the caller
// and not from the player's record.
void TVoiceServer::CMD_sc_NotifyPlayerMovedToChannel(TClient* player, int32_t actorID, uint16_t privileges,
                                                     int32_t newChannelID, int32_t oldChannelID) {
  if (!player) return;
  const bool same = channels.SameChannelTree(oldChannelID, newChannelID);
  // On a server that is not public, or inside one tree, nobody gains or loses sight of the player,
  // so the move packet alone is enough.
  const bool changesScope = IsPublicServer(server) && !same;
  if (changesScope) {
    // The old tree is found from oldChannelID and not from the player's record, so this step does
    // not depend on whether the record already names the new channel.
    const int32_t oldTop = channels.GetTopChannelId(oldChannelID);
    for (size_t i = 0; i < clients.Players.Count(); ++i) {
      TClient* p = clients.Players.Item(i);
      if (p != player && oldTop != -1 && channels.GetTopChannelId(p->ChannelID) == oldTop)
        SendTo(MovedOutNotice(*p, player->PlayerID));
    }
  }
  for (size_t i = 0; i < clients.Players.Count(); ++i) {
    TClient* p = clients.Players.Item(i);
    if (p != player && !IsInScope(player, p)) continue;
    SendTo(BuildPlayerMovedToChannel(AddressOf(*p), static_cast<uint32_t>(player->PlayerID),
                                     static_cast<uint32_t>(oldChannelID), static_cast<uint32_t>(newChannelID),
                                     static_cast<uint32_t>(actorID), privileges));
  }
  if (changesScope) {
    CMD_sc_NotifyPlayerEnteredScope(player->PlayerID);
    CMD_sc_NotifyPlayersInSwitchedChannel(player);
  }
}

// Shared by the server and channel privilege notices, which differ only in the packet type.
// Nothing is changed here and the bit is not read from the record: action and index alone tell the
// client what happened, so the caller must update the record itself.
void TVoiceServer::NotifyPrivilegeChange(uint16_t type, TClient* target, int32_t actorID, uint8_t action,
                                         uint8_t index) {
  if (!target) return;
  for (size_t i = 0; i < clients.Players.Count(); ++i) {
    TClient* p = clients.Players.Item(i);
    if (p != target && !IsInScope(target, p)) continue;
    SendTo(BuildPrivilegeChanged(type, AddressOf(*p), static_cast<uint32_t>(target->PlayerID), action, index,
                                 static_cast<uint32_t>(actorID)));
  }
}

void TVoiceServer::CMD_sc_NotifyPlayerPrivilegesChanged(TClient* target, int32_t actorID, uint8_t action,
                                                        uint8_t index) {
  NotifyPrivilegeChange(kCmdPlayerPrivilegeChanged, target, actorID, action, index);
}

void TVoiceServer::CMD_sc_NotifyPlayerChannelPrivilegeChanged(TClient* target, int32_t actorID, uint8_t action,
                                                              uint8_t index) {
  NotifyPrivilegeChange(kCmdPlayerChannelPrivilegeChanged, target, actorID, action, index);
}

// Now a clan server: the player learns of everybody outside its own tree,
// whom it did not know while the server was public.
void TVoiceServer::UpdateClanServerPlayerListTo(TClient* player) {
  if (!player || !IsListed(*player)) return;
  const int32_t ownTop = channels.GetTopChannelId(player->ChannelID);
  std::vector<const TClient*> outside;
  for (size_t i = 0; i < clients.Players.Count(); ++i) {
    const TClient* p = clients.Players.Item(i);
    if (p != player && IsListed(*p) && channels.GetTopChannelId(p->ChannelID) != ownTop) outside.push_back(p);
  }
  for (PacketPtr& packet : PlayerListPackets(*player, kCmdPlayersInSwitchedChannel, outside)) SendTo(std::move(packet));
}

// Now a public server: every player outside `player`'s tree forgets it.
// Run for every player, this leaves each one knowing its own tree only.
void TVoiceServer::UpdatePublicServerPlayerListTo(TClient* player) {
  if (!player || !IsListed(*player)) return;
  const int32_t ownTop = channels.GetTopChannelId(player->ChannelID);
  for (size_t i = 0; i < clients.Players.Count(); ++i) {
    TClient* p = clients.Players.Item(i);
    if (p == player || !IsListed(*p) || channels.GetTopChannelId(p->ChannelID) == ownTop) continue;
    SendTo(MovedOutNotice(*p, player->PlayerID));
  }
}

}  // namespace vx
