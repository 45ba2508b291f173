#include "imports/archive_incremental/archive_incremental.hpp"

#include "base/bit_cast.hpp"

#include <array>

namespace tillerwise::core::imports::archive_incremental {
namespace {

constexpr std::size_t kStagingBytes = 4096;

template <typename Bits>
Bits read_le(const uint8_t* p) {
    Bits v = 0;
    for (std::size_t i = 0; i < sizeof(Bits); ++i) v |= static_cast<Bits>(p[i]) << (8 * i);
    return v;
}

template <typename Bits>
void write_le(uint8_t* p, Bits v) {
    for (std::size_t i = 0; i < sizeof(Bits); ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Stages the canonical bytes of `count` values (bits_at(i) gives the raw bits of value i) in a
// fixed buffer and feeds each full buffer, then the filled rest, in one update.
template <typename Bits, typename BitsAt>
void feed_canonical(codec::Sha256& digest, std::size_t count, BitsAt&& bits_at) {
    constexpr std::size_t kPerStage = kStagingBytes / sizeof(Bits);
    std::array<uint8_t, kStagingBytes> staging;
    std::size_t done = 0;
    while (done < count) {
        const std::size_t n = count - done < kPerStage ? count - done : kPerStage;
        for (std::size_t i = 0; i < n; ++i) {
            Bits bits = bits_at(done + i);
            if constexpr (sizeof(Bits) == 4) {
                bits = canonical_f32_bits(bits);
            } else {
                bits = canonical_f64_bits(bits);
            }
            write_le(staging.data() + i * sizeof(Bits), bits);
        }
        digest.update(staging.data(), n * sizeof(Bits));
        done += n;
    }
}

}  // namespace

uint32_t canonical_f32_bits(uint32_t bits) {
    if ((bits & 0x7F800000u) == 0x7F800000u && (bits & 0x007FFFFFu) != 0) return 0x7FC00000u;
    return bits == 0x80000000u ? 0u : bits;
}

uint64_t canonical_f64_bits(uint64_t bits) {
    constexpr uint64_t kExponent = 0x7FF0000000000000ull;
    if ((bits & kExponent) == kExponent && (bits & 0x000FFFFFFFFFFFFFull) != 0) return 0x7FF8000000000000ull;
    return bits == 0x8000000000000000ull ? 0u : bits;
}

void hash_canonical_f32_values(codec::Sha256& digest, std::span<const float> values) {
    feed_canonical<uint32_t>(digest, values.size(), [&](std::size_t i) { return bit_cast<uint32_t>(values[i]); });
}

void hash_canonical_f64_values(codec::Sha256& digest, std::span<const double> values) {
    feed_canonical<uint64_t>(digest, values.size(), [&](std::size_t i) { return bit_cast<uint64_t>(values[i]); });
}

void hash_canonical_f32_bytes(codec::Sha256& digest, std::span<const uint8_t> bytes) {
    const uint8_t* p = bytes.data();
    feed_canonical<uint32_t>(digest, bytes.size() / 4, [p](std::size_t i) { return read_le<uint32_t>(p + i * 4); });
}

void hash_canonical_f64_bytes(codec::Sha256& digest, std::span<const uint8_t> bytes) {
    const uint8_t* p = bytes.data();
    feed_canonical<uint64_t>(digest, bytes.size() / 8, [p](std::size_t i) { return read_le<uint64_t>(p + i * 8); });
}

}  // namespace tillerwise::core::imports::archive_incremental
