// The operations behind the external command block: what the TCP query and
// the web administration have the listener do on a running server. They run
// on the listener thread with the registry and channel locks held, so every
// change is made, and announced to the clients, exactly as a voice command
// would make it. Each returns the block's result: 0 on success or a negative
// result code; an exception leaves the result pending (-10).
#include "session/external_commands.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "base/byte_io.h"
#include "base/text.h"
#include "model/channels.h"
#include "model/clients.h"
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

int32_t TExternalCommands::ExternalCommand_CheckServerOK() { return kCheckServerOKResult; }

int32_t TExternalCommands::ExternalCommand_MoveClientToChannel(const TExternalCommand& c) {
  TChannel* channel = vs_.channels.GetChannel(c.Int1);
  if (!channel) return -102;
  TClient* target = vs_.GetTargetPlayer(c.Int2);
  if (!target) return -100;
  if (target->ChannelID == channel->ID) return -119;
  // An administrator's move: no permission, password or capacity checks.
  vs_.MovePlayerToChannel(target, channel, 0);
  return 0;
}

int32_t TExternalCommands::ExternalCommand_KickPlayer(const TExternalCommand& c, bool announced) {
  TClient* player = NamedPlayer(vs_.GetTargetPlayer(c.Int1), c);
  if (!player) return -100;
  if (announced) {
    std::string notice = "Client \"" + player->NickName.str() + "\" got kicked from Server by \"" + c.Text2 + "\"";
    if (!c.Text1.empty()) notice += ", reason \"" + c.Text1 + "\"";
    vs_.DEBUGMessageToALLServerADMINS(notice);
  }
  vs_.channels.ClientLeftChannel(vs_.channels.GetChannel(player->ChannelID), player);
  vs_.CMD_sc_NotifyPlayerLeftScope(player->PlayerID, announced ? kLeftReasonKicked : kLeftReasonLeft, c.Text1, 0);
  return 0;
}

int32_t TExternalCommands::ExternalCommand_NotifyChangedServerProperties() {
  TGroupPermissions groups{};
  for (int g = 0; g < kUserGroupCount; ++g)
    groups[static_cast<size_t>(g)] =
        ReadGroupPermissions(vs_.server.Storage(), vs_.server.ServerID, UserGroupKey(static_cast<TUserGroup>(g)));
  vs_.server.SetGroupPermissions(groups);

  const uint32_t codecs = vs_.server.CodecMask();
  const uint16_t flags = vs_.server.ServerFlags;
  const uint16_t maxUsers = vs_.server.MaxUsers;
  const std::string welcome = vs_.server.WelcomeMessage.Get();
  const std::string name = vs_.server.ServerName.Get();
  ServerProperties properties;
  properties.codecMask = codecs;
  properties.serverFlags = flags;
  properties.permissions = PermissionBytes(groups);
  properties.maxUsers = maxUsers;
  properties.welcomeMessage = welcome;
  properties.serverName = name;
  for (size_t i = 0; i < vs_.clients.Players.Count(); ++i)
    vs_.SendTo(BuildServerPropertiesChanged(AddressOf(*vs_.clients.Players.Item(i)), properties));

  vs_.channels.SetDefaultChannelMaxUsers(maxUsers);
  vs_.CMD_sc_NotifyChannelMaxUsersChanged(vs_.channels.GetDefaultChannelAsPointer(), 0);

  if (vs_.server.ServerTypeChanged.exchange(false)) {
    for (size_t i = 0; i < vs_.clients.Players.Count(); ++i) {
      TClient* p = vs_.clients.Players.Item(i);
      if (vs_.server.IsClanServer())
        vs_.UpdateClanServerPlayerListTo(p);
      else
        vs_.UpdatePublicServerPlayerListTo(p);
    }
  }
  return 0;
}

