// The annotated re-entrant mutex: its owner tracking is what AssertHeld
// checks in debug builds (TScript relies on it), so it must follow nested
// holds and tell the owning thread from the others. And the condition
// variable of TMutex: a wait gives the mutex up and has it again on return,
// with the TUniqueLock still the one that releases it.
#include "base/thread_annotations.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

namespace vx {
namespace {

TEST(RecursiveMutex, ConcurrentViewOwnerFollowsNestedHolds) {
  TRecursiveMutex m;
  EXPECT_FALSE(m.Locked());
  EXPECT_FALSE(m.HeldByThisThread());
  m.Lock();
  m.Lock();
  m.Unlock();
  // One hold is left: still ours.
  EXPECT_TRUE(m.HeldByThisThread());
  EXPECT_TRUE(m.Locked());
  const auto otherView =
      std::async(std::launch::async, [&] { return std::make_pair(m.HeldByThisThread(), m.Locked()); }).get();
  EXPECT_FALSE(otherView.first);
  EXPECT_TRUE(otherView.second);
  m.Unlock();
  EXPECT_FALSE(m.HeldByThisThread());
  EXPECT_FALSE(m.Locked());
}

TEST(RecursiveMutex, ConcurrentWakerGetsTheMutexWhileAUniqueLockWaits) {
  TRecursiveMutex m;
  std::condition_variable_any cv;
  bool ready = false;
  std::thread waker([&] {
    TLockGuard<TRecursiveMutex> g(m);
    ready = true;
    cv.notify_one();
  });
  {
    TUniqueLock<TRecursiveMutex> lock(m);
    // Bounded: the waker needs the mutex, which the wait gives up.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return ready; }));
    EXPECT_TRUE(m.HeldByThisThread());
  }
  waker.join();
  EXPECT_FALSE(m.Locked());
}

TEST(ConditionVariable, ConcurrentWaitGivesUpTheMutexAndHoldsItAgainOnReturn) {
  TMutex m;
  TConditionVariable cv;
  int stage = 0;  // guarded by m
  std::thread waker([&] {
    TLockGuard<TMutex> g(m);
    stage = 1;
    cv.notify_all();
  });
  {
    TUniqueLock<TMutex> lock(m);
    // Bounded: the waker needs the mutex, which the wait gives up.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return stage == 1; }));
    stage = 2;
    // Nobody notifies: the wait ends on its time-out, answering the
    // predicate, and the lock is held again.
    EXPECT_FALSE(cv.wait_for(lock, std::chrono::milliseconds(1), [&] { return stage == 3; }));
    stage = 3;
    lock.Unlock();
    lock.Lock();
    EXPECT_EQ(stage, 3);
  }
  waker.join();
  // The unique lock released the mutex exactly once: another thread takes it.
  std::async(std::launch::async, [&] {
    TLockGuard<TMutex> g(m);
    stage = 4;
  }).get();
  EXPECT_EQ(stage, 4);
}

}  // namespace
}  // namespace vx
