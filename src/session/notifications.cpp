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

// The "left scope" packet about `playerID`, sent to one player without
// marking anybody removed: used when a player changes channel tree and the
// players of the old tree must forget it.
void SendLeftScopeTo(TVoiceServer& l, const TClient& to, int32_t playerID, uint16_t reason, int32_t actorID) {
  PacketPtr packet = TVoiceServer::NewPacketTo(to, 101, 40);
  packet->SetU32At(24, static_cast<uint32_t>(playerID));
  packet->SetU16At(28, reason);
  packet->SetU32At(30, static_cast<uint32_t>(actorID));
  PutShortString(packet->Data() + 34, 29, "");
  l.SendTo(std::move(packet));
}

// Id, one 16-bit value and the actor: the layout of the max-users and order
// notifications.
void SendChannelValue(TVoiceServer& l, TClients& clients, uint16_t type, const TChannel& c, uint16_t value,
                      int32_t actorID) REQUIRES(clients.Section()) {
  for (size_t i = 0; i < clients.Players.Count(); ++i) {
    TClient* p = clients.Players.Item(i);
    PacketPtr packet = TVoiceServer::NewPacketTo(*p, type, 10);
    packet->SetU32At(24, static_cast<uint32_t>(c.ID));
    packet->SetU16At(28, value);
    packet->SetU32At(30, static_cast<uint32_t>(actorID));
    l.SendTo(std::move(packet));
  }
}

// Id, actor and one text: the layout of the name, topic and description
// notifications.
void SendChannelText(TVoiceServer& l, TClients& clients, uint16_t type, const TChannel& c, int32_t actorID,
                     const std::string& text) REQUIRES(clients.Section()) {
  for (size_t i = 0; i < clients.Players.Count(); ++i) {
    TClient* p = clients.Players.Item(i);
    PacketPtr packet = TVoiceServer::NewPacketTo(*p, type, 8 + text.size() + 1);
    packet->SetU32At(24, static_cast<uint32_t>(c.ID));
    packet->SetU32At(28, static_cast<uint32_t>(actorID));
    packet->SetPosition(32);
    packet->WriteString(text);
    l.SendTo(std::move(packet));
  }
}

}  // namespace

void TVoiceServer::CMD_sc_NotifyChannelCreated(int32_t channelID, int32_t actorID) {
  TChannel* c = channels.GetChannel(channelID);
  if (!c) return;
  // The fixed part is 20 bytes after the header; the three texts follow.
  const size_t payload = 20 + c->Name.size() + 1 + c->Topic.size() + 1 + c->Description.size() + 1;
  for (size_t i = 0; i < clients.Players.Count(); ++i) {
    TClient* p = clients.Players.Item(i);
    PacketPtr packet = NewPacketTo(*p, 110, payload);
    packet->SetU32At(24, static_cast<uint32_t>(actorID));
    packet->SetU32At(28, static_cast<uint32_t>(c->ID));
    packet->SetU16At(32, c->Flags);
    packet->SetU16At(34, c->Codec);
    packet->SetU32At(36, static_cast<uint32_t>(c->ParentID));
    packet->SetU16At(40, c->Order);
    packet->SetU16At(42, c->MaxUsers);
    packet->SetPosition(44);
    packet->WriteString(c->Name);
    packet->WriteString(c->Topic);
    packet->WriteString(c->Description);
    SendTo(std::move(packet));
  }
}

void TVoiceServer::CMD_sc_NotifyChannelNameChanged(TChannel* channel, int32_t actorID) {
  if (channel) SendChannelText(*this, clients, 111, *channel, actorID, channel->Name);
}

void TVoiceServer::CMD_sc_NotifyChannelTopicChanged(TChannel* channel, int32_t actorID) {
  if (channel) SendChannelText(*this, clients, 112, *channel, actorID, channel->Topic);
}

void TVoiceServer::CMD_sc_NotifyChannelDescriptionChanged(TChannel* channel, int32_t actorID) {
  if (channel) SendChannelText(*this, clients, 114, *channel, actorID, channel->Description);
}

void TVoiceServer::CMD_sc_NotifyChannelMaxUsersChanged(TChannel* channel, int32_t actorID) {
  if (channel) SendChannelValue(*this, clients, 116, *channel, channel->MaxUsers, actorID);
}

void TVoiceServer::CMD_sc_NotifyChannelOrderChanged(TChannel* channel, int32_t actorID) {
  if (channel) SendChannelValue(*this, clients, 117, *channel, channel->Order, actorID);
}

