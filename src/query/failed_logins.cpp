/*
 * Counts failed logins per address in a map under one mutex, where each new failure restarts the
 * entry's expiry time and Refused sets in one failure later than Locked.
 */
#include "query/failed_logins.h"

namespace vx {

void TQueryFailedLogins::Expire(TDateTime now) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    const int64_t limitMs = (it->second.Locked ? kLockedExpirySeconds : kOpenExpirySeconds) * 1000;
    // An entry exactly at its limit is kept; it goes once more time than that has passed.
    if (MillisecondsBetween(it->second.Time, now) > limitMs)
      it = entries_.erase(it);
    else
      ++it;
  }
}

bool TQueryFailedLogins::Refused(const std::string& ip) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(ip);
  return it != entries_.end() && it->second.Count > kLockAt;
}

bool TQueryFailedLogins::AddFailure(const std::string& ip, TDateTime now) {
  std::lock_guard<std::mutex> lock(mutex_);
  FailedLogin& e = entries_[ip];
  if (e.IP.empty()) e.IP = ip.substr(0, 20);
  e.Time = now;
  // The counter is one byte and stops at 255. Wrapping round to 0 would make Refused false again
  // for an address that keeps failing.
  if (e.Count < 255) ++e.Count;
  if (e.Count >= kLockAt) e.Locked = true;
  return e.Locked;
}

void TQueryFailedLogins::Remove(const std::string& ip) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(ip);
}

int TQueryFailedLogins::Count(const std::string& ip) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(ip);
  return it == entries_.end() ? 0 : it->second.Count;
}

bool TQueryFailedLogins::Locked(const std::string& ip) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(ip);
  return it != entries_.end() && it->second.Locked;
}

}  // namespace vx
