// The permission model: default sets, the check, and the stored form.
#include "vserver/permissions.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "../storage/storage_fixture.h"
#include "model/client.h"

namespace vx {
namespace {

// These totals pin the defaults: granting or removing a permission in a default set must change
// the number here too.
TEST(Permissions, DefaultSetsHaveTheDocumentedTotals) {
  const TGroupPermissions d = DefaultGroupPermissions();
  EXPECT_EQ(d[ugSA].Count(), 62);
  EXPECT_EQ(d[ugCA].Count(), 24);
  EXPECT_EQ(d[ugOP].Count(), 12);
  EXPECT_EQ(d[ugV].Count(), 3);
  EXPECT_EQ(d[ugRegisterred].Count(), 7);
  EXPECT_EQ(d[ugAnonymous].Count(), 6);
}

TEST(Permissions, TableCoversExactlyTheUsableOrdinals) {
  const std::set<int> reserved = {3, 4, 5, 6, 7, 28, 29, 30, 31, 32, 48, 66, 67, 68, 69, 70, 71, 72, 80};
  std::set<std::string> columns, parameters;
  int previous = -1;
  for (const TPermissionInfo& p : PermissionTable()) {
    // Strictly rising ordinals from -1 rule out both negative and duplicate entries.
    EXPECT_GT(p.Permission, previous);
    previous = p.Permission;
    EXPECT_EQ(reserved.count(p.Permission), 0u) << p.Name;
    EXPECT_EQ(std::string(p.Column), std::string("b_sp_") + p.Name);
    columns.insert(p.Column);
    parameters.insert(p.Parameter);
  }
  // The sets drop duplicates, so two rows sharing a column or a parameter name would leave fewer
  // than 62 entries.
  EXPECT_EQ(columns.size(), 62u);
  EXPECT_EQ(parameters.size(), 62u);
  EXPECT_STREQ(FindPermission(upSendTextToAll)->Parameter, ":bSendTextToAllPlayers");
  EXPECT_STREQ(FindPermission(upChannelEditTopic)->Parameter, ":bChannelEditTopic");
  EXPECT_EQ(FindPermission(upChannelReserved15), nullptr);
  // The lookup takes the name with or without its "up" prefix, while a reserved name gives no
  // result even though the enum has it.
  EXPECT_EQ(PermissionByName("upChannelDelete"), upChannelDelete);
  EXPECT_EQ(PermissionByName("ChannelDelete"), upChannelDelete);
  EXPECT_FALSE(PermissionByName("upOtherReserved7"));
  EXPECT_EQ(std::string(UserGroupKey(ugRegisterred)), "_ugRegisterred");
}

// Bit n lives in byte n / 8 under the mask 1 << (n % 8), lowest bit first. So 9 gives byte 1, mask
// 0x02, and 87 gives byte 10, mask 0x80.
TEST(Permissions, SetBitsAndBytes) {
  TPermissionSet s;
  s.Set(0);
  s.Set(9);
  s.Set(87);
  EXPECT_EQ(s.Data()[0], 0x01);
  EXPECT_EQ(s.Data()[1], 0x02);
  EXPECT_EQ(s.Data()[10], 0x80);
  EXPECT_TRUE(s.Has(87));
  EXPECT_FALSE(s.Has(88));
  EXPECT_FALSE(s.Has(-1));
  s.Set(200);  // out of range: ignored
  // Still the three bits 0, 9 and 87: the ignored 200 neither wrapped round nor landed on another
  // bit.
  EXPECT_EQ(s.Count(), 3);
  s.Set(9, false);
  EXPECT_FALSE(s.Has(9));
}

// Player and channel privileges are separate bit masks, so one person can hold a role in each at
// once, such as registered and operator.
TClient Person(uint16_t playerPrivileges, uint16_t channelPrivileges) {
  TClient c;
  c.PlayerPrivileges = playerPrivileges;
  c.ChannelPrivileges = channelPrivileges;
  return c;
}

// Every row is judged against the unmodified default sets, so changing a default can flip a row
// here without any change to the check itself. Rows with both masks at 0 stand for an anonymous
// person.
TEST(Permissions, HasPermissionWithTheDefaults) {
  const TGroupPermissions d = DefaultGroupPermissions();
  struct Case {
    const char* who;
    uint16_t pp, cp;
    TUserPermissions permission;
    bool allowed;
  } cases[] = {
      {"registered operator edits the topic", ppRegistered, cpOperator, upChannelEditTopic, true},
      {"registered operator deletes the channel", ppRegistered, cpOperator, upChannelDelete, false},
      {"channel admin deletes the channel", 0, cpChannelAdmin, upChannelDelete, true},
      {"anonymous creates an unregistered channel", 0, 0, upChannelCreateUnregisterred, true},
      {"anonymous creates a moderated channel", 0, 0, upChannelCreateModerated, true},
      {"anonymous creates a registered channel", 0, 0, upChannelCreateRegisterred, false},
      {"registered creates a registered channel", ppRegistered, 0, upChannelCreateRegisterred, true},
      {"voice sends to own channel", 0, cpVoice, upSendTextToOwnChannel, true},
      {"auto-voice alone is no group", 0, cpAutoVoice, upSendTextToOwnChannel, false},
      {"server admin kicks from server", ppServerAdmin, 0, upKickPlayerFromServer, true},
      {"allowed-to-register is no group", ppAllowRegistration, 0, upKickPlayerFromServer, false},
      {"super admin passes a reserved ordinal", ppSuperServerAdmin, 0, upOtherReserved7, true},
      {"server admin and a reserved ordinal", ppServerAdmin, 0, upOtherReserved7, false},
  };
  for (const Case& c : cases) {
    const TClient p = Person(c.pp, c.cp);
    // The who text names the failing row, since all rows share this one line.
    EXPECT_EQ(HasPermission(&p, c.permission, d), c.allowed) << c.who;
  }
  EXPECT_FALSE(HasPermission(nullptr, upAccessVoice, d));
  TClient super = Person(ppSuperServerAdmin, 0);
  // All sets are empty and 200 is an ordinal no set can hold, so the yes can only come from the
  // super admin flag, not from a lookup.
  EXPECT_TRUE(HasPermission(&super, 200, TGroupPermissions{}));
  TClient admin = Person(ppServerAdmin, 0);
  TGroupPermissions all;
  // With every bit on, a missing grant cannot explain the refusal of 88 below; it has to come from
  // the range limit that binds a server admin but not a super admin.
  for (int i = 0; i < TPermissionSet::kBits; ++i) all[ugSA].Set(i);
  EXPECT_FALSE(HasPermission(&admin, 88, all));
}

// Adds nothing to the storage fixture; it only gives the database tests a suite name of their own.
class GroupPermissionsStorageTest : public StorageTest {};

TEST_F(GroupPermissionsStorageTest, WrittenSetsReadBackAndMissingRowsGrantNothing) {
  const TGroupPermissions d = DefaultGroupPermissions();
  // Each group is stored as its own row, found by the id and the group's key. All six are written
  // before any is read, so a write that hit another group's row would show up in the next loop.
  for (int g = 0; g < kUserGroupCount; ++g)
    WriteGroupPermissions(db.get(), 3, UserGroupKey(static_cast<TUserGroup>(g)), d[static_cast<size_t>(g)]);
  for (int g = 0; g < kUserGroupCount; ++g)
    EXPECT_EQ(ReadGroupPermissions(db.get(), 3, UserGroupKey(static_cast<TUserGroup>(g))), d[static_cast<size_t>(g)])
        << g;

  // Writing again updates the one row.
  TPermissionSet changed = d[ugAnonymous];
  // One permission is taken away and another added, so a write that merged with the old row
  // instead of replacing it would fail the comparison.
  changed.Set(upAccessVoice, false);
  changed.Set(upKickPlayerFromServer);
  WriteGroupPermissions(db.get(), 3, "_ugAnonymous", changed);
  EXPECT_EQ(ReadGroupPermissions(db.get(), 3, "_ugAnonymous"), changed);
  // Seven writes have been made by now, yet six rows remain, one per group.
  EXPECT_EQ(Count("FROM vx2_server_privileges"), 6);

  // A deleted row reads as the empty set: anonymous players lose voice.
  Exec("DELETE FROM vx2_server_privileges WHERE s_sp_group = '_ugAnonymous'");
  TGroupPermissions loaded;
  for (int g = 0; g < kUserGroupCount; ++g)
    loaded[static_cast<size_t>(g)] = ReadGroupPermissions(db.get(), 3, UserGroupKey(static_cast<TUserGroup>(g)));
  EXPECT_EQ(loaded[ugAnonymous].Count(), 0);
  // A default client holds no privileges, so the answer depends on the anonymous set, which was
  // just loaded empty.
  const TClient anonymous;
  EXPECT_FALSE(HasPermission(&anonymous, upAccessVoice, loaded));
  // Without a database the read gives an empty set, which grants nothing, rather than falling back
  // to the defaults.
  EXPECT_EQ(ReadGroupPermissions(nullptr, 3, "_ugSA").Count(), 0);
  // The "_ugSA" row still exists under id 3, so an empty result for id 4 shows that the id is part
  // of the lookup.
  EXPECT_EQ(ReadGroupPermissions(db.get(), 4, "_ugSA").Count(), 0);
}

}  // namespace
}  // namespace vx
