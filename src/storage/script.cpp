/*
 * Forwards each step of a run to the storage object, which holds the current statement and its
 * parameters; a TScript keeps just a reference and a flag. Binding therefore comes after loading
 * and before running. A second TScript loaded on the same storage replaces the outer one's
 * statement.
 */
#include "storage/script.h"

#include "process/paths.h"

namespace vx {

// Delegating first means the object counts as constructed before Load runs, so if Load throws, the
// destructor still releases the lock.
TScript::TScript(TCustomStorage& storage, std::string_view scriptName) : TScript(storage) { Load(scriptName); }

TScript::TScript(TCustomStorage& storage) : storage_(storage) { storage_.Lock(); }

TScript::~TScript() { storage_.Unlock(); }

// Every method below runs while this object holds the storage lock, which the
// analysis cannot see across calls; AssertHeld tells it (and checks it).

bool TScript::Load(std::string_view scriptName) {
  storage_.AssertHeld();
  loaded_ = storage_.LoadSQL(Paths.SqlDir + std::string(scriptName));
  return loaded_;
}

void TScript::SetStatement(std::string sql) {
  storage_.AssertHeld();
  storage_.SetStatement(std::move(sql));
  // Set even for empty text, so Loaded() does not prove there is something to run.
  loaded_ = true;
}

TScript& TScript::BindText(std::string_view name, std::string_view value) {
  storage_.AssertHeld();
  storage_.SetParamString(name, value);
  return *this;
}

TScript& TScript::BindInt(std::string_view name, int64_t value) {
  storage_.AssertHeld();
  storage_.SetParamInteger(name, value);
  return *this;
}

TScript& TScript::BindBool(std::string_view name, bool value) {
  storage_.AssertHeld();
  storage_.SetParamBool(name, value);
  return *this;
}

TScript& TScript::BindDateTime(std::string_view name, TDateTime value) {
  storage_.AssertHeld();
  storage_.SetParamDateTime(name, value);
  return *this;
}

bool TScript::Exec() {
  storage_.AssertHeld();
  return storage_.ExecSQL();
}

TStorageContainerPtr TScript::Open() {
  storage_.AssertHeld();
  return storage_.OpenSQL();
}

int64_t TScript::LastInsertID() {
  storage_.AssertHeld();
  return storage_.GetLastInsertID();
}

std::string LikePattern(std::string_view text, bool wildcards) {
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : text) {
    // Without wildcards "5%!" becomes "5!%!!"; with them it becomes "5%!!".
    if (c == kLikeEscape || (!wildcards && (c == '%' || c == '_'))) out += kLikeEscape;
    out += c;
  }
  return out;
}

}  // namespace vx
