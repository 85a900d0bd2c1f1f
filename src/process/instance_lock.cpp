#include "process/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vx {

TInstanceLock InstanceLock;

TInstanceLock::~TInstanceLock() { Release(); }

void TInstanceLock::Release() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  path_.clear();
}

TInstanceLock::TResult TInstanceLock::Acquire(const std::string& path, pid_t& holder, std::string& error) {
  Release();
  holder = 0;
  // Not truncated on open: a holder's id must stay readable for the refusal.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    error = std::strerror(errno);
    return TResult::Failed;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int why = errno;
    if (why == EWOULDBLOCK) {
      char text[32] = {};
      const ssize_t n = pread(fd, text, sizeof text - 1, 0);
      if (n > 0) holder = static_cast<pid_t>(std::strtol(text, nullptr, 10));
      close(fd);
      return TResult::HeldByOther;
    }
    close(fd);
    error = std::strerror(why);
    return TResult::Failed;
  }
  const std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The lock holds all the same; only the refusal of a second process
    // would lack the id.
  }
  fd_ = fd;
  path_ = path;
  return TResult::Locked;
}

}  // namespace vx
