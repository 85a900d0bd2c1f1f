// TInstanceLock: one running server per database.
//
// Two processes on the same files would share the database and the log and
// fight over the ports. The start-up therefore takes an exclusive lock
// (flock) on a file beside the database before it opens it, and keeps it
// until the process ends: server.dbs.lock beside the SQLite file, or, for
// the MySQL backend, server.ini.lock beside the configuration that names the
// database. The file holds the process id of its holder, so a refused start
// can say which process runs on these files. The kernel drops the lock when
// the holder ends in any way, so a crash never leaves a stale lock behind;
// the file itself stays (removing it would race with a starting process).
#pragma once

#include <string>
#include <sys/types.h>

namespace vx {

class TInstanceLock {
 public:
  TInstanceLock() = default;
  ~TInstanceLock();
  TInstanceLock(const TInstanceLock&) = delete;
  TInstanceLock& operator=(const TInstanceLock&) = delete;

  enum class TResult { Locked, HeldByOther, Failed };
  // Takes the lock on `path` without waiting. HeldByOther: another process
  // holds it, its id in `holder` (0 when it wrote none yet). Failed: the
  // file cannot be opened or locked; `error` says why.
  TResult Acquire(const std::string& path, pid_t& holder, std::string& error);
  void Release();
  const std::string& Path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// The process's lock, held from the start-up until the process ends.
extern TInstanceLock InstanceLock;

}  // namespace vx
