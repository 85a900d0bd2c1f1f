// libFuzzer target: request lines of the TCP query through its line reader,
// parser, rights checks and command handlers, as one connection sends them.
//
// The connection's loop runs on the fuzzer's thread over one end of a
// socket pair whose other end already holds the input and is shut for
// writing; no port is opened. The database (temporary SQLite file) has the
// super administrator "admin" with password "secret". No virtual server
// runs: the server list is empty, so server commands answer that there is
// none. Lines that would start a virtual server (serveradd, serverstart) or
// wait seconds (serverstop) are left out of the input before it is sent.
//
// "sql" lines run on a scratch database: an input that holds one gets a
// fresh copy of the prepared file, so what it drops or changes never
// reaches the next input. The copy refuses ATTACH, DETACH (also VACUUM
// INTO, which SQLite checks as an ATTACH) and PRAGMA through an authorizer,
// so no statement can write a file outside it or change how it is opened.
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/text.h"
#include "private_access.h"
#include "process/log.h"
#include "process/paths.h"
#include "query/query_text.h"
#include "query/tcp_query.h"
#include "storage/account.h"
#include "storage/passwords.h"
#include "storage/record_operations.h"
#include "storage/schema.h"
#include "storage/sqlite_storage.h"
#include "temp_dir.h"
#include "vserver/server_list.h"

using namespace vx;

namespace vxfuzz {
struct RunTag {
  using type = void (TQueryConnection::*)();
};
template struct Expose<RunTag, &TQueryConnection::Run>;
struct DbTag {
  using type = sqlite3* TSQLite::*;
};
template struct Expose<DbTag, &TSQLite::db_>;
}  // namespace vxfuzz

namespace {

constexpr size_t kMaxInput = 16 * 1024;  // well below an overlong line

struct TQueryHarness {
  TQueryHarness() {
    Dir = TempDir.Path();
    std::ofstream(Dir + "/server.ini") << "[Main Config]\nBoundToIp=127.0.0.1\n";
    Paths.SqlDir = VX_SOURCE_DIR "/sql/sqlite_sql/";
    Paths.IniPath = Dir + "/server.ini";
    Paths.LogPath = "/dev/null";
    Paths.TcpQueryDocsPath = VX_SOURCE_DIR "/tcpquerydocs/";
    CreateLog(Paths.IniPath, "/dev/null");
    SetPasswordHashStrength(TPasswordHashStrength::Minimal);
    Storage = std::make_unique<TSQLiteStorage>(Dir + "/server.dbs");
    if (!CreateTables(*Storage)) abort();
    TAccount admin;
    admin.LoginName = "admin";
    admin.Password = "secret";
    if (DBAddSuperUser(*Storage, &admin) != 0) abort();
    // The prepared file for the scratch copies; closed first, so that
    // everything is in the main file.
    Storage.reset();
    std::filesystem::copy_file(Dir + "/server.dbs", Dir + "/pristine.dbs");
    Storage = std::make_unique<TSQLiteStorage>(Dir + "/server.dbs");
    ServerList = std::make_unique<TServerList>();
  }
  // A fresh copy of the prepared database, guarded, as the one in use.
  void FreshScratch() {
    Storage.reset();
    std::error_code ignored;
    for (const char* f : {"/server.dbs", "/server.dbs-wal", "/server.dbs-shm"})
      std::filesystem::remove(Dir + f, ignored);
    std::filesystem::copy_file(Dir + "/pristine.dbs", Dir + "/server.dbs");
    Storage = std::make_unique<TSQLiteStorage>(Dir + "/server.dbs");
    sqlite3* db = Storage->Connection().*vxfuzz::Member(vxfuzz::DbTag{});
    sqlite3_set_authorizer(db, &Authorize, nullptr);
  }
  static int Authorize(void*, int action, const char*, const char*, const char*, const char*) {
    return action == SQLITE_ATTACH || action == SQLITE_DETACH || action == SQLITE_PRAGMA ? SQLITE_DENY : SQLITE_OK;
  }
  ~TQueryHarness() {
    ServerList.reset();
    Storage.reset();
    DestroyLog();
  }
  vxfuzz::TTempDir TempDir;
  std::string Dir;
  std::unique_ptr<TSQLiteStorage> Storage;
};

bool Skipped(const std::string& line) {
  const std::string word = Lower(SplitRequestLine(line).Word);
  return word == "serveradd" || word == "serverstart" || word == "serverstop";
}

bool IsSql(const std::string& line) { return Lower(SplitRequestLine(line).Word) == "sql"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  static TQueryHarness harness;

  TQueryLineReader reader;
  reader.Feed(reinterpret_cast<const char*>(data), size);
  std::string input;
  bool sql = false;
  while (auto item = reader.Next())
    if (!item->Overlong && !Skipped(item->Text)) {
      input += item->Text + "\n";
      sql = sql || IsSql(item->Text);
    }
  if (sql) harness.FreshScratch();

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
  const int big = 1 << 20;
  for (int fd : fds) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  // Replies that do not fit are lost rather than blocking the loop.
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  if (::send(fds[1], input.data(), input.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(input.size())) abort();
  ::shutdown(fds[1], SHUT_WR);
  {
    TTCPQuery query(harness.Storage.get());
    // A server of its own that never listens: the connection runs outside
    // any connection list, on this thread.
    TQueryServer server(query);
    TQueryConnection conn(server, fds[0], "127.0.0.1");  // closes fds[0]
    (conn.*vxfuzz::Member(vxfuzz::RunTag{}))();
  }
  ::close(fds[1]);
  return 0;
}
