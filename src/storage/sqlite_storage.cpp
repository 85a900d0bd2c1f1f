#include "storage/sqlite_storage.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <vector>

#include "base/text.h"
#include "process/log.h"

namespace vx {

namespace {


// True when anything but blanks and semicolons follows: the script holds
// another statement (or a comment, which costs only a savepoint).
bool MoreStatementsFollow(const char* p, const char* end) {
  for (; p < end; ++p)
    if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';') return true;
  return false;
}

bool IsIdentifier(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

// Names match without regard to case, and the first match wins if a name is bound twice.
const TBoundParam* FindParam(const std::vector<TBoundParam>& params, const char* name) {
  for (const TBoundParam& p : params)
    if (EqualsNoCase(p.Name, name)) return &p;
  return nullptr;
}

char FoldAZ(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// like(pattern, text [, escape]) for SQL's LIKE operator.
void LikeFunction(sqlite3_context* context, int argc, sqlite3_value** argv) {
  for (int i = 0; i < argc; ++i)
    if (sqlite3_value_type(argv[i]) == SQLITE_NULL) return;  // NULL
  int escape = -1;
  if (argc == 3) {
    const auto* e = sqlite3_value_text(argv[2]);
    if (!e || sqlite3_value_bytes(argv[2]) != 1) {
      sqlite3_result_error(context, "ESCAPE expression must be a single character", -1);
      return;
    }
    escape = e[0];
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const size_t pn = static_cast<size_t>(sqlite3_value_bytes(argv[0]));
  const auto* t = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
  const size_t tn = static_cast<size_t>(sqlite3_value_bytes(argv[1]));
  sqlite3_result_int(context, LikeMatches({p ? p : "", p ? pn : 0}, {t ? t : "", t ? tn : 0}, escape) ? 1 : 0);
}

constexpr const char* kSavepoint = "SAVEPOINT vx_script";
constexpr const char* kRelease = "RELEASE vx_script";
// ROLLBACK TO undoes the work but keeps the savepoint open; the RELEASE after it is what ends the
// transaction.
constexpr const char* kRollback = "ROLLBACK TO vx_script; RELEASE vx_script";

}  // namespace

bool LikeMatches(std::string_view pattern, std::string_view text, int escape) {
  // The pattern as tokens: a byte to match, one byte, or any run.
  enum class K : uint8_t { Byte, One, Any };
  struct Token {
    K Kind;
    char Byte;
  };
  std::vector<Token> tokens;
  tokens.reserve(pattern.size());
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (escape >= 0 && static_cast<unsigned char>(c) == escape && i + 1 < pattern.size())
      tokens.push_back({K::Byte, FoldAZ(pattern[++i])});
    else if (c == '%')
      tokens.push_back({K::Any, 0});
    else if (c == '_')
      tokens.push_back({K::One, 0});
    else
      tokens.push_back({K::Byte, FoldAZ(c)});
  }
  // Greedy matching that goes back only to the last "%": at most
  // pattern x text steps, whatever the input.
  size_t t = 0, k = 0, starToken = SIZE_MAX, starText = 0;
  while (t < text.size()) {
    if (k < tokens.size() &&
        (tokens[k].Kind == K::One || (tokens[k].Kind == K::Byte && tokens[k].Byte == FoldAZ(text[t])))) {
      ++t;
      ++k;
    } else if (k < tokens.size() && tokens[k].Kind == K::Any) {
      starToken = k++;
      starText = t;
    } else if (starToken != SIZE_MAX) {
      k = starToken + 1;
      t = ++starText;
    } else {
      return false;
    }
  }
  while (k < tokens.size() && tokens[k].Kind == K::Any) ++k;
  return k == tokens.size();
}

TSQLite::TSQLite(const std::string& path) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    resultCode_ = rc;
    errorText_ = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return;
  }
  db_ = db;
  for (const int args : {2, 3})
    sqlite3_create_function_v2(db_, "like", args, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, &LikeFunction, nullptr,
                               nullptr, nullptr);
  version_ = sqlite3_libversion();
  resultCode_ = SQLITE_OK;
  SetErrorText();
}

TSQLite::~TSQLite() {
  for (auto& [sql, stmt] : kept_) sqlite3_finalize(stmt);
  if (db_) sqlite3_close_v2(db_);
}

void TSQLite::SetErrorText() {
  if (resultCode_ == SQLITE_OK) errorText_ = sqlite3_errstr(SQLITE_OK);
}

