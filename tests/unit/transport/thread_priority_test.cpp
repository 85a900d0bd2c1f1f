#include "transport/thread_priority.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

using namespace vx;

// The listener and the sender raise their priority first and ask for short
// slices after; the second request must not undo the first.
TEST(ThreadPriority, ShortSlicesKeepTheRaisedPriority) {
  int raised = 0, after = 0;
  std::thread t([&] {
    const id_t tid = static_cast<id_t>(syscall(SYS_gettid));
    RaiseThreadPriority();
    raised = getpriority(PRIO_PROCESS, tid);
    RequestShortSlices();
    after = getpriority(PRIO_PROCESS, tid);
  });
  t.join();
  EXPECT_EQ(after, raised);
}
