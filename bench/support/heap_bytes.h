#pragma once

#include <malloc.h>

#include <cstddef>

// Heap in use (small blocks and mapped ones), after handing back what the
// allocator can: benchmarks compare it before and after building something.
inline size_t heapBytes()
{
    malloc_trim(0);
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}
