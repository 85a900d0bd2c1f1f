/*
 * Turns the text columns of a query into typed fields and keeps them in rows that are searched by
 * name. MakeStorageField picks the field class from the column prefix and lets that class parse
 * the text, so bad text surfaces as EDB while the field is being made. AddField inserts at the
 * sorted position and FindField searches by halving, so both must use the same CompareNoCase
 * ordering. The container owns its rows and tracks the current one with a cursor, which the
 * by-name shortcuts read through.
 */
#include "storage/storage_fields.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>

#include "base/text.h"
#include "process/log.h"

namespace vx {

namespace {

// Case-blind ordering, so that lookups by name ignore letter case.
int CompareNoCase(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const char x = LowerChar(a[i]), y = LowerChar(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  // When one name is the start of the other, the shorter sorts first: "s_na" comes before
  // "s_name".
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Succeeds only if the whole text is a number that fits 64 bits, so "12x" and "12 " are refused.
// The plus sign is removed first because std::from_chars does not accept one.
bool ParseInt64(std::string_view text, int64_t& out) {
  if (text.empty()) return false;
  if (text.front() == '+') text.remove_prefix(1);
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && p == end;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

void TCustomStorageField::NotSupported(const char* what) const {
  throw EDB("field " + name_ + " does not support " + what);
}

// These defaults need no return statement because NotSupported is declared noreturn.
std::string TCustomStorageField::AsString() const { NotSupported("AsString"); }
bool TCustomStorageField::AsBoolean() const { NotSupported("AsBoolean"); }
int32_t TCustomStorageField::AsInteger() const { NotSupported("AsInteger"); }
void TCustomStorageField::SetAsString(const std::string&) { NotSupported("SetAsString"); }
void TCustomStorageField::SetAsBoolean(bool) { NotSupported("SetAsBoolean"); }
void TCustomStorageField::SetAsInteger(int32_t) { NotSupported("SetAsInteger"); }
void TCustomStorageField::SetAsDateTime(TDateTime) { NotSupported("SetAsDateTime"); }
TDateTime TCustomStorageField::AsDateTime() const { NotSupported("AsDateTime"); }

void TIntegerStorageField::SetAsString(const std::string& text) {
  int64_t v = 0;
  // Parsing in 64 bits lets the range be tested before narrowing: "2147483648" parses but exceeds
  // INT32_MAX, so it throws and value_ keeps its old content.
  if (!ParseInt64(text, v) || v < INT32_MIN || v > INT32_MAX)
    throw EDB("'" + text + "' is not a valid integer value");
  value_ = static_cast<int32_t>(v);
}

void TBooleanStorageField::SetAsString(const std::string& text) {
  int64_t v = 0;
  if (ParseInt64(text, v)) {
    value_ = v != 0;
    return;
  }
  if (CompareNoCase(text, "true") == 0) {
    value_ = true;
  } else if (CompareNoCase(text, "false") == 0) {
    value_ = false;
  } else {
    throw EDB("'" + text + "' is not a valid boolean value");
  }
}

void TDateTimeStorageField::SetAsString(const std::string& text) {
  try {
    // The conversion error is rethrown as EDB, so callers meet the same error type as for the
    // other fields.
    value_ = DbTextToDateTime(text);
  } catch (const EConvertError& e) {
    throw EDB(e.what());
  }
}

std::unique_ptr<TCustomStorageField> MakeStorageField(const std::string& column, const std::string& text) {
  std::unique_ptr<TCustomStorageField> field;
  std::string value = text;
  if (StartsWith(column, "s_")) {
    field = std::make_unique<TStringStorageField>(column);
  } else if (StartsWith(column, "i_")) {
    field = std::make_unique<TIntegerStorageField>(column);
    // ParseInt64 refuses an empty text, so without this a NULL integer would throw instead of
    // reading as 0.
    if (value.empty()) value = "0";
  } else if (StartsWith(column, "b_")) {
    // A boolean column added by an upgrade holds NULL in old rows; reading it
    // as true lets old servers allow the codecs that came with the upgrade.
    field = std::make_unique<TBooleanStorageField>(column);
    if (value.empty()) value = "-1";
  } else if (StartsWith(column, "dt_")) {
    field = std::make_unique<TDateTimeStorageField>(column);
  } else {
    LogFmt(LMTERROR, LMDALL, "SQL", "unknown field descriptor in header: %1", {column});
    throw EDB("unknown field descriptor in header: " + column);
  }
  field->SetAsString(value);
  return field;
}

void TStorageRow::AddField(std::unique_ptr<TCustomStorageField> field) {
  auto it = std::lower_bound(fields_.begin(), fields_.end(), field->FieldName(),
                             [](const std::unique_ptr<TCustomStorageField>& f, const std::string& name) {
                               return CompareNoCase(f->FieldName(), name) < 0;
                             });
  // The earlier field wins: after "s_Name", a later "s_name" is freed on return. The sorted vector
  // therefore never holds two names that compare equal.
  if (it != fields_.end() && CompareNoCase((*it)->FieldName(), field->FieldName()) == 0) return;
  fields_.insert(it, std::move(field));
}

TCustomStorageField* TStorageRow::FindField(std::string_view name) const {
  auto it = std::lower_bound(fields_.begin(), fields_.end(), name,
                             [](const std::unique_ptr<TCustomStorageField>& f, std::string_view n) {
                               return CompareNoCase(f->FieldName(), n) < 0;
                             });
  if (it != fields_.end() && CompareNoCase((*it)->FieldName(), name) == 0) return it->get();
  return nullptr;
}

TCustomStorageField& TStorageRow::FieldByName(std::string_view name) const {
  TCustomStorageField* f = FindField(name);
  if (!f) throw EDB("field " + std::string(name) + " not found");
  return *f;
}

TStorageRow& TStorageContainer::AddRow() {
  rows_.push_back(std::make_unique<TStorageRow>(this));
  // Only the first row places the cursor; later rows leave it where the reader has moved it.
  if (rows_.size() == 1) cursor_ = 0;
  return *rows_.back();
}

TStorageRow& TStorageContainer::CurrentRow() const {
  // Eof also covers the cursor of -1 in a container without rows, so the cast below never sees a
  // negative index.
  if (Eof()) throw EDB("no current row");
  return *rows_[static_cast<size_t>(cursor_)];
}

}  // namespace vx
