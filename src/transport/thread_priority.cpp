#include "transport/thread_priority.h"

#include <linux/sched.h>
#include <linux/sched/types.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace vx {

namespace {
// The shortest slice the kernel accepts, in nanoseconds.
constexpr unsigned long long kShortSliceNs = 100'000;

id_t CurrentThreadID() { return static_cast<id_t>(syscall(SYS_gettid)); }
}  // namespace

void RaiseThreadPriority() {
  // On Linux the nice value belongs to the thread named by its id.
  if (setpriority(PRIO_PROCESS, CurrentThreadID(), -10) != 0) {
    // Not permitted: the thread runs at the normal priority.
  }
}

void RequestShortSlices() {
  const id_t tid = CurrentThreadID();
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, tid);
  if (errno != 0) return;
  // sched_setattr sets the nice value too: pass the current one, so that a
  // raised thread stays raised.
  sched_attr attr{};
  attr.size = sizeof attr;
  attr.sched_policy = SCHED_NORMAL;
  attr.sched_nice = nice;
  attr.sched_runtime = kShortSliceNs;
  if (syscall(SYS_sched_setattr, tid, &attr, 0) != 0) {
    // Refused (an older kernel or a restricted container): the thread keeps
    // the default slices.
  }
}

}  // namespace vx
