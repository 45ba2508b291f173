#include "base/large_buffer.hpp"

#include <cstdint>
#include <new>

#if defined(__linux__) && !defined(__EMSCRIPTEN__)
#include <sys/mman.h>
#define TW_MAPPED_BUFFERS 1
#endif

namespace tillerwise::core {

namespace {
#ifdef TW_MAPPED_BUFFERS
constexpr std::size_t kMappedBufferBytes = std::size_t{4} << 20;
#endif
}  // namespace

void advise_huge_pages(void* data, std::size_t size) {
#if defined(TW_MAPPED_BUFFERS) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHugePage = std::uintptr_t{1} << 21;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = (start + size) & ~(kHugePage - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

void discard_pages(void* data, std::size_t size) {
#ifdef TW_MAPPED_BUFFERS
    constexpr std::uintptr_t kPage = std::uintptr_t{1} << 12;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (start + kPage - 1) & ~(kPage - 1);
    const std::uintptr_t end = (start + size) & ~(kPage - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
#else
    (void)data;
    (void)size;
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

}  // namespace tillerwise::core
