#include "app/startup.h"

#include <sodium.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "process/bad_names.h"
#include "process/ini_file.h"
#include "process/instance_lock.h"
#include "process/log.h"
#include "process/paths.h"
#include "process/settings.h"
#include "process/start_time.h"
#include "process/version.h"
#include "query/tcp_query.h"
#include "session/listener.h"
#include "storage/mysql_storage.h"
#include "storage/passwords.h"
#include "storage/record_operations.h"
#include "storage/schema.h"
#include "storage/script.h"
#include "storage/sqlite_storage.h"
#include "storage/storage.h"
#include "storage/storage_fields.h"
#include "transport/performance_time.h"
#include "vserver/server_list.h"
#include "vserver/server_object.h"
#include "web/web_interface.h"
#include "weblist/web_post.h"

namespace vx {

bool UsingDBExpress = false;
std::string AdminPassword;
std::string SuperAdminPassword;

namespace {

// The generated first-start passwords go to the console once; the log keeps
// the line with the password masked, so the file never holds a secret.
void AnnounceAccount(const std::string& name, const std::string& password) {
  const std::string text = name + " account info: username: " + name + " password: ";
  std::printf("%s%s\n", text.c_str(), password.c_str());
  std::fflush(stdout);
  Log(LMTWARNING, LMDINFO, "SERVER", text + std::string(password.size(), '*'));
}

// Adds a first-start account; a name that is taken already keeps its old
// password, so the generated one is not announced as valid.
void CreateFirstStartAccount(const std::string& name, bool superAdmin, int32_t serverID, std::string& password) {
  password = GeneratePassword();
  TAccount account;
  account.LoginName = name;
  account.Password = password;
  account.ServerAdmin = true;
  const int result = superAdmin ? DBAddSuperUser(*Storage, &account) : DBAddUser(*Storage, serverID, &account);
  if (result != 0) {
    Log(LMTWARNING, LMDINFO, "SERVER",
        name + " account info: username: " + name + " exists already, its password is unchanged");
    password.clear();
    return;
  }
  AnnounceAccount(name, password);
}

// The very first start (no active server in the database) creates the
// default server and its two accounts.
void FirstStart() {
  auto server = std::make_unique<TServerObject>(Storage.get());
  const bool started = server->Start(0, kDefaultUDPPort);
  Log(LMTWARNING, LMDINFO, "SERVER", "Default VirtualServer created");
  CreateFirstStartAccount("admin", false, server->ServerID, AdminPassword);
  CreateFirstStartAccount("superadmin", true, 0, SuperAdminPassword);
  if (!started || !server->Running) {
    Log(LMTWARNING, LMDINFO, "SERVER", "there is no VirtualServer running!");
    return;
  }
  ServerList->Adopt(std::move(server));
}

// Every active server of the database starts; a server that fails is
// skipped. False when the database lists no server at all.
// Every virtual server holds its sockets and a wake-up descriptor, every
// query or web session a socket: a host with thousands of servers needs far
// more than the usual soft limit of 1024, and the hard limit is what the
// administrator (or the service unit) allows.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  Log(LMTALL, LMDINFO, "server",
      "open file limit: " + (limit.rlim_cur == RLIM_INFINITY ? std::string("unlimited")
                                                               : std::to_string(static_cast<uint64_t>(limit.rlim_cur))));
}

bool StartActiveServers() {
  struct TServerRow {
    int32_t ID;
    bool Active;
  };
  std::vector<TServerRow> rows;
  {
    TScript script(*Storage, "read_servers.sql");
    if (!script.Loaded()) return false;
    rows = script.Rows([](const TStorageRow& row) {
      const bool active = row.FieldByName("b_server_active").AsBoolean();
      return TServerRow{active ? row.FieldByName("i_server_id").AsInteger() : 0, active};
    });
  }
  if (rows.empty()) return false;
  for (const TServerRow& row : rows) {
    if (!row.Active) continue;
    const int32_t id = row.ID;
    auto server = std::make_unique<TServerObject>(Storage.get());
    try {
      if (server->Start(id, 0)) ServerList->Adopt(std::move(server));
    } catch (const std::exception& e) {
      Log(LMTERROR, LMDALL, "SERVER",
          "VirtualServer Startup(" + std::to_string(id) + ") Exception: " + DescribeException(e));
      ServerList->UnregisterServer(server.get());
    }
  }
  return true;
}

