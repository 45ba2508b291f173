#include "base/large_buffer.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#include <sched.h>
#endif

#if defined(__linux__) && !defined(__EMSCRIPTEN__)
#include <sys/mman.h>

#include <thread>
#define TW_MAPPED_BUFFERS 1
#endif

namespace tillerwise::core {

#ifdef TW_MAPPED_BUFFERS
namespace {
constexpr std::size_t kMappedBufferBytes = std::size_t{4} << 20;
constexpr std::uintptr_t kSmallPage = std::uintptr_t{1} << 12;
// Blocks this large have a mapping of their own whatever the allocator's threshold (glibc's
// largest on 64-bit systems).
constexpr std::size_t kOwnMappingBytes = std::size_t{32} << 20;

// Gives `advice` for the whole pages of `page` bytes inside [data, data + size).
void advise_whole_pages(void* data, std::size_t size, std::uintptr_t page, int advice) {
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (start + page - 1) & ~(page - 1);
    const std::uintptr_t end = (start + size) & ~(page - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, advice);
}
}  // namespace
#endif

void advise_huge_pages(void* data, std::size_t size) {
#if defined(TW_MAPPED_BUFFERS) && defined(MADV_HUGEPAGE)
    // A smaller block may lie in an allocator arena, where the advice outlives the block: the
    // small blocks placed there later, and the system's background merging of their pages, would
    // each make a whole huge page resident.
    if (size < kOwnMappingBytes) return;
    advise_whole_pages(data, size, std::uintptr_t{1} << 21, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

void advise_small_pages(void* data, std::size_t size) {
#if defined(TW_MAPPED_BUFFERS) && defined(MADV_NOHUGEPAGE)
    advise_whole_pages(data, size, kSmallPage, MADV_NOHUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

void discard_pages(void* data, std::size_t size) {
#ifdef TW_MAPPED_BUFFERS
    advise_whole_pages(data, size, kSmallPage, MADV_DONTNEED);
#else
    (void)data;
    (void)size;
#endif
}

void release_file_pages(const void* data, std::size_t size) { discard_pages(const_cast<void*>(data), size); }

void PagesGivenBack::upto(const void* end) {
    constexpr std::size_t kPage = 4096;  // the page the call before's end cut is given back now
    const auto* to = static_cast<const uint8_t*>(end);
    const uint8_t* start = static_cast<std::size_t>(from_ - base_) < kPage ? base_ : from_ - kPage;
    if (to > start) release_file_pages(start, static_cast<std::size_t>(to - start));
    if (to > from_) from_ = to;
}

void visit_giving_pages_back(std::span<const uint8_t> bytes,
                             const std::function<void(std::span<const uint8_t>)>& visit) {
    constexpr std::size_t kStep = std::size_t{1} << 20;
    PagesGivenBack behind(bytes.data());
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t n = std::min(kStep, bytes.size() - at);
        visit(bytes.subspan(at, n));
        at += n;
        behind.upto(bytes.data() + at);
    }
}

// A sanitized build allocates from the sanitizer's heap, not glibc's: trimming glibc's there
// would only start its allocator, from several threads at once.
#if defined(__SANITIZE_ADDRESS__)
#define TW_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TW_SANITIZER_HEAP 1
#endif
#endif

void release_free_heap() {
#if defined(__GLIBC__) && !defined(TW_SANITIZER_HEAP)
    malloc_trim(0);
#endif
}

void configure_process_heap() {
#if defined(__GLIBC__) && !defined(TW_SANITIZER_HEAP)
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 8 << 20);
    // Two arenas a core the process may run on, at most eight, where glibc would make one a
    // thread up to eight a core: each arena keeps its free top resident up to the trim threshold,
    // and the worker pool's threads, one a core of the machine, take turns at the imports. Fewer
    // than two a core put the parses running at once in one arena, whose freed blocks then lie
    // between each other's and stay resident.
    mallopt(M_ARENA_MAX, std::clamp(process_cores(2) * 2, 2, 8));
#endif
}

int process_cores(int fallback) {
#ifdef __GLIBC__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
#endif
    return fallback;
}

struct PageFaultAhead::Worker {
#ifdef TW_MAPPED_BUFFERS
    std::atomic<std::uintptr_t> next{0};
    std::vector<std::thread> threads;
#endif
};

PageFaultAhead::PageFaultAhead(void* data, std::size_t size) {
#ifdef TW_MAPPED_BUFFERS
    // Linux 5.14's populate-for-writing advice; older kernels refuse it and nothing is done.
    constexpr int kPopulateWrite = 23;
    constexpr std::size_t kMinBytes = std::size_t{64} << 20;
    constexpr std::uintptr_t kPage = kSmallPage;
    // One thread per 128 MiB, at most three: the zeroing of fresh pages is the system's work, and
    // one thread of it falls behind a writer that streams.
    constexpr std::size_t kBytesPerThread = std::size_t{128} << 20;
    constexpr std::size_t kMaxThreads = 3;
    if (size < kMinBytes) return;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (start + kPage - 1) & ~(kPage - 1);
    const std::uintptr_t end = (start + size) & ~(kPage - 1);
    const std::size_t threads = std::clamp<std::size_t>(size / kBytesPerThread, 1, kMaxThreads);
    try {
        auto worker = std::make_unique<Worker>();
        worker->next.store(begin, std::memory_order_relaxed);
        // Each thread takes the next 8 MiB in address order, the order the writer goes.
        Worker* w = worker.get();
        for (std::size_t t = 0; t < threads; ++t) {
            try {
                w->threads.emplace_back([this, w, end] {
                constexpr std::uintptr_t kStep = std::uintptr_t{8} << 20;
                while (!stop_.load(std::memory_order_relaxed)) {
                    const std::uintptr_t at = w->next.fetch_add(kStep, std::memory_order_relaxed);
                    if (at >= end) break;
                    const std::uintptr_t n = std::min(kStep, end - at);
                    if (madvise(reinterpret_cast<void*>(at), n, kPopulateWrite) != 0) break;
                }
                });
            } catch (...) {
                break;  // fewer threads: the writer faults the rest in itself
            }
        }
        worker_ = std::move(worker);
    } catch (...) {
        // No thread: the writer faults its pages in itself.
    }
#else
    (void)data;
    (void)size;
#endif
}

PageFaultAhead::~PageFaultAhead() {
    stop_.store(true, std::memory_order_relaxed);
#ifdef TW_MAPPED_BUFFERS
    if (worker_) {
        for (std::thread& t : worker_->threads) {
            if (t.joinable()) t.join();
        }
    }
#endif
}

void* allocate_large_buffer(std::size_t bytes) {
#ifdef TW_MAPPED_BUFFERS
    if (bytes >= kMappedBufferBytes) {
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
        madvise(p, bytes, MADV_HUGEPAGE);
#endif
        return p;
    }
#endif
    return ::operator new(bytes);
}

void deallocate_large_buffer(void* p, std::size_t bytes) noexcept {
#ifdef TW_MAPPED_BUFFERS
    if (bytes >= kMappedBufferBytes) {
        munmap(p, bytes);
        return;
    }
#endif
    ::operator delete(p, bytes);
}

namespace {
bool mapped_aligned(std::size_t bytes, std::size_t alignment) {
#ifdef TW_MAPPED_BUFFERS
    return bytes >= kMappedBufferBytes && alignment <= 4096;
#else
    (void)bytes;
    (void)alignment;
    return false;
#endif
}
}  // namespace

void* allocate_aligned_large_buffer(std::size_t bytes, std::size_t alignment) {
    if (mapped_aligned(bytes, alignment)) return allocate_large_buffer(bytes);
    return ::operator new(bytes == 0 ? 1 : bytes, std::align_val_t(alignment));
}

void* try_allocate_aligned_large_buffer(std::size_t bytes, std::size_t alignment) noexcept {
#ifdef TW_MAPPED_BUFFERS
    if (mapped_aligned(bytes, alignment)) {
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
        madvise(p, bytes, MADV_HUGEPAGE);
#endif
        return p;
    }
#endif
    return ::operator new(bytes == 0 ? 1 : bytes, std::align_val_t(alignment), std::nothrow);
}

void deallocate_aligned_large_buffer(void* p, std::size_t bytes, std::size_t alignment) noexcept {
    if (mapped_aligned(bytes, alignment)) {
        deallocate_large_buffer(p, bytes);
        return;
    }
    ::operator delete(p, std::align_val_t(alignment));
}

namespace {

constexpr std::size_t kKeptAlignment = 4096;
constexpr std::size_t kKeptMaxBytes = std::size_t{256} << 20;
constexpr std::size_t kKeptMaxBlocks = 16;
constexpr std::size_t kKeptGranule = std::size_t{2} << 20;

struct KeptBlock {
    void* data;
    std::size_t size;
};

struct KeptBuffers {
    std::mutex mutex;
    std::vector<KeptBlock> free;    // kept for reuse
    std::vector<KeptBlock> taken;   // handed out
    std::size_t free_bytes = 0;
};

// Never destroyed: blocks given back during exit still find it.
KeptBuffers& kept_buffers() {
    static KeptBuffers* kept = new KeptBuffers();
    return *kept;
}

bool over_bound(const KeptBuffers& k, std::size_t adding) {
    return k.free.size() >= kKeptMaxBlocks || k.free_bytes + adding > kKeptMaxBytes;
}

}  // namespace

void* take_kept_large_buffer(std::size_t bytes) {
    auto& k = kept_buffers();
    {
        std::lock_guard<std::mutex> lock(k.mutex);
        auto best = k.free.end();
        for (auto it = k.free.begin(); it != k.free.end(); ++it) {
            if (it->size >= bytes && (best == k.free.end() || it->size < best->size)) best = it;
        }
        if (best != k.free.end()) {
            const KeptBlock block = *best;
            k.free.erase(best);
            k.free_bytes -= block.size;
            k.taken.push_back(block);
            return block.data;
        }
    }
    const std::size_t size = bytes < kKeptLargeBufferMinBytes ? std::max<std::size_t>(bytes, 1)
                                                   : (bytes + kKeptGranule - 1) / kKeptGranule * kKeptGranule;
    void* data = allocate_aligned_large_buffer(size, kKeptAlignment);
    std::lock_guard<std::mutex> lock(k.mutex);
    k.taken.push_back({data, size});
    return data;
}

void give_back_kept_large_buffer(void* p) noexcept {
    if (p == nullptr) return;
    auto& k = kept_buffers();
    KeptBlock dropped[kKeptMaxBlocks];
    std::size_t dropped_count = 0;
    KeptBlock block{nullptr, 0};
    {
        std::lock_guard<std::mutex> lock(k.mutex);
        const auto it = std::find_if(k.taken.begin(), k.taken.end(), [p](const KeptBlock& b) { return b.data == p; });
        if (it == k.taken.end()) return;
        block = *it;
        k.taken.erase(it);
        bool keep = block.size >= kKeptLargeBufferMinBytes;
        if (keep && over_bound(k, block.size)) {
            std::sort(k.free.begin(), k.free.end(), [](const KeptBlock& a, const KeptBlock& b) { return a.size > b.size; });
            while (!k.free.empty() && k.free.back().size < block.size && over_bound(k, block.size)) {
                k.free_bytes -= k.free.back().size;
                dropped[dropped_count++] = k.free.back();
                k.free.pop_back();
            }
            keep = !over_bound(k, block.size);
        }
        if (keep) {
            k.free.push_back(block);
            k.free_bytes += block.size;
            block = {nullptr, 0};
        }
    }
    // Freed outside the lock.
    for (std::size_t i = 0; i < dropped_count; ++i) {
        deallocate_aligned_large_buffer(dropped[i].data, dropped[i].size, kKeptAlignment);
    }
    if (block.data != nullptr) deallocate_aligned_large_buffer(block.data, block.size, kKeptAlignment);
}

std::size_t kept_large_buffer_size(const void* p) noexcept {
    auto& k = kept_buffers();
    std::lock_guard<std::mutex> lock(k.mutex);
    for (const KeptBlock& b : k.taken) {
        if (b.data == p) return b.size;
    }
    return 0;
}

std::size_t kept_large_buffer_bytes() noexcept {
    auto& k = kept_buffers();
    std::lock_guard<std::mutex> lock(k.mutex);
    return k.free_bytes;
}

}  // namespace tillerwise::core
