#include "process/memory_policy.h"

#include <cstdlib>  // defines __GLIBC__ where it is glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vx {

// The query and the web administration give every connection a thread of
// its own, and every virtual server runs threads of its own. glibc gives a
// thread that meets another in malloc an arena of its own, up to eight per
// CPU, and what is freed in an arena stays there for that arena's later
// use. Its mmap threshold also slides: once a large block (a long account
// list, the page that shows it) is freed, every later block up to that size
// comes from an arena instead of its own mapping, and an arena keeps up to
// twice that size free at its top before it gives any back. With query and
// web connections coming and going beside the voice threads, the process
// ends up holding many arenas, each with megabytes it no longer uses.
//
// So: a few arenas (contention is rare here, and each thread's own cache
// in front of them takes the small blocks of the voice path), large blocks
// always in mappings of their own that go back when freed, and a fixed,
// small amount of free memory an arena may keep.
namespace {
constexpr int kArenas = 4;
constexpr int kMmapThreshold = 256 * 1024;
constexpr int kTrimThreshold = 1024 * 1024;
}  // namespace

void ApplyMemoryPolicy() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, kArenas);
  // Setting either threshold also stops glibc from sliding them.
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
#endif
}

}  // namespace vx
