/*
 * Counts failed logins per address under one mutex; an address over the limit stays blocked until
 * its entry is cleared or expired.
 */
#include "session/failed_logins.h"

namespace vx {

void TFailedLogins::AddFailedLogin(const std::string& address, TDateTime now) {
  std::lock_guard<std::mutex> l(mutex_);
  // Every lookup must cut the key to the same 20 characters, or longer addresses would miss their
  // entry.
  Entry& e = entries_[address.substr(0, 20)];
  ++e.count;
  e.last = now;
}

void TFailedLogins::ClearFailedLogins(const std::string& address) {
  std::lock_guard<std::mutex> l(mutex_);
  entries_.erase(address.substr(0, 20));
}

// Takes no lock itself, since FailureCount locks the non-recursive mutex; with blockAbove_ at 3,
// the fourth failure blocks.
bool TFailedLogins::IsLoginBlocked(const std::string& address) const { return FailureCount(address) > blockAbove_; }

int TFailedLogins::FailureCount(const std::string& address) const {
  std::lock_guard<std::mutex> l(mutex_);
  auto it = entries_.find(address.substr(0, 20));
  return it == entries_.end() ? 0 : it->second.count;
}

// Age runs from the latest failure, and an overdue entry still counts until this runs.
void TFailedLogins::ExpireFailedLogins(TDateTime now) {
  std::lock_guard<std::mutex> l(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();)
    it = SecondsBetween(it->second.last, now) > expirySeconds_ ? entries_.erase(it) : std::next(it);
}

}  // namespace vx
