// TFailedLoginTable: failed login attempts per peer address, for refusing an
// address that keeps guessing passwords. The voice listener, the TCP query and
// the web front each keep one, with their own rules and their own clock.
//
// Each failure counts (up to 255) and restarts the entry's time. Once the
// count reaches LockAt the entry is locked; while it is above LockAt every
// login from the address is refused. An entry expires when more than
// OpenExpirySeconds (LockedExpirySeconds once locked) have passed since its
// last failure; a successful login removes it. Times are passed in, so the
// rules can be checked without waiting.
//
// The clock is a parameter because the fronts count time differently: the
// voice listener and the query stamp failures with the date-time of day and
// count milliseconds (TDateTimeFailureClock below), the web front runs on its
// own monotonic clock, which tests may speed up, and counts whole seconds
// (web/login_failures.h). A clock type gives the time type and says whether
// more than a number of seconds lie between two of its times.
//
// Locking: one mutex of its own guards the table, so any thread may use it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/datetime.h"
#include "base/thread_annotations.h"

namespace vx {

struct TFailedLoginRules {
  int LockAt = 3;
  int64_t OpenExpirySeconds = 60;
  int64_t LockedExpirySeconds = 60;
};

template <typename Clock>
class TFailedLoginTable {
 public:
  using TTime = typename Clock::TTime;
  using TRules = TFailedLoginRules;
  // The voice listener's rules: a fourth failure within a minute blocks.
  static constexpr TRules kVoiceRules{3, 60, 60};
  // The query's: the third failure locks the address for ten minutes.
  static constexpr TRules kQueryRules{3, 60, 600};
  // The web front's: the third failure bans, the fourth blocks every
  // request, for a minute after the last failure.
  static constexpr TRules kWebRules{3, 60, 60};

  explicit TFailedLoginTable(TRules rules = {}) : rules_(rules) {}

  // Counts one failure at `now`; true when the address is locked now.
  bool AddFailedLogin(const std::string& address, TTime now = Clock::Now()) EXCLUDES(mutex_) {
    TLockGuard<TMutex> lock(mutex_);
    TFailedLogin& e = entries_[address];
    if (e.IP.empty()) e.IP = address.substr(0, 20);
    e.Time = now;
    if (e.Count < 255) ++e.Count;
    if (e.Count >= rules_.LockAt) e.Locked = true;
    return e.Locked;
  }
  // A successful login: the address starts afresh.
  void ClearFailedLogins(const std::string& address) EXCLUDES(mutex_) {
    TLockGuard<TMutex> lock(mutex_);
    entries_.erase(address);
  }
  // True while every login from the address is refused (more than LockAt).
  bool IsLoginBlocked(const std::string& address) const EXCLUDES(mutex_) {
    TLockGuard<TMutex> lock(mutex_);
    auto it = entries_.find(address);
    return it != entries_.end() && it->second.Count > rules_.LockAt;
  }
  bool IsLocked(const std::string& address) const EXCLUDES(mutex_) {
    TLockGuard<TMutex> lock(mutex_);
    auto it = entries_.find(address);
    return it != entries_.end() && it->second.Locked;
  }
  int FailureCount(const std::string& address) const EXCLUDES(mutex_) {
    TLockGuard<TMutex> lock(mutex_);
    auto it = entries_.find(address);
    return it == entries_.end() ? 0 : it->second.Count;
  }
  // Removes the entries that have expired at `now`.
  void ExpireFailedLogins(TTime now = Clock::Now()) EXCLUDES(mutex_) {
    TLockGuard<TMutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      const int64_t limit = it->second.Locked ? rules_.LockedExpirySeconds : rules_.OpenExpirySeconds;
      if (Clock::MoreThanSecondsBetween(limit, it->second.Time, now))
        it = entries_.erase(it);
      else
        ++it;
    }
  }

 private:
  struct TFailedLogin {
    TTime Time{};
    std::string IP;  // at most 20 characters
    bool Locked = false;
    uint8_t Count = 0;
  };
  const TRules rules_;
  mutable TMutex mutex_;
  std::map<std::string, TFailedLogin> entries_ GUARDED_BY(mutex_);
};

// The voice listener's and the query's clock: the date-time of day, counted
// in milliseconds.
struct TDateTimeFailureClock {
  using TTime = TDateTime;
  static TTime Now() { return vx::Now(); }
  static bool MoreThanSecondsBetween(int64_t seconds, TTime from, TTime to) {
    return MillisecondsBetween(from, to) > seconds * 1000;
  }
};

using TFailedLogins = TFailedLoginTable<TDateTimeFailureClock>;
extern template class TFailedLoginTable<TDateTimeFailureClock>;

}  // namespace vx
