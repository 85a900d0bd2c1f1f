/*
 * Takes the script text held in the storage object, sends it as prepared statements over one
 * connection and hands rows back as named fields. A single byte-by-byte classification serves both
 * the cutting at semicolons and the search for named parameters, so the two agree on what is
 * quoted or commented. ExecSQL, OpenSQL and TableExists go through WithRetry, which connects when
 * needed and runs work that ends in RunStatement. Failures travel inside as EMySQLError, the type
 * that triggers the retry, and leave as EDB after being logged. The connection, the bound
 * parameters and the last insert id are shared state, guarded by the storage lock.
 */
#include "storage/mysql_storage.h"

#include <mysql.h>
#include <mysqld_error.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <mutex>

#include "base/text.h"
#include "process/ini_file.h"
#include "process/log.h"

namespace vx {

namespace {

constexpr const char* kSection = "DBEXPRESS";

// The keys a section without "Database" receives, with their defaults.
struct TKeyDefault {
  const char* Key;
  const char* Value;
};
constexpr TKeyDefault kDefaults[] = {
    {"Drivername", "mysql"},
    {"Database", ""},
    {"Hostname", ""},
    {"User_name", ""},
    {"Password", ""},
    {"GetDriverFunc", "getSQLDriverMYSQL"},
    {"VendorLib", "libmysql.dll"},
    {"LibraryName", "dbexpmysql.dll"},
};

// Bounds for a database server that stops answering: the storage lock is
// held while a statement runs, so a hung connection would stall every
// thread that needs the database.
constexpr unsigned kConnectTimeoutSeconds = 10;
constexpr unsigned kReadWriteTimeoutSeconds = 60;

// Room for one value before a longer one is fetched on its own; most
// values (ids, flags, names, date-times) fit.
constexpr unsigned long kValueBuffer = 256;

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// A digit cannot open a name, so the colon in 12:30 stays plain text even outside quotes.
bool IsParamStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsParamChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// What each byte of a script is: statement text, part of a quoted string
// or identifier, or part of a comment.
enum class TSpan : uint8_t { Code, Quoted, Comment };

// Marks whole spans in one pass; the result has one entry per byte, so callers index both with the
// same position. In SET a='x;y'; the first semicolon is Quoted and the second is Code, which is
// the difference the splitter acts on.
std::vector<TSpan> ClassifySQL(std::string_view s) {
  std::vector<TSpan> kind(s.size(), TSpan::Code);
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\'' || c == '"' || c == '`') {
      // A string ends only at its own quote character; a doubled quote and
      // (outside identifiers) a backslash escape keep it open.
      const size_t start = i++;
      while (i < s.size()) {
        // Backslash is an ordinary character inside backticks, hence the exclusion. The bound on i
        // + 1 keeps a backslash at the very end from moving i past the text, which the fill below
        // relies on.
        if (c != '`' && s[i] == '\\' && i + 1 < s.size()) {
          i += 2;
        } else if (s[i] == c) {
          if (i + 1 < s.size() && s[i + 1] == c) {
            i += 2;
          } else {
            ++i;
            break;
          }
        } else {
          ++i;
        }
      }
      std::fill(kind.begin() + start, kind.begin() + i, TSpan::Quoted);
    } else if (c == '#' || (c == '-' && i + 1 < s.size() && s[i + 1] == '-' &&
                            (i + 2 == s.size() || IsBlank(s[i + 2])))) {
      // Two dashes open a comment only before a blank or the end of the text, so 5--1 remains an
      // expression. The closing newline itself stays Code.
      const size_t start = i;
      while (i < s.size() && s[i] != '\n') ++i;
      std::fill(kind.begin() + start, kind.begin() + i, TSpan::Comment);
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      const size_t start = i;
      const size_t end = s.find("*/", i + 2);
      i = end == std::string_view::npos ? s.size() : end + 2;
      std::fill(kind.begin() + start, kind.begin() + i, TSpan::Comment);
    } else {
      ++i;
    }
  }
  return kind;
}

// Ignores case and returns the first match. Null for an unknown name is no error: RunStatement
// then sends SQL NULL.
const TBoundParam* FindParam(const std::vector<TBoundParam>& params, std::string_view name) {
  for (const TBoundParam& p : params)
    if (EqualsNoCase(p.Name, name)) return &p;
  return nullptr;
}

std::string ErrorText(const char* message, unsigned code) {
  return std::string(message) + " (" + std::to_string(code) + ")";
}

