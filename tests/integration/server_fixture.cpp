/*
 * Runs the server binary as a child process on files in a temporary folder and gives tests voice
 * clients, log text and direct database access. The constructor writes server.ini once, Start
 * launches the process on it and blocks until the log reports a finished start, and Stop ends it
 * with SIGTERM. Log and database stay in place between runs, so Start, Stop, Execute, Start works
 * on one object. Account logins need the passwords that Start picks out of the console output.
 */
#include "server_fixture.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <regex>

namespace vxtest {

using vx::client::ClientOptions;
using vx::client::LoginOptions;
using vx::LoginRequest;
using vx::client::LoginResult;
using vx::LoginStep3;
using vx::client::VoiceClient;

namespace {
// `name` goes into the pattern unescaped, so it must hold no regex metacharacters. "admin account
// info: username: admin password: x7Kq" gives "x7Kq"; the superadmin line does not match for
// "admin", because "username: " must be followed directly by the name.
std::string PasswordOf(const std::string& out, const std::string& name) {
  std::smatch m;
  const std::regex re(name + " account info: username: " + name + " password: (\\S+)");
  return std::regex_search(out, m, re) ? m[1].str() : std::string();
}
}  // namespace

TestServer::TestServer(ServerConfig config) : config_(std::move(config)) {
  std::string ini = !config_.iniText.empty()
                        ? config_.iniText
                        : "[Main Config]\nTCPQueryPort=0\nHTTPServer Enabled=0\n" + config_.iniExtra;
  // Without MariaDB installed the test skips in its SetUp; nothing to make.
  if (config_.backend == Backend::MariaDB && MariaDBServer::Installed()) {
    std::string problem;
    mariadb_ = config_.mariadb ? config_.mariadb : MariaDBServer::Shared(&problem);
    if (mariadb_) {
      account_ = mariadb_->CreateDatabase();
      // The leading newline ends the last line of an `iniText` or `iniExtra` that lacks one.
      ini += "\n" + mariadb_->IniSection(account_);
    } else {
      // Construction goes on with a null `mariadb_`: Query then returns no rows and Execute does
      // nothing.
      ADD_FAILURE() << "MariaDB is installed but its private server did not start: " << problem;
    }
  }
  WriteFile(dir_.File("server.ini"), ini);
}

TestServer::~TestServer() {
  // The server must be down before its database is dropped.
  if (Running()) Stop();
  if (mariadb_) mariadb_->DropDatabase(account_);
}

bool TestServer::Start() {
  std::vector<std::string> args = {"-ini=" + dir_.File("server.ini"), "-log=" + dir_.File("server.log"),
                                   "-db=" + dir_.File("server.dbs"),
                                   "-sql=" + SourceDir() +
                                       (config_.backend == Backend::MariaDB ? "/sql/mysql_sql/" : "/sql/sqlite_sql/"),
                                   "-badnames=" + dir_.File("bad_names.txt"), "-nopwdialog"};
  // Extra arguments come last, so a test can pass a second "-ini=" or "-sql=" after the fixture's
  // own.
  args.insert(args.end(), config_.extraArgs.begin(), config_.extraArgs.end());
  process_ = std::make_unique<ServerProcess>(VX_SERVER_BINARY, dir_.Path(), args);
  const size_t before = CountLog("Server init finished");
  // The wait also ends when the process dies, so a failed start need not sit out the 60 seconds;
  // the check after it turns that case into false.
  const bool started = WaitUntil([&] { return CountLog("Server init finished") > before || !process_->Running(); },
                                 std::chrono::seconds(60)) &&
                       process_->Running();
  // Taken only while still empty: a restart keeps the known password, and a start that printed
  // none leaves the next one to try again.
  if (adminPassword_.empty()) adminPassword_ = PasswordOf(Stdout(), "admin");
  if (superAdminPassword_.empty()) superAdminPassword_ = PasswordOf(Stdout(), "superadmin");
  return started;
}

int TestServer::Stop() { return process_ ? process_->Stop(SIGTERM) : -1; }

std::string TestServer::LogText() const { return ReadFile(dir_.File("server.log")); }

size_t TestServer::CountLog(const std::string& text) const {
  const std::string log = LogText();
  size_t n = 0;
  // Counts without overlap: "aa" occurs twice in "aaaa". `text` must not be empty, or `p` would
  // never advance.
  for (size_t p = 0; (p = log.find(text, p)) != std::string::npos; p += text.size()) ++n;
  return n;
}

bool TestServer::WaitLog(const std::string& text, std::chrono::milliseconds timeout) const {
  // Searches the whole log, so a line left by an earlier run satisfies the wait at once.
  return WaitUntil([&] { return LogText().find(text) != std::string::npos; }, timeout);
}

std::string TestServer::Stdout() const { return process_ ? process_->Stdout() : std::string(); }

std::string TestServer::AdminPassword() const { return adminPassword_; }
std::string TestServer::SuperAdminPassword() const { return superAdminPassword_; }

std::unique_ptr<VoiceClient> TestServer::NewClient(uint16_t port) const {
  ClientOptions o;
  o.port = port;
  return std::make_unique<VoiceClient>(o);
}

LoginResult TestServer::TryLogin(VoiceClient& client, const LoginRequest& req, const LoginStep3& step3) const {
  LoginOptions o;
  o.request = req;
  o.step3 = step3;
  return client.Login(o);
}

std::unique_ptr<VoiceClient> TestServer::Anonymous(const std::string& nick, uint16_t port) const {
  auto c = NewClient(port);
  LoginRequest req;
  req.nickname = nick;
  const LoginResult r = TryLogin(*c, req);
  // A refused login is recorded but does not stop the test; the caller still gets a client, not
  // null.
  EXPECT_TRUE(r.Accepted() && r.complete) << nick << " result " << r.reply.result;
  return c;
}

std::unique_ptr<VoiceClient> TestServer::Account(const std::string& nick, const std::string& login,
                                                 const std::string& password, uint16_t port) const {
  auto c = NewClient(port);
  LoginRequest req;
  req.nickname = nick;
  // Kind 2 makes the server check name and password against an account; with the default kind a
  // login name selects none.
  req.loginKind = 2;
  req.loginName = login;
  req.password = password;
  const LoginResult r = TryLogin(*c, req);
  EXPECT_TRUE(r.Accepted() && r.complete) << login << " result " << r.reply.result;
  return c;
}

std::vector<std::vector<std::string>> TestServer::Query(const std::string& sql) const {
  if (config_.backend == Backend::MariaDB) {
    if (!mariadb_) return {};
    return mariadb_->Query(account_.Database, sql);
  }
  std::vector<std::vector<std::string>> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(dir_.File("server.dbs").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and it has to be closed too.
    sqlite3_close(db);
    ADD_FAILURE() << "cannot open server.dbs";
    return rows;
  }
  // The server may be writing meanwhile; wait up to 5 seconds for its lock.
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  // Only the first statement in `sql` is compiled; text after it is ignored.
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        row.push_back(t ? reinterpret_cast<const char*>(t) : "<null>");
      }
      rows.push_back(std::move(row));
    }
  } else {
    ADD_FAILURE() << "bad query: " << sql << ": " << sqlite3_errmsg(db);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

void TestServer::Execute(const std::string& sql) const {
  if (config_.backend == Backend::MariaDB) {
    std::string error;
    if (mariadb_) {
      EXPECT_TRUE(mariadb_->Execute(account_.Database, sql, &error)) << sql << ": " << error;
    }
    return;
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dir_.File("server.dbs").c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  // Runs several statements separated by semicolons and stops at the first that fails.
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

// Also called for its effect alone, to discard login traffic before the part a test checks.
std::vector<vx::client::ReceivedCommand> DrainCommands(VoiceClient& c) {
  c.SendCommand(vx::kCmdServerInfoRequest);
  EXPECT_TRUE(c.WaitCommand(vx::kCmdServerInfo, std::chrono::seconds(10))) << "no server info reply";
  return c.TakeCommands();
}

std::vector<vx::client::ReceivedCommand> CommandsOfType(const std::vector<vx::client::ReceivedCommand>& all,
                                                        uint16_t type) {
  std::vector<vx::client::ReceivedCommand> out;
  for (const auto& c : all)
    if (c.type == type) out.push_back(c);
  return out;
}

// When no error is expected this waits out the whole timeout; DrainCommands followed by
// ErrorCodeIn gets the same answer sooner.
int ErrorCodeFor(VoiceClient& c, uint32_t sequence, std::chrono::milliseconds timeout) {
  auto e = c.WaitError(sequence, timeout);
  return e ? e->code : 0;
}

int ErrorCodeIn(const std::vector<vx::client::ReceivedCommand>& all, uint32_t sequence) {
  for (const auto& c : all) {
    if (!c.IsError()) continue;
    // An error reply that does not parse is skipped, and the first match in arrival order wins.
    auto e = vx::ParseErrorReply(c.data);
    if (e && e->requestSequence == sequence) return e->code;
  }
  return 0;
}

}  // namespace vxtest
