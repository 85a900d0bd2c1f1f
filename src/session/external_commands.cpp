// The operations behind the external command block: what the TCP query and
// the web administration have the listener do on a running server. They run
// on the listener thread with the registry and channel locks held, so every
// change is made, and announced to the clients, exactly as a voice command
// would make it. Each returns the block's result: 0 on success or a negative
// result code; an exception leaves the result at rcTimedOut, as if the
// listener had not answered.
#include "session/external_commands.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <variant>
#include <vector>

#include "base/byte_io.h"
#include "base/result_codes.h"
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
// caller looked the player up (`connectionID` not 0), its connection must
// match too, so that a command arriving late never reaches somebody who got
// the same id since.
TClient* NamedPlayer(TClient* player, uint32_t connectionID) {
  if (player && connectionID != 0 && player->ConnectionID != connectionID) return nullptr;
  return player;
}

// The record an administrator's channel change is made in the name of: no
// player (PlayerID 0), with the rights of its privileges and no channel
// privileges, named in the log as it logged in.
void FillStandIn(TClient& standIn, const TChannelAdministrator& by) {
  standIn.PlayerPrivileges = by.privileges;
  standIn.NickName = by.name;
  standIn.LoginName = by.name;
}

// One callable out of several lambdas, for std::visit.
template <class... Ts>
struct TOverloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
TOverloaded(Ts...) -> TOverloaded<Ts...>;

}  // namespace

int32_t TExternalCommands::ExternalCommand_CheckServerOK() { return kCheckServerOKResult; }

int32_t TExternalCommands::ExternalCommand_MoveClientToChannel(const TMoveClientToChannel& c) {
  TChannel* channel = vs_.channels.GetChannel(c.channelID);
  if (!channel) return rcChannelIdMissing;
  TClient* target = vs_.GetTargetPlayer(c.playerID);
  if (!target) return rcPlayerIdMissing;
  if (target->ChannelID == channel->ID) return rcAlreadyMemberOfChannel;
  // An administrator's move: no permission, password or capacity checks.
  vs_.MovePlayerToChannel(target, channel, 0);
  return rcOK;
}

int32_t TExternalCommands::ExternalCommand_KickPlayer(const TKickPlayer& c) {
  TClient* player = NamedPlayer(vs_.GetTargetPlayer(c.playerID), c.connectionID);
  if (!player) return rcPlayerIdMissing;
  std::string notice = "Client \"" + player->NickName.str() + "\" got kicked from Server by \"" + c.kicker + "\"";
  if (!c.reason.empty()) notice += ", reason \"" + c.reason + "\"";
  vs_.DEBUGMessageToALLServerADMINS(notice);
  SendAway(player, kLeftReasonKicked, c.reason);
  return rcOK;
}

int32_t TExternalCommands::ExternalCommand_KickPlayer(const TKickPlayerSilent& c) {
  TClient* player = NamedPlayer(vs_.GetTargetPlayer(c.playerID), c.connectionID);
  if (!player) return rcPlayerIdMissing;
  SendAway(player, kLeftReasonLeft, c.reason);
  return rcOK;
}

void TExternalCommands::SendAway(TClient* player, uint16_t reason, const std::string& text) {
  vs_.channels.ClientLeftChannel(vs_.channels.GetChannel(player->ChannelID), player);
  vs_.CMD_sc_NotifyPlayerLeftScope(player->PlayerID, reason, text, 0);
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
  return rcOK;
}

int32_t TExternalCommands::ExternalCommand_SetUserPrivilege(const TSetUserPrivilege& c) {
  TClient* player = NamedPlayer(vs_.GetTargetPlayer(c.playerID), c.connectionID);
  if (!player) return rcPlayerIdMissing;
  const uint16_t wished = c.privileges;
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
  return rcOK;
}

