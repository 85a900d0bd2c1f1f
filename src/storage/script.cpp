#include "storage/script.h"

#include "process/paths.h"

namespace vx {

TScript::TScript(TCustomStorage& storage, std::string_view scriptName) : TScript(storage) { Load(scriptName); }

TScript::TScript(TCustomStorage& storage) : lock_(storage), storage_(storage) {}

bool TScript::Load(std::string_view scriptName) {
  loaded_ = storage_.LoadSQL(Paths.SqlDir + std::string(scriptName));
  return loaded_;
}

void TScript::SetStatement(std::string sql) {
  storage_.SetStatement(std::move(sql));
  loaded_ = true;
}

TScript& TScript::BindText(std::string_view name, std::string_view value) {
  storage_.SetParamString(name, value);
  return *this;
}

TScript& TScript::BindInt(std::string_view name, int64_t value) {
  storage_.SetParamInteger(name, value);
  return *this;
}

TScript& TScript::BindBool(std::string_view name, bool value) {
  storage_.SetParamBool(name, value);
  return *this;
}

TScript& TScript::BindDateTime(std::string_view name, TDateTime value) {
  storage_.SetParamDateTime(name, value);
  return *this;
}

bool TScript::Exec() { return storage_.ExecSQL(); }

TStorageContainerPtr TScript::Open() { return storage_.OpenSQL(); }

int64_t TScript::LastInsertID() { return storage_.GetLastInsertID(); }

}  // namespace vx