// Copies the message out of the handle, so it has to be called before mysql_close or another
// command on that handle.
EMySQLError ConnectionError(MYSQL* m) { return EMySQLError(ErrorText(mysql_error(m), mysql_errno(m))); }
EMySQLError StatementError(MYSQL_STMT* st) { return EMySQLError(ErrorText(mysql_stmt_error(st), mysql_stmt_errno(st))); }

struct TStmtCloser {
  void operator()(MYSQL_STMT* st) const { mysql_stmt_close(st); }
};
struct TResCloser {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
using TStmtPtr = std::unique_ptr<MYSQL_STMT, TStmtCloser>;
using TResPtr = std::unique_ptr<MYSQL_RES, TResCloser>;

std::once_flag libraryInit;

}  // namespace

// Tells the forms apart by first character and colon count: exactly one colon means host:port, two
// or more without brackets mean a bare IPv6 address. So db:3307 gives host db and port 3307, while
// ::1 is all host with port 0. An empty text yields the default address.
TMySQLAddress ParseMySQLHostname(const std::string& hostname) {
  TMySQLAddress a;
  const std::string h = Trim(hostname);
  if (h.empty()) return a;
  if (h.front() == '/') {
    a.Socket = h;
    return a;
  }
  const EMySQLError invalid("invalid host name \"" + hostname + "\"");
  bool hasPort = false;
  std::string port;
  if (h.front() == '[') {
    const size_t close = h.find(']');
    if (close == std::string::npos) throw invalid;
    // For [::1]:3307 the bracket closes at index 4, so the host is the 3 characters from index 1
    // and the port text starts at index 6.
    a.Host = h.substr(1, close - 1);
    if (close + 1 < h.size()) {
      if (h[close + 1] != ':') throw invalid;
      hasPort = true;
      port = h.substr(close + 2);
    }
  } else if (std::count(h.begin(), h.end(), ':') == 1) {
    const size_t colon = h.find(':');
    a.Host = h.substr(0, colon);
    hasPort = true;
    port = h.substr(colon + 1);
  } else {
    a.Host = h;  // a name, an IPv4 address or a bare IPv6 address
  }
  if (a.Host.empty()) throw invalid;
  if (hasPort) {
    unsigned value = 0;
    const auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first non-digit, so 33x parses as 33 and is caught by the pointer
    // comparison. An empty port, as in "db:", is refused too instead of meaning the default.
    if (port.empty() || ec != std::errc() || p != port.data() + port.size() || value == 0 || value > 65535)
      throw EMySQLError("invalid port in host name \"" + hostname + "\"");
    a.Port = value;
  }
  return a;
}

std::vector<std::string> SplitSQLStatements(std::string_view script) {
  const std::vector<TSpan> kind = ClassifySQL(script);
  std::vector<std::string> pieces;
  size_t start = 0;
  bool content = false;
  for (size_t i = 0; i <= script.size(); ++i) {
    const bool end = i == script.size();
    if (end || (kind[i] == TSpan::Code && script[i] == ';')) {
      if (content) pieces.push_back(Trim(script.substr(start, i - start)));
      start = i + 1;
      content = false;
    } else if (kind[i] != TSpan::Comment && !IsBlank(script[i])) {
      // Only text outside comments makes a piece worth sending: "a; ; -- x" yields just "a".
      // Comments within a piece that has content stay in it.
      content = true;
    }
  }
  return pieces;
}

// Keeps Parameters parallel to the placeholders, so a name used twice is listed twice: "a=:x OR
// b=:x" becomes "a=? OR b=?" with ":x" and ":x". The colon stays part of the name that FindParam
// compares.
TPreparedText PrepareParameters(std::string_view statement) {
  const std::vector<TSpan> kind = ClassifySQL(statement);
  TPreparedText out;
  out.SQL.reserve(statement.size());
  size_t i = 0;
  while (i < statement.size()) {
    if (kind[i] == TSpan::Code && statement[i] == ':' && i + 1 < statement.size() &&
        kind[i + 1] == TSpan::Code && IsParamStart(statement[i + 1])) {
      size_t j = i + 1;
      while (j < statement.size() && kind[j] == TSpan::Code && IsParamChar(statement[j])) ++j;
      out.Parameters.emplace_back(statement.substr(i, j - i));
      out.SQL += '?';
      i = j;
    } else {
      out.SQL += statement[i++];
    }
  }
  return out;
}

// What a query delivered: the column names, then one text per column per
// row, a NULL as an empty text.
struct TDBExpressStorage::TResult {
  std::vector<std::string> Header;
  std::vector<std::vector<std::string>> Rows;
};

