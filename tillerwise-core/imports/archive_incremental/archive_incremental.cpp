/*
 * Feeds floating-point values into a running SHA-256 digest after reducing equivalent bit patterns
 * to one. The four public feeds differ only in word size and in how the input is handed over, and
 * all run through feed_canonical. The same values therefore add the same bytes to the digest
 * whether they arrive as a typed span or as raw bytes.
 */
#include "imports/archive_incremental/archive_incremental.hpp"


#include <bit>
#include <cstring>

namespace tillerwise::core::imports::archive_incremental {
namespace {

static_assert(std::endian::native == std::endian::little, "the feeds copy little-endian words as they are");

// One update covers up to 1024 floats or 512 doubles.
constexpr std::size_t kStagingBytes = 4096;

template <typename Bits>
Bits canonical_bits(Bits bits) {
    if constexpr (sizeof(Bits) == 4) {
        return canonical_f32_bits(bits);
    } else {
        return canonical_f64_bits(bits);
    }
}

// Copies up to a staging buffer's worth of words at a time (any alignment), canonicalises them
// in place and feeds each filled buffer in one update.
template <typename Bits>
void feed_canonical(codec::Sha256& digest, const void* data, std::size_t count) {
    constexpr std::size_t kPerStage = kStagingBytes / sizeof(Bits);
    Bits staging[kPerStage];
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (count > 0) {
        // The last round takes what is left: 1500 floats go in as 1024 and then 476. An empty
        // input never enters the loop and leaves the digest untouched.
        const std::size_t n = count < kPerStage ? count : kPerStage;
        std::memcpy(staging, bytes, n * sizeof(Bits));
        for (std::size_t i = 0; i < n; ++i) staging[i] = canonical_bits(staging[i]);
        digest.update(staging, n * sizeof(Bits));
        bytes += n * sizeof(Bits);
        count -= n;
    }
}

}  // namespace

uint32_t canonical_f32_bits(uint32_t bits) {
    // Dropping the sign bit lets one comparison catch NaNs of both signs. Infinity has exactly the
    // magnitude 0x7F800000, so it passes through with its sign, while 0x80000000 (-0.0) becomes 0.
    const uint32_t magnitude = bits & 0x7FFFFFFFu;
    if (magnitude > 0x7F800000u) return 0x7FC00000u;
    return magnitude == 0 ? 0u : bits;
}

uint64_t canonical_f64_bits(uint64_t bits) {
    const uint64_t magnitude = bits & 0x7FFFFFFFFFFFFFFFull;
    if (magnitude > 0x7FF0000000000000ull) return 0x7FF8000000000000ull;
    return magnitude == 0 ? 0u : bits;
}

void hash_canonical_f32_values(codec::Sha256& digest, std::span<const float> values) {
    feed_canonical<uint32_t>(digest, values.data(), values.size());
}

void hash_canonical_f64_values(codec::Sha256& digest, std::span<const double> values) {
    feed_canonical<uint64_t>(digest, values.data(), values.size());
}

void hash_canonical_f32_bytes(codec::Sha256& digest, std::span<const uint8_t> bytes) {
    feed_canonical<uint32_t>(digest, bytes.data(), bytes.size() / 4);
}

void hash_canonical_f64_bytes(codec::Sha256& digest, std::span<const uint8_t> bytes) {
    feed_canonical<uint64_t>(digest, bytes.data(), bytes.size() / 8);
}

}  // namespace tillerwise::core::imports::archive_incremental