// One process per database: a second one on the same files would share the
// database and the log and find every port taken. The lock sits beside the
// SQLite file, or beside server.ini for the MySQL backend (the file that
// names that database). False when another running process holds it; a lock
// that cannot be made at all (a read-only folder) is logged and the start
// goes on, as the database may still open.
bool LockDatabase(bool mysql) {
  const std::string lockPath = (mysql ? Paths.IniPath : Paths.DatabasePath) + ".lock";
  const std::string what = mysql ? "the MySQL database named in " + Paths.IniPath : "the database " + Paths.DatabasePath;
  pid_t holder = 0;
  std::string error;
  switch (InstanceLock.Acquire(lockPath, holder, error)) {
    case TInstanceLock::TResult::Locked:
      return true;
    case TInstanceLock::TResult::HeldByOther: {
      const std::string line = "Start_Server: another server process (pid " +
                               (holder > 0 ? std::to_string(holder) : std::string("unknown")) + ") is running on " +
                               what + " (lock file " + lockPath + "); this one does not start";
      std::fprintf(stderr, "%s\n", line.c_str());
      std::fflush(stderr);
      Log(LMTERROR, LMDALL, "SERVER", line);
      return false;
    }
    case TInstanceLock::TResult::Failed:
      Log(LMTWARNING, LMDALL, "SERVER",
          "Start_Server: unable to lock " + lockPath + " (" + error + "); a second server on " + what +
              " would not be refused");
      return true;
  }
  return true;
}

// A start-up that fails after the storage opened takes down again what it
// brought up, so the process ends with no thread left running.
void AbandonStart() {
  if (ServerList) ServerList->CloseAndStopAll();
  ServerList.reset();
  TCPQuery.reset();
  Storage.reset();
}

}  // namespace

std::string GeneratePassword() {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz1234567890";
  std::string pw;
  for (int i = 0; i < 6; ++i) pw += kAlphabet[randombytes_uniform(36)];
  return pw;
}