TDBExpressStorage::TDBExpressStorage(const std::string& iniPath) : TCustomStorage(iniPath) {
  TIniFile ini;
  const bool opened = ini.Open(iniPath);
  auto read = [&](const char* key) { return opened ? ini.ReadString(kSection, key, "") : std::string(); };
  settings_.Database = read("Database");
  if (settings_.Database.empty()) {
    // Give the administrator every key to fill in; values already there
    // (a host name, a user) are kept.
    if (opened) {
      for (const TKeyDefault& d : kDefaults)
        if (!ini.KeyExists(kSection, d.Key)) ini.WriteString(kSection, d.Key, d.Value);
      ini.UpdateFile();
    }
    Log(LMTERROR, LMDALL, "SQL", "Database configfile contains invalid data");
    return;
  }
  settings_.Drivername = read("Drivername");
  settings_.Hostname = read("Hostname");
  settings_.UserName = read("User_name");
  settings_.Password = read("Password");
  settings_.GetDriverFunc = opened ? ini.ReadString(kSection, "GetDriverFunc", "getSQLDriverMYSQL") : "";
  settings_.VendorLib = read("VendorLib");
  settings_.LibraryName = read("LibraryName");

  try {
    address_ = ParseMySQLHostname(settings_.Hostname);
  } catch (const std::exception& e) {
    LogFmt(LMTERROR, LMDALL, "SQL", "Database configfile initialization error: %1.%2",
           {ExceptionClassName(e), e.what()});
    throw EDB("Database configfile initialization error: " + DescribeException(e));
  }
  configured_ = true;

  try {
    Connect();
  } catch (const std::exception& e) {
    LogFmt(LMTERROR, LMDALL, "SQL", "Database initialization error: %1.%2", {ExceptionClassName(e), e.what()});
    throw EDB("Database initialization error: " + DescribeException(e));
  }
}

TDBExpressStorage::~TDBExpressStorage() { Disconnect(); }

// Builds the handle in a local and stores it in mysql_ only after success, so a non-null mysql_
// means a connection was established. Options are set before mysql_real_connect because they shape
// the connection it makes.
void TDBExpressStorage::Connect() {
  Disconnect();
  if (!configured_) throw EMySQLError("no database configured in section DBEXPRESS");
  std::call_once(libraryInit, [] { mysql_library_init(0, nullptr, nullptr); });
  MYSQL* m = mysql_init(nullptr);
  if (!m) throw EMySQLError("out of memory");
  const unsigned connectTimeout = kConnectTimeoutSeconds;
  const unsigned ioTimeout = kReadWriteTimeoutSeconds;
  const my_bool reconnect = 0;  // reconnecting is ours: see WithRetry
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
  mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &ioTimeout);
  mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &ioTimeout);
  mysql_options(m, MYSQL_OPT_RECONNECT, &reconnect);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "latin1");
  if (!address_.Socket.empty()) {
    const unsigned protocol = MYSQL_PROTOCOL_SOCKET;
    mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  }
  const char* host = address_.Socket.empty() ? (address_.Host.empty() ? nullptr : address_.Host.c_str()) : "localhost";
  if (!mysql_real_connect(m, host, settings_.UserName.c_str(), settings_.Password.c_str(), settings_.Database.c_str(),
                          address_.Port, address_.Socket.empty() ? nullptr : address_.Socket.c_str(), 0)) {
    EMySQLError error = ConnectionError(m);
    mysql_close(m);
    throw error;
  }
  mysql_ = m;
}

void TDBExpressStorage::Disconnect() {
  if (mysql_) mysql_close(mysql_);
  mysql_ = nullptr;
}

// An EMySQLError of whatever cause leads to the second attempt, a syntax error as well as a lost
// connection, so work must be repeatable: it resets its own output and reads mysql_ afresh, since
// the handle changes between attempts. Other exception types pass straight through. After a second
// failure the connection is dropped and the next call opens a new one.
template <typename F>
void TDBExpressStorage::WithRetry(F&& work) {
  try {
    if (!mysql_) Connect();
    work();
    return;
  } catch (const EMySQLError&) {
    // The server may have gone away (restarted, idle time-out, network):
    // a fresh connection gets one more try.
    Disconnect();
  }
  try {
    Connect();
    work();
  } catch (const EMySQLError&) {
    Disconnect();
    throw;
  }
}