int32_t TExternalCommands::ExternalCommand_SetUserPrivilege(const TExternalCommand& c) {
  TClient* player = NamedPlayer(vs_.GetTargetPlayer(c.Int1), c);
  if (!player) return -100;
  const uint16_t wished = c.Privilege;
  struct TBit {
    uint16_t Bit;
    uint8_t Index;
  };
  for (const TBit b :
       {TBit{ppServerAdmin, kPrivilegeIndexServerAdmin}, TBit{ppAllowRegistration, kPrivilegeIndexAllowRegistration},
        TBit{ppChannelSticky, kPrivilegeIndexSticky}}) {
    const bool has = (player->PlayerPrivileges & b.Bit) != 0;
    const bool wants = (wished & b.Bit) != 0;
    if (has && !wants) {
      player->PlayerPrivileges &= static_cast<uint16_t>(~b.Bit);
      vs_.CMD_sc_NotifyPlayerPrivilegesChanged(player, 0, kPrivilegeRevoke, b.Index);
    } else if (!has && wants) {
      player->PlayerPrivileges |= b.Bit;
      vs_.CMD_sc_NotifyPlayerPrivilegesChanged(player, 0, kPrivilegeGrant, b.Index);
    }
  }
  // Only the privilege column of the account, which may have a new password
  // or be gone by now (DBSaveUserPrivileges).
  if (player->PlayerPrivileges & ppRegistered) vs_.clients.DBSaveUserPrivileges(player);
  vs_.AdminIsNeverSticky(player);
  vs_.DropVoiceRequestOfSpeaker(player);
  return 0;
}

int32_t TExternalCommands::ExternalCommand_SetChannel(const TExternalCommand& c) {
  TChannel* channel = vs_.channels.GetChannel(c.Int1);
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
    vs_.channels.SaveChannel(channel);
    vs_.channels.UpdateChannelAttribs(channel, vs_.clients);
  } else {
    channel = vs_.UnregisterChannel(channel, 0);
    if (!channel) return 0;  // it was empty and is gone
  }
  vs_.CMD_sc_NotifyChannelPropertiesChanged(channel, 0);
  // The subchannels follow their parent; registered ones again get rows.
  vs_.PushChangeToSubChannels(channel, 0, false);
  return 0;
}

void TExternalCommands::RunPending() {
  // Every command waiting is run, oldest first: one that was posted while
  // the listener was busy with an earlier one shares its wake-up.
  TExternalCommandBlock& block = vs_.server.CommandBlock();
  TExternalCommand command;
  uint64_t ticket = 0;
  while (block.Take(command, ticket)) {
    int32_t result = kExternalCommandPending;
    // An operation that raises leaves the result pending (-10).
    auto run = [&](const char* name, const std::function<int32_t()>& op)
                   VX_EVENT_LOCKS(vs_) { vs_.Guarded(name, [&]() VX_EVENT_LOCKS(vs_) { result = op(); }); };
    switch (command.Kind) {
      case eckMoveClientToChannel:
        run("ExternalCommand_MoveClientToChannel",
            [&]() VX_EVENT_LOCKS(vs_) { return ExternalCommand_MoveClientToChannel(command); });
        break;
      case eckKickPlayer:
      case eckKickPlayerSilent:
        run("ExternalCommand_KickPlayer",
            [&]() VX_EVENT_LOCKS(vs_) { return ExternalCommand_KickPlayer(command, command.Kind == eckKickPlayer); });
        break;
      case eckNotifyChangedServerProperties:
        run("ExternalCommand_NotifyChangedServerProperties",
            [&]() VX_EVENT_LOCKS(vs_) { return ExternalCommand_NotifyChangedServerProperties(); });
        break;
      case eckCheckServerOK:
        result = ExternalCommand_CheckServerOK();
        break;
      case eckSetUserPrivilege:
        run("ExternalCommand_SetUserPrivilege",
            [&]() VX_EVENT_LOCKS(vs_) { return ExternalCommand_SetUserPrivilege(command); });
        break;
      case eckSetChannel:
        run("ExternalCommand_SetChannel", [&]() VX_EVENT_LOCKS(vs_) { return ExternalCommand_SetChannel(command); });
        break;
      default:
        break;
    }
    block.Finish(ticket, result);
  }
}

}  // namespace vx
