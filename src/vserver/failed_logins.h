// TFailedLogins: failed login attempts per peer address, for refusing an
// address that keeps guessing passwords. The voice listener and the TCP query
// each keep one, with their own rules.
//
// Each failure counts (up to 255) and restarts the entry's time. Once the
// count reaches LockAt the entry is locked; while it is above LockAt every
// login from the address is refused. An entry expires when more than
// OpenExpirySeconds (LockedExpirySeconds once locked) have passed since its
// last failure; a successful login removes it. Times are passed in, so the
// rules can be checked without waiting.
//
// Locking: one mutex of its own guards the table, so any thread may use it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "base/datetime.h"

namespace vx {

class TFailedLogins {
 public:
  struct TRules {
    int LockAt = 3;
    int64_t OpenExpirySeconds = 60;
    int64_t LockedExpirySeconds = 60;
  };
  // The voice listener's rules: a fourth failure within a minute blocks.
  static constexpr TRules kVoiceRules{3, 60, 60};
  // The query's: the third failure locks the address for ten minutes.
  static constexpr TRules kQueryRules{3, 60, 600};

  explicit TFailedLogins(TRules rules) : rules_(rules) {}

  // Counts one failure at `now`; true when the address is locked now.
  bool AddFailedLogin(const std::string& address, TDateTime now = Now());
  // A successful login: the address starts afresh.
  void ClearFailedLogins(const std::string& address);
  // True while every login from the address is refused (more than LockAt).
  bool IsLoginBlocked(const std::string& address) const;
  bool IsLocked(const std::string& address) const;
  int FailureCount(const std::string& address) const;
  // Removes the entries that have expired at `now`.
  void ExpireFailedLogins(TDateTime now = Now());

 private:
  struct TFailedLogin {
    TDateTime Time = 0;
    std::string IP;  // at most 20 characters
    bool Locked = false;
    uint8_t Count = 0;
  };
  const TRules rules_;
  mutable std::mutex mutex_;
  std::map<std::string, TFailedLogin> entries_;
};

}  // namespace vx