// Needs an open connection in mysql_. Rows are appended to the result while the header is
// replaced, so a caller that may run this twice has to hand in an empty TResult each time.
void TDBExpressStorage::RunStatement(const std::string& sql, TResult* result) {
  // Refused as SQLite refuses it, so both backends answer such a text alike.
  if (sql.find('\0') != std::string::npos) throw EMySQLError("statement text holds a NUL byte");
  const TPreparedText text = PrepareParameters(sql);
  TStmtPtr st(mysql_stmt_init(mysql_));
  if (!st) throw ConnectionError(mysql_);
  if (mysql_stmt_prepare(st.get(), text.SQL.data(), text.SQL.size()) != 0) throw StatementError(st.get());
  // Values are bound by position, so a stray ? would shift them: "a=? AND b=:x" has two
  // placeholders but one name, and is refused before execution.
  if (mysql_stmt_param_count(st.get()) != text.Parameters.size())
    throw EMySQLError("the statement holds a \"?\" of its own; use named parameters");

  // Parameters: every reference gets the caller's value, an unbound one
  // NULL. The buffers point into params_, which lives until the call ends.
  std::vector<MYSQL_BIND> binds(text.Parameters.size());
  // Sized once and not grown afterwards, because a text bind keeps the address of its element
  // until the statement has executed.
  std::vector<unsigned long> lengths(text.Parameters.size());
  for (size_t i = 0; i < text.Parameters.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    const TBoundParam* p = FindParam(params_, text.Parameters[i]);
    if (!p) {
      b.buffer_type = MYSQL_TYPE_NULL;
    } else if (p->Type == TBoundParam::Kind::Integer) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = const_cast<int64_t*>(&p->Integer);
    } else {
      lengths[i] = p->Text.size();
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(p->Text.data());
      b.buffer_length = lengths[i];
      b.length = &lengths[i];
    }
  }
  if (!binds.empty() && mysql_stmt_bind_param(st.get(), binds.data()) != 0) throw StatementError(st.get());
  if (mysql_stmt_execute(st.get()) != 0) throw StatementError(st.get());

  TResPtr meta(mysql_stmt_result_metadata(st.get()));
  if (!meta) {
    // An id of 0 means the statement generated none, as with a plain DELETE, so the id of the
    // earlier insert is kept.
    if (const my_ulonglong id = mysql_stmt_insert_id(st.get()); id != 0) lastInsertID_ = static_cast<int64_t>(id);
    return;
  }
  // Pulls the whole result to the client, which leaves the connection free for the next command.
  if (mysql_stmt_store_result(st.get()) != 0) throw StatementError(st.get());
  const unsigned columns = mysql_num_fields(meta.get());
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
  TResult scratch;
  TResult& out = result ? *result : scratch;
  out.Header.clear();
  for (unsigned c = 0; c < columns; ++c) out.Header.emplace_back(fields[c].name, fields[c].name_length);

  // Every value is fetched in its text form, as the fields expect it.
  std::vector<std::vector<char>> buffers(columns, std::vector<char>(kValueBuffer));
  std::vector<unsigned long> valueLengths(columns);
  std::vector<my_bool> nulls(columns), errors(columns);
  std::vector<MYSQL_BIND> cols(columns);
  for (unsigned c = 0; c < columns; ++c) {
    cols[c].buffer_type = MYSQL_TYPE_STRING;
    cols[c].buffer = buffers[c].data();
    cols[c].buffer_length = kValueBuffer;
    cols[c].length = &valueLengths[c];
    cols[c].is_null = &nulls[c];
    cols[c].error = &errors[c];
  }
  if (columns > 0 && mysql_stmt_bind_result(st.get(), cols.data()) != 0) throw StatementError(st.get());
  for (;;) {
    const int rc = mysql_stmt_fetch(st.get());
    if (rc == MYSQL_NO_DATA) break;
    // Truncation is reported by a code other than 1 and falls through; the column loop then spots
    // it by length. A 300-byte text fills the 256-byte buffer, reports length 300 and is fetched
    // again into a string of that size.
    if (rc == 1) throw StatementError(st.get());
    std::vector<std::string>& row = out.Rows.emplace_back();
    row.reserve(columns);
    for (unsigned c = 0; c < columns; ++c) {
      if (nulls[c]) {
        row.emplace_back();
      } else if (valueLengths[c] <= kValueBuffer) {
        row.emplace_back(buffers[c].data(), valueLengths[c]);
      } else {
        // Longer than the buffer: fetch this value whole.
        std::string big(valueLengths[c], '\0');
        unsigned long got = 0;
        MYSQL_BIND b{};
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = big.data();
        b.buffer_length = valueLengths[c];
        b.length = &got;
        if (mysql_stmt_fetch_column(st.get(), &b, c, 0) != 0) throw StatementError(st.get());
        big.resize(std::min<unsigned long>(got, valueLengths[c]));
        row.push_back(std::move(big));
      }
    }
  }
}

