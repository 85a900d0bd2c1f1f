// Channel and player privileges, self-registration and admin registration.
//
// A player holds server-wide PlayerPrivileges (server admin, allowed to
// register, registered, channel sticky) and, for the channel it is in,
// ChannelPrivileges (channel admin, operator, voice, auto-operator,
// auto-voice). Requests and notifications name a privilege by its index;
// the tables below map each index to its bit and to the permissions that
// grant and revoke it, so the handlers only walk them.
//
// Every handler runs on the listener thread with the registry and channel
// locks held, receives its request already parsed (a short one stops in its
// parser with EShortRead and changes nothing) and makes all its checks
// before its first change.
// Account passwords reach the database only through the account operations
// of the storage layer, which store their hashes.
#include "session/privilege_commands.h"

#include <algorithm>
#include <string>

#include "base/byte_io.h"
#include "base/result_codes.h"
#include "model/channels.h"
#include "model/clients.h"
#include "process/log.h"
#include "process/settings.h"
#include "vserver/permissions.h"
#include "vserver/server_object.h"

namespace vx {
namespace {

// Index → bit → permissions. A permission of -1 means no permission is
// needed; `Usable` false means the index names nothing that may be changed.
struct TPrivilegeRow {
  uint16_t Bit;
  int Grant;
  int Revoke;
  bool Usable;
};

constexpr TPrivilegeRow kChannelPrivilegeRows[] = {
    {cpChannelAdmin, upPrivilegeGrantCA, upPrivilegeRevokeCA, true},
    {cpOperator, upPrivilegeGrantOp, upPrivilegeRevokeOp, true},
    {cpVoice, upPrivilegeGrantV, upPrivilegeRevokeV, true},
    {cpAutoOperator, upPrivilegeGrantAutoOp, upPrivilegeRevokeAutoOp, true},
    {cpAutoVoice, upPrivilegeGrantAutoV, upPrivilegeRevokeAutoV, true},
};

// Index 2 (registered) is granted only by registering an account (commands
// 308 and 310): setting the bit alone would give a player without an
// account the rights of the registered group. Index 3 would be the
// super-admin bit, which no voice client may touch. Channel sticky keeps a
// player where an administrator put it, so setting or lifting it takes the
// right to move players.
constexpr TPrivilegeRow kPlayerPrivilegeRows[] = {
    {ppServerAdmin, upPrivilegeGrantSA, upPrivilegeRevokeSA, true},
    {ppAllowRegistration, upPrivilegeGrantAllowRegistration, upPrivilegeRevokeAllowRegistration, true},
    {ppRegistered, -1, upPrivilegePlayerDelete, true},
    {ppSuperServerAdmin, -1, -1, false},
    {ppChannelSticky, upAdminMovePlayer, upAdminMovePlayer, true},
};

bool Has(uint16_t flags, uint16_t bit) { return (flags & bit) != 0; }

// Whether the player no longer needs to ask for voice: server admins,
// channel admins, operators and voiced players may speak anyway.
std::string WithoutZeros(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '\0'), s.end());
  return s;
}

}  // namespace

// ---- channel privileges -----------------------------------------------------

