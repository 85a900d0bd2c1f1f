/*
 * Keeps one entry per address in a map, each method holding mutex_ for its whole run. Entries
 * leave through ClearFailedLogins or ExpireFailedLogins, so an overdue one still counts until the
 * latter is called.
 */
#include "vserver/failed_logins.h"

namespace vx {

bool TFailedLogins::AddFailedLogin(const std::string& address, TDateTime now) {
  std::lock_guard<std::mutex> lock(mutex_);
  TFailedLogin& e = entries_[address];
  if (e.IP.empty()) e.IP = address.substr(0, 20);
  e.Time = now;
  // Stops at 255, because the uint8_t would wrap to 0 and lift the block.
  if (e.Count < 255) ++e.Count;
  if (e.Count >= rules_.LockAt) e.Locked = true;
  return e.Locked;
}

void TFailedLogins::ClearFailedLogins(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(address);
}

bool TFailedLogins::IsLoginBlocked(const std::string& address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(address);
  // Stricter than Locked, which is set at LockAt itself: with LockAt 3, the third failure locks
  // and the fourth blocks.
  return it != entries_.end() && it->second.Count > rules_.LockAt;
}

bool TFailedLogins::IsLocked(const std::string& address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(address);
  return it != entries_.end() && it->second.Locked;
}

int TFailedLogins::FailureCount(const std::string& address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(address);
  return it == entries_.end() ? 0 : it->second.Count;
}

void TFailedLogins::ExpireFailedLogins(TDateTime now) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    const int64_t limitMs =
        (it->second.Locked ? rules_.LockedExpirySeconds : rules_.OpenExpirySeconds) * 1000;
    if (MillisecondsBetween(it->second.Time, now) > limitMs)
      it = entries_.erase(it);
    else
      ++it;
  }
}

}  // namespace vx
