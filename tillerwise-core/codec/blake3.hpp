#pragma once
// BLAKE3: streaming hasher with extendable output, keyed and key-derivation modes
// (portable scalar implementation).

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

    // The first 32 bytes of the output; the hasher is left unchanged and may continue.
    Blake3Digest finalize() const;
    // `size` bytes of the extendable output starting at byte `seek` of it.
    void finalize_xof(uint8_t* out, std::size_t size, uint64_t seek = 0) const;

private:
    using Words = std::array<uint32_t, 8>;
    struct Output;

    Blake3(const Words& key, uint32_t flags);
    std::size_t chunk_len() const { return std::size_t{blocks_compressed_} * kBlake3BlockLen + block_len_; }
    void chunk_update(const uint8_t* data, std::size_t size);
    Output chunk_output() const;
    Output parent_output(const Words& left, const Words& right) const;
    void push_chunk_cv(Words cv, uint64_t total_chunks);

    Words key_;
    uint32_t flags_;
    // Current chunk.
    Words chunk_cv_;
    uint64_t chunk_counter_ = 0;
    std::array<uint8_t, kBlake3BlockLen> block_{};
    uint8_t block_len_ = 0;
    uint8_t blocks_compressed_ = 0;
    // Chaining values of completed subtrees, one per set bit of the chunk count (at most 2^54 chunks).
    uint8_t stack_len_ = 0;
    std::array<Words, 54> stack_{};
};

Blake3Digest blake3(const void* data, std::size_t size);
inline Blake3Digest blake3(std::span<const uint8_t> bytes) { return blake3(bytes.data(), bytes.size()); }

}  // namespace tillerwise::core::codec
