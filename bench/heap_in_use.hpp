#pragma once
// Heap bytes the allocator has handed out and not taken back: small blocks and mapped ones
// (glibc; 0 elsewhere).

#include <cstdint>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tillerwise::bench {

inline uint64_t heap_in_use() {
#if defined(__GLIBC__)
    const struct mallinfo2 info = mallinfo2();
    return static_cast<uint64_t>(info.uordblks) + static_cast<uint64_t>(info.hblkhd);
#else
    return 0;
#endif
}

}  // namespace tillerwise::bench
