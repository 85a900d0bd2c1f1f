// The process's data source and the settings read against a real SQLite
// database made from the shipped scripts.
#include <gtest/gtest.h>

#include "../storage/storage_fixture.h"
#include "model/client.h"
#include "storage/record_operations.h"
#include "vserver/server_list.h"
#include "vserver/server_object.h"
#include "web/server_settings.h"
#include "web/template_data.h"

namespace vx {
namespace {

// Checks the way from the database to the pages: records are written through the storage functions
// and read back through LoadServerSettings and TStorageTemplateData. AddServer and AddAccount
// create the records and return their ids, which the tests then read by. The database comes from
// the base fixture, and nothing is put into the server list, so no server counts as running.
class StorageTemplateDataTest : public StorageTest {
 protected:
  // The record has to be created first, because its new id goes into the settings that are saved
  // afterwards.
  int32_t AddServer(int32_t port, const std::string& name, bool clan) {
    const int32_t id = NewServerRecord(*db, port);
    TServerSettingsRecord r;
    r.ServerID = id;
    r.UDPPort = port;
    r.MaxUsers = 20;
    r.ClanServer = clan;
    r.Name = name;
    r.WelcomeMessage = "welcome \"all\"";
    r.Password = "secret";
    r.WebLinkURL = "http://link";
    r.WebPostURL = "http://post";
    r.AllowedCodecs[2] = true;
    r.AllowedCodecs[11] = true;
    SaveServerSettings(*db, r);
    return id;
  }
  int32_t AddAccount(int32_t serverID, const std::string& name, uint16_t privileges) {
    TAccount a;
    a.LoginName = name;
    a.Password = "pw";
    // Only the ppServerAdmin bit of the privileges reaches the account; other bits are dropped
    // here.
    a.ServerAdmin = (privileges & ppServerAdmin) != 0;
    EXPECT_EQ(DBAddUser(*db, serverID, &a), 0);
    return a.DBID;
  }

  TServerList servers;
};

TEST_F(StorageTemplateDataTest, LoadServerSettingsReadsTheRowAndTheSixSets) {
  const int32_t id = AddServer(9100, "A <b>server</b> with a name longer than twenty-nine", false);
  TGroupPermissions groups = DefaultGroupPermissions();
  // One set differs from the defaults, so a read that mixed up the groups or fell back to the
  // defaults would fail the comparison below.
  groups[ugV].Set(upKickPlayerFromServer);
  for (int g = 0; g < kUserGroupCount; ++g)
    WriteGroupPermissions(db.get(), id, UserGroupKey(static_cast<TUserGroup>(g)), groups[static_cast<size_t>(g)]);

  const ServerSettings s = LoadServerSettings(*db, id);
  EXPECT_EQ(s.ServerID, id);
  EXPECT_EQ(s.UDPPort, 9100);
  // The name is longer than 29 characters on purpose, as reading cuts it to that length.
  EXPECT_EQ(s.ServerName, std::string("A <b>server</b> with a name longer than twenty-nine").substr(0, 29));
  EXPECT_EQ(s.WelcomeMessage, "welcome \"all\"");
  EXPECT_EQ(s.MaxUsers, 20);
  EXPECT_EQ(s.ServerPassword, "secret");
  EXPECT_EQ(s.ServerFlags, 2);  // public
  EXPECT_TRUE(s.PlatformTag.empty());
  for (int n = 0; n < kCodecCount; ++n) EXPECT_EQ(s.AllowedCodecs[static_cast<size_t>(n)], n == 2 || n == 11) << n;
  EXPECT_EQ(s.WebLinkURL, "http://link");
  EXPECT_EQ(s.WebPostURL, "http://post");
  EXPECT_EQ(s.GroupPermissions, groups);

  EXPECT_EQ(LoadServerSettings(*db, AddServer(9101, "clan", true)).ServerFlags, 1);
  // An id without a row gives an empty record and no error; ServerID 0 is how a caller can tell.
  const ServerSettings none = LoadServerSettings(*db, 999);
  EXPECT_EQ(none.ServerID, 0);
  EXPECT_TRUE(none.ServerName.empty());
}

TEST_F(StorageTemplateDataTest, ServerAndAccountRows) {
  const int32_t a = AddServer(9200, "first & one", true);
  const int32_t b = AddServer(9201, "second", false);
  const int32_t ann = AddAccount(a, "ann", 1);
  AddAccount(a, "bob", 0);
  // Server id 0 makes this a superadmin, so it must turn up under ReadAccounts(0) and not among
  // the accounts of server a.
  AddAccount(0, "root", 9);
  // Only this account is marked as seen, so the other one keeps a LastOnline of 0.
  SetClientLastOnline(*db, ann);

  TStorageTemplateData data(*db, &servers);
  const auto rows = data.ReadServers();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].ServerID, a);
  EXPECT_EQ(rows[0].Name, "first & one");
  EXPECT_EQ(rows[0].UDPPort, 9200);
  EXPECT_FALSE(rows[0].Running);
  EXPECT_EQ(rows[1].ServerID, b);

  const auto accounts = data.ReadAccounts(a);
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0].LoginName, "ann");
  EXPECT_EQ(accounts[0].PlayerPrivileges, 1);
  EXPECT_GT(accounts[0].Created, 0);
  EXPECT_GT(accounts[0].LastOnline, 0);
  EXPECT_EQ(accounts[1].LoginName, "bob");
  EXPECT_EQ(accounts[1].PlayerPrivileges, 0);
  EXPECT_EQ(accounts[1].LastOnline, 0);
  ASSERT_EQ(data.ReadAccounts(0).size(), 1u);
  EXPECT_TRUE(data.ReadAccounts(b).empty());

  const auto one = data.ReadAccount(a, ann);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->ID, ann);
  EXPECT_EQ(one->LoginName, "ann");
  EXPECT_EQ(one->PlayerPrivileges & 1, 1);
  EXPECT_FALSE(data.ReadAccount(b, ann));  // another server's account

  EXPECT_FALSE(data.RunningServerStatistics(std::to_string(a)));  // nothing runs
  EXPECT_FALSE(data.RunningServerStatistics("x"));
}

}  // namespace
}  // namespace vx
