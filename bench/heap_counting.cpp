/*
 * Replaces the global operator new and delete so that heap use can be counted while a benchmark
 * runs. The forms of new get their block from malloc or posix_memalign and add its size to a
 * shared atomic total, raising a peak when the total passes it; the forms of delete subtract the
 * size and free the block. The reading functions return the total, or hand out the peak and start
 * a new window.
 */
#include "heap_counting.hpp"

#include <atomic>
#include <cstdlib>
#include <new>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

// Counting is chosen once at start (TW_HEAP_COUNTING=1), so that every block freed was counted
// when it was handed out; the other benchmarks pay one branch.
// Resolved at the first allocation, before any static initializer's: 0 unread, 1 off, 2 on.
std::atomic<int> g_mode{0};
// Threads that race here read the same variable and store the same answer, so relaxed order is
// enough. A value starting with 1 gives mode 2; unset, empty or other text gives 1.
bool counting() {
    int mode = g_mode.load(std::memory_order_relaxed);
    if (mode == 0) {
        const char* v = std::getenv("TW_HEAP_COUNTING");
        mode = v != nullptr && v[0] == '1' ? 2 : 1;
        g_mode.store(mode, std::memory_order_relaxed);
    }
    return mode == 2;
}
std::atomic<uint64_t> g_in_use{0};
std::atomic<uint64_t> g_peak{0};

#if defined(__GLIBC__)
// The allocator's own size is asked for at both allocation and release, so the two amounts match
// without a stored header.
std::size_t block_size(void* p) { return malloc_usable_size(p); }
#else
std::size_t block_size(void*) { return 0; }
#endif

void* counted(void* p) {
    if (p == nullptr || !counting()) return p;
    const uint64_t now = g_in_use.fetch_add(block_size(p), std::memory_order_relaxed) + block_size(p);
    uint64_t most = g_peak.load(std::memory_order_relaxed);
    // A failed exchange reloads `most`, so the loop ends as soon as another thread has recorded a
    // peak at least as high.
    while (now > most && !g_peak.compare_exchange_weak(most, now, std::memory_order_relaxed)) {
    }
    return p;
}

void* allocate(std::size_t bytes) {
    // malloc(0) may return null, which would look like exhausted memory, so zero bytes become one.
    void* p = counted(std::malloc(bytes == 0 ? 1 : bytes));
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void* allocate_aligned(std::size_t bytes, std::size_t alignment) {
    void* p = nullptr;
    // posix_memalign rejects alignments below the size of a pointer, so smaller ones are raised to
    // it.
    if (posix_memalign(&p, alignment < sizeof(void*) ? sizeof(void*) : alignment, bytes == 0 ? 1 : bytes) != 0) {
        throw std::bad_alloc();
    }
    return counted(p);
}

void release(void* p) noexcept {
    if (p == nullptr) return;
    // The size must be read before the block is freed.
    if (counting()) g_in_use.fetch_sub(block_size(p), std::memory_order_relaxed);
    std::free(p);
}

}  // namespace

namespace tillerwise::bench {

bool heap_counting() { return counting(); }

uint64_t counted_heap_in_use() { return g_in_use.load(std::memory_order_relaxed); }

uint64_t take_heap_peak() {
    // With a peak of 900 and 300 in use, this returns 900 and leaves 300 as the new peak.
    return g_peak.exchange(g_in_use.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

}  // namespace tillerwise::bench

void* operator new(std::size_t bytes) { return allocate(bytes); }
void* operator new[](std::size_t bytes) { return allocate(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
    return counted(std::malloc(bytes == 0 ? 1 : bytes));
}
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
    return counted(std::malloc(bytes == 0 ? 1 : bytes));
}
void* operator new(std::size_t bytes, std::align_val_t a) { return allocate_aligned(bytes, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t bytes, std::align_val_t a) { return allocate_aligned(bytes, static_cast<std::size_t>(a)); }
void* operator new(std::size_t bytes, std::align_val_t a, const std::nothrow_t&) noexcept {
    // An exception leaving a noexcept function would end the program, so it becomes null.
    try {
        return allocate_aligned(bytes, static_cast<std::size_t>(a));
    } catch (...) {
        return nullptr;
    }
}
// free() takes blocks from both malloc and posix_memalign, so every form of delete can share one
// path.
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
