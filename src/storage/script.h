// TScript: one use of the database, the way every caller reaches it: take
// the storage lock, load a named script of the script directory
// (Paths.SqlDir), bind its parameters, run it and read or map its rows.
//
//   TScript s(storage, "read_clients_id.sql");
//   s.BindInt(":iClientID", id).BindInt(":iServerID", serverID);
//   std::optional<TAccount> a = s.First([](const TStorageRow& row) { ... });
//
// The storage lock is held from the constructor to the destructor, so a
// caller that loads a second script on the same TScript (read a row, then
// write it) keeps one hold across both. The lock is re-entrant: a TScript may
// be opened while the thread holds the lock already (in another function; the
// thread-safety build refuses a second hold within one). TScript is a scoped
// holder of the storage lock for that build: code beside a TScript may use
// the storage directly.
//
// A missing script is logged by the storage and leaves the statement empty:
// Loaded() is false, Exec() returns false and the queries return no rows, so
// callers that have nothing to do in that case need no check of their own.
// Database errors are thrown as EDB (storage_fields.h) to the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/datetime.h"
#include "storage/custom_storage.h"
#include "storage/storage_fields.h"

namespace vx {

// The escape character of every LIKE in the scripts ("... LIKE :sName
// ESCAPE '!'"), the same for both backends: MySQL's default, the backslash,
// would make a backslash in a name an escape there and a plain character in
// SQLite.
constexpr char kLikeEscape = '!';

// `text` as a LIKE pattern for those scripts: the escape character always
// stands for itself; "%" and "_" stay wildcards when `wildcards` is true
// and stand for themselves otherwise.
std::string LikePattern(std::string_view text, bool wildcards);

class SCOPED_CAPABILITY TScript {
 public:
  // Takes the lock and loads `scriptName`.
  TScript(TCustomStorage& storage, std::string_view scriptName) ACQUIRE(storage.Mutex());
  // Takes the lock only; Load names the script.
  explicit TScript(TCustomStorage& storage) ACQUIRE(storage.Mutex());
  ~TScript() RELEASE();
  TScript(const TScript&) = delete;
  TScript& operator=(const TScript&) = delete;

  // Makes `scriptName` the current statement and forgets earlier bindings;
  // false when the file is missing.
  bool Load(std::string_view scriptName);
  bool Loaded() const { return loaded_; }
  // A statement that is no script file (a query typed by a super
  // administrator); forgets earlier bindings like Load.
  void SetStatement(std::string sql);

  TScript& BindText(std::string_view name, std::string_view value);
  TScript& BindInt(std::string_view name, int64_t value);
  TScript& BindBool(std::string_view name, bool value);
  TScript& BindDateTime(std::string_view name, TDateTime value);

  // Runs the statement; false for an empty statement.
  bool Exec();
  // Runs the statement as a query: null when it gives no rows.
  TStorageContainerPtr Open();
  int64_t LastInsertID();

  // Runs the statement as a query and maps every row, in order.
  template <typename F>
  auto Rows(F&& map) -> std::vector<std::invoke_result_t<F&, const TStorageRow&>> {
    std::vector<std::invoke_result_t<F&, const TStorageRow&>> out;
    if (TStorageContainerPtr rows = Open())
      for (int i = 0; i < rows->RecordCount(); ++i) out.push_back(map(rows->Row(static_cast<size_t>(i))));
    return out;
  }
  // Runs the statement as a query and maps its first row; none without rows.
  template <typename F>
  auto First(F&& map) -> std::optional<std::invoke_result_t<F&, const TStorageRow&>> {
    if (TStorageContainerPtr rows = Open(); rows && rows->RecordCount() > 0) return map(rows->Row(0));
    return std::nullopt;
  }

  TCustomStorage& Storage() { return storage_; }

 private:
  TCustomStorage& storage_;
  bool loaded_ = false;
};

}  // namespace vx
