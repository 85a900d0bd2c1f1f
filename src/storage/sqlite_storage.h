// The SQLite backend: TSQLite wraps one connection of the SQLite 3 library,
// TSQLiteStorage is the TCustomStorage on top of it.
//
// One connection serves the whole process; every use happens under the
// storage lock of TCustomStorage, so the wrapper has no lock of its own.
// Scripts may hold several statements: they are prepared and stepped one
// after the other (each prepared only when its turn comes, so a statement
// may use a column that an earlier one added), each bound by name from the
// caller's parameters. A script of several statements runs inside one
// savepoint: it takes effect as a whole or not at all.
//
// A script of one statement is compiled once and kept, reset and unbound
// after each run: starting ten thousand servers runs the same few scripts
// tens of thousands of times, and compiling a statement of sixty columns
// costs many times what running it does. A schema change recompiles a kept
// statement by itself (SQLite's own rule for prepared statements).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/custom_storage.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vx {

// What a query delivered: the column names of the first statement that gave
// rows, then one text per column per row (NULL as an empty text).
struct TSQLiteRows {
  std::vector<std::string> Header;
  std::vector<std::vector<std::string>> Rows;
};

// LIKE as both backends apply it: "%" any run of bytes, "_" one byte,
// `escape` (-1 for none) takes the next byte as it is; letter case does
// not count for A to Z and counts for every other byte. SQLite's own LIKE
// reads texts as UTF-8 (so "_" may take several bytes, and bytes that are
// no UTF-8 all read as one replacement character); this one replaces it on
// every connection, so names, which are bytes, compare as bytes.
bool LikeMatches(std::string_view pattern, std::string_view text, int escape);

class TSQLite {
 public:
  // Opens (and when missing creates) the database file. Check IsOpen().
  explicit TSQLite(const std::string& path);
  ~TSQLite();
  TSQLite(const TSQLite&) = delete;
  TSQLite& operator=(const TSQLite&) = delete;

  bool IsOpen() const { return db_ != nullptr; }
  // Runs every statement of `sql`; collects result rows into `rows` when
  // given. Returns true when an error occurred (ErrorText says which). With
  // `keep` a text of one statement stays compiled for its next run (for
  // script files, whose texts are few; never for typed queries).
  bool Execute(const std::string& sql, const std::vector<TBoundParam>& params, TSQLiteRows* rows, bool keep = false);
  // The row id of the last insert, -1 when not open.
  int64_t LastInsertRowID() const;
  // Every row of the catalogue (type, name, tbl_name, rootpage, sql).
  bool ListCatalogue(TSQLiteRows& rows);

  int ResultCode() const { return resultCode_; }
  const std::string& ErrorText() const { return errorText_; }
  const std::string& Version() const { return version_; }
  int Changes() const { return changes_; }
  // The statement that failed last, its parameters filled in; for the log.
  const std::string& FailedStatement() const { return failedStatement_; }

 private:
  bool Fail(int code, sqlite3_stmt* stmt);
  void SetErrorText();
  // Binds, steps to the end and collects rows; SQLITE_DONE or the error.
  int Run(sqlite3_stmt* stmt, const std::vector<TBoundParam>& params, TSQLiteRows* rows);
  bool RunKept(sqlite3_stmt* stmt, const std::vector<TBoundParam>& params, TSQLiteRows* rows);

  sqlite3* db_ = nullptr;
  // Compiled single-statement scripts by their text; bounded, since only
  // script files come here.
  std::unordered_map<std::string, sqlite3_stmt*> kept_;
  static constexpr size_t kMaxKept = 256;
  int resultCode_ = 1;
  std::string errorText_;
  std::string version_;
  int changes_ = 0;
  std::string failedStatement_;
};

class TSQLiteStorage : public TCustomStorage {
 public:
  // Opens `databasePath`, switches the journal to WAL with normal
  // synchronisation and compacts the file. On failure logs
  // "Database initialization error: <text>" and throws EDB.
  explicit TSQLiteStorage(const std::string& databasePath);
  ~TSQLiteStorage() override;

  bool TableExists(const std::string& table) override REQUIRES(Mutex());
  bool FieldExists(const std::string& table, const std::string& column) override REQUIRES(Mutex());
  bool ExecSQL() override REQUIRES(Mutex());
  TStorageContainerPtr OpenSQL() override REQUIRES(Mutex());
  int64_t GetLastInsertID() override REQUIRES(Mutex());

  TSQLite& Connection() { return *sqlite_; }

 private:
  [[noreturn]] void RaiseError(const char* what);

  std::unique_ptr<TSQLite> sqlite_;
};

}  // namespace vx
