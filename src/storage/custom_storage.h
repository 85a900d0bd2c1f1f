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
// starts) may call record operations that take it again. Everything that
// touches the statement, its bindings or the connection REQUIRES it, and the
// thread-safety build checks that; TStorageLock and TScript are the scoped
// holders the analysis knows.
//
// Errors: ExecSQL and OpenSQL log a failing statement and then throw EDB with
// "DatabaseError: <error text>"; callers catch and log their own line.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/datetime.h"
#include "base/thread_annotations.h"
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
  virtual void SetParamString(std::string_view name, std::string_view value) REQUIRES(Mutex());
  virtual void SetParamBool(std::string_view name, bool value) REQUIRES(Mutex());
  virtual void SetParamDateTime(std::string_view name, TDateTime value) REQUIRES(Mutex());
  virtual void SetParamInteger(std::string_view name, int64_t value) REQUIRES(Mutex());

  virtual bool TableExists(const std::string& table) REQUIRES(Mutex()) = 0;
  virtual bool FieldExists(const std::string& table, const std::string& column) REQUIRES(Mutex()) = 0;
  // Runs the current statement. An empty statement gives false without
  // touching the database; a failure is logged and thrown as EDB.
  virtual bool ExecSQL() REQUIRES(Mutex()) = 0;
  // Runs the current statement as a query: null for an empty statement or a
  // result without rows, else a container owned by the caller.
  virtual TStorageContainerPtr OpenSQL() REQUIRES(Mutex()) = 0;
  // Makes the file's text the current statement (lines joined with CR LF)
  // and forgets earlier bindings. A missing file logs "SQL file not found",
  // empties the statement and gives false. A file read before is read again
  // only when it changed (its size, time or inode): a host starting
  // thousands of servers loads the same few scripts for each of them.
  virtual bool LoadSQL(const std::string& fileName) REQUIRES(Mutex());
  virtual int64_t GetLastInsertID() REQUIRES(Mutex()) = 0;

  void Lock() ACQUIRE(lock_) { lock_.Lock(); }
  void Unlock() RELEASE(lock_) { lock_.Unlock(); }
  // The lock itself, for REQUIRES here, in the backends and in callers.
  TRecursiveMutex& Mutex() RETURN_CAPABILITY(lock_) { return lock_; }
  // For holders the analysis cannot follow across calls (TScript keeps the
  // lock from its constructor to its destructor); checked in debug builds.
  void AssertHeld() const ASSERT_CAPABILITY(lock_) { lock_.AssertHeld(); }

  // Query-time logging: when on, a statement that runs longer than the
  // threshold (20 ms) writes a "SQL-TIME" line. Off at start-up; switched on
  // by the "debug" key "QueryTimeLog=1" of server.ini or by this setter.
  void SetQueryTimeLog(bool on) { queryTimeLog_ = on; }
  bool QueryTimeLog() const { return queryTimeLog_; }
  void SetQueryTimeThreshold(int ms) { queryTimeThresholdMs_ = ms; }
  void StartTiming() REQUIRES(Mutex());
  void EndTiming() REQUIRES(Mutex());

  const std::string& CurrentStatement() const REQUIRES(lock_) { return statement_; }
  // Sets the statement text directly (checks and maintenance); forgets the
  // bindings like LoadSQL.
  void SetStatement(std::string sql) REQUIRES(Mutex());
  const std::string& ConnectText() const { return connectText_; }
  const std::vector<TBoundParam>& BoundParams() const REQUIRES(lock_) { return params_; }

 protected:
  std::string statement_ GUARDED_BY(lock_);
  std::vector<TBoundParam> params_ GUARDED_BY(lock_);
  // True while the current statement is a script file's text, false for a
  // statement set directly: a backend may keep a script's compiled form
  // for its next use, never that of a typed query.
  bool statementIsScript_ GUARDED_BY(lock_) = false;

 private:
  void AddParam(TBoundParam p) REQUIRES(lock_);

  // A script's text as last read, and what the file looked like then.
  struct TScriptText {
    uint64_t Device = 0, Inode = 0;
    int64_t Size = -1, ModifiedNs = 0;
    std::string Text;
  };
  std::unordered_map<std::string, TScriptText> scripts_ GUARDED_BY(lock_);

  TRecursiveMutex lock_;
  std::string connectText_;
  bool queryTimeLog_ = false;
  int queryTimeThresholdMs_ = 20;
  std::chrono::steady_clock::time_point queryStart_{};
};

// Watches, on the thread that creates it and for its scope, for database
// failures that the backends raise. Record operations catch and log their
// own failures and answer a neutral value ("invalid id", nothing deleted),
// which an administrator's command would pass on as if the database had
// answered; the query runs each command under a watch and answers the
// database's error instead. A watch inside another takes the failures of
// its scope for itself: a command that reports storage errors in a way of
// its own ("sql") or that may ignore one (the last-online stamp of a login)
// holds one.
class TStorageFailureWatch {
 public:
  TStorageFailureWatch();
  ~TStorageFailureWatch();
  TStorageFailureWatch(const TStorageFailureWatch&) = delete;
  TStorageFailureWatch& operator=(const TStorageFailureWatch&) = delete;

  bool Failed() const { return failed_; }
  // The database's own words of the first failure.
  const std::string& Reason() const { return reason_; }
  // Called by the backends as they raise a database error.
  static void Note(const std::string& reason);

 private:
  TStorageFailureWatch* outer_;
  bool failed_ = false;
  std::string reason_;
};

// Applies the storage's switches of section "debug" of server.ini:
// "QueryTimeLog" (0/1, default 0) turns query-time logging on. Start-up
// calls it after it has switched the logging off; a missing file or key
// leaves the logging off.
void ApplyStorageDebugSettings(TCustomStorage& storage, const std::string& iniPath);

// Holds the storage lock for a scope (the Lock/Unlock pair of every record
// operation, released also when an error is thrown).
class SCOPED_CAPABILITY TStorageLock {
 public:
  explicit TStorageLock(TCustomStorage& storage) ACQUIRE(storage.Mutex()) : storage_(storage) { storage_.Lock(); }
  ~TStorageLock() RELEASE() { storage_.Unlock(); }
  TStorageLock(const TStorageLock&) = delete;
  TStorageLock& operator=(const TStorageLock&) = delete;

 private:
  TCustomStorage& storage_;
};

}  // namespace vx
