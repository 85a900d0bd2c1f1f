// TWindowsEvent: an auto-reset event, created unsignalled.  SetEvent wakes one
// waiter (or the next one to wait) and the wake consumes the signal.  Built on
// a mutex and a condition variable; safe to use from any thread.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/thread_annotations.h"

namespace vx {

class TWindowsEvent {
 public:
  enum TWaitResult : int { wrSignaled = 0, wrTimeout = 1, wrAbandoned = 2, wrError = 3 };

  void SetEvent() EXCLUDES(mutex_) {
    {
      TLockGuard<TMutex> g(mutex_);
      signaled_ = true;
    }
    cv_.notify_one();
  }
  void ResetEvent() EXCLUDES(mutex_) {
    TLockGuard<TMutex> g(mutex_);
    signaled_ = false;
  }
  // Waits up to `ms` milliseconds (negative: without limit).  Returns
  // wrSignaled (and clears the signal) or wrTimeout.
  int WaitFor(int64_t ms) EXCLUDES(mutex_) {
    TUniqueLock<TMutex> l(mutex_);
    auto signaled = [&]() REQUIRES(mutex_) { return signaled_; };
    if (ms < 0) {
      cv_.wait(l, signaled);
    } else if (!cv_.wait_for(l, std::chrono::milliseconds(ms), signaled)) {
      return wrTimeout;
    }
    signaled_ = false;
    return wrSignaled;
  }
  // The system error of the last failed wait; waits on this platform do not
  // fail, so it stays 0.
  int LastError() const { return lastError_; }

 private:
  TMutex mutex_;
  TConditionVariable cv_;
  bool signaled_ GUARDED_BY(mutex_) = false;
  int lastError_ = 0;
};

}  // namespace vx