void TVoiceServer::CMD_sc_NotifyChannelPropertiesChanged(TChannel* channel, int32_t actorID) {
  if (!channel) return;
  for (size_t i = 0; i < clients.Players.Count(); ++i) {
    TClient* p = clients.Players.Item(i);
    PacketPtr packet = NewPacketTo(*p, 113, 12);
    packet->SetU32At(24, static_cast<uint32_t>(channel->ID));
    packet->SetU16At(28, channel->Flags);
    packet->SetU16At(30, channel->Codec);
    packet->SetU32At(32, static_cast<uint32_t>(actorID));
    SendTo(std::move(packet));
  }
  if (Has(channel->Flags, cfModerated)) return;
  // In an unmoderated channel everybody speaks: voice requests, operator
  // and voice mean nothing there any more.
  for (size_t i = 0; i < clients.Players.Count(); ++i) {
    TClient* p = clients.Players.Item(i);
    if (p->ChannelID != channel->ID) continue;
    if (Has(p->PlayerFlags, pfRequestsVoice)) {
      p->PlayerFlags &= static_cast<uint16_t>(~pfRequestsVoice);
      CMD_sc_NotifyPlayerFlagsChanged(p);
    }
    if (Has(p->ChannelPrivileges, cpOperator)) {
      p->ChannelPrivileges &= static_cast<uint16_t>(~cpOperator);
      CMD_sc_NotifyPlayerChannelPrivilegeChanged(p, 0, kActionUnmoderated, kIndexOperator);
    }
    if (Has(p->ChannelPrivileges, cpVoice)) {
      p->ChannelPrivileges &= static_cast<uint16_t>(~cpVoice);
      CMD_sc_NotifyPlayerChannelPrivilegeChanged(p, 0, kActionUnmoderated, kIndexVoice);
    }
  }
}

void TVoiceServer::RemoveModeratedFlags(int32_t channelID) {
  static constexpr struct {
    uint16_t Bit;
    uint8_t Index;
  } kModeratedPrivileges[] = {{cpOperator, kIndexOperator},
                              {cpVoice, kIndexVoice},
                              {cpAutoOperator, kIndexAutoOperator},
                              {cpAutoVoice, kIndexAutoVoice}};
  for (size_t i = 0; i < clients.Players.Count(); ++i) {
    TClient* p = clients.Players.Item(i);
    if (!channels.SameChannelTree(p->ChannelID, channelID)) continue;
    for (const auto& m : kModeratedPrivileges) {
      if (!Has(p->ChannelPrivileges, m.Bit)) continue;
      p->ChannelPrivileges &= static_cast<uint16_t>(~m.Bit);
      CMD_sc_NotifyPlayerChannelPrivilegeChanged(p, 0, kActionUnmoderated, m.Index);
    }
  }
}

void TVoiceServer::CMD_sc_NotifyPlayerSwitchedChannel(TClient* player, int32_t oldChannelID, int32_t newChannelID) {
  if (!player) return;
  auto send103 = [&](const TClient& to) VX_EVENT_LOCKS {
    PacketPtr p = NewPacketTo(to, 103, 14);
    p->SetU32At(24, static_cast<uint32_t>(player->PlayerID));
    p->SetU32At(28, static_cast<uint32_t>(oldChannelID));
    p->SetU32At(32, static_cast<uint32_t>(newChannelID));
    p->SetU16At(36, player->ChannelPrivileges);
    SendTo(std::move(p));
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
      SendLeftScopeTo(*this, *p, player->PlayerID, kLeftReasonMovedOut, 0);
  }
  CMD_sc_NotifyPlayerEnteredScope(player->PlayerID);
  CMD_sc_NotifyPlayersInSwitchedChannel(player);
}

void TVoiceServer::CMD_sc_NotifyPlayersInSwitchedChannel(TClient* player) {
  if (!player) return;
  std::vector<const TClient*> inScope;
  for (size_t i = 0; i < clients.Players.Count(); ++i) {
    const TClient* p = clients.Players.Item(i);
    if (p != player && IsInScope(player, p)) inScope.push_back(p);
  }
  for (PacketPtr& p : PlayerListPackets(*player, 108, inScope)) SendTo(std::move(p));
}

