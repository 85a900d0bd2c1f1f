// The server on the MySQL backend end to end: the first start against a
// private MariaDB server with the scripts beside the executable, the start-up
// refusals of a missing or unreachable database, and a database server that
// is killed and started again while the server runs.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "process/ini_file.h"
#include "query_client.h"
#include "server_fixture.h"

namespace fs = std::filesystem;
using vxtest::MariaDBAccount;
using vxtest::MariaDBServer;
using vxtest::QueryConnection;
using vxtest::ReadFile;
using vxtest::ServerProcess;
using vxtest::TempDir;

namespace {

const std::string kBinary = VX_SERVER_BINARY;

// A copy of the binary with only the MySQL scripts beside it, as an
// installation for MySQL lays it out.
std::string CopyBinary(const TempDir& dir) {
  const std::string exe = dir.File("voxtrel-server");
  fs::copy_file(kBinary, exe);
  vxtest::CopyDir(vxtest::SourceDir() + "/sql/mysql_sql", dir.File("mysql_sql"));
  return exe;
}

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Waits until the start finished or the process ended; true when it runs.
bool Started(ServerProcess& server, const TempDir& dir, size_t finishedBefore = 0) {
  return vxtest::WaitUntil([&] {
           return CountOf(ReadFile(dir.File("server.log")), "Server init finished") > finishedBefore ||
                  !server.Running();
         }, std::chrono::seconds(60)) &&
         server.Running();
}

std::string PasswordOf(const std::string& out, const std::string& name) {
  const std::string marker = name + " account info: username: " + name + " password: ";
  const size_t at = out.find(marker);
  return at == std::string::npos ? "" : out.substr(at + marker.size(), 6);
}

TEST(MariaDBProcess, FirstStartUsesTheScriptsBesideTheExecutableAndTouchesNoSQLiteFile) {
  VX_SKIP_WITHOUT_MARIADB(vxtest::Backend::MariaDB);
  std::string problem;
  MariaDBServer* db = MariaDBServer::Shared(&problem);
  ASSERT_NE(db, nullptr) << problem;
  const MariaDBAccount account = db->CreateDatabase();
  TempDir dir;
  const std::string exe = CopyBinary(dir);
  vxtest::WriteFile(dir.File("server.ini"),
                    "[Main Config]\nTCPQueryPort=0\nHTTPServer Enabled=0\n" + db->IniSection(account));
  {
    ServerProcess server(exe, dir.Path(), {"-nopwdialog"});
    ASSERT_TRUE(Started(server, dir)) << ReadFile(dir.File("server.log"));
    const std::string log = ReadFile(dir.File("server.log"));
    EXPECT_EQ(CountOf(log, "created table "), 6u);
    EXPECT_EQ(log.find("Upgrading"), std::string::npos);
    EXPECT_NE(log.find("\tStarted VirtualServer id:1 with port:8767"), std::string::npos);
    EXPECT_FALSE(vxtest::FileExists(dir.File("server.dbs")));

    // The generated accounts are in MariaDB, hashed, and let their owners in.
    const std::string adminPassword = PasswordOf(server.Stdout(), "admin");
    ASSERT_EQ(adminPassword.size(), 6u) << server.Stdout();
    const auto accounts = db->Query(account.Database,
                                    "SELECT s_client_name, i_client_server_id, s_client_password FROM vx2_clients "
                                    "ORDER BY i_client_id");
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(accounts[0][0], "admin");
    EXPECT_EQ(accounts[0][1], "1");
    EXPECT_EQ(accounts[1][0], "superadmin");
    EXPECT_EQ(accounts[1][1], "0");
    for (const auto& row : accounts) EXPECT_EQ(row[2].rfind("$argon2id$", 0), 0u);

    vx::client::ClientOptions options;
    vx::client::VoiceClient client(options);
    vx::client::LoginOptions login;
    login.request.nickname = "Boss";
    login.request.loginKind = 2;
    login.request.loginName = "admin";
    login.request.password = adminPassword;
    const vx::client::LoginResult r = client.Login(login);
    EXPECT_TRUE(r.Accepted() && r.complete);
    EXPECT_EQ(r.channels.size(), 1u);
    EXPECT_EQ(server.Stop(SIGTERM), 0);
  }
  // A second start finds everything and adds nothing; its scripts now come
  // from the directory that "sqldir" names (given without its final "/").
  fs::rename(dir.File("mysql_sql"), dir.File("elsewhere"));
  {
    vx::TIniFile ini;
    ASSERT_TRUE(ini.Open(dir.File("server.ini")));
    ini.WriteString("DBEXPRESS", "sqldir", dir.File("elsewhere"));
    ASSERT_TRUE(ini.UpdateFile());
  }
  ServerProcess again(exe, dir.Path(), {"-nopwdialog"});
  ASSERT_TRUE(Started(again, dir, 1)) << ReadFile(dir.File("server.log"));
  EXPECT_EQ(CountOf(ReadFile(dir.File("server.log")), "created table "), 6u);
  EXPECT_EQ(ReadFile(dir.File("server.log")).find("SQL file not found"), std::string::npos);
  EXPECT_EQ(CountOf(ReadFile(dir.File("server.log")), "Started VirtualServer id:1 with port:8767"), 2u);
  EXPECT_EQ(db->Query(account.Database, "SELECT count(*) FROM vx2_servers")[0][0], "1");
  EXPECT_EQ(db->Query(account.Database, "SELECT count(*) FROM vx2_clients")[0][0], "2");
  EXPECT_EQ(again.Stop(SIGTERM), 0);
  db->DropDatabase(account);
}

// Neither of these needs a database server: the start ends before one is
// reached.
TEST(MariaDBProcess, AMissingDatabaseKeyWritesTheDefaultsAndEndsTheStart) {
  TempDir dir;
  vxtest::WriteFile(dir.File("server.ini"), "[Main Config]\nTCPQueryPort=0\n[DBEXPRESS]\nActive=1\n");
  ServerProcess server(kBinary, dir.Path(),
                       {"-ini=" + dir.File("server.ini"), "-log=" + dir.File("server.log"),
                        "-db=" + dir.File("server.dbs"), "-badnames=" + dir.File("bad_names.txt"), "-nopwdialog"});
  EXPECT_EQ(server.WaitExit(), 1);
  const std::string log = ReadFile(dir.File("server.log"));
  EXPECT_NE(log.find("SQL,\tDatabase configfile contains invalid data\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\tStart_Server: unable to open database\r\n"), std::string::npos);
  EXPECT_NE(log.find("\tcritical error, shutdown initiated\r\n"), std::string::npos);
  EXPECT_FALSE(vxtest::FileExists(dir.File("server.dbs")));
  const std::string ini = ReadFile(dir.File("server.ini"));
  for (const char* line : {"Active=1", "Drivername=mysql", "Database=", "Hostname=", "User_name=", "Password=",
                           "GetDriverFunc=getSQLDriverMYSQL", "VendorLib=libmysql.dll",
                           "LibraryName=dbexpmysql.dll"})
    EXPECT_NE(ini.find(std::string("\n") + line), std::string::npos) << line << "\n" << ini;
}

TEST(MariaDBProcess, AnUnreachableDatabaseEndsTheStart) {
  TempDir dir;
  vxtest::WriteFile(dir.File("server.ini"), "[DBEXPRESS]\nActive=1\nDatabase=vx\nHostname=" +
                                                dir.File("no-server.sock") + "\nUser_name=vx\n");
  ServerProcess server(kBinary, dir.Path(),
                       {"-ini=" + dir.File("server.ini"), "-log=" + dir.File("server.log"),
                        "-db=" + dir.File("server.dbs"), "-badnames=" + dir.File("bad_names.txt"), "-nopwdialog"});
  EXPECT_EQ(server.WaitExit(), 1);
  const std::string log = ReadFile(dir.File("server.log"));
  EXPECT_NE(log.find("\tDatabase initialization error: EMySQLError."), std::string::npos) << log;
  EXPECT_NE(log.find("\tStart_Server: unable to open database\r\n"), std::string::npos);
  EXPECT_FALSE(vxtest::FileExists(dir.File("server.dbs")));
}

// A database server of the test's own (killing it must not disturb
// others) and a server on it with the query on `port`.
class MariaDBRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    VX_SKIP_WITHOUT_MARIADB(vxtest::Backend::MariaDB);
    try {
      db = std::make_unique<MariaDBServer>();
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    port = vxtest::FreeTcpPort();
    vxtest::ServerConfig config = vxtest::QueryServerConfig(port, vxtest::Backend::MariaDB);
    config.mariadb = db.get();
    server = std::make_unique<vxtest::TestServer>(config);
    ASSERT_TRUE(server->Start()) << server->LogText();
  }

