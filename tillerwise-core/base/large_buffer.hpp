#pragma once
// Large buffers that fill with few page faults: on Linux they may use transparent huge pages;
// elsewhere (the wasm build) these are plain allocations and no-ops.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace tillerwise::core {

// Asks for huge pages over the 2 MiB-aligned interior of a large buffer not yet written, one of
// 32 MiB or more (a mapping of its own); smaller ones are left alone.
void advise_huge_pages(void* data, std::size_t size);

// Asks for small pages over the whole pages inside [data, data + size), a part of a large buffer
// not yet written that is filled from another buffer given back as it goes: its pages are then
// taken no faster than the other's are given back.
void advise_small_pages(void* data, std::size_t size);

// Gives the whole pages inside [data, data + size) back to the system: they read as zeros
// afterwards. For buffers whose front has been read and will not be read again.
void discard_pages(void* data, std::size_t size);

// Gives the resident whole pages inside [data, data + size) of a read-only file mapping back to
// the system: they are read from the file again when next touched.
void release_file_pages(const void* data, std::size_t size);

// Gives back, a call at a time, the whole pages of bytes read front to back from `base` and not
// read again (as release_file_pages does: a read-only file mapping's pages are read from the file
// again when touched, other memory's read as zeros). Each call gives back those from where the
// call before ended, with the page that end cut, up to `end`: never the pages before again.
class PagesGivenBack {
public:
    explicit PagesGivenBack(const void* base) : base_(static_cast<const uint8_t*>(base)), from_(base_) {}
    void upto(const void* end);

private:
    const uint8_t* base_;
    const uint8_t* from_;
};

// Hands `visit` the bytes a MiB at a time, front to back, giving the whole pages of each step back
// to the system once it has been visited: for bytes that are not read again (a read-only file
// mapping's pages are read from the file again when touched, other memory's read as zeros).
void visit_giving_pages_back(std::span<const uint8_t> bytes,
                             const std::function<void(std::span<const uint8_t>)>& visit);

// Gives the free memory of the allocator's heap back to the system (glibc), so that what a
// finished phase of work freed is not counted beside what the next one writes.
void release_free_heap();

// Fixes the allocator's thresholds for a long-running process (glibc): blocks of 32 MiB or more
// are mapped on their own, and a thread's arena gives its free top back once that exceeds 8 MiB.
// Left to itself glibc raises the trim threshold to 64 MiB after a large block is freed, the
// whole of a thread's arena, and release_free_heap does not shrink a thread arena's top, so what
// a parse on a worker thread freed stayed resident. The arenas are two a core the process may
// run on, at most eight, so that the tops the threads leave are few. Called once, before other
// threads start.
void configure_process_heap();

// The cores the process may run on (its affinity), or `fallback` where that cannot be read.
int process_cores(int fallback);

// Faults in the pages of [data, data + size), a large buffer about to be written front to back,
// on threads of its own (one per 128 MiB, at most three) while the caller writes: the system's zeroing of fresh pages runs
// beside the writing instead of inside it. The contents are not touched. Stops (and joins) when
// destroyed; does nothing for small buffers or where there are no threads.
class PageFaultAhead {
public:
    PageFaultAhead(void* data, std::size_t size);
    ~PageFaultAhead();
    PageFaultAhead(const PageFaultAhead&) = delete;
    PageFaultAhead& operator=(const PageFaultAhead&) = delete;

private:
    struct Worker;
    std::atomic<bool> stop_{false};
    std::unique_ptr<Worker> worker_;
};

// Blocks of 4 MiB or more are mapped on their own and may use huge pages; smaller ones come
// from operator new.
void* allocate_large_buffer(std::size_t bytes);
void deallocate_large_buffer(void* p, std::size_t bytes) noexcept;

// The same with a power-of-two alignment: mapped blocks when the alignment is at most 4096,
// else aligned operator new. Freed with the same size and alignment.
void* allocate_aligned_large_buffer(std::size_t bytes, std::size_t alignment);
// As allocate_aligned_large_buffer, but nullptr where the memory cannot be had.
void* try_allocate_aligned_large_buffer(std::size_t bytes, std::size_t alignment) noexcept;
void deallocate_aligned_large_buffer(void* p, std::size_t bytes, std::size_t alignment) noexcept;

// Large buffers the process keeps for reuse, so that work done again (the next file of the same
// kind) writes into memory already in use rather than fresh pages. A block taken is at least
// `bytes` long and 4096-aligned; given back, it is kept (within a bound on the bytes and blocks
// kept, the smallest making room for bigger ones) or freed. Any thread may take and give back.
void* take_kept_large_buffer(std::size_t bytes);
// Blocks smaller than this are not kept when given back.
inline constexpr std::size_t kKeptLargeBufferMinBytes = std::size_t{1} << 20;
// `p` from take_kept_large_buffer.
void give_back_kept_large_buffer(void* p) noexcept;
// The usable size of a block taken and not given back yet.
std::size_t kept_large_buffer_size(const void* p) noexcept;
// The bytes kept for reuse now (not taken).
std::size_t kept_large_buffer_bytes() noexcept;

template <typename T>
struct KeptBufferAllocator {
    using value_type = T;
    KeptBufferAllocator() = default;
    template <typename U>
    KeptBufferAllocator(const KeptBufferAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(take_kept_large_buffer(n * sizeof(T))); }
    void deallocate(T* p, std::size_t) noexcept { give_back_kept_large_buffer(p); }
    template <typename U>
    bool operator==(const KeptBufferAllocator<U>&) const noexcept { return true; }
};

template <typename T>
struct LargeBufferAllocator {
    using value_type = T;
    LargeBufferAllocator() = default;
    template <typename U>
    LargeBufferAllocator(const LargeBufferAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(allocate_large_buffer(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { deallocate_large_buffer(p, n * sizeof(T)); }
    template <typename U>
    bool operator==(const LargeBufferAllocator<U>&) const noexcept { return true; }
};

}  // namespace tillerwise::core