TStartResult Start_Server(const std::string& argv0, const std::vector<std::string>& args) {
  if (sodium_init() < 0) return TStartResult::Failed;
  StartTime = Now();
  DescramblePlatformTag();

  switch (ParseCommandLine(args, Paths)) {
    case TCommandLineAction::ShowVersion:
      std::printf("%s\n", VersionText().c_str());
      return TStartResult::Exit;
    case TCommandLineAction::ShowHelp:
      std::printf("%s", HelpText().c_str());
      return TStartResult::Exit;
    case TCommandLineAction::Run:
      break;
  }
  // Whether the script directory was given on the command line decides
  // which default the MySQL backend may replace.
  const bool sqlDirGiven = !Paths.SqlDir.empty();
  const std::string baseDir = ExecutableBaseDir(argv0);
  SetDefaultPaths(Paths, baseDir);

  if (!LogFile) CreateLog(Paths.IniPath, Paths.LogPath);
  Log(LMTALL, LMDINFO, "server", "Server init initialized");
  Log(LMTALL, LMDINFO, "server", "Server version: " + VersionNumberText() + " " + PlatformTag);
  RaiseOpenFileLimit();

  ResetSettings();
  LoadBadNames();

  TIniFile ini;
  if (!ini.Open(Paths.IniPath)) {
    LogFmt(LMTERROR, LMDALL, "SERVER", "Start_Server: unable to open server config file: %1 ", {Paths.IniPath});
    return TStartResult::Failed;
  }

  // The database: MySQL when section "DBEXPRESS" says so, else the SQLite
  // file; its tables are created where missing.
  const bool mysql = ini.ReadString("DBEXPRESS", "Active", "") == "1";
  if (!LockDatabase(mysql)) return TStartResult::Failed;
  try {
    if (mysql) {
      // The MySQL scripts: "sqldir" when set, else the directory given on
      // the command line, else mysql_sql beside the executable.
      std::string sqlDir = ini.ReadString("DBEXPRESS", "sqldir", "");
      if (!sqlDir.empty()) {
        if (sqlDir.back() != '/') sqlDir += '/';
        Paths.SqlDir = sqlDir;
      } else if (!sqlDirGiven) {
        Paths.SqlDir = baseDir + "/mysql_sql/";
      }
      UsingDBExpress = true;
      Storage = std::make_unique<TDBExpressStorage>(Paths.IniPath);
    } else {
      UsingDBExpress = false;
      Storage = std::make_unique<TSQLiteStorage>(Paths.DatabasePath);
    }
    Storage->SetQueryTimeLog(false);
    ApplyStorageDebugSettings(*Storage, Paths.IniPath);
    if (!CreateTables(*Storage)) {
      Log(LMTERROR, LMDALL, "SERVER", "Start_Server: unable to create tables");
      return TStartResult::Failed;
    }
  } catch (const std::exception&) {
    Log(LMTERROR, LMDALL, "SERVER", "Start_Server: unable to open database");
    return TStartResult::Failed;
  }
  // The upgrades detect old SQLite files by their columns; a MySQL
  // database is always created with the current schema.
  if (!UsingDBExpress && !UpgradeDatabase(*Storage)) return TStartResult::Failed;

  try {
    LoadSettings(ini);
  } catch (const std::exception&) {
    Log(LMTERROR, LMDALL, "SERVER", "Start_Server: error in config file");
    return TStartResult::Failed;
  }
  SaveBasicSettings(&ini);
  // New hashes take the configured cost; the dummy hash that unknown names
  // are checked against is made now, with that cost, so the first failed
  // login of an unknown name costs no more than a wrong password.
  SetPasswordHashCost(static_cast<uint32_t>(Settings.PasswordHashMemoryKiB.load()),
                      static_cast<uint32_t>(Settings.PasswordHashPasses.load()));
  try {
    PreparePasswordChecks();
  } catch (const std::exception& e) {
    Log(LMTERROR, LMDALL, "SERVER", "Start_Server Exception: " + DescribeException(e));
    return TStartResult::Failed;
  }

  // Hidden and only for tests: runs the voice connections' time-outs
  // faster, so a silent client's time-out can be watched in seconds.
  const long long transportRate = ini.ReadInteger("debug", "TransportClockRate", 1);
  SetTransportTimeoutRate(transportRate >= 1 && transportRate <= 1000 ? static_cast<int>(transportRate) : 1);

  // The servers. A server row the storage cannot read (a port that is no
  // number, say) or a database that refuses the first start's writes ends
  // the start-up like any other failure before the servers run, instead of
  // escaping as an uncaught error with no word in the log.
  try {
    ServerList = std::make_unique<TServerList>(NewVoiceListener);
    if (!StartActiveServers()) FirstStart();
  } catch (const std::exception& e) {
    Log(LMTERROR, LMDALL, "SERVER", "Start_Server Exception: " + DescribeException(e));
    AbandonStart();
    return TStartResult::Failed;
  }

  // The web administration; a port it cannot listen on (or a
  // certificate it cannot load) turns it off for this run.
  if (Settings.HTTPServerEnabled && Settings.HTTPServerPort > 0) {
    // Hidden and only for tests: runs the web front's clock faster, so
    // its minute-long rules can be watched without waiting a minute.
    const long long rate = ini.ReadInteger("debug", "WebClockRate", 1);
    WebInterface = std::make_unique<TWebInterface>(
        Storage.get(), ScaledWebClock(rate >= 1 && rate <= 1000 ? static_cast<int>(rate) : 1), ServerList.get());
    WebInterface->SetCertificate(Settings.HTTPServerCertFile, Settings.HTTPServerKeyFile);
    if (!WebInterface->Startup(Settings.HTTPServerPort, Paths.HttpDocsPath)) {
      WebInterface.reset();
      Settings.HTTPServerEnabled = false;
    }
  }

  // The TCP query; a port it cannot listen on is logged and the process
  // goes on without it.
  if (Settings.TCPQueryPort > 0) {
    TCPQuery = std::make_unique<TTCPQuery>(Storage.get());
    // Hidden and only for tests, like "WebClockRate": the minute a query
    // connection has to log in runs that many times as fast.
    const long long queryRate = ini.ReadInteger("debug", "QueryClockRate", 1);
    TCPQuery->SetClockRate(queryRate >= 1 && queryRate <= 1000 ? static_cast<int>(queryRate) : 1);
    if (!TCPQuery->Create(Settings.TCPQueryPort)) TCPQuery.reset();
  }

  // The web list thread runs whatever the settings say; each round
  // reads them afresh.
  WebPost = std::make_unique<TWebPost>();
  WebPost->Start();

  // Writes nothing that is not this start-up's own change: the bind
  // addresses rewritten meanwhile by the servers and the query stay.
  ini.UpdateFile();
  Log(LMTALL, LMDINFO, "server", "Server init finished");
  return TStartResult::Ready;
}

void Shutdown_Server() {
  Log(LMTALL, LMDINFO, "server", "Server shutdown initialized");
  // Closing the list first refuses a server start that a query session
  // asks for while the shut-down runs.
  if (ServerList) ServerList->CloseAndStopAll();
  WebInterface.reset();  // no web request runs once it is gone
  if (WebPost) {
    // Ends the wait between rounds at once and aborts a post in flight.
    WebPost->Terminate();
    WebPost->WaitFor();
    WebPost.reset();
  }
  TCPQuery.reset();  // closes every query connection and joins its thread
  ServerList.reset();
  Storage.reset();
  InstanceLock.Release();
  BadNames.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  Log(LMTALL, LMDINFO, "server", "Server shutdown finished");
  DestroyLog();
}

}  // namespace vx