  // Declared in this order, so that the server ends before its database.
  std::unique_ptr<MariaDBServer> db;
  int port = 0;
  std::unique_ptr<vxtest::TestServer> server;
};

TEST_F(MariaDBRestart, KillingTheDatabaseServerMidRunLosesNothingTheServerReportedSaved) {
  QueryConnection c(port);
  ASSERT_EQ(c.Command("slogin superadmin " + server->SuperAdminPassword()), "OK\r\n");
  ASSERT_EQ(c.Command("sel 8767"), "OK\r\n");
  const std::string welcome = "semi; \"quoted\" and a backslash\\";
  ASSERT_EQ(c.Command("serverset server_welcomemessage " + welcome), "OK\r\n");
  ASSERT_EQ(c.Command("dbuseradd carol pw1 pw1 1"), "OK\r\n");

  db->Kill();
  // While it is down, a change is reported as failed, not as saved.
  EXPECT_NE(c.Command("dbuseradd dave pw2 pw2 1"), "OK\r\n");
  std::string error;
  ASSERT_TRUE(db->Start(&error)) << error;

  // The next statement finds its connection gone, opens a new one and runs.
  EXPECT_EQ(c.Command("dbuseradd erin pw3 pw3 1"), "OK\r\n");
  const auto names = server->Query("SELECT s_client_name FROM vx2_clients ORDER BY i_client_id");
  std::vector<std::string> got;
  for (const auto& row : names) got.push_back(row[0]);
  EXPECT_EQ(got, (std::vector<std::string>{"admin", "superadmin", "carol", "erin"}));
  EXPECT_EQ(server->Query("SELECT s_server_welcomemessage FROM vx2_servers")[0][0], welcome);
  for (const auto& [name, pw] : {std::pair<std::string, std::string>{"carol", "pw1"}, {"erin", "pw3"}}) {
    QueryConnection q(port);
    q.Command("sel 8767");
    EXPECT_EQ(q.Command("login " + name + " " + pw), "OK\r\n") << name;
  }

  // And after a restart of the server itself everything is read back.
  ASSERT_EQ(server->Stop(), 0);
  ASSERT_TRUE(server->Start()) << server->LogText();
  QueryConnection after(port);
  EXPECT_NE(after.Command("si 8767").find("server_welcomemessage=" + welcome + "\r\n"), std::string::npos);
  after.Command("sel 8767");
  EXPECT_EQ(after.Command("login erin pw3"), "OK\r\n");
}

