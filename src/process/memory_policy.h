// How the process asks the C library's allocator to hold its memory. Set
// once at start-up, before the first thread, by ApplyMemoryPolicy().
#pragma once

namespace vx {

// Caps glibc's per-thread arenas and fixes its mmap and trim thresholds
// (see memory_policy.cpp for why). Does nothing with another C library.
void ApplyMemoryPolicy();

}  // namespace vx
