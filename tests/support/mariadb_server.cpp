/*
 * Finds the MariaDB programs, prepares a data directory, and forks and supervises a server process
 * that tests talk to through short-lived root connections. Construction runs in a fixed order:
 * folder and port, data directory (copied or installed), Start(), then Secure(), which needs a
 * server that still accepts root without a password. From then on Connect() logs in with the
 * password kept in rootPassword_, and Query() and Execute() open a connection of their own per
 * call. pid_ holds the child while it runs, and Start(), Kill() and Stop() all go through
 * Running(), which clears it once the child is reaped.
 */
#include "mariadb_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <mysql.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "test_support.h"

namespace fs = std::filesystem;

namespace vxtest {

namespace {

// Where Debian and other distributions put the server programs; root's
// PATH has /usr/sbin, a developer's often not.
std::string FindProgram(std::initializer_list<const char*> names) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream ss(path);
    for (std::string d; std::getline(ss, d, ':');)
      if (!d.empty()) dirs.push_back(d);
  }
  for (const char* d : {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin", "/usr/libexec"})
    dirs.push_back(d);
  // Names are the outer loop, so the first name wins wherever it lies: a mariadbd in the last
  // directory is taken before a mysqld in the first. Within one name, PATH goes before the fixed
  // directories.
  for (const char* name : names)
    for (const std::string& d : dirs) {
      const std::string p = d + "/" + name;
      if (access(p.c_str(), X_OK) == 0) return p;
    }
  return {};
}

std::string ServerProgram() { return FindProgram({"mariadbd", "mysqld"}); }
std::string InstallProgram() { return FindProgram({"mariadb-install-db", "mysql_install_db"}); }

std::string RandomSecret() {
  std::random_device rd;
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string s;
  // The -1 leaves out the array's terminating NUL, so the index runs from 0 to 61. Letters and
  // digits alone let CreateDatabase() and IniSection() insert the secret without escaping.
  for (int i = 0; i < 20; ++i) s += kChars[rd() % (sizeof kChars - 1)];
  return s;
}

// Keeps the end of a log, where the reason for a failed start stands: of 5000 characters, the last
// 2000 from offset 3000 on.
std::string Tail(const std::string& text, size_t n = 2000) {
  return text.size() > n ? text.substr(text.size() - n) : text;
}

// Runs a program to its end with output in `logFile`; its exit status, or
// -1 when it could not run or took longer than two minutes.
int RunProgram(const std::vector<std::string>& args, const std::string& logFile) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The kernel kills the installer when the test process that forked it dies, so none is left
    // running.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int fd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // After fork the child must leave through _exit, or it would run the test program's exit
    // handlers a second time. 126 means the log could not be set up, 127 below that execv failed;
    // the parent sees both as ordinary exit statuses.
    if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(126);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended, which also
  // reaps it and fills `status`.
  const bool ended = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::minutes(2));
  if (!ended) {
    kill(pid, SIGKILL);
    // Blocks only until the SIGKILL takes effect, and reaps the child so that no zombie stays.
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Quote(MYSQL* m, const std::string& s) {
  // Escaping can double every byte and adds a NUL, hence 2n+1: for the 3 bytes a'b the buffer has
  // 7, and the resize cuts it to the 4 bytes of a\'b.
  std::string out(s.size() * 2 + 1, '\0');
  out.resize(mysql_real_escape_string(m, out.data(), s.data(), s.size()));
  return "'" + out + "'";
}

}  // namespace

// Owns the client handle, so every early return in the functions that use it closes the
// connection.
struct MariaDBServer::Connection {
  MYSQL* m = nullptr;
  ~Connection() {
    if (m) mysql_close(m);
  }
};

bool MariaDBServer::Installed() { return !ServerProgram().empty() && !InstallProgram().empty(); }

std::string MariaDBServer::NotInstalledText() {
  return "MariaDB server not installed (no mariadbd or mariadb-install-db found; `make test` installs "
         "mariadb-server): MariaDB tests skipped";
}

void MariaDBServer::MakeDataDirectory(const std::string& dataDir, const std::string& logFile) {
  const std::string install = InstallProgram();
  if (install.empty()) throw std::runtime_error(NotInstalledText());
  // A temporary directory of its own: installs running side by side in the
  // shared /tmp trip over each other's temporary tables.
  const std::string tmp = fs::path(dataDir).parent_path().string() + "/install-tmp";
  // The directory sits beside the data directory: for /x/data it is /x/install-tmp. Creating it
  // also creates /x when that is missing.
  fs::create_directories(tmp);
  std::vector<std::string> args = {install,
                                   "--no-defaults",
                                   "--datadir=" + dataDir,
                                   "--tmpdir=" + tmp,
                                   "--auth-root-authentication-method=normal",
                                   "--skip-test-db",
                                   "--skip-name-resolve",
                                   "--innodb-log-file-size=4M"};
  // The server refuses to run as root unless told to by name, so both the installer and Start()
  // pass this when the tests run as root.
  if (geteuid() == 0) args.push_back("--user=root");
  const int status = RunProgram(args, logFile);
  std::error_code ec;
  // Removed before the status is looked at, so a failed install leaves no temporary files either.
  fs::remove_all(tmp, ec);
  if (status != 0) throw std::runtime_error("mariadb-install-db failed: " + ReadFile(logFile).substr(0, 2000));
}

std::string MariaDBServer::TemplateDataDirectory() {
#ifdef VX_MARIADB_TEMPLATE
  const std::string dir = VX_MARIADB_TEMPLATE;
  // mariadb_template writes "ready" after the install has succeeded, so a template that is half
  // made is not copied.
  if (FileExists(dir + "/ready")) return dir + "/data";
#endif
  return {};
}

MariaDBServer* MariaDBServer::Shared(std::string* problem) {
  static std::unique_ptr<MariaDBServer> shared;
  static std::string failure;
  // A failure is remembered as well as a success: after one failed start, later calls return null
  // with the same text at once instead of waiting through another start.
  if (!shared && failure.empty()) {
    try {
      shared = std::make_unique<MariaDBServer>();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (!shared && problem) *problem = failure;
  return shared.get();
}

MariaDBServer::MariaDBServer() {
  const std::string server = ServerProgram(), install = InstallProgram();
  if (server.empty() || install.empty()) throw std::runtime_error(NotInstalledText());
  // A short base keeps the socket path within the 107 characters a Unix
  // socket may have.
  std::string base = fs::temp_directory_path().string();
  // Worked out for the longest base: 60 + 18 for "/vx-mariadb-XXXXXX" + 12 for "/mysqld.sock"
  // gives 90 characters, below the limit.
  if (base.size() > 60) base = "/tmp";
  std::string tmpl = base + "/vx-mariadb-XXXXXX";
  // mkdtemp replaces the X's in place, so from here on `tmpl` holds the name of the folder it
  // created.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  socket_ = dir_ + "/mysqld.sock";
  port_ = FreeTcpPort();
  fs::create_directories(dir_ + "/tmp");

  try {
    const std::string tmplData = TemplateDataDirectory();
    if (!tmplData.empty()) {
      fs::copy(tmplData, dir_ + "/data", fs::copy_options::recursive);
    } else {
      MakeDataDirectory(dir_ + "/data", dir_ + "/install.log");
    }
  } catch (const std::exception&) {
    // The destructor does not run for an object whose constructor throws, so the folder has to be
    // removed here.
    std::error_code ec;
    fs::remove_all(dir_, ec);
    throw;
  }
  std::string error;
  bool started = Start(&error);
  // Another process may take the free port between the look-up and the
  // server's bind (tests run in parallel): try another port then.
  for (int retry = 0; !started && retry < 3 && error.find("Address already in use") != std::string::npos; ++retry) {
    // A start that timed out may have left its process running; it must be gone before pid_ is
    // overwritten by the next fork.
    Stop();
    // Start() builds its error text from these logs. An old "Address already in use" left in them
    // would make a later, different failure look like another port clash.
    fs::remove(dir_ + "/error.log");
    fs::remove(dir_ + "/stdout.log");
    port_ = FreeTcpPort();
    started = Start(&error);
  }
  if (!started) {
    Stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
    throw std::runtime_error(error);
  }
  Secure();
}

MariaDBServer::~MariaDBServer() {
  // The server must have ended before its folder goes, as it still writes there while shutting
  // down.
  Stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

bool MariaDBServer::Start(std::string* error) {
  if (Running()) return true;
  const std::string server = ServerProgram();
  std::vector<std::string> args = {
      server,
      "--no-defaults",
      "--datadir=" + dir_ + "/data",
      "--socket=" + socket_,
      "--port=" + std::to_string(port_),
      "--bind-address=127.0.0.1",
      "--pid-file=" + dir_ + "/mysqld.pid",
      "--log-error=" + dir_ + "/error.log",
      "--tmpdir=" + dir_ + "/tmp",
      "--skip-name-resolve",
      "--innodb-log-file-size=4M",
      "--innodb-buffer-pool-size=32M",
      // A commit reaches the operating system before it is acknowledged:
      // killing the server loses nothing, only a power cut would.
      "--innodb-flush-log-at-trx-commit=2",
      "--max-connections=50",
  };
  if (geteuid() == 0) args.push_back("--user=root");
  pid_ = fork();
  if (pid_ < 0) {
    if (error) *error = "fork failed";
    return false;
  }
  if (pid_ == 0) {
    // The server ends with the test process that started it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const std::string out = dir_ + "/stdout.log";
    // Opened for appending, so the output of a server that was killed and started again stays in
    // one file.
    if (!freopen(out.c_str(), "a", stdout) || !freopen(out.c_str(), "a", stderr)) _exit(126);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // Ready when a client gets in; root may still have no password (first
  // start) or the one Secure() gave it.
  const bool ready = WaitUntil(
      [&] {
        // A server that has died ends the wait at once instead of using up the full minute; the
        // check after the wait tells this from a real success.
        if (!Running()) return true;
        // On the first start rootPassword_ is empty and both entries are the same, so the loop
        // breaks after one try. On a restart the known password is tried first, then the empty
        // one.
        for (const std::string& pw : {rootPassword_, std::string()}) {
          MYSQL* m = mysql_init(nullptr);
          const unsigned protocol = MYSQL_PROTOCOL_SOCKET;
          mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
          const bool ok = mysql_real_connect(m, "localhost", "root", pw.c_str(), nullptr, 0, socket_.c_str(), 0);
          // Needed after a failed connect too: mysql_init allocated the handle, and each try makes
          // a new one.
          mysql_close(m);
          if (ok) return true;
          if (rootPassword_.empty()) break;
        }
        return false;
      },
      std::chrono::seconds(60));
  if (!ready || !Running()) {
    if (error)
      *error = "mariadbd did not start: " + Tail(ReadFile(dir_ + "/error.log")) + Tail(ReadFile(dir_ + "/stdout.log"));
    return false;
  }
  return true;
}

bool MariaDBServer::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // Reaps the child if it has ended. Clearing pid_ then matters, because the system may give the
  // number to another process, which a later kill would hit.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void MariaDBServer::Kill() {
  if (!Running()) return;
  kill(pid_, SIGKILL);
  // Waits for the real end, so that on return the data directory and port are free for a new
  // Start().
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void MariaDBServer::Stop() {
  if (!Running()) return;
  kill(pid_, SIGTERM);
  // Polling Running() also reaps the server, so pid_ is already -1 when the wait succeeds. After
  // 30 seconds without an exit, SIGKILL ends it.
  if (!WaitUntil([&] { return !Running(); }, std::chrono::seconds(30))) Kill();
}

std::unique_ptr<MariaDBServer::Connection> MariaDBServer::Connect(const std::string& database, std::string* error) {
  auto c = std::make_unique<Connection>();
  c->m = mysql_init(nullptr);
  const unsigned protocol = MYSQL_PROTOCOL_SOCKET;
  mysql_options(c->m, MYSQL_OPT_PROTOCOL, &protocol);
  // The same 8-bit character set the server under test speaks, so texts
  // read here compare byte for byte with what it stored.
  mysql_options(c->m, MYSQL_SET_CHARSET_NAME, "latin1");
  if (!mysql_real_connect(c->m, "localhost", "root", rootPassword_.c_str(),
                          database.empty() ? nullptr : database.c_str(), 0, socket_.c_str(),
                          CLIENT_MULTI_STATEMENTS)) {
    // The message belongs to the handle and must be copied before `c` closes it on return.
    if (error) *error = mysql_error(c->m);
    return nullptr;
  }
  return c;
}

// Root gets a random password and only its socket account; the anonymous
// and host accounts of a fresh data directory go.
void MariaDBServer::Secure() {
  std::string error;
  auto c = Connect("", &error);
  if (!c) throw std::runtime_error("cannot connect to the new MariaDB server: " + error);
  const std::string password = RandomSecret();
  std::string sql;
  // The mariadb.sys account stays because mysql.user is a view defined under it, and dropping it
  // would break that view.
  if (mysql_query(c->m, "SELECT user, host FROM mysql.user WHERE NOT (user = 'root' AND host = 'localhost')"
                        " AND user <> 'mariadb.sys'") == 0) {
    if (MYSQL_RES* r = mysql_store_result(c->m)) {
      while (MYSQL_ROW row = mysql_fetch_row(r))
        sql += "DROP USER " + Quote(c->m, row[0]) + "@" + Quote(c->m, row[1]) + ";";
      mysql_free_result(r);
    }
  }
  sql += "ALTER USER 'root'@'localhost' IDENTIFIED BY " + Quote(c->m, password) + ";";
  // The connection was still needed above, since Quote() escapes by its character set. Execute()
  // opens its own.
  c.reset();
  if (!Execute("", sql, &error)) throw std::runtime_error("cannot secure the MariaDB server: " + error);
  // Set only after the change succeeded: Execute() had to log in with the old, empty password.
  rootPassword_ = password;
}

MariaDBAccount MariaDBServer::CreateDatabase() {
  MariaDBAccount a;
  // The process id and a counter make the names distinct: the second database of process 4321 is
  // vx_test_4321_2 with user vx4321_2.
  const std::string n = std::to_string(getpid()) + "_" + std::to_string(++databases_);
  a.Database = "vx_test_" + n;
  a.User = "vx" + n;
  a.Password = RandomSecret();
  std::string sql = "CREATE DATABASE " + a.Database + " CHARACTER SET utf8mb4;";
  for (const char* host : {"localhost", "127.0.0.1"}) {
    sql += "CREATE USER '" + a.User + "'@'" + host + "' IDENTIFIED BY '" + a.Password + "';";
    sql += "GRANT ALL ON " + a.Database + ".* TO '" + a.User + "'@'" + host + "';";
  }
  std::string error;
  // The running test is marked as failed but goes on, and the caller still gets the account.
  if (!Execute("", sql, &error)) ADD_FAILURE() << "cannot create a test database: " << error;
  return a;
}

void MariaDBServer::DropDatabase(const MariaDBAccount& a) {
  if (!Running()) return;
  // IF EXISTS keeps a missing database from being an error, which would end the text before the
  // users are dropped.
  Execute("", "DROP DATABASE IF EXISTS " + a.Database + "; DROP USER IF EXISTS '" + a.User + "'@'localhost', '" +
                  a.User + "'@'127.0.0.1';");
}

std::vector<std::vector<std::string>> MariaDBServer::Query(const std::string& database, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  std::string error;
  auto c = Connect(database, &error);
  if (!c) {
    ADD_FAILURE() << "cannot connect to MariaDB: " << error;
    return rows;
  }
  if (mysql_real_query(c->m, sql.data(), sql.size()) != 0) {
    ADD_FAILURE() << "bad query: " << sql << ": " << mysql_error(c->m);
    return rows;
  }
  MYSQL_RES* r = mysql_store_result(c->m);
  // A statement without a result set, such as an UPDATE, gives no rows.
  if (!r) return rows;
  const unsigned columns = mysql_num_fields(r);
  while (MYSQL_ROW row = mysql_fetch_row(r)) {
    const unsigned long* lengths = mysql_fetch_lengths(r);
    std::vector<std::string> values;
    // The explicit length keeps values with NUL bytes whole; building from the pointer alone would
    // cut them at the first one.
    for (unsigned i = 0; i < columns; ++i) values.push_back(row[i] ? std::string(row[i], lengths[i]) : "<null>");
    rows.push_back(std::move(values));
  }
  mysql_free_result(r);
  return rows;
}

bool MariaDBServer::Execute(const std::string& database, const std::string& sql, std::string* error) {
  auto c = Connect(database, error);
  if (!c) return false;
  int rc = mysql_real_query(c->m, sql.data(), sql.size());
  // Every statement of a multi-statement text reports on its own.
  while (rc == 0) {
    if (MYSQL_RES* r = mysql_store_result(c->m)) mysql_free_result(r);
    // Gives 0 when another result follows, -1 after the last and a positive number when the next
    // statement failed. If the second of three statements fails, the loop ends with false, the
    // first keeps its effect and the third does not run. Each result has to be fetched and freed
    // before this call.
    const int next = mysql_next_result(c->m);
    if (next == -1) return true;
    rc = next;
  }
  if (error) *error = mysql_error(c->m);
  return false;
}

std::string MariaDBServer::IniSection(const MariaDBAccount& a, bool overTcp) const {
  const std::string host = overTcp ? "127.0.0.1:" + std::to_string(port_) : socket_;
  return "[DBEXPRESS]\nActive=1\nDatabase=" + a.Database + "\nHostname=" + host + "\nUser_name=" + a.User +
         "\nPassword=" + a.Password + "\n";
}

}  // namespace vxtest
