// The listener and sender threads of a virtual server run above the other
// threads of the process, so a relayed voice packet is not kept waiting
// behind database work or administrator requests on a busy machine.
#pragma once

namespace vx {

// Raises the calling thread's priority (a lower nice value). Without the
// privilege to do so the thread simply keeps its priority.
void RaiseThreadPriority();

}  // namespace vx