void TPrivilegeCommands::CMD_cs_PlayerChangeChannelPrivilege(TRequest& req, const PrivilegeChangeRequest& r) {
  const int32_t targetID = r.playerID;
  const uint8_t action = r.action;
  const uint8_t index = r.index;
  TClient* me = req.Player;

  TClient* target = vs_.GetTargetPlayer(targetID);
  if (!target) return req.Refuse(rcPlayerIdMissing);
  TChannel* channel = vs_.channels.GetChannel(target->ChannelID);
  if (!channel) return req.Refuse(rcChannelIdMissing);
  if (index >= 1 && index <= 4 && !Has(channel->Flags, cfModerated)) return req.Refuse(rcNotInUnmoderated);
  if (index >= std::size(kChannelPrivilegeRows)) return req.Refuse(rcInsufficientRights);
  const TPrivilegeRow& row = kChannelPrivilegeRows[index];
  const bool grant = action == kPrivilegeGrant;
  if (!vs_.CheckClientChannelPermission(channel, me, grant ? row.Grant : row.Revoke))
    return req.Refuse(rcInsufficientRights);
  if (grant && Has(target->ChannelPrivileges, row.Bit)) {
    if (index == kPrivilegeIndexChannelAdmin) return req.Refuse(rcAlreadyChannelAdmin);
    if (index == kPrivilegeIndexOperator) return req.Refuse(rcAlreadyChannelOperator);
    if (index == kPrivilegeIndexVoice) return req.Refuse(rcAlreadyChannelVoice);
  }
  if (action == kPrivilegeRevoke && index == kPrivilegeIndexChannelAdmin &&
      vs_.isInheritedChannelAdmin(channel, target))
    return req.Refuse(rcCantRevokeInherited);

  if (grant)
    target->ChannelPrivileges |= row.Bit;
  else if (action == kPrivilegeRevoke)
    target->ChannelPrivileges &= static_cast<uint16_t>(~row.Bit);
  vs_.CMD_sc_NotifyPlayerChannelPrivilegeChanged(target, me->PlayerID, action, index);

  // The automatic privileges bring the one they stand for at once.
  if (grant && index == kPrivilegeIndexAutoOperator && !Has(target->ChannelPrivileges, cpOperator)) {
    target->ChannelPrivileges |= cpOperator;
    vs_.CMD_sc_NotifyPlayerChannelPrivilegeChanged(target, 0, kPrivilegeConsequence, kPrivilegeIndexOperator);
  }
  if (grant && index == kPrivilegeIndexAutoVoice && !Has(target->ChannelPrivileges, cpVoice)) {
    target->ChannelPrivileges |= cpVoice;
    vs_.CMD_sc_NotifyPlayerChannelPrivilegeChanged(target, 0, kPrivilegeConsequence, kPrivilegeIndexVoice);
  }
  vs_.DropVoiceRequestOfSpeaker(target);
  vs_.StoreChannelPrivileges(channel, target);
}

// ---- player privileges ------------------------------------------------------

void TPrivilegeCommands::CMD_cs_PlayerChangePrivilege(TRequest& req, const PrivilegeChangeRequest& r) {
  const int32_t targetID = r.playerID;
  const uint8_t action = r.action;
  const uint8_t index = r.index;
  TClient* me = req.Player;

  TClient* target = vs_.GetTargetPlayer(targetID);
  if (!target) return req.Refuse(rcPlayerIdMissing);
  if (index >= std::size(kPlayerPrivilegeRows) || !kPlayerPrivilegeRows[index].Usable)
    return req.Refuse(rcInsufficientRights);
  const TPrivilegeRow& row = kPlayerPrivilegeRows[index];
  const bool grant = action == kPrivilegeGrant;
  const int permission = grant ? row.Grant : row.Revoke;
  if (permission < 0 || !vs_.PlayerHasPermission(me, permission)) return req.Refuse(rcInsufficientRights);
  if (grant && index == kPrivilegeIndexSticky && Has(target->PlayerPrivileges, ppServerAdmin))
    return req.Refuse(rcInsufficientRights);

  if (grant)
    target->PlayerPrivileges |= row.Bit;
  else if (action == kPrivilegeRevoke)
    target->PlayerPrivileges &= static_cast<uint16_t>(~row.Bit);

  TChannel* channel = vs_.channels.GetChannel(target->ChannelID);
  if (action == kPrivilegeRevoke && index == kPrivilegeIndexRegistered) {
    // The account goes, and with it the privileges only an account keeps.
    vs_.clients.DBDeleteUser(target);
    if (Has(target->ChannelPrivileges, cpAutoOperator)) {
      target->ChannelPrivileges &= static_cast<uint16_t>(~cpAutoOperator);
      vs_.CMD_sc_NotifyPlayerChannelPrivilegeChanged(target, 0, kPrivilegeUnmoderated, kPrivilegeIndexAutoOperator);
    }
    if (Has(target->ChannelPrivileges, cpAutoVoice)) {
      target->ChannelPrivileges &= static_cast<uint16_t>(~cpAutoVoice);
      vs_.CMD_sc_NotifyPlayerChannelPrivilegeChanged(target, 0, kPrivilegeUnmoderated, kPrivilegeIndexAutoVoice);
    }
    // Only the cache changes: the player is no longer registered, so
    // nothing is written.
    if (channel) vs_.StoreChannelPrivileges(channel, target);
  } else {
    // Only the privilege changes: the account keeps the password it has now
    // (which may have been changed since this player logged in), and one
    // removed meanwhile stays removed.
    if (Has(target->PlayerPrivileges, ppRegistered)) vs_.clients.DBSaveUserPrivileges(target);
    if (channel) vs_.StoreChannelPrivileges(channel, target);
  }

  vs_.DropVoiceRequestOfSpeaker(target);
  vs_.AdminIsNeverSticky(target);
  vs_.CMD_sc_NotifyPlayerPrivilegesChanged(target, me->PlayerID, action, index);

  if (Settings.LogServerAdmin && index == kPrivilegeIndexServerAdmin &&
      (action == kPrivilegeGrant || action == kPrivilegeRevoke))
    vs_.LogFmtSID(LMTALL, LMDINFO, "SALog",
                  std::string("serveradmin ") + (grant ? "granted" : "revoked") +
                      " by [Nick: %1, LoginName: %2, DBID: %5] for [Nick: %3, LoginName: %4, DBID: %6] ",
                  {me->NickName.str(), me->LoginName.str(), target->NickName.str(), target->LoginName.str(), me->DBID,
                   target->DBID});
}

