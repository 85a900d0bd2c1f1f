// A private, throw-away MariaDB server for the tests of the MySQL backend.
//
// The server runs from a data directory made with mariadb-install-db in a
// temporary folder, listens on a Unix socket in that folder and on a free
// port of 127.0.0.1, ignores every option file of the machine
// (--no-defaults) and never meets a MariaDB service the machine may run.
// Its root account gets a random password; each test database gets a user
// of its own.
//
// Speed: mariadb-install-db runs once per test run into a template that
// each server copies (TemplateDataDirectory), or, without one, once per
// server.
//
// Lifetime: Shared() starts one server per test process on first use and
// stops it (and removes its folder) when the process ends; the server also
// dies with the process that started it, so a crashed test leaves no
// server behind. Tests that kill and restart the server make their own
// instance.
//
// Network namespaces: a server started by the test process itself lives in
// the test's namespace, so integration tests (each in a namespace of its
// own) reach it on 127.0.0.1 as well as on its socket.
//
// Not installed: Installed() is false when mariadbd or mariadb-install-db
// cannot be found; tests then skip with NotInstalledText(). `make test`
// installs the package, so there they run.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace vxtest {

// The storage backends a test may run on.
enum class Backend { SQLite, MariaDB };

// Test name suffixes: ".../SQLite", ".../MariaDB".
inline std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::SQLite ? "SQLite" : "MariaDB";
}

inline const auto kBothBackends = ::testing::Values(Backend::SQLite, Backend::MariaDB);

// In a test body or SetUp: skips the test when it is to run on MariaDB and
// MariaDB is not installed.
#define VX_SKIP_WITHOUT_MARIADB(backend)                                                           \
  if ((backend) == ::vxtest::Backend::MariaDB && !::vxtest::MariaDBServer::Installed())            \
  GTEST_SKIP() << ::vxtest::MariaDBServer::NotInstalledText()

// A database of a test with the user that may use it.
struct MariaDBAccount {
  std::string Database;
  std::string User;
  std::string Password;
};

class MariaDBServer {
 public:
  static bool Installed();
  static std::string NotInstalledText();
  // Makes a fresh data directory `dataDir` with mariadb-install-db; throws
  // std::runtime_error with its output when that fails.
  static void MakeDataDirectory(const std::string& dataDir, const std::string& logFile);
  // A data directory made once for a whole test run (by the test program
  // mariadb_template before the tests, removed after them); servers copy it
  // instead of running mariadb-install-db each. Empty when there is none.
  static std::string TemplateDataDirectory();
  // The server of this test process, started on first use. Null when it
  // could not be started; `problem` then says why.
  static MariaDBServer* Shared(std::string* problem);

  // Makes the data directory and starts the server; throws
  // std::runtime_error with the reason when either fails.
  MariaDBServer();
  ~MariaDBServer();
  MariaDBServer(const MariaDBServer&) = delete;
  MariaDBServer& operator=(const MariaDBServer&) = delete;

  // Starts the server on the existing data directory, the same socket and
  // port (a restart after Kill or Stop). False with `error` filled when it
  // did not come up within a minute.
  bool Start(std::string* error = nullptr);
  // Ends the server at once, as a crash would (SIGKILL).
  void Kill();
  // Shuts the server down cleanly (bounded wait).
  void Stop();
  bool Running();

  const std::string& Socket() const { return socket_; }
  int Port() const { return port_; }
  const std::string& Folder() const { return dir_; }

  // A new, empty database with a user that has every right on it and on no
  // other database.
  MariaDBAccount CreateDatabase();
  void DropDatabase(const MariaDBAccount& account);

  // Runs `sql` as root in `database`; each row's values as text, NULL as
  // "<null>". A failing statement fails the running test.
  std::vector<std::vector<std::string>> Query(const std::string& database, const std::string& sql);
  // Runs statements (separated by ";") as root; false with `error` filled
  // when one fails.
  bool Execute(const std::string& database, const std::string& sql, std::string* error = nullptr);

  // The "DBEXPRESS" section of server.ini that points the server at
  // `account`, over the socket or over 127.0.0.1:port.
  std::string IniSection(const MariaDBAccount& account, bool overTcp = false) const;

 private:
  struct Connection;
  std::unique_ptr<Connection> Connect(const std::string& database, std::string* error);
  void Secure();

  std::string dir_;
  std::string socket_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string rootPassword_;
  int databases_ = 0;
};

}  // namespace vxtest
