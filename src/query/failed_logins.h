// The query's table of failed logins per peer address, and its lockout.
//
// Each failed "login" or "slogin" counts against the peer's address. The
// third failure locks the address: the connection is closed, one more
// attempt is possible from a new connection, and from the fourth failure on
// every new connection is refused until the entry expires. A locked entry
// expires 600 seconds after its last failure, an unlocked one after 60; a
// successful login removes it. Times are passed in, so the rules can be
// checked without waiting.
//
// Locking: one mutex of its own guards the table; every connection thread
// uses it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "process/datetime.h"

namespace vx {

class TQueryFailedLogins {
 public:
  static constexpr int kLockAt = 3;
  static constexpr int64_t kLockedExpirySeconds = 600;
  static constexpr int64_t kOpenExpirySeconds = 60;

  // Drops the entries that have expired at `now`.
  void Expire(TDateTime now);
  // True when connections from the address are refused at once.
  bool Refused(const std::string& ip) const;
  // Counts one failure at `now`; true when the address is now locked (the
  // caller sends the lockout text and closes the connection).
  bool AddFailure(const std::string& ip, TDateTime now);
  void Remove(const std::string& ip);
  int Count(const std::string& ip) const;
  bool Locked(const std::string& ip) const;

 private:
  struct FailedLogin {
    TDateTime Time = 0;
    std::string IP;  // at most 20 characters
    bool Locked = false;
    uint8_t Count = 0;
  };
  mutable std::mutex mutex_;
  std::map<std::string, FailedLogin> entries_;
};

}  // namespace vx
