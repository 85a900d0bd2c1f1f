// TWindowsEvent: an auto-reset event, created unsignalled.  SetEvent wakes one
// waiter (or the next one to wait) and the wake consumes the signal.  Built on
// a mutex and a condition variable; safe to use from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vx {

class TWindowsEvent {
 public:
  enum TWaitResult : int { wrSignaled = 0, wrTimeout = 1, wrAbandoned = 2, wrError = 3 };

  void SetEvent() {
    {
      std::lock_guard<std::mutex> g(mutex_);
      signaled_ = true;
    }
    cv_.notify_one();
  }
  void ResetEvent() {
    std::lock_guard<std::mutex> g(mutex_);
    signaled_ = false;
  }
  // Waits up to `ms` milliseconds (negative: without limit).  Returns
  // wrSignaled (and clears the signal) or wrTimeout.
  int WaitFor(int64_t ms) {
    std::unique_lock<std::mutex> l(mutex_);
    if (ms < 0) {
      cv_.wait(l, [&] { return signaled_; });
    } else if (!cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return signaled_; })) {
      return wrTimeout;
    }
    signaled_ = false;
    return wrSignaled;
  }
  // The system error of the last failed wait; waits on this platform do not
  // fail, so it stays 0.
  int LastError() const { return lastError_; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool signaled_ = false;
  int lastError_ = 0;
};

}  // namespace vx
