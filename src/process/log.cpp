#include "process/log.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/datetime.h"
#include "base/text.h"
#include "process/ini_file.h"

namespace vx {

std::unique_ptr<TLogFile> LogFile;

namespace {
const std::string kDashes(63, '-');
}  // namespace

const char* LogTypeText(int type) {
  static const char* kTexts[] = {"DEBUG", "WARNING", "ERROR", "ALL"};
  return type >= 0 && type < 4 ? kTexts[type] : "";
}

const char* LogDepthText(int depth) {
  static const char* kTexts[] = {"Important", "All", "Usefull", "ProcedureInfo", "Commands", "Info"};
  return depth >= 0 && depth < 6 ? kTexts[depth] : "";
}

// The search resumes behind each hit in the old text, so an inserted value is not searched again
// for the same mark, and a value holding "%1" cannot loop. Later marks do reach into it: "%1 %2"
// with the values "%2" and "x" becomes "%2 %2" and then "x x".
std::string FormatPlaceholders(std::string text, const std::vector<LogArg>& args) {
  for (size_t k = 1; k <= args.size(); ++k) {
    const std::string mark = "%" + std::to_string(k);
    const std::string& value = args[k - 1].Text();
    std::string out;
    size_t pos = 0;
    for (size_t hit; (hit = text.find(mark, pos)) != std::string::npos; pos = hit + mark.size())
      out.append(text, pos, hit - pos).append(value);
    out.append(text, pos, std::string::npos);
    text = std::move(out);
  }
  return text;
}

void TLogObject::LoadFilters(const std::string& iniPath) {
  TLockGuard<TRecursiveMutex> fileLock(TIniFile::FileLock());  // the defaults are written only when absent
  TIniFile ini;
  std::string types, depths;
  if (ini.Open(iniPath)) {
    types = ini.ReadString("debug", "MessageTypes", "");
    if (types.empty()) {
      ini.WriteString("debug", "MessageTypes", "LMTALL");
      ini.WriteString("debug", "MessageDepths", "LMDALL");
      ini.UpdateFile();
      types = "LMTALL";
    }
    depths = ini.ReadString("debug", "MessageDepths", "");
  } else {
    // Without a readable configuration nothing should go unlogged.
    types = "LMTALL";
    depths = "LMDALL";
  }
  types = Upper(types);
  depths = Upper(depths);
  uint8_t t = 0, d = 0;
  if (types.find("LMTALL") != std::string::npos) t |= 1 << LMTALL;
  if (types.find("LMTDEBUG") != std::string::npos) t |= 1 << LMTDEBUG;
  if (types.find("LMTWARNING") != std::string::npos) t |= 1 << LMTWARNING;
  if (types.find("LMTERROR") != std::string::npos) t |= 1 << LMTERROR;
  if (depths.find("LMDALL") != std::string::npos) d |= 1 << LMDALL;
  if (depths.find("LMDIMPORTANT") != std::string::npos) d |= 1 << LMDIMPORTANT;
  if (depths.find("LMDUSEFULL") != std::string::npos) d |= 1 << LMDUSEFULL;
  if (depths.find("LMDPROCEDUREINFO") != std::string::npos) d |= 1 << LMDPROCEDUREINFO;
  if (depths.find("LMDCOMMANDS") != std::string::npos) d |= 1 << LMDCOMMANDS;
  if (depths.find("LMDINFO") != std::string::npos) d |= 1 << LMDINFO;
  SetFilters(t, d);
}

// A filter's ALL bit admits each type or depth; otherwise the message's own bit must be set. With
// types 4 (LMTERROR) and depths 2 (LMDALL), an error passes at any depth, while a warning finds
// bits 1 and 3 of the type filter clear and is dropped. The range tests keep the shift count
// valid.
bool TLogObject::Passes(int type, int depth) const {
  const bool typeOk = (type >= 0 && type <= 7 && (typeFilter_ >> type) & 1) || (typeFilter_ >> LMTALL) & 1;
  const bool depthOk = ((depthFilter_ >> LMDALL) & 1) || (depth >= 0 && depth <= 7 && (depthFilter_ >> depth) & 1);
  return typeOk && depthOk;
}

void TLogObject::Log(int type, int depth, std::string_view category, std::string_view message) {
  if (Passes(type, depth)) WriteLine(message, category, type, depth);
}

void TLogObject::LogFmt(int type, int depth, std::string_view category, std::string_view templ,
                        const std::vector<LogArg>& args) {
  // The placeholders are filled in only after the filter check, so a dropped message costs no
  // formatting.
  if (Passes(type, depth)) WriteLine(FormatPlaceholders(std::string(templ), args), category, type, depth);
}

void TLogObject::LogMemory(int type, int depth, std::string_view category, const void*, size_t) {
  Log(type, depth, category, " !!! LogMemory not supported yet !!!");
}

void TLogObject::LogEntered(int type, int depth, std::string_view category, std::string_view name) {
  Log(type, depth, category, " Entered " + std::string(name));
}

void TLogObject::LogEnteredFmt(int type, int depth, std::string_view category, std::string_view templ,
                               const std::vector<LogArg>& args) {
  LogEntered(type, depth, category, FormatPlaceholders(std::string(templ), args));
}

void TLogObject::LogLeft(int type, int depth, std::string_view category, std::string_view name) {
  Log(type, depth, category, " Left " + std::string(name));
}

void TLogObject::LogLeftFmt(int type, int depth, std::string_view category, std::string_view templ,
                            const std::vector<LogArg>& args) {
  LogLeft(type, depth, category, FormatPlaceholders(std::string(templ), args));
}

TLogFile::TLogFile(std::string fileName) : fileName_(std::move(fileName)) {}

TLogFile::~TLogFile() { Close(); }

bool TLogFile::Open() {
  TLockGuard<TMutex> lock(mutex_);
  return OpenLocked();
}

bool TLogFile::OpenLocked() {
  if (file_) return true;
  // "ab" appends to an existing file and creates a missing one.
  file_ = std::fopen(fileName_.c_str(), "ab");
  if (!file_ && !saidWhy_) {
    saidWhy_ = true;
    const int why = errno;
    std::fprintf(stderr, "Voxtrel Server: unable to open log file %s: %s\n", fileName_.c_str(), std::strerror(why));
    std::fflush(stderr);
  }
  return file_ != nullptr;
}

void TLogFile::WriteRawLocked(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fwrite("\r\n", 1, 2, file_);
  std::fflush(file_);
}

void TLogFile::WriteLine(std::string_view message, std::string_view category, int type, int depth) {
  std::string line = FormatDateTime("dd-mm-yy hh:nn:ss", Now());
  line.append(",").append(LogTypeText(type)).append(",").append(LogDepthText(depth)).append(",");
  line.append(category).append(",\t").append(message);
  TLockGuard<TMutex> lock(mutex_);
  if (!OpenLocked()) {
    if (type == LMTERROR) {
      std::fprintf(stderr, "%s\n", line.c_str());
      std::fflush(stderr);
    }
    return;
  }
  WriteRawLocked(line);
}

void TLogFile::WriteStartBanner() {
  TLockGuard<TMutex> lock(mutex_);
  if (!OpenLocked()) return;
  WriteRawLocked(kDashes);
  WriteRawLocked("-------------- log started at " + FormatDateTime("dd-mm-yy hh:nn", Now()) + " -------------");
  WriteRawLocked(kDashes);
}

void TLogFile::Close() {
  TLockGuard<TMutex> lock(mutex_);
  if (!OpenLocked()) return;
  WriteRawLocked(kDashes);
  WriteRawLocked("--------------- log ended at " + FormatDateTime("dd-mm-yy hh:nn", Now()) + " --------------");
  WriteRawLocked(kDashes);
  std::fclose(file_);
  file_ = nullptr;
}

void CreateLog(const std::string& iniPath, const std::string& logPath) {
  auto log = std::make_unique<TLogFile>(logPath);
  log->LoadFilters(iniPath);
  log->WriteStartBanner();
  // Published last, so the shortcuts find no log until its filters are set and the banner is
  // written. No lock guards the pointer itself; other threads must not log while it is being set
  // or reset.
  LogFile = std::move(log);
}

void DestroyLog() { LogFile.reset(); }

void Log(int type, int depth, std::string_view category, std::string_view message) {
  if (LogFile) LogFile->Log(type, depth, category, message);
}

void LogFmt(int type, int depth, std::string_view category, std::string_view templ, const std::vector<LogArg>& args) {
  if (LogFile) LogFile->LogFmt(type, depth, category, templ, args);
}

}  // namespace vx
