// TCustomStorage: the one door to the database.
//
// Every statement the server runs is a script file in the script directory
// (Paths.SqlDir): a caller loads the script by name, binds its named
// parameters (":iServerID", ":sName", ":bActive", ":dtCreated"), runs it with
// ExecSQL or OpenSQL and reads the typed result (storage_fields.h).
//
// Locking: the storage holds one current statement and one connection for
// the whole process, so a caller takes the storage lock before LoadSQL and
// keeps it until it has read the last result:
//
//   TStorageLock lock(storage);
//   storage.LoadSQL(Paths.SqlDir + "read_server.sql");
//   storage.SetParamInteger(":iServerID", id);
//   TStorageContainerPtr rows = storage.OpenSQL();
//
// The lock is re-entrant: a thread that holds it (a virtual server while it
// starts) may call record operations that take it again.
//
// Errors: ExecSQL and OpenSQL log a failing statement and then throw EDB with
// "DatabaseError: <error text>"; callers catch and log their own line.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/datetime.h"
#include "storage/storage_fields.h"

namespace vx {

// One parameter value as the caller bound it. Backends pass these to the
// database as real bound parameters; they are never pasted into SQL text.
struct TBoundParam {
  enum class Kind { Text, Integer };
  std::string Name;  // as written in the call, e.g. ":sName"
  Kind Type = Kind::Text;
  std::string Text;
  int64_t Integer = 0;
};

class TCustomStorage {
 public:
  // `connectText`: the database file for SQLite, the configuration file for
  // MySQL.
  explicit TCustomStorage(std::string connectText);
  virtual ~TCustomStorage() = default;
  TCustomStorage(const TCustomStorage&) = delete;
  TCustomStorage& operator=(const TCustomStorage&) = delete;

  // Parameter binding. A reference is matched without regard to letter case
  // and every reference of the name gets the value; the first binding of a
  // name wins. Parameters that the script does not mention are ignored;
  // references that nobody binds run as NULL. Texts are bound as they are
  // (quotes, semicolons, backslashes and any byte but NUL arrive unchanged);
  // booleans as -1 / 0; date-times as their "ddmmyyyyhhnnsszzz" text.
  virtual void SetParamString(std::string_view name, std::string_view value);
  virtual void SetParamBool(std::string_view name, bool value);
  virtual void SetParamDateTime(std::string_view name, TDateTime value);
  virtual void SetParamInteger(std::string_view name, int64_t value);

  virtual bool TableExists(const std::string& table) = 0;
  virtual bool FieldExists(const std::string& table, const std::string& column) = 0;
  // Runs the current statement. An empty statement gives false without
  // touching the database; a failure is logged and thrown as EDB.
  virtual bool ExecSQL() = 0;
  // Runs the current statement as a query: null for an empty statement or a
  // result without rows, else a container owned by the caller.
  virtual TStorageContainerPtr OpenSQL() = 0;
  // Makes the file's text the current statement (lines joined with CR LF)
  // and forgets earlier bindings. A missing file logs "SQL file not found",
  // empties the statement and gives false.
  virtual bool LoadSQL(const std::string& fileName);
  virtual int64_t GetLastInsertID() = 0;

  void Lock() { lock_.lock(); }
  void Unlock() { lock_.unlock(); }

  // Query-time logging: when on, a statement that runs longer than the
  // threshold (20 ms) writes a "SQL-TIME" line. Off at start-up; switched on
  // by the "debug" key "QueryTimeLog=1" of server.ini or by this setter.
  void SetQueryTimeLog(bool on) { queryTimeLog_ = on; }
  bool QueryTimeLog() const { return queryTimeLog_; }
  void SetQueryTimeThreshold(int ms) { queryTimeThresholdMs_ = ms; }
  void StartTiming();
  void EndTiming();

  const std::string& CurrentStatement() const { return statement_; }
  // Sets the statement text directly (checks and maintenance); forgets the
  // bindings like LoadSQL.
  void SetStatement(std::string sql);
  const std::string& ConnectText() const { return connectText_; }
  const std::vector<TBoundParam>& BoundParams() const { return params_; }

 protected:
  std::string statement_;
  std::vector<TBoundParam> params_;

 private:
  void AddParam(TBoundParam p);

  std::recursive_mutex lock_;
  std::string connectText_;
  bool queryTimeLog_ = false;
  int queryTimeThresholdMs_ = 20;
  std::chrono::steady_clock::time_point queryStart_{};
};

// Applies the storage's switches of section "debug" of server.ini:
// "QueryTimeLog" (0/1, default 0) turns query-time logging on. Start-up
// calls it after it has switched the logging off; a missing file or key
// leaves the logging off.
void ApplyStorageDebugSettings(TCustomStorage& storage, const std::string& iniPath);

// Holds the storage lock for a scope (the Lock/Unlock pair of every record
// operation, released also when an error is thrown).
class TStorageLock {
 public:
  explicit TStorageLock(TCustomStorage& storage) : storage_(storage) { storage_.Lock(); }
  ~TStorageLock() { storage_.Unlock(); }
  TStorageLock(const TStorageLock&) = delete;
  TStorageLock& operator=(const TStorageLock&) = delete;

 private:
  TCustomStorage& storage_;
};

}  // namespace vx