int32_t TExternalCommands::ExternalCommand_SetChannel(const TSetChannel& c) {
  TChannel* channel = vs_.channels.GetChannel(c.channelID);
  if (!channel) return rcChannelIdMissing;
  if (!channel->IsTopLevel()) return rcSubchannelFlagsFixed;
  if (channel->Flags & cfDefault) return rcBadArgument;
  const std::string what = Lower(c.registration);
  bool registered;
  if (what == "registered")
    registered = true;
  else if (what == "unregistered")
    registered = false;
  else
    return rcBadArgument;

  if (registered) {
    channel->Flags &= static_cast<uint16_t>(~cfUnregistered);
    vs_.channels.SaveChannel(channel);
    vs_.channels.UpdateChannelAttribs(channel, vs_.clients);
  } else {
    channel = vs_.UnregisterChannel(channel, 0);
    if (!channel) return rcOK;  // it was empty and is gone
  }
  vs_.CMD_sc_NotifyChannelPropertiesChanged(channel, 0);
  // The subchannels follow their parent; registered ones again get rows.
  vs_.PushChangeToSubChannels(channel, 0, false);
  return rcOK;
}

int32_t TExternalCommands::ExternalCommand_KickPlayerFromChannel(const TKickPlayerFromChannel& c) {
  TClient* target = NamedPlayer(vs_.GetTargetPlayer(c.playerID), c.connectionID);
  if (!target) return rcPlayerIdMissing;
  TChannel* channel = vs_.channels.GetChannel(target->ChannelID);
  if (!channel) return rcChannelIdMissing;
  TChannel* defaultChannel = vs_.channels.GetDefaultChannelAsPointer();
  if (!defaultChannel) return rcChannelIdMissing;
  // The administrator kicks as a server admin that holds no channel
  // privileges of its own and is no player: the log names it, and its
  // revoke rights are those of the server-admin group.
  TClient kicker;
  kicker.PlayerPrivileges = ppServerAdmin;
  kicker.NickName = c.kicker;
  kicker.LoginName = c.kicker;
  vs_.KickPlayerFromChannel(target, channel, defaultChannel, &kicker, c.allRights, c.reason);
  return rcOK;
}

int32_t TExternalCommands::ExternalCommand_CreateChannel(const TCreateChannel& c) {
  TClient admin;
  FillStandIn(admin, c.by);
  ChannelCreateRequest request;
  request.flags = c.flags;
  request.codec = c.codec;
  request.parentID = c.parentID;
  // An administrator takes no part in ordering: the channel goes after the
  // others, as it does for a player who may not choose.
  request.order = kDefaultChannelOrder;
  request.maxUsers = c.maxUsers;
  request.name = c.name;
  request.topic = c.topic;
  request.description = c.description;
  request.password = c.password;
  return vs_.CreateChannel(&admin, request);
}

int32_t TExternalCommands::ExternalCommand_EditChannel(const TEditChannel& c) {
  TChannel* channel = vs_.channels.GetChannel(c.channelID);
  if (!channel) return rcChannelIdMissing;
  TClient admin;
  FillStandIn(admin, c.by);

  // What differs, each change as its voice command makes it; a value that
  // stays is neither checked nor announced.
  std::vector<TChannelChange> changes;
  auto text = [&](TChannelValue what, const std::optional<std::string>& wanted, const std::string& now) {
    if (wanted && *wanted != now) changes.push_back({what, *wanted, 0});
  };
  text(TChannelValue::Name, c.name, channel->Name);
  text(TChannelValue::Topic, c.topic, channel->Topic);
  text(TChannelValue::Description, c.description, channel->Description);
  text(TChannelValue::Password, c.password, channel->Password);
  if (c.maxUsers && *c.maxUsers != channel->MaxUsers) changes.push_back({TChannelValue::MaxUsers, "", *c.maxUsers});
  // The flags as they will be: the wanted editable bits, every other bit
  // (registration, password) as the channel has it when they are set.
  auto flagsWanted = [&]() VX_EVENT_LOCKS(vs_) {
    const uint16_t keep = channel->Flags & static_cast<uint16_t>(~kEditableChannelFlags);
    return c.flags ? static_cast<uint16_t>(keep | (*c.flags & kEditableChannelFlags)) : channel->Flags;
  };
  const uint16_t codec = c.codec.value_or(channel->Codec);
  const bool properties = flagsWanted() != channel->Flags || codec != channel->Codec;

  // Every right first: a refused edit changes nothing at all.
  for (const TChannelChange& change : changes)
    if (const TResultCode refusal = vs_.CheckChannelChange(channel, &admin, change); refusal != rcOK) return refusal;
  if (properties)
    if (const TResultCode refusal = vs_.CheckChannelProperties(channel, &admin, flagsWanted(), codec); refusal != rcOK)
      return refusal;

  for (const TChannelChange& change : changes) vs_.ApplyChannelChange(channel, &admin, change);
  // The password may have changed its flag meanwhile; the properties keep
  // that flag as it is now.
  if (properties) vs_.ApplyChannelProperties(channel, &admin, flagsWanted(), codec);
  return rcOK;
}

