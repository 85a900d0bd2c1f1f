// The permission model: six groups, 81 permission ordinals (62 usable), one
// permission set per group and server, and the check every command makes.
//
// A person's rights are the union of the sets of the groups that apply to
// him; a super administrator passes every check. The sets of a server are
// stored in vx2_server_privileges, one row per group and one boolean column
// per usable permission; the table below maps ordinals to columns and
// script parameters, so adding a permission is adding a row.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vx {

struct TClient;
class TCustomStorage;

enum TUserGroup : uint8_t { ugSA = 0, ugCA = 1, ugOP = 2, ugV = 3, ugRegisterred = 4, ugAnonymous = 5 };
constexpr int kUserGroupCount = 6;

// The database key of a group: "_" and its name ("_ugSA").
const char* UserGroupKey(TUserGroup group);

enum TUserPermissions : uint8_t {
  upAccessWebAdminServer = 0,
  upAccessTcpServer = 1,
  upAccessVoice = 2,
  upAccesReserved5 = 3,
  upAccesReserved6 = 4,
  upAccesReserved7 = 5,
  upAccesReserved8 = 6,
  upAccesReserved9 = 7,
  upAdminRegisterPlayer = 8,
  upAdminListDBUsers = 9,
  upAdminChangeOwnPassword = 10,
  upAdminChangeUserPassword = 11,
  upAdminSetServerPermissions = 12,
  upAdminListDBServers = 13,
  upAdminAddServer = 14,
  upAdminDeleteServer = 15,
  upAdminEditServerIpPort = 16,
  upAdminEditServerWebpostUrl = 17,
  upAdminEditServerName = 18,
  upAdminEditServerMaxUsers = 19,
  upAdminEditServerWelcomeMessage = 20,
  upAdminEditServerPassword = 21,
  upAdminEditServerType = 22,
  upAdminEditServerAllodCodecs = 23,
  upAdminBanIp = 24,
  upAdminMovePlayer = 25,
  upAdminStopServer = 26,
  upAdminStartServer = 27,
  upAdminReserved19 = 28,
  upAdminReserved20 = 29,
  upAdminReserved21 = 30,
  upAdminReserved22 = 31,
  upAdminReserved23 = 32,
  upChannelJoinRegisterred = 33,
  upChannelCreateRegisterred = 34,
  upChannelCreateUnregisterred = 35,
  upChannelCreateDefault = 36,
  upChannelCreateSubchannels = 37,
  upChannelCreateModerated = 38,
  upChannelDelete = 39,
  upChannelEditName = 40,
  upChannelEditPassword = 41,
  upChannelEditTopic = 42,
  upChannelEditDescription = 43,
  upChannelEditOrder = 44,
  upChannelEditMaxUsers = 45,
  upChannelEditCodec = 46,
  upChannelJoinChannelWithoutPassword = 47,
  upChannelReserved15 = 48,
  upPrivilegeGrantSA = 49,
  upPrivilegeGrantCA = 50,
  upPrivilegeGrantAutoOp = 51,
  upPrivilegeGrantOp = 52,
  upPrivilegeGrantAutoV = 53,
  upPrivilegeGrantV = 54,
  upPrivilegeGrantAllowRegistration = 55,
  upPrivilegeRevokeSA = 56,
  upPrivilegeRevokeCA = 57,
  upPrivilegeRevokeAutoOp = 58,
  upPrivilegeRevokeOp = 59,
  upPrivilegeRevokeAutoV = 60,
  upPrivilegeRevokeV = 61,
  upPrivilegeRevokeAllowRegistration = 62,
  upPrivilegeAdminPlayerRegister = 63,
  upPrivilegePlayerDelete = 64,
  upPrivilegeRegisterSelfByDefault = 65,
  upPrivilegeReserved19 = 66,
  upPrivilegeReserved20 = 67,
  upPrivilegeReserved21 = 68,
  upPrivilegeReserved22 = 69,
  upPrivilegeReserved23 = 70,
  upPrivilegeReserved24 = 71,
  upPrivilegeReserved25 = 72,
  upSendTextToAll = 73,
  upSendTextToOwnChannel = 74,
  upSendTextToAllChannel = 75,
  upSendTextToPlayer = 76,
  upKickPlayerFromServer = 77,
  upKickPlayerFromChannel = 78,
  upAllowChannelCommanderStatus = 79,
  upOtherReserved7 = 80,
};
constexpr int kPermissionOrdinals = 81;

// 88 bits in 11 bytes: bit n (bit n mod 8 of byte n div 8) is ordinal n.
// Bits 81 to 87 exist but no permission uses them.
class TPermissionSet {
 public:
  static constexpr int kBits = 88;
  using Bytes = std::array<uint8_t, 11>;

  TPermissionSet() = default;
  explicit TPermissionSet(const Bytes& bytes) : bytes_(bytes) {}

  // An ordinal outside 0..87 is never set.
  bool Has(int ordinal) const {
    return ordinal >= 0 && ordinal < kBits && (bytes_[ordinal / 8] >> (ordinal % 8)) & 1;
  }
  void Set(int ordinal, bool on = true) {
    if (ordinal < 0 || ordinal >= kBits) return;
    const uint8_t mask = static_cast<uint8_t>(1u << (ordinal % 8));
    if (on) bytes_[ordinal / 8] |= mask;
    else bytes_[ordinal / 8] &= static_cast<uint8_t>(~mask);
  }
  int Count() const;
  const Bytes& Data() const { return bytes_; }

  friend bool operator==(const TPermissionSet&, const TPermissionSet&) = default;

 private:
  Bytes bytes_{};
};

// A server's sets, indexed by TUserGroup.
using TGroupPermissions = std::array<TPermissionSet, kUserGroupCount>;

// One usable permission: ordinal, name without "up", its column in
// vx2_server_privileges, its script parameter, and the groups that have it
// on a new server (bit g = TUserGroup g).
struct TPermissionInfo {
  TUserPermissions Permission;
  const char* Name;
  const char* Column;
  const char* Parameter;
  uint8_t DefaultGroups;
};

// The 62 usable permissions in ordinal order.
const std::array<TPermissionInfo, 62>& PermissionTable();
// The row of an ordinal, or null for a reserved or unknown one.
const TPermissionInfo* FindPermission(int ordinal);
// The ordinal of a name with or without the "up" prefix ("ChannelEditTopic",
// "upChannelEditTopic"); none when unknown or reserved.
std::optional<TUserPermissions> PermissionByName(std::string_view name);

// True when the person may do `permission`: a super administrator always;
// otherwise when a group that applies to him (server admin, channel admin,
// operator, voice, registered, anybody) grants it. A null person may not.
bool HasPermission(const TClient* person, int permission, const TGroupPermissions& groups);

// The six sets a new server starts with.
TGroupPermissions DefaultGroupPermissions();

// Reads a group's set from the database; a missing row (or no storage)
// gives the empty set. Takes the storage lock; storage errors are thrown.
TPermissionSet ReadGroupPermissions(TCustomStorage* storage, int32_t serverID, const std::string& groupKey);
// Writes a group's set: updates its row, or inserts one when none exists.
void WriteGroupPermissions(TCustomStorage* storage, int32_t serverID, const std::string& groupKey,
                           const TPermissionSet& set);

}  // namespace vx
