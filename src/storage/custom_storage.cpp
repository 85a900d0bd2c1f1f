#include "storage/custom_storage.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include "base/text.h"
#include "process/ini_file.h"
#include "process/log.h"

namespace vx {

namespace {
thread_local TStorageFailureWatch* currentWatch = nullptr;
}  // namespace

TStorageFailureWatch::TStorageFailureWatch() : outer_(currentWatch) { currentWatch = this; }

TStorageFailureWatch::~TStorageFailureWatch() { currentWatch = outer_; }

void TStorageFailureWatch::Note(const std::string& reason) {
  TStorageFailureWatch* w = currentWatch;
  if (!w || w->failed_) return;
  w->failed_ = true;
  w->reason_ = reason;
}

TCustomStorage::TCustomStorage(std::string connectText) : connectText_(std::move(connectText)) {}

void TCustomStorage::AddParam(TBoundParam p) {
  // With text substitution the first binding replaced every reference and a
  // later one found nothing left; keep that: the first value of a name wins.
  for (const TBoundParam& b : params_)
    if (EqualsNoCase(b.Name, p.Name)) return;
  params_.push_back(std::move(p));
}

void TCustomStorage::SetParamString(std::string_view name, std::string_view value) {
  AddParam({std::string(name), TBoundParam::Kind::Text, std::string(value), 0});
}

void TCustomStorage::SetParamBool(std::string_view name, bool value) {
  AddParam({std::string(name), TBoundParam::Kind::Integer, {}, value ? -1 : 0});
}

void TCustomStorage::SetParamDateTime(std::string_view name, TDateTime value) {
  AddParam({std::string(name), TBoundParam::Kind::Text, DateTimeToDbText(value), 0});
}

void TCustomStorage::SetParamInteger(std::string_view name, int64_t value) {
  AddParam({std::string(name), TBoundParam::Kind::Integer, {}, value});
}

void TCustomStorage::SetStatement(std::string sql) {
  statement_ = std::move(sql);
  params_.clear();
  statementIsScript_ = false;
}

bool TCustomStorage::LoadSQL(const std::string& fileName) {
  params_.clear();
  statement_.clear();
  statementIsScript_ = false;
  struct stat st {};
  const bool regular = stat(fileName.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  const int64_t modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  if (regular) {
    auto known = scripts_.find(fileName);
    if (known != scripts_.end() && known->second.Device == st.st_dev && known->second.Inode == st.st_ino &&
        known->second.Size == st.st_size && known->second.ModifiedNs == modifiedNs) {
      statement_ = known->second.Text;
      statementIsScript_ = true;
      return true;
    }
  }
  std::ifstream in(fileName, std::ios::binary);
  if (!in) {
    LogFmt(LMTERROR, LMDALL, "SQL", "SQL file not found %1", {fileName});
    return false;
  }
  std::string text;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    text += line;
    text += "\r\n";
  }
  if (in.bad()) {
    LogFmt(LMTERROR, LMDALL, "SQL", "SQL file not found %1", {fileName});
    return false;
  }
  statement_ = std::move(text);
  statementIsScript_ = true;
  // Kept only when the file did not change while it was read.
  struct stat after {};
  if (regular && stat(fileName.c_str(), &after) == 0 && after.st_ino == st.st_ino && after.st_size == st.st_size &&
      static_cast<int64_t>(after.st_mtim.tv_sec) * 1000000000 + after.st_mtim.tv_nsec == modifiedNs)
    scripts_[fileName] = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                          static_cast<int64_t>(st.st_size), modifiedNs, statement_};
  return true;
}

void TCustomStorage::StartTiming() {
  if (queryTimeLog_) queryStart_ = std::chrono::steady_clock::now();
}

void TCustomStorage::EndTiming() {
  if (!queryTimeLog_) return;
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - queryStart_).count();
  // Whole milliseconds are compared: with a threshold of 20, a run of 20.9 ms counts as 20 and is
  // not logged.
  if (ms <= queryTimeThresholdMs_) return;
  std::string flat = statement_;
  std::replace(flat.begin(), flat.end(), '\r', ' ');
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  LogFmt(LMTERROR, LMDALL, "SQL-TIME", "QueryTime: %1 ms, SQL: %2", {static_cast<int64_t>(ms), flat});
}

void ApplyStorageDebugSettings(TCustomStorage& storage, const std::string& iniPath) {
  TIniFile ini;
  // Sets the switch either way: a failed open skips the read and turns logging off.
  storage.SetQueryTimeLog(ini.Open(iniPath) && ini.ReadBool("debug", "QueryTimeLog", false));
}

}  // namespace vx