TEST_F(MariaDBRestart, AStoppedDatabaseIsAnsweredAndCostsNeitherLoginNorAddress) {
  QueryConnection c(port);
  ASSERT_EQ(c.Command("slogin superadmin " + server->SuperAdminPassword()), "OK\r\n");
  ASSERT_EQ(c.Command("sel 8767"), "OK\r\n");

  db->Kill();
  // Every command gets the database's own error, also those after the
  // login's periodic check (every 2 seconds), which must not drop the login.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int answered = 0;
  while (std::chrono::steady_clock::now() < until && answered < 1000) {
    const std::string reply = c.Command("dbuserlist");
    ASSERT_EQ(reply.rfind("ERROR, ", 0), 0u) << reply;
    ASSERT_NE(reply, "ERROR, not logged in\r\n");
    ASSERT_NE(reply.find("connect"), std::string::npos) << reply;
    ++answered;
  }
  // Also where the record operation catches the failure itself.
  EXPECT_EQ(c.Command("dbuserdel 1").rfind("ERROR, Can't connect", 0), 0u);
  EXPECT_EQ(c.Command("dbsuseradd another pw pw").rfind("ERROR, Can't connect", 0), 0u);
  // A registered voice login is refused while the database is down, but
  // none of these counts as a failed login: the address is not blocked.
  for (int i = 0; i < 5; ++i) {
    auto voice = server->NewClient();
    vx::LoginRequest req;
    req.nickname = "Boss";
    req.loginKind = 2;
    req.loginName = "admin";
    req.password = server->AdminPassword();
    const vx::client::LoginResult r = server->TryLogin(*voice, req);
    ASSERT_TRUE(r.replied) << i;
    EXPECT_EQ(r.reply.result, -21) << i;
  }

  std::string error;
  ASSERT_TRUE(db->Start(&error)) << error;
  EXPECT_EQ(c.Command("dbuserlist").substr(0, 3), "id\t");
  server->Account("Boss", "admin", server->AdminPassword());
}

}  // namespace
