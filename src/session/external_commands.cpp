// The operations behind the external command block: what the TCP query and
// the web administration have the listener do on a running server. They run
// on the listener thread with the registry and channel locks held, so every
// change is made, and announced to the clients, exactly as a voice command
// would make it. Each returns the block's result: 0 on success or a negative
// result code; an exception leaves the result pending (-10).
#include <algorithm>
#include <cctype>
#include <vector>

#include "base/byte_io.h"
#include "base/text.h"
#include "model/channels.h"
#include "model/clients.h"
#include "session/listener.h"
#include "transport/packet_buffer.h"
#include "vserver/external_command.h"
#include "vserver/permissions.h"
#include "vserver/server_object.h"

namespace vx {
namespace {

// The player an administrator named (`player`, found by its id): when the
// caller looked the player up, its connection must match too, so that a
// command arriving late never reaches somebody who got the same id since.
TClient* NamedPlayer(TClient* player, const TExternalCommand& c) {
  if (player && c.ConnectionID != 0 && player->ConnectionID != c.ConnectionID) return nullptr;
  return player;
}

}  // namespace

int32_t TVXUDPListener::ExternalCommand_CheckServerOK() { return kCheckServerOKResult; }

int32_t TVXUDPListener::ExternalCommand_MoveClientToChannel(const TExternalCommand& c) {
  TChannel* channel = channels.GetChannel(c.Int1);
  if (!channel) return -102;
  TClient* target = GetTargetPlayer(c.Int2);
  if (!target) return -100;
  if (target->ChannelID == channel->ID) return -119;
  // An administrator's move: no permission, password or capacity checks.
  MovePlayerToChannel(target, channel, 0);
  return 0;
}

int32_t TVXUDPListener::ExternalCommand_KickPlayer(const TExternalCommand& c, bool announced) {
  TClient* player = NamedPlayer(GetTargetPlayer(c.Int1), c);
  if (!player) return -100;
  if (announced) {
    std::string notice = "Client \"" + player->NickName.str() + "\" got kicked from Server by \"" + c.Text2 + "\"";
    if (!c.Text1.empty()) notice += ", reason \"" + c.Text1 + "\"";
    DEBUGMessageToALLServerADMINS(notice);
  }
  channels.ClientLeftChannel(channels.GetChannel(player->ChannelID), player);
  CMD_sc_NotifyPlayerLeftScope(player->PlayerID, announced ? kLeftReasonKicked : kLeftReasonLeft, c.Text1, 0);
  return 0;
}

int32_t TVXUDPListener::ExternalCommand_NotifyChangedServerProperties() {
  TGroupPermissions groups{};
  for (int g = 0; g < kUserGroupCount; ++g)
    groups[static_cast<size_t>(g)] =
        ReadGroupPermissions(server.Storage(), server.ServerID, UserGroupKey(static_cast<TUserGroup>(g)));
  server.SetGroupPermissions(groups);

  const uint32_t codecs = server.CodecMask();
  const uint16_t flags = server.ServerFlags;
  const uint16_t maxUsers = server.MaxUsers;
  const std::string welcome = server.WelcomeMessage.Get();
  const std::string name = server.ServerName.Get();
  for (size_t i = 0; i < clients.Players.Count(); ++i) {
    PacketPtr p = NewPacketTo(*clients.Players.Item(i), 140, 366);
    uint8_t* d = p->Data();
    PutLE32(d + 24, codecs);
    PutLE32(d + 28, 0);
    PutLE16(d + 32, flags);
    for (size_t g = 0; g < groups.size(); ++g) std::copy(groups[g].Data().begin(), groups[g].Data().end(), d + 34 + 11 * g);
    PutLE32(d + 100, maxUsers);
    PutShortString(d + 104, 255, welcome);
    PutShortString(d + 360, 29, name);
    SendTo(std::move(p));
  }

  channels.SetDefaultChannelMaxUsers(maxUsers);
  CMD_sc_NotifyChannelMaxUsersChanged(channels.GetDefaultChannelAsPointer(), 0);

  if (server.ServerTypeChanged.exchange(false)) {
    for (size_t i = 0; i < clients.Players.Count(); ++i) {
      TClient* p = clients.Players.Item(i);
      if (server.IsClanServer())
        UpdateClanServerPlayerListTo(p);
      else
        UpdatePublicServerPlayerListTo(p);
    }
  }
  return 0;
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

int32_t TVXUDPListener::ExternalCommand_SetUserPrivilege(const TExternalCommand& c) {
  TClient* player = NamedPlayer(GetTargetPlayer(c.Int1), c);
  if (!player) return -100;
  const uint16_t wished = c.Privilege;
  struct TBit {
    uint16_t Bit;
    uint8_t Index;
  };
  for (const TBit b : {TBit{ppServerAdmin, 0}, TBit{ppAllowRegistration, 1}, TBit{ppChannelSticky, 4}}) {
    const bool has = (player->PlayerPrivileges & b.Bit) != 0;
    const bool wants = (wished & b.Bit) != 0;
    if (has && !wants) {
      player->PlayerPrivileges &= static_cast<uint16_t>(~b.Bit);
      CMD_sc_NotifyPlayerPrivilegesChanged(player, 0, 2, b.Index);
    } else if (!has && wants) {
      player->PlayerPrivileges |= b.Bit;
      CMD_sc_NotifyPlayerPrivilegesChanged(player, 0, 0, b.Index);
    }
  }
  // Only the privilege column of the account, which may have a new password
  // or be gone by now (DBSaveUserPrivileges).
  if (player->PlayerPrivileges & ppRegistered) clients.DBSaveUserPrivileges(player);
  AdminIsNeverSticky(player);
  DropVoiceRequestOfSpeaker(player);
  return 0;
}

int32_t TVXUDPListener::ExternalCommand_SetChannel(const TExternalCommand& c) {
  TChannel* channel = channels.GetChannel(c.Int1);
  if (!channel) return -102;
  if (!channel->IsTopLevel()) return -123;
  if (channel->Flags & cfDefault) return -107;
  const std::string what = Lower(c.Text1);
  bool registered;
  if (what == "registered")
    registered = true;
  else if (what == "unregistered")
    registered = false;
  else
    return -107;

  if (registered) {
    channel->Flags &= static_cast<uint16_t>(~cfUnregistered);
    channels.SaveChannel(channel);
    channels.UpdateChannelAttribs(channel, clients);
  } else {
    channel = UnregisterChannel(channel, 0);
    if (!channel) return 0;  // it was empty and is gone
  }
  CMD_sc_NotifyChannelPropertiesChanged(channel, 0);
  // The subchannels follow their parent; registered ones again get rows.
  PushChangeToSubChannels(channel, 0, false);
  return 0;
}

}  // namespace vx