// ---- registration -----------------------------------------------------------

void TPrivilegeCommands::CMD_cs_PlayerRegister(TRequest& req, const PlayerRegisterRequest& r) {
  const std::string loginName = WithoutZeros(r.loginName);
  const std::string password = WithoutZeros(r.password);
  TClient* me = req.Player;

  if (Has(me->PlayerPrivileges, ppRegistered)) return req.Refuse(rcAlreadyRegistered);
  if (!vs_.PlayerHasPermission(me, upPrivilegeRegisterSelfByDefault) && !Has(me->PlayerPrivileges, ppAllowRegistration))
    return req.Refuse(rcNotAllowedToRegister);

  me->LoginName = loginName;
  me->Password = password;
  const TResultCode result = vs_.clients.DBAddUser(me);
  if (result != rcOK) {
    me->LoginName.clear();
    me->Password.clear();
    me->DBID = 0;
    return req.Refuse(result);
  }
  me->PlayerPrivileges |= ppRegistered;
  me->PlayerPrivileges &= static_cast<uint16_t>(~ppAllowRegistration);
  // The channel admin, auto-operator and auto-voice it holds now are kept
  // for the account.
  vs_.channels.UpdatePlayerChannelAttribs(me);
  // CMD_sc_PlayerRegisterComplete
  vs_.CMD_sc_NotifyPlayerPrivilegesChanged(me, 0, kPrivilegeConsequence, kPrivilegeIndexRegistered);
}

void TPrivilegeCommands::CMD_cs_PlayerAdminRegister(TRequest& req, const AdminRegisterRequest& r) {
  const std::string& loginName = r.loginName;
  const std::string& password = r.password;
  const bool serverAdmin = r.serverAdmin;
  TClient* me = req.Player;

  if (!vs_.PlayerHasPermission(me, upPrivilegeAdminPlayerRegister)) return req.Refuse(rcInsufficientRights);
  // A server administrator account grants that right: the grant right is
  // needed as well, as for every other way of making one.
  if (serverAdmin && !vs_.PlayerHasPermission(me, upPrivilegeGrantSA)) return req.Refuse(rcInsufficientRights);
  TClientPtr account = NewClient();
  if (!account) return;
  account->LoginName = loginName;
  account->Password = password;
  account->PlayerPrivileges = serverAdmin ? ppServerAdmin : 0;
  const TResultCode result = vs_.clients.DBAddUser(account.get());
  FreeAndClearClient(account);
  if (result != rcOK) return req.Refuse(result);
  // CMD_sc_PlayerAdminRegisteredOK
  vs_.SendTo(BuildPlayerAdminRegistered(AddressOf(*me)));
}

}  // namespace vx
