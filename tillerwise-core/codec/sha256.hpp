#pragma once
// SHA-256 (FIPS 180-4): streaming hasher with a resumable, serialisable state.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"

namespace tillerwise::core::codec {

inline constexpr std::size_t kSha256BlockSize = 64;
inline constexpr std::size_t kSha256DigestSize = 32;
// Longest message SHA-256 defines: 2^64 - 1 bits, kept here as whole bytes.
inline constexpr uint64_t kSha256MaxLengthBytes = (uint64_t{1} << 61) - 1;

using Sha256Digest = std::array<uint8_t, kSha256DigestSize>;

// Everything needed to resume a hash: the chaining words, the number of bytes absorbed,
// and the tail of the input that does not yet fill a block (length_bytes % 64 bytes).
struct Sha256State {
    std::array<uint32_t, 8> h{};
    uint64_t length_bytes = 0;
    std::vector<uint8_t> buffered;

    friend bool operator==(const Sha256State&, const Sha256State&) = default;
};

// A copy of a hasher is a checkpoint: both continue independently.
class Sha256 {
public:
    Sha256();

    void update(const void* data, std::size_t size);
    void update(std::span<const uint8_t> bytes) { update(bytes.data(), bytes.size()); }

    // Digest of everything absorbed so far; the hasher itself is left unchanged and may continue.
    Sha256Digest finish() const;

    uint64_t length_bytes() const { return length_; }

    Sha256State state() const;
    // Fails when the buffered tail does not match length_bytes % 64 or the length is out of range.
    static Result<Sha256> from_state(const Sha256State& state);

private:
    void compress_blocks(const uint8_t* blocks, std::size_t count);

    std::array<uint32_t, 8> h_;
    uint64_t length_ = 0;
    std::array<uint8_t, kSha256BlockSize> buffer_{};
};

Sha256Digest sha256(const void* data, std::size_t size);
inline Sha256Digest sha256(std::span<const uint8_t> bytes) { return sha256(bytes.data(), bytes.size()); }

// Byte form of a state: the eight words big-endian (32 bytes), length_bytes big-endian (8 bytes),
// then the buffered tail. Its size is therefore 40 + length_bytes % 64.
std::vector<uint8_t> encode_sha256_state(const Sha256State& state);
Result<Sha256State> decode_sha256_state(std::span<const uint8_t> bytes);

}  // namespace tillerwise::core::codec
