// Creating the tables and upgrading databases of older schemas, which the
// tests build themselves.
#include <gtest/gtest.h>

#include "storage/record_operations.h"
#include "storage_fixture.h"

namespace vx {
namespace {

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Creating the tables, on each backend; starts on an empty database.
class SchemaTest : public BackendStorageTest {
 protected:
  bool CreateSchema() const override { return false; }
};

// The upgrades of old SQLite files; starts on an empty database and each
// test lays out what it needs.
class SQLiteSchemaTest : public StorageTest {
 protected:
  bool CreateSchema() const override { return false; }

  // A servers table from before any Speex codec, with one server row, and
  // a clients table from before the last-online time.
  void BuildOldestSchema() {
    Exec(
        "CREATE TABLE vx2_servers (i_server_id INTEGER PRIMARY KEY AUTOINCREMENT, s_server_name TEXT,"
        " s_server_welcomemessage TEXT, i_server_maxusers INTEGER, i_server_udpport INTEGER,"
        " s_server_password TEXT, b_server_clan_server INTEGER, b_server_allow_codec_celp51 INTEGER,"
        " b_server_allow_codec_celp63 INTEGER, b_server_allow_codec_gsm148 INTEGER,"
        " b_server_allow_codec_gsm164 INTEGER, b_server_allow_codec_celp52 INTEGER,"
        " s_server_weblinkurl TEXT, s_server_webposturl TEXT, b_server_active INTEGER, dt_server_created TEXT)");
    Exec(
        "INSERT INTO vx2_servers (s_server_name, i_server_udpport, b_server_clan_server, b_server_allow_codec_celp51,"
        " b_server_allow_codec_celp63, b_server_allow_codec_gsm148, b_server_allow_codec_gsm164,"
        " b_server_allow_codec_celp52, b_server_active) VALUES ('old', 8767, 0, 0, -1, -1, -1, -1, -1)");
    BuildOldClients();
  }
  void BuildOldClients() {
    Exec(
        "CREATE TABLE vx2_clients (i_client_id INTEGER PRIMARY KEY AUTOINCREMENT, i_client_server_id INTEGER,"
        " s_client_name TEXT, s_client_password TEXT, b_client_privilege_serveradmin INTEGER,"
        " dt_client_created TEXT)");
  }
};

TEST_P(SchemaTest, FreshDatabaseGetsSixTablesInOrderAndNoUpgrade) {
  ASSERT_TRUE(CreateTables(*db));
  // The upgrades run only on SQLite files.
  if (OnSQLite()) {
    ASSERT_TRUE(UpgradeDatabase(*db));
  }
  const std::string log = LogText();
  const char* tables[] = {"vx2_servers",   "vx2_server_privileges", "vx2_channels", "vx2_channel_privileges",
                          "vx2_clients", "vx2_bans"};
  size_t last = 0;
  for (const char* t : tables) {
    const size_t at = log.find(std::string("created table ") + t + "\r\n");
    ASSERT_NE(at, std::string::npos) << t;
    EXPECT_GT(at, last) << t;
    last = at;
    EXPECT_TRUE(db->TableExists(t));
  }
  EXPECT_EQ(log.find("Upgrading"), std::string::npos);

  // A second start: nothing to create, nothing to upgrade.
  const size_t before = LogText().size();
  ASSERT_TRUE(CreateTables(*db));
  if (OnSQLite()) {
    ASSERT_TRUE(UpgradeDatabase(*db));
  }
  const std::string after = LogText().substr(before);
  EXPECT_EQ(after.find("created table"), std::string::npos);
  EXPECT_EQ(after.find("Upgrading"), std::string::npos);
}

TEST_F(SQLiteSchemaTest, OldestDatabaseRunsAllThreeUpgradesAndOldServersAllowTheNewCodecs) {
  BuildOldestSchema();
  ASSERT_TRUE(CreateTables(*db));  // the four missing tables
  EXPECT_EQ(CountOf(LogText(), "created table"), 4u);
  ASSERT_TRUE(UpgradeDatabase(*db));
  const std::string log = LogText();
  const size_t u1 = log.find("Upgrading database script upgrade_1.sql");
  const size_t u2 = log.find("Upgrading database script upgrade_2.sql");
  const size_t u3 = log.find("Upgrading database script upgrade_3.sql");
  ASSERT_NE(u1, std::string::npos);
  ASSERT_NE(u2, std::string::npos);
  ASSERT_NE(u3, std::string::npos);
  EXPECT_LT(u1, u2);
  EXPECT_LT(u2, u3);
  EXPECT_EQ(CountOf(log, "Upgrading successfully"), 3u);

  // Every column read_server.sql returns now exists; the old row allows
  // every Speex codec and keeps what it had.
  TStorageLock lock(*db);
  ASSERT_TRUE(db->LoadSQL(Paths.SqlDir + "read_server.sql"));
  db->SetParamInteger(":iServerID", 1);
  TStorageContainerPtr rows = db->OpenSQL();
  ASSERT_TRUE(rows);
  EXPECT_FALSE(rows->FieldByName("b_server_allow_codec_celp51").AsBoolean());
  EXPECT_TRUE(rows->FieldByName("b_server_allow_codec_speex2150").AsBoolean());
  EXPECT_TRUE(rows->FieldByName("b_server_allow_codec_speex24600").AsBoolean());
  EXPECT_EQ(rows->FieldByName("s_server_name").AsString(), "old");
  EXPECT_TRUE(db->FieldExists("vx2_clients", "dt_client_lastonline"));
}

TEST_F(SQLiteSchemaTest, OnlyTheMissingLastOnlineColumnRunsOnlyUpgradeThree) {
  BuildOldClients();
  ASSERT_TRUE(CreateTables(*db));
  ASSERT_TRUE(UpgradeDatabase(*db));
  const std::string log = LogText();
  EXPECT_EQ(log.find("upgrade_1.sql"), std::string::npos);
  EXPECT_EQ(log.find("upgrade_2.sql"), std::string::npos);
  EXPECT_NE(log.find("Upgrading database script upgrade_3.sql"), std::string::npos);
  EXPECT_TRUE(db->FieldExists("vx2_clients", "dt_client_lastonline"));
}

TEST_F(SQLiteSchemaTest, FailedUpgradeIsReportedAndDecidesTheResult) {
  BuildOldestSchema();
  ASSERT_TRUE(CreateTables(*db));
  // A script directory without upgrade_3.sql.
  const std::string scripts = dir.File("scripts");
  vxtest::CopyDir(Paths.SqlDir, scripts);
  std::remove((scripts + "/upgrade_3.sql").c_str());
  Paths.SqlDir = scripts + "/";
  EXPECT_FALSE(UpgradeDatabase(*db));
  EXPECT_NE(LogText().find("Upgrading failed!"), std::string::npos);
}

TEST_P(SchemaTest, MissingCreateScriptStopsAtThatTable) {
  const std::string scripts = dir.File("scripts");
  vxtest::CopyDir(Paths.SqlDir, scripts);
  std::remove((scripts + "/create_channels.sql").c_str());
  Paths.SqlDir = scripts + "/";
  EXPECT_FALSE(CreateTables(*db));
  const std::string log = LogText();
  EXPECT_NE(log.find("unable to create table\r\n"), std::string::npos);
  EXPECT_TRUE(db->TableExists("vx2_server_privileges"));
  EXPECT_FALSE(db->TableExists("vx2_clients"));  // later tables are not tried
}

INSTANTIATE_TEST_SUITE_P(Backends, SchemaTest, vxtest::kBothBackends, vxtest::BackendName);

}  // namespace
}  // namespace vx