bool TSQLite::Fail(int code, sqlite3_stmt* stmt) {
  resultCode_ = code;
  // The detailed message ("no such column: x") says far more than the
  // generic text of the result code, so the log gets that one.
  errorText_ = sqlite3_errmsg(db_);
  failedStatement_.clear();
  if (stmt) {
    // The expanded text has the bound values filled in and is allocated by SQLite, so it must go
    // back through sqlite3_free.
    if (char* expanded = sqlite3_expanded_sql(stmt)) {
      failedStatement_ = expanded;
      sqlite3_free(expanded);
    }
  }
  return true;
}

int TSQLite::Run(sqlite3_stmt* stmt, const std::vector<TBoundParam>& params, TSQLiteRows* rows) {
  const int count = sqlite3_bind_parameter_count(stmt);
  for (int i = 1; i <= count; ++i) {
    const char* name = sqlite3_bind_parameter_name(stmt, i);
    const TBoundParam* p = name ? FindParam(params, name) : nullptr;
    if (!p) continue;  // unbound: stays NULL
    const int rc = p->Type == TBoundParam::Kind::Integer
                       ? sqlite3_bind_int64(stmt, i, p->Integer)
                       : sqlite3_bind_text(stmt, i, p->Text.data(), static_cast<int>(p->Text.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) return rc;
  }

  int rc;
  int columns = 0;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    if (!rows) continue;
    // Counted once stepping began: a kept statement that the schema change
    // of an upgrade recompiled may have more columns than before.
    if (columns == 0) columns = sqlite3_column_count(stmt);
    if (rows->Header.empty()) {
      for (int c = 0; c < columns; ++c) {
        const char* n = sqlite3_column_name(stmt, c);
        rows->Header.emplace_back(n ? n : "");
      }
    }
    std::vector<std::string>& row = rows->Rows.emplace_back();
    row.reserve(static_cast<size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      if (sqlite3_column_type(stmt, c) == SQLITE_NULL) {
        row.emplace_back();
      } else {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
        row.emplace_back(text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, c))) : "");
      }
    }
  }
  if (rc == SQLITE_DONE) changes_ = sqlite3_changes(db_);
  return rc;
}

bool TSQLite::RunKept(sqlite3_stmt* stmt, const std::vector<TBoundParam>& params, TSQLiteRows* rows) {
  const int rc = Run(stmt, params, rows);
  // The failure is described (with its bound values) before the reset
  // forgets them; the reset and the unbinding leave the statement as new,
  // holding no lock on the database.
  if (rc != SQLITE_DONE) Fail(rc, stmt);
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  if (rc != SQLITE_DONE) return true;
  resultCode_ = SQLITE_OK;
  SetErrorText();
  return false;
}

bool TSQLite::Execute(const std::string& sql, const std::vector<TBoundParam>& params, TSQLiteRows* rows, bool keep) {
  failedStatement_.clear();
  if (keep && db_) {
    auto known = kept_.find(sql);
    if (known != kept_.end()) return RunKept(known->second, params, rows);
  }
  if (!db_) {
    resultCode_ = 1;
    errorText_ = "database not open";
    return true;
  }
  // SQLite reads a statement text only up to a NUL byte and then reports
  // neither a statement nor any progress, so a text holding one would run
  // only in part (or, in the loop below, never end): it is refused whole.
  if (sql.find('\0') != std::string::npos) {
    resultCode_ = SQLITE_ERROR;
    errorText_ = "statement text holds a NUL byte";
    return true;
  }
  const char* tail = sql.c_str();
  const char* const end = tail + sql.size();
  bool inSavepoint = false;
  bool first = true;
  auto abort = [&](int code, sqlite3_stmt* stmt) {
    Fail(code, stmt);
    sqlite3_finalize(stmt);
    if (inSavepoint) sqlite3_exec(db_, kRollback, nullptr, nullptr, nullptr);
    return true;
  };

  while (tail < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* next = nullptr;
    int rc =
        sqlite3_prepare_v3(db_, tail, static_cast<int>(end - tail), keep ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, &next);
    if (rc != SQLITE_OK) return abort(rc, stmt);
    // Every round must move on through the text; one that does not would
    // spin for ever with the storage lock held.
    if (!next || next <= tail || next > end) {
      sqlite3_finalize(stmt);
      if (inSavepoint) sqlite3_exec(db_, kRollback, nullptr, nullptr, nullptr);
      resultCode_ = SQLITE_ERROR;
      errorText_ = "statement text could not be read to its end";
      return true;
    }
    tail = next;
    if (!stmt) continue;  // only blanks or a comment

    if (first) {
      first = false;
      const bool more = MoreStatementsFollow(next, end);
      // The only statement of a script: compiled once, run from here on.
      if (keep && !more && kept_.size() < kMaxKept) {
        kept_.emplace(sql, stmt);
        return RunKept(stmt, params, rows);
      }
      if (more && sqlite3_get_autocommit(db_)) {
        if (sqlite3_exec(db_, kSavepoint, nullptr, nullptr, nullptr) != SQLITE_OK)
          return abort(sqlite3_errcode(db_), stmt);
        inSavepoint = true;
      }
    }

    rc = Run(stmt, params, rows);
    if (rc != SQLITE_DONE) return abort(rc, stmt);
    sqlite3_finalize(stmt);
  }
  if (inSavepoint && sqlite3_exec(db_, kRelease, nullptr, nullptr, nullptr) != SQLITE_OK) {
    Fail(sqlite3_errcode(db_), nullptr);
    sqlite3_exec(db_, kRollback, nullptr, nullptr, nullptr);
    return true;
  }
  resultCode_ = SQLITE_OK;
  SetErrorText();
  return false;
}

