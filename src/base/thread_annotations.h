// Locking that the compiler checks: Clang's thread-safety attributes behind
// short macros, and the annotated mutexes and guards the annotated classes
// use in place of std::mutex and std::recursive_mutex (whose libstdc++
// declarations carry no attributes, so the analysis could not see a lock
// taken through them).
//
// Under Clang the macros expand to the attributes and `-Wthread-safety`
// (the "make test-tsa" build) checks every use: a member GUARDED_BY a lock
// read or written without it, a REQUIRES function called without it, a lock
// taken twice in one scope or not released. Under g++ they expand to nothing
// and the wrappers are plain forwarding calls.
//
// Re-entrant locks: the analysis knows no re-entrancy, so a function that
// runs with its object's lock already held says so with REQUIRES instead of
// taking the lock again. Where a lock is held by an object that lives longer
// than one call (TScript keeps the storage lock from its constructor to its
// destructor) the methods state it with AssertHeld(), which also checks it at
// run time in debug builds.
#pragma once

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#if defined(__clang__)
#define VX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VX_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VX_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VX_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VX_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VX_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) VX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VX_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VX_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VX_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) VX_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VX_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace vx {

class TConditionVariable;

// A std::mutex the analysis can see. lock()/unlock() keep it usable with
// std::condition_variable_any.
class CAPABILITY("mutex") TMutex {
 public:
  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class TConditionVariable;
  std::mutex mutex_;
};

// A std::recursive_mutex the analysis can see. It remembers its owning thread
// so that AssertHeld can check, in debug builds, what it tells the analysis,
// and Locked can answer for diagnostics and tests.
class CAPABILITY("mutex") TRecursiveMutex {
 public:
  void Lock() ACQUIRE() {
    mutex_.lock();
    if (depth_++ == 0) owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void Unlock() RELEASE() {
    if (--depth_ == 0) owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
  }
  void lock() ACQUIRE() { Lock(); }
  void unlock() RELEASE() { Unlock(); }

  // The calling thread holds the lock (at any depth).
  bool HeldByThisThread() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
  // Some thread holds the lock; a snapshot, for diagnostics and tests.
  bool Locked() const { return owner_.load(std::memory_order_relaxed) != std::thread::id(); }
  // Tells the analysis that the calling thread holds the lock, where a
  // holder it cannot follow took it (an object that keeps it across calls).
  void AssertHeld() const ASSERT_CAPABILITY(this) { assert(HeldByThisThread()); }

 private:
  std::recursive_mutex mutex_;
  int depth_ = 0;  // nesting of Lock() by the owner; changed only under mutex_
  std::atomic<std::thread::id> owner_{};
};

// std::lock_guard for the annotated mutexes.
template <typename M>
class SCOPED_CAPABILITY TLockGuard {
 public:
  explicit TLockGuard(M& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~TLockGuard() RELEASE() { mutex_.Unlock(); }
  TLockGuard(const TLockGuard&) = delete;
  TLockGuard& operator=(const TLockGuard&) = delete;

 private:
  M& mutex_;
};

// std::unique_lock for the annotated mutexes: may be released and taken
// again within its scope, and waits on a std::condition_variable_any through
// lock()/unlock().
template <typename M>
class SCOPED_CAPABILITY TUniqueLock {
 public:
  explicit TUniqueLock(M& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~TUniqueLock() RELEASE() {
    if (owns_) mutex_.Unlock();
  }
  TUniqueLock(const TUniqueLock&) = delete;
  TUniqueLock& operator=(const TUniqueLock&) = delete;

  void Lock() ACQUIRE() {
    mutex_.Lock();
    owns_ = true;
  }
  void Unlock() RELEASE() {
    owns_ = false;
    mutex_.Unlock();
  }
  void lock() ACQUIRE() { Lock(); }
  void unlock() RELEASE() { Unlock(); }

 private:
  friend class TConditionVariable;
  M& mutex_;
  bool owns_ = true;
};

// std::condition_variable for a TMutex held by a TUniqueLock. To the
// analysis the lock stays held across a wait, as it is on return, so the
// code around a wait reads its guarded members as usual. A predicate that
// reads them says so: [&]() REQUIRES(mutex_) { return ready_; }. It waits on
// the mutex inside TMutex itself, as fast as std::condition_variable with
// std::mutex (std::condition_variable_any would add a lock of its own).
class TConditionVariable {
 public:
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  template <typename Predicate>
  void wait(TUniqueLock<TMutex>& lock, Predicate stop) {
    TNative native(lock);
    cv_.wait(native.lock, std::move(stop));
  }
  template <typename Rep, typename Period>
  std::cv_status wait_for(TUniqueLock<TMutex>& lock, const std::chrono::duration<Rep, Period>& timeout) {
    TNative native(lock);
    return cv_.wait_for(native.lock, timeout);
  }
  template <typename Rep, typename Period, typename Predicate>
  bool wait_for(TUniqueLock<TMutex>& lock, const std::chrono::duration<Rep, Period>& timeout, Predicate stop) {
    TNative native(lock);
    return cv_.wait_for(native.lock, timeout, std::move(stop));
  }

 private:
  // The held std::mutex of a TUniqueLock, lent to the wait as a
  // std::unique_lock and handed back still held, whatever happens inside.
  struct TNative {
    explicit TNative(TUniqueLock<TMutex>& held) : lock(held.mutex_.mutex_, std::adopt_lock) { assert(held.owns_); }
    ~TNative() { lock.release(); }
    std::unique_lock<std::mutex> lock;
  };
  std::condition_variable cv_;
};

}  // namespace vx
