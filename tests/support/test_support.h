// Helpers for tests: a temporary directory removed at the end, free loopback
// ports, bounded waiting, and the real server binary run as a child process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace vxtest {

// The source tree (for the shipped SQL scripts, pages and help files).
std::string SourceDir();

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
bool FileExists(const std::string& path);
// Copies a directory tree (cp -r semantics); used to lay out scripts and pages.
void CopyDir(const std::string& from, const std::string& to);

// A port that was free on 127.0.0.1 a moment ago (the kernel picks it).
int FreeUdpPort();
int FreeTcpPort();

// Polls `pred` until it holds or `timeout` passes; true when it held.
bool WaitUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The server binary as a child process. Output goes to files in its
// directory (stdout.txt, stderr.txt).
class ServerProcess {
 public:
  // Starts `binary` with `args` and working directory `dir`.
  ServerProcess(const std::string& binary, const std::string& dir, const std::vector<std::string>& args);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t Pid() const { return pid_; }
  bool Running();
  // Sends `sig` and waits (bounded) for the exit; returns the exit status, or
  // -1 when it did not end in time (it is then killed).
  int Stop(int sig = 15, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits (bounded) for the process to end by itself.
  int WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string dir_;
};

}  // namespace vxtest
