// The process log (server.log).
//
// One TLogFile per process, created early in the start-up and destroyed last.
// Every thread writes through Log/LogFmt; a line is composed, written and
// flushed under the log's own lock, so lines never interleave and the file is
// complete up to the last event if the process dies. The log's lock is the
// innermost lock of the process: nothing is called while it is held.
// Lines whose (type, depth) the "debug" filters of server.ini do not pass are
// dropped; so are lines while the file cannot be opened (every write retries).
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/thread_annotations.h"

namespace vx {

enum TLogMessageType : int { LMTDEBUG = 0, LMTWARNING = 1, LMTERROR = 2, LMTALL = 3 };
enum TLogMessageDepth : int {
  LMDIMPORTANT = 0,
  LMDALL = 1,
  LMDUSEFULL = 2,
  LMDPROCEDUREINFO = 3,
  LMDCOMMANDS = 4,
  LMDINFO = 5
};

const char* LogTypeText(int type);
const char* LogDepthText(int depth);

// One argument of LogFmt: a text or an integer (written in decimal).
class LogArg {
 public:
  LogArg(std::string_view s) : text_(s) {}
  LogArg(const std::string& s) : text_(s) {}
  LogArg(const char* s) : text_(s ? s : "") {}
  template <typename T, typename = std::enable_if_t<std::is_integral_v<T>>>
  LogArg(T v) : text_(std::to_string(v)) {}
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// Replaces "%1", "%2", ... in order; each step works on the result of the
// previous one, so "%1" also hits the start of "%10".
std::string FormatPlaceholders(std::string templ, const std::vector<LogArg>& args);

class TLogObject {
 public:
  virtual ~TLogObject() = default;

  virtual void WriteLine(std::string_view message, std::string_view category, int type, int depth) = 0;
  virtual void Close() {}
  virtual void WriteStartBanner() = 0;
  void Log(int type, int depth, std::string_view category, std::string_view message);
  void LogFmt(int type, int depth, std::string_view category, std::string_view templ, const std::vector<LogArg>& args);
  void LogMemory(int type, int depth, std::string_view category, const void* block, size_t size);
  void LogEntered(int type, int depth, std::string_view category, std::string_view name);
  void LogEnteredFmt(int type, int depth, std::string_view category, std::string_view templ,
                     const std::vector<LogArg>& args);
  void LogLeft(int type, int depth, std::string_view category, std::string_view name);
  void LogLeftFmt(int type, int depth, std::string_view category, std::string_view templ,
                  const std::vector<LogArg>& args);

  // Reads "MessageTypes" and "MessageDepths" of section "debug"; writes the
  // defaults "LMTALL"/"LMDALL" into the file when "MessageTypes" is missing.
  void LoadFilters(const std::string& iniPath);
  void SetFilters(uint8_t types, uint8_t depths) { typeFilter_ = types, depthFilter_ = depths; }
  bool Passes(int type, int depth) const;
  uint8_t TypeFilter() const { return typeFilter_; }
  uint8_t DepthFilter() const { return depthFilter_; }

 private:
  uint8_t typeFilter_ = 0;
  uint8_t depthFilter_ = 0;
};

// A log that cannot be opened (a folder the server may not write, a path
// that is a directory) says so once on standard error with the system's
// reason, and its error lines then go to standard error instead, so a start
// that fails for the same reason never ends without a word.
class TLogFile : public TLogObject {
 public:
  explicit TLogFile(std::string fileName);
  ~TLogFile() override;

  void WriteLine(std::string_view message, std::string_view category, int type, int depth) override
      EXCLUDES(mutex_);
  void Close() override EXCLUDES(mutex_);
  void WriteStartBanner() override EXCLUDES(mutex_);
  bool Open() EXCLUDES(mutex_);
  const std::string& FileName() const { return fileName_; }

 private:
  bool OpenLocked() REQUIRES(mutex_);
  void WriteRawLocked(const std::string& line) REQUIRES(mutex_);

  TMutex mutex_;
  std::string fileName_;
  FILE* file_ GUARDED_BY(mutex_) = nullptr;
  bool saidWhy_ GUARDED_BY(mutex_) = false;  // the open failure went to stderr
};

// The process-wide log; null before CreateLog and after DestroyLog.
extern std::unique_ptr<TLogFile> LogFile;

// Creates LogFile on `logPath` with the filters of `iniPath` and writes the
// start banner.
void CreateLog(const std::string& iniPath, const std::string& logPath);
// Writes the end banner and destroys LogFile.
void DestroyLog();

// Process-wide shortcuts; they do nothing while no log exists.
void Log(int type, int depth, std::string_view category, std::string_view message);
void LogFmt(int type, int depth, std::string_view category, std::string_view templ, const std::vector<LogArg>& args);

}  // namespace vx
