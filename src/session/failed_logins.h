// Failed login attempts per address, for blocking an address that keeps
// guessing passwords. Each failure counts and restarts the entry's time; an
// entry goes once its last failure is older than the expiry. The table has
// its own lock, so the listener, the query and the web front may each keep
// one and read it from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "process/datetime.h"

namespace vx {

class TFailedLogins {
 public:
  explicit TFailedLogins(int blockAbove = 3, int64_t expirySeconds = 60)
      : blockAbove_(blockAbove), expirySeconds_(expirySeconds) {}

  void AddFailedLogin(const std::string& address, TDateTime now = Now());
  void ClearFailedLogins(const std::string& address);
  // True while the address has more failures than the block threshold.
  bool IsLoginBlocked(const std::string& address) const;
  int FailureCount(const std::string& address) const;
  // Removes entries whose last failure is older than the expiry.
  void ExpireFailedLogins(TDateTime now = Now());

 private:
  struct Entry {
    TDateTime last = 0;
    int count = 0;
  };
  const int blockAbove_;
  const int64_t expirySeconds_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

}  // namespace vx
