// The MySQL backend: TDBExpressStorage keeps every table of every virtual
// server in a MySQL or MariaDB database, reached through MariaDB
// Connector/C. Start-up chooses it with "Active=1" in section "DBEXPRESS" of
// server.ini, which also holds the connection settings.
//
// One connection serves the whole process and stays open between
// statements; every use happens under the storage lock of TCustomStorage,
// so the class has no lock of its own.
//
// Statements: the scripts use the same named parameters as with SQLite
// (":iServerID", ":sName"). Each reference becomes a placeholder of a
// prepared statement and the caller's values travel beside the text, so no
// value can change what a statement does: quotes, semicolons and
// backslashes in a welcome message are stored as they are.
//
// Scripts of several statements: ExecSQL cuts the text at each semicolon
// that stands outside a quoted string or a comment and runs the pieces in
// one transaction, so a script takes effect as a whole or not at all (DDL,
// which MySQL commits at once, excepted).
//
// A lost connection: a statement (a whole script for ExecSQL) that fails is
// run once more on a fresh connection before the error is reported, so a
// database server that was restarted in the meantime costs nothing.
//
// Texts: the connection speaks latin1, MySQL's name for an 8-bit character
// set that maps each of the 256 byte values to one character, while the
// tables are utf8mb4. The server's texts are byte strings; they thereby
// arrive in the database as characters and come back byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/custom_storage.h"

struct st_mysql;

namespace vx {

// A failure reported by the client library or the database server; the
// storage logs it and raises EDB to its callers.
VX_DECLARE_ERROR(EMySQLError, EDB);

// The connection settings of section "DBEXPRESS". "Drivername",
// "GetDriverFunc", "VendorLib" and "LibraryName" name the parts of the
// access layer other builds of the server use; they are kept in the file
// and not used here.
struct TDBExpressSettings {
  std::string Drivername;
  std::string Database;
  // "host", "host:port", "[v6 address]:port", or the path of a Unix socket
  // (beginning with "/"); empty means the local server's default socket.
  std::string Hostname;
  std::string UserName;
  std::string Password;
  std::string GetDriverFunc;
  std::string VendorLib;
  std::string LibraryName;
};

// Where Hostname points to.
struct TMySQLAddress {
  std::string Host;    // empty with a socket
  unsigned Port = 0;   // 0 = the library's default (3306)
  std::string Socket;  // Unix socket path, or empty
};

// Reads "host", "host:port", "[::1]:port" or "/socket/path"; throws
// EMySQLError for a port that is no number from 1 to 65535.
TMySQLAddress ParseMySQLHostname(const std::string& hostname);

// The statements of a script: the text cut at each semicolon outside quoted
// strings ('...', "...", `...`, with doubled quotes and backslash escapes
// inside) and comments (-- , #, /* */). Pieces holding nothing but blanks
// and comments are left out; the text after the last semicolon is a piece
// like any other.
std::vector<std::string> SplitSQLStatements(std::string_view script);

// One statement made ready for the server: every parameter reference
// outside quoted strings and comments replaced by "?", the referenced names
// in order of appearance.
struct TPreparedText {
  std::string SQL;
  std::vector<std::string> Parameters;
};
TPreparedText PrepareParameters(std::string_view statement);

class TDBExpressStorage : public TCustomStorage {
 public:
  // Reads section "DBEXPRESS" of `iniPath`. Without a "Database" value the
  // missing keys of the section get their defaults, the log gets "Database
  // configfile contains invalid data", and the object stays without a
  // connection: every statement then fails. Otherwise connects; a failure
  // logs "Database initialization error: <class>.<message>" and throws EDB.
  explicit TDBExpressStorage(const std::string& iniPath);
  ~TDBExpressStorage() override;

  // The table names of the connected database, compared without regard to
  // case.
  bool TableExists(const std::string& table) override REQUIRES(Mutex());
  // Always false: only the SQLite upgrades ask, and they never run here.
  bool FieldExists(const std::string& table, const std::string& column) override REQUIRES(Mutex());
  bool ExecSQL() override REQUIRES(Mutex());
  TStorageContainerPtr OpenSQL() override REQUIRES(Mutex());
  // The id the last insert generated on this storage; it survives a
  // reconnection, which a server-side LAST_INSERT_ID() would not.
  int64_t GetLastInsertID() override REQUIRES(Mutex());

  bool Configured() const { return configured_; }
  bool Connected() const { return mysql_ != nullptr; }
  const TDBExpressSettings& Settings() const { return settings_; }

 private:
  struct TResult;
  void Connect();
  void Disconnect();
  // Runs one statement with the bound parameters; collects the rows into
  // `result` when given. Throws EMySQLError.
  void RunStatement(const std::string& sql, TResult* result) REQUIRES(Mutex());
  // Runs `work` and, when it throws, once more on a fresh connection.
  template <typename F>
  void WithRetry(F&& work) REQUIRES(Mutex());

  TDBExpressSettings settings_;
  TMySQLAddress address_;
  bool configured_ = false;
  st_mysql* mysql_ = nullptr;
  int64_t lastInsertID_ = 0;
};

}  // namespace vx
