// The threads that carry a relayed voice packet through a virtual server
// (the socket reader, the listener and the sender) are favoured by the
// scheduler, so the packet is not kept waiting behind database work,
// administrator requests or a password check on a busy machine.
#pragma once

namespace vx {

// Raises the calling thread's priority (a lower nice value). Without the
// privilege to do so the thread simply keeps its priority.
void RaiseThreadPriority();

// Asks for the shortest time slice the scheduler grants, keeping the calling
// thread's nice value. A thread with short slices that wakes up takes the
// core at once from one that is in the middle of a long stretch of work, for
// instance an announcement to a thousand players or a password check, rather
// than waiting for that thread's slice to end. Kernels without custom slices
// (before Linux 6.12) ignore the request.
void RequestShortSlices();

}  // namespace vx
