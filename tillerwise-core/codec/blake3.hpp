#pragma once
// BLAKE3: streaming hasher with extendable output, keyed and key-derivation modes. Whole chunks
// and parent nodes are compressed several at a time with the widest vector unit the processor has
// (AVX-512, AVX2 or SSE4.1 chosen at run time, SIMD128 in WebAssembly builds); portable code otherwise.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tillerwise::core::codec {

inline constexpr std::size_t kBlake3OutLen = 32;
inline constexpr std::size_t kBlake3KeyLen = 32;
inline constexpr std::size_t kBlake3BlockLen = 64;
inline constexpr std::size_t kBlake3ChunkLen = 1024;

using Blake3Digest = std::array<uint8_t, kBlake3OutLen>;

// The implementations of the many-input compression. Every one gives the same output.
enum class Blake3Backend { portable, sse41, avx2, simd128, avx512 };

// The backends this processor runs, portable first; the fastest is in use unless one is chosen.
std::span<const Blake3Backend> blake3_available_backends();
Blake3Backend blake3_backend();
// Switches all hashing of the process to `backend`; false (and no change) if it cannot run here.
bool set_blake3_backend(Blake3Backend backend);

// A copy of a hasher is a checkpoint: both continue independently.
class Blake3 {
public:
    // Plain hash mode.
    Blake3();
    // Keyed hash mode (a MAC with a 32-byte key).
    static Blake3 keyed(const std::array<uint8_t, kBlake3KeyLen>& key);
    // Key derivation: the hasher returned absorbs the key material; `context` should be a
    // fixed string naming the application and the purpose of the key.
    static Blake3 derive_key(std::string_view context);

    void update(const void* data, std::size_t size);
    void update(std::span<const uint8_t> bytes) { update(bytes.data(), bytes.size()); }
    // The same state as update(); a large input's whole subtrees are hashed on several threads
    // (a few, where the build has threads), then merged in order.
    void update_parallel(const void* data, std::size_t size);
    void update_parallel(std::span<const uint8_t> bytes) { update_parallel(bytes.data(), bytes.size()); }

    // The first 32 bytes of the output; the hasher is left unchanged and may continue.
    Blake3Digest finalize() const;
    // `size` bytes of the extendable output starting at byte `seek` of it.
    void finalize_xof(uint8_t* out, std::size_t size, uint64_t seek = 0) const;

private:
    using Words = std::array<uint32_t, 8>;
    struct Output;

    Blake3(const Words& key, uint32_t flags);
    Output chunk_output() const;
    Output parent_output(const Words& left, const Words& right) const;
    void add_chunks(const uint8_t* const* chunks, std::size_t count);
    // The chaining value of the complete subtree of `count` chunks (a power of two) whose first
    // chunk is number `counter` (a multiple of `count`).
    Words subtree_cv(const uint8_t* input, std::size_t count, uint64_t counter) const;
    // Appends such a subtree at the current chunk count, which `count` divides.
    void push_subtree(const Words& cv, uint64_t count);

    Words key_;
    uint32_t flags_;
    // The bytes of the last chunk, compressed only once more input follows it (or at the end).
    uint64_t chunk_counter_ = 0;
    std::array<uint8_t, kBlake3ChunkLen> chunk_{};
    uint16_t chunk_len_ = 0;
    // Chaining values of completed subtrees, one per set bit of the chunk count (at most 2^54 chunks).
    uint8_t stack_len_ = 0;
    std::array<Words, 54> stack_{};
};

Blake3Digest blake3(const void* data, std::size_t size);
inline Blake3Digest blake3(std::span<const uint8_t> bytes) { return blake3(bytes.data(), bytes.size()); }

}  // namespace tillerwise::core::codec
