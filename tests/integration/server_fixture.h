// A real server binary in a temporary directory, and voice clients logged
// in to it: the starting point of every end-to-end test.
//
// Each integration test runs in a network namespace of its own, so the
// first start may create the default server on UDP port 8767 as it does in
// production; TCPQueryPort and the web administration are off unless a test
// asks for them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/voice_client.h"
#include "mariadb_server.h"
#include "test_support.h"

namespace vxtest {

struct ServerConfig {
  // Extra lines for server.ini, after the defaults below; a key given here
  // wins over a default of the same section only if the section is repeated,
  // so tests that need other values for these keys write `iniText` whole.
  std::string iniExtra;
  // Replaces the whole server.ini when not empty.
  std::string iniText;
  std::vector<std::string> extraArgs;
  // The database: SQLite (server.dbs in the test's folder), or MySQL on a
  // fresh database of `mariadb` (the test process's shared server when
  // null), with "Active=1" and its settings added to server.ini.
  Backend backend = Backend::SQLite;
  MariaDBServer* mariadb = nullptr;
};

class TestServer {
 public:
  explicit TestServer(ServerConfig config = {});
  ~TestServer();

  // Starts the binary; waits (bounded) for "Server init finished" or the
  // process's end. True when the start finished.
  bool Start();
  // SIGTERM and wait; returns the exit status.
  int Stop();
  bool Running() { return process_ && process_->Running(); }
  // The server's process id while it runs (-1 before the first start).
  pid_t Pid() const { return process_ ? process_->Pid() : -1; }

  const TempDir& Dir() const { return dir_; }
  std::string Path(const std::string& name) const { return dir_.File(name); }
  std::string LogText() const;
  bool WaitLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  size_t CountLog(const std::string& text) const;
  std::string Stdout() const;

  // The generated first-start passwords, read from the server's console at
  // the first start and kept across restarts.
  std::string AdminPassword() const;
  std::string SuperAdminPassword() const;

  // A client connected to the default server port (not logged in).
  std::unique_ptr<vx::client::VoiceClient> NewClient(uint16_t port = 8767) const;
  // A client logged in anonymously with `nick`; fails the test when the login
  // is refused.
  std::unique_ptr<vx::client::VoiceClient> Anonymous(const std::string& nick, uint16_t port = 8767) const;
  // A client logged in with an account.
  std::unique_ptr<vx::client::VoiceClient> Account(const std::string& nick, const std::string& login,
                                                   const std::string& password, uint16_t port = 8767) const;
  // The login result of a request built from `req` (the join request sent on success).
  vx::client::LoginResult TryLogin(vx::client::VoiceClient& client, const vx::LoginRequest& req,
                                   const vx::LoginStep3& step3 = {}) const;

  // Runs a statement on the server's database (read-only use from tests)
  // and returns the rows, each column as text; NULL as "<null>".
  std::vector<std::vector<std::string>> Query(const std::string& sql) const;
  // Runs statements that change the database; only while the server is
  // stopped, to prepare a situation for the next start.
  void Execute(const std::string& sql) const;

  // The MariaDB database of a server on that backend.
  MariaDBServer* MariaDB() const { return mariadb_; }
  const MariaDBAccount& MariaDBDatabase() const { return account_; }

 private:
  ServerConfig config_;
  MariaDBServer* mariadb_ = nullptr;
  MariaDBAccount account_;
  TempDir dir_;
  std::unique_ptr<ServerProcess> process_;
  std::string adminPassword_, superAdminPassword_;
};

// ---- helpers for command tests ----------------------------------------------

// Everything the client received up to now: the server answers the server
// info request (405) only after it has handled everything the client sent
// before, and each connection delivers in order.
std::vector<vx::client::ReceivedCommand> DrainCommands(vx::client::VoiceClient& c);
// The commands of one type among `all`.
std::vector<vx::client::ReceivedCommand> CommandsOfType(const std::vector<vx::client::ReceivedCommand>& all,
                                                        uint16_t type);
// The error code answering request `sequence`, or 0 when none came in time.
int ErrorCodeFor(vx::client::VoiceClient& c, uint32_t sequence,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
// The error code answering request `sequence` among commands already
// received, or 0 when there is none.
int ErrorCodeIn(const std::vector<vx::client::ReceivedCommand>& all, uint32_t sequence);

}  // namespace vxtest