void TVoiceServer::CMD_sc_NotifyPlayerFlagsChanged(TClient* player) {
  if (!player) return;
  for (size_t i = 0; i < clients.Players.Count(); ++i) {
    TClient* p = clients.Players.Item(i);
    if (p != player && !IsInScope(player, p)) continue;
    PacketPtr packet = NewPacketTo(*p, 104, 6);
    packet->SetU32At(24, static_cast<uint32_t>(player->PlayerID));
    packet->SetU16At(28, player->PlayerFlags);
    SendTo(std::move(packet));
  }
}

void TVoiceServer::CMD_sc_NotifyPlayerMovedToChannel(TClient* player, int32_t actorID, uint16_t privileges,
                                                     int32_t newChannelID, int32_t oldChannelID) {
  if (!player) return;
  const bool same = channels.SameChannelTree(oldChannelID, newChannelID);
  const bool changesScope = IsPublicServer(server) && !same;
  if (changesScope) {
    const int32_t oldTop = channels.GetTopChannelId(oldChannelID);
    for (size_t i = 0; i < clients.Players.Count(); ++i) {
      TClient* p = clients.Players.Item(i);
      if (p != player && oldTop != -1 && channels.GetTopChannelId(p->ChannelID) == oldTop)
        SendLeftScopeTo(*this, *p, player->PlayerID, kLeftReasonMovedOut, 0);
    }
  }
  for (size_t i = 0; i < clients.Players.Count(); ++i) {
    TClient* p = clients.Players.Item(i);
    if (p != player && !IsInScope(player, p)) continue;
    PacketPtr packet = NewPacketTo(*p, 109, 18);
    packet->SetU32At(24, static_cast<uint32_t>(player->PlayerID));
    packet->SetU32At(28, static_cast<uint32_t>(oldChannelID));
    packet->SetU32At(32, static_cast<uint32_t>(newChannelID));
    packet->SetU32At(36, static_cast<uint32_t>(actorID));
    packet->SetU16At(40, privileges);
    SendTo(std::move(packet));
  }
  if (changesScope) {
    CMD_sc_NotifyPlayerEnteredScope(player->PlayerID);
    CMD_sc_NotifyPlayersInSwitchedChannel(player);
  }
}

void TVoiceServer::CMD_sc_NotifyPlayerChannelPrivilegeChanged(TClient* target, int32_t actorID, uint8_t action,
                                                              uint8_t index) {
  if (!target) return;
  for (size_t i = 0; i < clients.Players.Count(); ++i) {
    TClient* p = clients.Players.Item(i);
    if (p != target && !IsInScope(target, p)) continue;
    PacketPtr packet = NewPacketTo(*p, 106, 10);
    packet->SetU32At(24, static_cast<uint32_t>(target->PlayerID));
    packet->SetU8At(28, action);
    packet->SetU8At(29, index);
    packet->SetU32At(30, static_cast<uint32_t>(actorID));
    SendTo(std::move(packet));
  }
}

// Now a clan server: the player learns of everybody outside its own tree,
// whom it did not know while the server was public.
void TVoiceServer::UpdateClanServerPlayerListTo(TClient* player) {
  if (!player) return;
  const int32_t ownTop = channels.GetTopChannelId(player->ChannelID);
  std::vector<const TClient*> outside;
  for (size_t i = 0; i < clients.Players.Count(); ++i) {
    const TClient* p = clients.Players.Item(i);
    if (p != player && channels.GetTopChannelId(p->ChannelID) != ownTop) outside.push_back(p);
  }
  for (PacketPtr& packet : PlayerListPackets(*player, 108, outside)) SendTo(std::move(packet));
}

// Now a public server: every player outside `player`'s tree forgets it.
// Run for every player, this leaves each one knowing its own tree only.
void TVoiceServer::UpdatePublicServerPlayerListTo(TClient* player) {
  if (!player) return;
  const int32_t ownTop = channels.GetTopChannelId(player->ChannelID);
  for (size_t i = 0; i < clients.Players.Count(); ++i) {
    TClient* p = clients.Players.Item(i);
    if (p == player || channels.GetTopChannelId(p->ChannelID) == ownTop) continue;
    PacketPtr packet = NewPacketTo(*p, 101, 40);
    packet->SetU32At(24, static_cast<uint32_t>(player->PlayerID));
    packet->SetU16At(28, kLeftReasonMovedOut);
    packet->SetU32At(30, 0);
    PutShortString(packet->Data() + 34, 29, "");
    SendTo(std::move(packet));
  }
}

}  // namespace vx
