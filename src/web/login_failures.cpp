/*
 * Keeps one failure record per full address in a map behind a mutex. Register creates or raises a
 * record, IsBlocked and Count only read, and a record stays until Clear or Expire removes it, so a
 * block lasts until one of them runs.
 */
#include "web/login_failures.h"

namespace vx {

bool TWebLoginFailures::Register(const std::string& address, TWebTime now) {
  std::lock_guard<std::mutex> lock(mutex_);
  LoginFailure& r = records_[address];
  if (r.Address.empty()) r.Address = address.substr(0, 20);
  r.LastFailure = now;
  // Stopping at 255 keeps the 8-bit count from wrapping to 0, which would lift the block.
  if (r.Count < 255) ++r.Count;
  return r.Count >= kBannedAt;
}

bool TWebLoginFailures::IsBlocked(const std::string& address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = records_.find(address);
  return it != records_.end() && it->second.Count > kBannedAt;
}

void TWebLoginFailures::Clear(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.erase(address);
}

void TWebLoginFailures::Expire(TWebTime now) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = records_.begin(); it != records_.end();) {
    if (WholeSecondsBetween(it->second.LastFailure, now) > kExpirySeconds)
      it = records_.erase(it);
    else
      ++it;
  }
}

int TWebLoginFailures::Count(const std::string& address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = records_.find(address);
  return it == records_.end() ? 0 : it->second.Count;
}

}  // namespace vx
