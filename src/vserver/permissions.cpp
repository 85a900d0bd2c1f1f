/*
 * Decides what a client may do and loads and stores the rights of each user group. One constant
 * table ties every permission to its name, its database column, its script parameter and the
 * groups that hold it by default, and the look-ups, the defaults and the storage functions all
 * walk that table. DefaultGroupPermissions or ReadGroupPermissions yields sets of rights,
 * HasPermission checks a client against one set per group, and WriteGroupPermissions puts a set
 * back into storage. The table is constant, so no lock is needed to read it.
 */
#include "vserver/permissions.h"

#include <bit>

#include "model/client.h"
#include "process/paths.h"
#include "storage/custom_storage.h"
#include "storage/script.h"

namespace vx {

namespace {

// Turns a group into its bit in DefaultGroups, so that several groups can be joined with |. The
// bit has to fit in a uint8_t, which leaves room for group numbers 0 to 7.
constexpr uint8_t G(TUserGroup g) { return static_cast<uint8_t>(1u << g); }

// Columns are "b_sp_" + the name; parameters ":b" + the name, except the one
// for upSendTextToAll, which older scripts named ":bSendTextToAllPlayers".
constexpr std::array<TPermissionInfo, 62> kPermissions = {{
    {upAccessWebAdminServer, "AccessWebAdminServer", "b_sp_AccessWebAdminServer", ":bAccessWebAdminServer", G(ugSA)},
    {upAccessTcpServer, "AccessTcpServer", "b_sp_AccessTcpServer", ":bAccessTcpServer", G(ugSA)},
    {upAccessVoice, "AccessVoice", "b_sp_AccessVoice", ":bAccessVoice", G(ugSA) | G(ugRegisterred) | G(ugAnonymous)},
    {upAdminRegisterPlayer, "AdminRegisterPlayer", "b_sp_AdminRegisterPlayer", ":bAdminRegisterPlayer", G(ugSA)},
    {upAdminListDBUsers, "AdminListDBUsers", "b_sp_AdminListDBUsers", ":bAdminListDBUsers", G(ugSA)},
    {upAdminChangeOwnPassword, "AdminChangeOwnPassword", "b_sp_AdminChangeOwnPassword", ":bAdminChangeOwnPassword", G(ugSA)},
    {upAdminChangeUserPassword, "AdminChangeUserPassword", "b_sp_AdminChangeUserPassword", ":bAdminChangeUserPassword", G(ugSA)},
    {upAdminSetServerPermissions, "AdminSetServerPermissions", "b_sp_AdminSetServerPermissions", ":bAdminSetServerPermissions", G(ugSA)},
    {upAdminListDBServers, "AdminListDBServers", "b_sp_AdminListDBServers", ":bAdminListDBServers", G(ugSA)},
    {upAdminAddServer, "AdminAddServer", "b_sp_AdminAddServer", ":bAdminAddServer", G(ugSA)},
    {upAdminDeleteServer, "AdminDeleteServer", "b_sp_AdminDeleteServer", ":bAdminDeleteServer", G(ugSA)},
    {upAdminEditServerIpPort, "AdminEditServerIpPort", "b_sp_AdminEditServerIpPort", ":bAdminEditServerIpPort", G(ugSA)},
    {upAdminEditServerWebpostUrl, "AdminEditServerWebpostUrl", "b_sp_AdminEditServerWebpostUrl", ":bAdminEditServerWebpostUrl", G(ugSA)},
    {upAdminEditServerName, "AdminEditServerName", "b_sp_AdminEditServerName", ":bAdminEditServerName", G(ugSA)},
    {upAdminEditServerMaxUsers, "AdminEditServerMaxUsers", "b_sp_AdminEditServerMaxUsers", ":bAdminEditServerMaxUsers", G(ugSA)},
    {upAdminEditServerWelcomeMessage, "AdminEditServerWelcomeMessage", "b_sp_AdminEditServerWelcomeMessage", ":bAdminEditServerWelcomeMessage", G(ugSA)},
    {upAdminEditServerPassword, "AdminEditServerPassword", "b_sp_AdminEditServerPassword", ":bAdminEditServerPassword", G(ugSA)},
    {upAdminEditServerType, "AdminEditServerType", "b_sp_AdminEditServerType", ":bAdminEditServerType", G(ugSA)},
    {upAdminEditServerAllodCodecs, "AdminEditServerAllodCodecs", "b_sp_AdminEditServerAllodCodecs", ":bAdminEditServerAllodCodecs", G(ugSA)},
    {upAdminBanIp, "AdminBanIp", "b_sp_AdminBanIp", ":bAdminBanIp", G(ugSA)},
    {upAdminMovePlayer, "AdminMovePlayer", "b_sp_AdminMovePlayer", ":bAdminMovePlayer", G(ugSA)},
    {upAdminStopServer, "AdminStopServer", "b_sp_AdminStopServer", ":bAdminStopServer", G(ugSA)},
    {upAdminStartServer, "AdminStartServer", "b_sp_AdminStartServer", ":bAdminStartServer", G(ugSA)},
    {upChannelJoinRegisterred, "ChannelJoinRegisterred", "b_sp_ChannelJoinRegisterred", ":bChannelJoinRegisterred", G(ugSA) | G(ugRegisterred) | G(ugAnonymous)},
    {upChannelCreateRegisterred, "ChannelCreateRegisterred", "b_sp_ChannelCreateRegisterred", ":bChannelCreateRegisterred", G(ugSA) | G(ugRegisterred)},
    {upChannelCreateUnregisterred, "ChannelCreateUnregisterred", "b_sp_ChannelCreateUnregisterred", ":bChannelCreateUnregisterred", G(ugSA) | G(ugRegisterred) | G(ugAnonymous)},
    {upChannelCreateDefault, "ChannelCreateDefault", "b_sp_ChannelCreateDefault", ":bChannelCreateDefault", G(ugSA)},
    {upChannelCreateSubchannels, "ChannelCreateSubchannels", "b_sp_ChannelCreateSubchannels", ":bChannelCreateSubchannels", G(ugSA) | G(ugCA)},
    {upChannelCreateModerated, "ChannelCreateModerated", "b_sp_ChannelCreateModerated", ":bChannelCreateModerated", G(ugSA) | G(ugCA) | G(ugRegisterred) | G(ugAnonymous)},
    {upChannelDelete, "ChannelDelete", "b_sp_ChannelDelete", ":bChannelDelete", G(ugSA) | G(ugCA)},
    {upChannelEditName, "ChannelEditName", "b_sp_ChannelEditName", ":bChannelEditName", G(ugSA) | G(ugCA)},
    {upChannelEditPassword, "ChannelEditPassword", "b_sp_ChannelEditPassword", ":bChannelEditPassword", G(ugSA) | G(ugCA)},
    {upChannelEditTopic, "ChannelEditTopic", "b_sp_ChannelEditTopic", ":bChannelEditTopic", G(ugSA) | G(ugCA) | G(ugOP)},
    {upChannelEditDescription, "ChannelEditDescription", "b_sp_ChannelEditDescription", ":bChannelEditDescription", G(ugSA) | G(ugCA) | G(ugOP)},
    {upChannelEditOrder, "ChannelEditOrder", "b_sp_ChannelEditOrder", ":bChannelEditOrder", G(ugSA) | G(ugCA)},
    {upChannelEditMaxUsers, "ChannelEditMaxUsers", "b_sp_ChannelEditMaxUsers", ":bChannelEditMaxUsers", G(ugSA) | G(ugCA) | G(ugOP)},
    {upChannelEditCodec, "ChannelEditCodec", "b_sp_ChannelEditCodec", ":bChannelEditCodec", G(ugSA) | G(ugCA) | G(ugOP)},
    {upChannelJoinChannelWithoutPassword, "ChannelJoinChannelWithoutPassword", "b_sp_ChannelJoinChannelWithoutPassword", ":bChannelJoinChannelWithoutPassword", G(ugSA)},
    {upPrivilegeGrantSA, "PrivilegeGrantSA", "b_sp_PrivilegeGrantSA", ":bPrivilegeGrantSA", G(ugSA)},
    {upPrivilegeGrantCA, "PrivilegeGrantCA", "b_sp_PrivilegeGrantCA", ":bPrivilegeGrantCA", G(ugSA) | G(ugCA)},
    {upPrivilegeGrantAutoOp, "PrivilegeGrantAutoOp", "b_sp_PrivilegeGrantAutoOp", ":bPrivilegeGrantAutoOp", G(ugSA) | G(ugCA)},
    {upPrivilegeGrantOp, "PrivilegeGrantOp", "b_sp_PrivilegeGrantOp", ":bPrivilegeGrantOp", G(ugSA) | G(ugCA) | G(ugOP)},
    {upPrivilegeGrantAutoV, "PrivilegeGrantAutoV", "b_sp_PrivilegeGrantAutoV", ":bPrivilegeGrantAutoV", G(ugSA) | G(ugCA)},
    {upPrivilegeGrantV, "PrivilegeGrantV", "b_sp_PrivilegeGrantV", ":bPrivilegeGrantV", G(ugSA) | G(ugCA) | G(ugOP)},
    {upPrivilegeGrantAllowRegistration, "PrivilegeGrantAllowRegistration", "b_sp_PrivilegeGrantAllowRegistration", ":bPrivilegeGrantAllowRegistration", G(ugSA)},
    {upPrivilegeRevokeSA, "PrivilegeRevokeSA", "b_sp_PrivilegeRevokeSA", ":bPrivilegeRevokeSA", G(ugSA)},
    {upPrivilegeRevokeCA, "PrivilegeRevokeCA", "b_sp_PrivilegeRevokeCA", ":bPrivilegeRevokeCA", G(ugSA) | G(ugCA)},
    {upPrivilegeRevokeAutoOp, "PrivilegeRevokeAutoOp", "b_sp_PrivilegeRevokeAutoOp", ":bPrivilegeRevokeAutoOp", G(ugSA) | G(ugCA)},
    {upPrivilegeRevokeOp, "PrivilegeRevokeOp", "b_sp_PrivilegeRevokeOp", ":bPrivilegeRevokeOp", G(ugSA) | G(ugCA) | G(ugOP)},
    {upPrivilegeRevokeAutoV, "PrivilegeRevokeAutoV", "b_sp_PrivilegeRevokeAutoV", ":bPrivilegeRevokeAutoV", G(ugSA) | G(ugCA)},
    {upPrivilegeRevokeV, "PrivilegeRevokeV", "b_sp_PrivilegeRevokeV", ":bPrivilegeRevokeV", G(ugSA) | G(ugCA) | G(ugOP)},
    {upPrivilegeRevokeAllowRegistration, "PrivilegeRevokeAllowRegistration", "b_sp_PrivilegeRevokeAllowRegistration", ":bPrivilegeRevokeAllowRegistration", G(ugSA)},
    {upPrivilegeAdminPlayerRegister, "PrivilegeAdminPlayerRegister", "b_sp_PrivilegeAdminPlayerRegister", ":bPrivilegeAdminPlayerRegister", G(ugSA)},
    {upPrivilegePlayerDelete, "PrivilegePlayerDelete", "b_sp_PrivilegePlayerDelete", ":bPrivilegePlayerDelete", G(ugSA)},
    {upPrivilegeRegisterSelfByDefault, "PrivilegeRegisterSelfByDefault", "b_sp_PrivilegeRegisterSelfByDefault", ":bPrivilegeRegisterSelfByDefault", G(ugSA)},
    {upSendTextToAll, "SendTextToAll", "b_sp_SendTextToAll", ":bSendTextToAllPlayers", G(ugSA)},
    {upSendTextToOwnChannel, "SendTextToOwnChannel", "b_sp_SendTextToOwnChannel", ":bSendTextToOwnChannel", G(ugSA) | G(ugCA) | G(ugOP) | G(ugV)},
    {upSendTextToAllChannel, "SendTextToAllChannel", "b_sp_SendTextToAllChannel", ":bSendTextToAllChannel", G(ugSA)},
    {upSendTextToPlayer, "SendTextToPlayer", "b_sp_SendTextToPlayer", ":bSendTextToPlayer", G(ugSA) | G(ugCA) | G(ugOP) | G(ugV) | G(ugRegisterred) | G(ugAnonymous)},
    {upKickPlayerFromServer, "KickPlayerFromServer", "b_sp_KickPlayerFromServer", ":bKickPlayerFromServer", G(ugSA)},
    {upKickPlayerFromChannel, "KickPlayerFromChannel", "b_sp_KickPlayerFromChannel", ":bKickPlayerFromChannel", G(ugSA) | G(ugCA) | G(ugOP)},
    {upAllowChannelCommanderStatus, "AllowChannelCommanderStatus", "b_sp_AllowChannelCommanderStatus", ":bAllowChannelCommanderStatus", G(ugSA) | G(ugCA) | G(ugOP) | G(ugV) | G(ugRegisterred) | G(ugAnonymous)},
}};

// Indexed by the group's number, so the order must follow the values of TUserGroup. A group added
// without a key here would leave a null pointer at the end, as missing initialisers of a pointer
// array are null.
constexpr const char* kGroupKeys[kUserGroupCount] = {"_ugSA", "_ugCA", "_ugOP", "_ugV", "_ugRegisterred",
                                                      "_ugAnonymous"};

}  // namespace

// A number at or above kUserGroupCount gives an empty string instead of a read past the end of the
// key table.
const char* UserGroupKey(TUserGroup group) {
  return group < kUserGroupCount ? kGroupKeys[group] : "";
}

// Adds up the set bits byte by byte, so the result is the number of rights held. Bytes 0x03 and
// 0x80 give 2 + 1 = 3.
int TPermissionSet::Count() const {
  int n = 0;
  for (uint8_t b : bytes_) n += std::popcount(b);
  return n;
}

// The table has static storage, so the reference stays good for the whole run. The array size is
// part of the return type: adding a permission means changing 62 here, in the declaration and at
// the table.
const std::array<TPermissionInfo, 62>& PermissionTable() { return kPermissions; }

// Searches by value instead of indexing, so the table need not be sorted by ordinal or free of
// gaps, and an unknown ordinal gives nullptr.
const TPermissionInfo* FindPermission(int ordinal) {
  for (const TPermissionInfo& p : kPermissions)
    if (p.Permission == ordinal) return &p;
  return nullptr;
}

// Takes the name with or without the enumerator's prefix: "upAdminBanIp" and "AdminBanIp" find the
// same entry. Dropping the prefix cannot spoil a plain name, since no name in the table starts
// with a lower-case "up". The comparison is case-sensitive, and an unknown name gives nullopt.
std::optional<TUserPermissions> PermissionByName(std::string_view name) {
  if (name.substr(0, 2) == "up") name.remove_prefix(2);
  for (const TPermissionInfo& p : kPermissions)
    if (name == p.Name) return p.Permission;
  return std::nullopt;
}

// Rights add up over all the roles a client has: the first group that grants the permission
// settles it, and no group can deny it. With the default sets, upChannelEditTopic is granted to a
// client with cpOperator through ugOP, while one with just cpVoice falls through to ugAnonymous
// and is refused. A null client has no rights, not even the anonymous ones.
bool HasPermission(const TClient* person, int permission, const TGroupPermissions& groups) {
  if (!person) return false;
  const uint16_t pp = person->PlayerPrivileges;
  const uint16_t cp = person->ChannelPrivileges;
  // Returns before any group set is looked at, so emptying the sets cannot shut out a client with
  // this bit.
  if (pp & ppSuperServerAdmin) return true;
  if ((pp & ppServerAdmin) && groups[ugSA].Has(permission)) return true;
  if ((cp & cpChannelAdmin) && groups[ugCA].Has(permission)) return true;
  if ((cp & cpOperator) && groups[ugOP].Has(permission)) return true;
  if ((cp & cpVoice) && groups[ugV].Has(permission)) return true;
  if ((pp & ppRegistered) && groups[ugRegisterred].Has(permission)) return true;
  // Reached by every client not yet granted the right, registered or not. Taking a right from
  // ugRegisterred alone therefore has no effect while ugAnonymous still holds it.
  return groups[ugAnonymous].Has(permission);
}

// Turns the table round, from groups per permission to permissions per group: upChannelDelete
// carries the bits of ugSA and ugCA, so it is set in those two sets and left out of the others.
TGroupPermissions DefaultGroupPermissions() {
  TGroupPermissions sets;
  for (const TPermissionInfo& p : kPermissions)
    for (int g = 0; g < kUserGroupCount; ++g)
      if (p.DefaultGroups & (1u << g)) sets[static_cast<size_t>(g)].Set(p.Permission);
  return sets;
}

// Gives a default-built set when there is no storage, when the script does not load and when no
// row is found; the caller cannot tell these cases from a stored row without rights.
TPermissionSet ReadGroupPermissions(TCustomStorage* storage, int32_t serverID, const std::string& groupKey) {
  TPermissionSet set;
  if (!storage) return set;
  TScript script(*storage, "read_server_privilege.sql");
  if (!script.Loaded()) return set;
  script.BindInt(":iServerID", serverID).BindText(":sGroup", groupKey);
  return script
      .First([](const TStorageRow& row) {
        TPermissionSet read;
        // Columns are fetched by name, so their order in the script's result does not matter.
        for (const TPermissionInfo& p : kPermissions)
          if (row.FieldByName(p.Column).AsBoolean()) read.Set(p.Permission);
        return read;
      })
      .value_or(set);
}

// Replaces the whole stored set of one group on one server, so a caller that changes a single
// right must pass the others along too. Nothing is reported back: without storage or without the
// second script it returns and writes nothing.
void WriteGroupPermissions(TCustomStorage* storage, int32_t serverID, const std::string& groupKey,
                           const TPermissionSet& set) {
  if (!storage) return;
  // One hold of the lock from the look-up to the write.
  TScript script(*storage);
  bool exists = false;
  if (script.Load("read_server_privilege.sql")) {
    script.BindInt(":iServerID", serverID).BindText(":sGroup", groupKey);
    // A null result counts as no stored row, which selects the script for a new one below.
    exists = script.Open() != nullptr;
  }
  if (!script.Load(exists ? "edit_server_privilege.sql" : "new_server_privilege.sql")) return;
  // The script loaded now is a different one from the look-up, so both keys are bound again.
  script.BindInt(":iServerID", serverID).BindText(":sGroup", groupKey);
  // Binds every permission, the absent ones as false, so that a right taken away is written as
  // such and does not keep its old value.
  for (const TPermissionInfo& p : kPermissions) script.BindBool(p.Parameter, set.Has(p.Permission));
  script.Exec();
}

}  // namespace vx
