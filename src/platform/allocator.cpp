#include "platform/allocator.h"

#include <cstdlib> // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {
// In glibc's own ratio; blocks over half a megabyte are few (replies, images).
constexpr int kMapThresholdBytes = 512 * 1024;
constexpr int kTrimThresholdBytes = 2 * kMapThresholdBytes;
}

void tuneAllocator()
{
#if defined(__GLIBC__)
    // glibc raises both thresholds each time a big buffer (a long list's
    // reply) is freed. Raised, the free tops of the worker threads' arenas
    // are never given back, and malloc_trim does not reach them: a list read
    // once on a worker stayed resident as megabytes of free memory. Fixed,
    // the tops go back, and blocks above the map threshold go back as soon
    // as they are freed.
    mallopt(M_MMAP_THRESHOLD, kMapThresholdBytes);
    mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
#endif
}