int32_t TExternalCommands::ExternalCommand_DeleteChannel(const TDeleteChannel& c) {
  TClient admin;
  FillStandIn(admin, c.by);
  return vs_.DestroyChannel(vs_.channels.GetChannel(c.channelID), &admin);
}

void TExternalCommands::RunPending() {
  // Every command waiting is run, oldest first: one that was posted while
  // the listener was busy with an earlier one shares its wake-up.
  TExternalCommandBlock& block = vs_.server.CommandBlock();
  TExternalCommand command;
  uint64_t ticket = 0;
  while (block.Take(command, ticket)) {
    int32_t result = rcTimedOut;
    // An operation that raises is logged under its name and leaves the
    // result at rcTimedOut.
    auto run = [&](const char* name, const std::function<int32_t()>& op)
                   VX_EVENT_LOCKS(vs_) { vs_.Guarded(name, [&]() VX_EVENT_LOCKS(vs_) { result = op(); }); };
    std::visit(
        TOverloaded{
            [&](const TMoveClientToChannel& c) VX_EVENT_LOCKS(vs_) {
              run("ExternalCommand_MoveClientToChannel",
                  [&]() VX_EVENT_LOCKS(vs_) { return ExternalCommand_MoveClientToChannel(c); });
            },
            [&](const TKickPlayer& c) VX_EVENT_LOCKS(vs_) {
              run("ExternalCommand_KickPlayer", [&]() VX_EVENT_LOCKS(vs_) { return ExternalCommand_KickPlayer(c); });
            },
            [&](const TKickPlayerSilent& c) VX_EVENT_LOCKS(vs_) {
              run("ExternalCommand_KickPlayer", [&]() VX_EVENT_LOCKS(vs_) { return ExternalCommand_KickPlayer(c); });
            },
            [&](const TNotifyChangedServerProperties&) VX_EVENT_LOCKS(vs_) {
              run("ExternalCommand_NotifyChangedServerProperties",
                  [&]() VX_EVENT_LOCKS(vs_) { return ExternalCommand_NotifyChangedServerProperties(); });
            },
            [&](const TCheckServerOK&) VX_EVENT_LOCKS(vs_) { result = ExternalCommand_CheckServerOK(); },
            [&](const TSetUserPrivilege& c) VX_EVENT_LOCKS(vs_) {
              run("ExternalCommand_SetUserPrivilege",
                  [&]() VX_EVENT_LOCKS(vs_) { return ExternalCommand_SetUserPrivilege(c); });
            },
            [&](const TSetChannel& c) VX_EVENT_LOCKS(vs_) {
              run("ExternalCommand_SetChannel", [&]() VX_EVENT_LOCKS(vs_) { return ExternalCommand_SetChannel(c); });
            },
            [&](const TKickPlayerFromChannel& c) VX_EVENT_LOCKS(vs_) {
              run("ExternalCommand_KickPlayerFromChannel",
                  [&]() VX_EVENT_LOCKS(vs_) { return ExternalCommand_KickPlayerFromChannel(c); });
            },
            [&](const TCreateChannel& c) VX_EVENT_LOCKS(vs_) {
              run("ExternalCommand_CreateChannel",
                  [&]() VX_EVENT_LOCKS(vs_) { return ExternalCommand_CreateChannel(c); });
            },
            [&](const TEditChannel& c) VX_EVENT_LOCKS(vs_) {
              run("ExternalCommand_EditChannel", [&]() VX_EVENT_LOCKS(vs_) { return ExternalCommand_EditChannel(c); });
            },
            [&](const TDeleteChannel& c) VX_EVENT_LOCKS(vs_) {
              run("ExternalCommand_DeleteChannel",
                  [&]() VX_EVENT_LOCKS(vs_) { return ExternalCommand_DeleteChannel(c); });
            },
        },
        command);
    block.Finish(ticket, result);
  }
}

}  // namespace vx