// Returns false only for an empty statement; text holding nothing but blanks and comments succeeds
// without contacting the server. The retry wraps the whole script, so a second attempt starts
// again at the first piece in a new transaction.
bool TDBExpressStorage::ExecSQL() {
  if (statement_.empty()) return false;
  const std::vector<std::string> pieces = SplitSQLStatements(statement_);
  if (pieces.empty()) return true;
  const bool several = pieces.size() > 1;
  try {
    WithRetry([&]() REQUIRES(Mutex()) {
      if (several && mysql_query(mysql_, "START TRANSACTION") != 0) throw ConnectionError(mysql_);
      try {
        for (const std::string& piece : pieces) {
          StartTiming();
          RunStatement(piece, nullptr);
          EndTiming();
        }
        if (several && mysql_commit(mysql_) != 0) throw ConnectionError(mysql_);
      } catch (const EMySQLError&) {
        // Nothing of a failed script stays; a lost connection has rolled
        // back already.
        if (several) mysql_rollback(mysql_);
        // The exception holds its own copy of the message, so the rollback cannot overwrite the
        // reported cause.
        throw;
      }
    });
  } catch (const EMySQLError& e) {
    LogFmt(LMTERROR, LMDALL, "SQL", "ExecSQL Error: %1.%2 in query: %3", {e.ClassName(), e.what(), statement_});
    TStorageFailureWatch::Note(e.what());
    throw EDB(std::string("DatabaseError: ") + e.what(), e.what());
  }
  return true;
}

// Does not split the text: it sends a single statement, minus one closing semicolon. Null stands
// both for an empty statement and for a query without rows, so callers cannot tell the two apart.
TStorageContainerPtr TDBExpressStorage::OpenSQL() {
  std::string sql = Trim(statement_);
  if (sql.empty()) return nullptr;
  if (sql.back() == ';') sql.pop_back();
  TResult result;
  try {
    WithRetry([&]() REQUIRES(Mutex()) {
      result = TResult{};
      StartTiming();
      RunStatement(sql, &result);
      EndTiming();
    });
  } catch (const EMySQLError& e) {
    LogFmt(LMTERROR, LMDALL, "SQL", "OpenSQL Error: %1.%2 in query: %3", {e.ClassName(), e.what(), sql});
    TStorageFailureWatch::Note(e.what());
    throw EDB(std::string("OpenSQL Error: ") + e.ClassName() + "." + e.what() + " in query: " + sql, e.what());
  }
  if (result.Rows.empty()) return nullptr;
  auto container = std::make_unique<TStorageContainer>();
  for (const auto& values : result.Rows) {
    TStorageRow& row = container->AddRow();
    for (size_t c = 0; c < values.size() && c < result.Header.size(); ++c) {
      const std::string& column = result.Header[c];
      // Unlike SQLite, a NULL boolean reads as false here.
      const bool nullBoolean = column.rfind("b_", 0) == 0 && values[c].empty();
      // NULL and empty text look the same by now, so either becomes 0 in a column such as b_flag;
      // other columns pass their text on unchanged.
      row.AddField(MakeStorageField(column, nullBoolean ? "0" : values[c]));
    }
  }
  return container;
}

// Fetches the table names and compares them here, so the match ignores case whatever the server's
// collation. The query names no parameters, so values bound for another statement are neither used
// nor disturbed.
bool TDBExpressStorage::TableExists(const std::string& table) {
  static const std::string kQuery = "SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE()";
  TResult result;
  try {
    WithRetry([&]() REQUIRES(Mutex()) {
      result = TResult{};
      RunStatement(kQuery, &result);
    });
  } catch (const EMySQLError& e) {
    LogFmt(LMTERROR, LMDALL, "SQL", "TableExists Error: %1.%2 in query: %3", {e.ClassName(), e.what(), kQuery});
    TStorageFailureWatch::Note(e.what());
    throw EDB(std::string("TableExists Error: ") + e.ClassName() + "." + e.what() + " in query: " + kQuery, e.what());
  }
  return std::any_of(result.Rows.begin(), result.Rows.end(),
                     [&](const std::vector<std::string>& row) { return !row.empty() && EqualsNoCase(row[0], table); });
}

bool TDBExpressStorage::FieldExists(const std::string&, const std::string&) { return false; }

// Stays 0 until a statement first generates an id.
int64_t TDBExpressStorage::GetLastInsertID() { return lastInsertID_; }

}  // namespace vx