int64_t TSQLite::LastInsertRowID() const { return db_ ? sqlite3_last_insert_rowid(db_) : -1; }

bool TSQLite::ListCatalogue(TSQLiteRows& rows) { return !Execute("SELECT * FROM SQLITE_MASTER;", {}, &rows); }

TSQLiteStorage::TSQLiteStorage(const std::string& databasePath) : TCustomStorage(databasePath) {
  sqlite_ = std::make_unique<TSQLite>(databasePath);
  if (!sqlite_->IsOpen() || sqlite_->Version().empty()) {
    const std::string error = sqlite_->ErrorText();
    LogFmt(LMTERROR, LMDALL, "SQL", "Database initialization error: %1", {error});
    throw EDB("Database initialization error: " + error);
  }
  // WAL with normal synchronisation: commits stay cheap (no flush per
  // statement) while a crash loses at most the last transactions, never
  // the file. Each pragma runs alone: the journal mode cannot change inside
  // a transaction. The file is compacted at every start.
  for (const char* sql : {"PRAGMA journal_mode=WAL;", "PRAGMA synchronous=NORMAL;", "VACUUM;"}) {
    SetStatement(sql);
    ExecSQL();
  }
  SetStatement("");
}

TSQLiteStorage::~TSQLiteStorage() = default;

void TSQLiteStorage::RaiseError(const char* what) {
  const std::string& shown = sqlite_->FailedStatement().empty() ? statement_ : sqlite_->FailedStatement();
  LogFmt(LMTERROR, LMDALL, "SQL", what, {sqlite_->ErrorText(), shown});
  TStorageFailureWatch::Note(sqlite_->ErrorText());
  throw EDB("DatabaseError: " + sqlite_->ErrorText(), sqlite_->ErrorText());
}

bool TSQLiteStorage::ExecSQL() {
  if (statement_.empty()) return false;
  StartTiming();
  const bool failed = sqlite_->Execute(statement_, params_, nullptr, statementIsScript_);
  EndTiming();
  if (failed) RaiseError("ExcecSQL Error: %1 in query: %2");
  return true;
}

TStorageContainerPtr TSQLiteStorage::OpenSQL() {
  if (statement_.empty()) return nullptr;
  TSQLiteRows rows;
  StartTiming();
  const bool failed = sqlite_->Execute(statement_, params_, &rows, statementIsScript_);
  if (failed) RaiseError("OpenSQL Error: %1 in query: %2");
  EndTiming();
  if (rows.Rows.empty()) return nullptr;
  auto container = std::make_unique<TStorageContainer>();
  for (const auto& values : rows.Rows) {
    TStorageRow& row = container->AddRow();
    const size_t n = std::min(values.size(), rows.Header.size());
    for (size_t c = 0; c < n; ++c) row.AddField(MakeStorageField(rows.Header[c], values[c]));
  }
  return container;
}

bool TSQLiteStorage::TableExists(const std::string& table) {
  TSQLiteRows rows;
  if (!sqlite_ || !sqlite_->ListCatalogue(rows)) return false;
  // In the catalogue, column 0 is the kind of object and column 1 its name; indexes and views are
  // passed over.
  for (const auto& row : rows.Rows)
    if (row.size() >= 2 && EqualsNoCase(row[0], "table") && StartsWithNoCase(row[1], table)) return true;
  return false;
}

bool TSQLiteStorage::FieldExists(const std::string& table, const std::string& column) {
  // The names come from our own code; anything that is not a plain
  // identifier is refused rather than pasted into SQL.
  if (!sqlite_ || !IsIdentifier(table) || !IsIdentifier(column)) return false;
  // Compiling already fails if the column or table is missing, and limit 0 keeps rows from being
  // read. Any other error also reads as missing.
  return !sqlite_->Execute("select " + column + " from " + table + " limit 0", {}, nullptr);
}

int64_t TSQLiteStorage::GetLastInsertID() { return sqlite_->LastInsertRowID(); }

}  // namespace vx
