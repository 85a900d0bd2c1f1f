// The web front's table of failed logins per peer address.
//
// Each failed "LOGIN.VXCMD" from an address outside the whitelist counts
// once. The third failure answers with the banned page; from the fourth on
// every request of the address is refused, until 60 whole seconds have
// passed since its last failure, when the record is dropped and counting
// starts again. A successful login drops the record at once. Times are
// passed in, so the rules can be checked without waiting.
//
// Locking: one mutex of its own around every lookup, change and expiry; all
// request threads share the table.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "web/web_clock.h"

namespace vx {

class TWebLoginFailures {
 public:
  static constexpr int kBannedAt = 3;
  static constexpr int64_t kExpirySeconds = 60;

  // Counts one failure at `now`; true when the address is now banned (the
  // count reached 3).
  bool Register(const std::string& address, TWebTime now);
  // True when every request of the address is refused (more than 3).
  bool IsBlocked(const std::string& address) const;
  void Clear(const std::string& address);
  // Drops the records whose last failure lies more than 60 whole seconds
  // before `now`.
  void Expire(TWebTime now);
  int Count(const std::string& address) const;

 private:
  struct LoginFailure {
    TWebTime LastFailure{};
    std::string Address;  // at most 20 characters
    uint8_t Count = 0;
  };
  mutable std::mutex mutex_;
  std::map<std::string, LoginFailure> records_;
};

}  // namespace vx
