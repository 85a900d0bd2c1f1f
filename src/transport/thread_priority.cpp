#include "transport/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vx {

void RaiseThreadPriority() {
  // On Linux the nice value belongs to the thread named by its id.
  const id_t tid = static_cast<id_t>(syscall(SYS_gettid));
  if (setpriority(PRIO_PROCESS, tid, -10) != 0) {
    // Not permitted: the thread runs at the normal priority.
  }
}

}  // namespace vx
