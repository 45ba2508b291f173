// Canonical float digest feeds.

#include "imports/archive_incremental/archive_incremental.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <vector>

namespace tillerwise::core::imports::archive_incremental {
namespace {

using codec::Sha256;
using codec::Sha256Digest;

// Writes each word lowest byte first by shifting, so the expected bytes do not depend on the
// host's byte order.
template <typename Bits>
std::vector<uint8_t> le_bytes(const std::vector<Bits>& words) {
    std::vector<uint8_t> out;
    for (const Bits w : words) {
        for (std::size_t i = 0; i < sizeof(Bits); ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
    }
    return out;
}

// Hashes the bytes in a single update, the reference for the feeds below.
Sha256Digest digest_of(const std::vector<uint8_t>& bytes) {
    Sha256 h;
    h.update(bytes.data(), bytes.size());
    return h.finish();
}

TEST(ArchiveIncrementalTest, CanonicalBits) {
    struct Case32 {
        uint32_t in, out;
    };
    // NaNs of either sign and any payload collapse to one quiet NaN, and -0 becomes +0. Infinities
    // keep their sign, and 0x80000001, the smallest negative subnormal, stays as it is: being
    // close to zero is not enough.
    const Case32 f32[] = {
        {0x7FC00000u, 0x7FC00000u}, {0x7F800001u, 0x7FC00000u}, {0xFFC00123u, 0x7FC00000u},
        {0x80000000u, 0u},          {0x7F800000u, 0x7F800000u}, {0xFF800000u, 0xFF800000u},
        {0x3F800000u, 0x3F800000u}, {0x80000001u, 0x80000001u},
    };
    for (const Case32& c : f32) EXPECT_EQ(canonical_f32_bits(c.in), c.out) << std::hex << c.in;
    struct Case64 {
        uint64_t in, out;
    };
    const Case64 f64[] = {
        {0xFFF8000000000001ull, 0x7FF8000000000000ull},
        {0x7FF0000000000001ull, 0x7FF8000000000000ull},
        {0x8000000000000000ull, 0ull},
        {0xFFF0000000000000ull, 0xFFF0000000000000ull},
        {0xBFF0000000000000ull, 0xBFF0000000000000ull},
    };
    for (const Case64& c : f64) EXPECT_EQ(canonical_f64_bits(c.in), c.out) << std::hex << c.in;
}

TEST(ArchiveIncrementalTest, FeedsHashTheCanonicalBytes) {
    // 1025 values span a full staging buffer and a rest.
    std::vector<float> values(1025);
    std::vector<uint32_t> canonical(values.size());
    // Mixes ordinary values with NaNs whose payload is the index, and with negative zeros. The
    // zero is written last, so it wins where both conditions hold, as at index 38.
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<float>(i) * 0.25f - 7.0f;
        if (i % 7 == 3) values[i] = std::bit_cast<float>(uint32_t{0xFFC00000u} | static_cast<uint32_t>(i));
        if (i % 11 == 5) values[i] = -0.0f;
        canonical[i] = canonical_f32_bits(std::bit_cast<uint32_t>(values[i]));
    }
    const Sha256Digest expected = digest_of(le_bytes(canonical));

    Sha256 whole;
    hash_canonical_f32_values(whole, values);
    EXPECT_EQ(whole.finish(), expected);

    // Cutting the input at 1000 must not matter: the digest depends on the values, not on how they
    // are divided between calls.
    Sha256 split;
    hash_canonical_f32_values(split, std::span<const float>(values).first(1000));
    hash_canonical_f32_values(split, std::span<const float>(values).subspan(1000));
    EXPECT_EQ(split.finish(), expected);

    // The same values from raw bytes at an odd offset, with 3 trailing bytes ignored.
    std::vector<uint8_t> raw(1 + values.size() * 4 + 3, 0xAB);
    std::memcpy(raw.data() + 1, values.data(), values.size() * 4);
    Sha256 from_bytes;
    hash_canonical_f32_bytes(from_bytes, std::span<const uint8_t>(raw).subspan(1));
    EXPECT_EQ(from_bytes.finish(), expected);

    std::vector<double> doubles = {1.5, -0.0, std::numeric_limits<double>::quiet_NaN(),
                                   -std::numeric_limits<double>::signaling_NaN(), 1e300};
    std::vector<double> clean = {1.5, 0.0, std::bit_cast<double>(0x7FF8000000000000ull),
                                 std::bit_cast<double>(0x7FF8000000000000ull), 1e300};
    Sha256 a, b, c;
    hash_canonical_f64_values(a, doubles);
    hash_canonical_f64_values(b, clean);
    // 47 bytes hold five whole doubles; the last 7 must be ignored.
    std::vector<uint8_t> bytes(doubles.size() * 8 + 7);
    std::memcpy(bytes.data(), doubles.data(), doubles.size() * 8);
    hash_canonical_f64_bytes(c, bytes);
    EXPECT_EQ(a.finish(), b.finish());
    EXPECT_EQ(c.finish(), b.finish());
    // Five doubles of 8 bytes; the length can still be read after finish().
    EXPECT_EQ(a.length_bytes(), 40u);
}

TEST(ArchiveIncrementalTest, ShortInputsLeaveTheDigestUnchanged) {
    Sha256 h;
    const Sha256Digest empty = h.finish();
    hash_canonical_f32_values(h, {});
    hash_canonical_f64_values(h, {});
    const uint8_t three[3] = {1, 2, 3};
    // One byte short of a double, so the f64 feed takes nothing, while the f32 feed finds one
    // whole value in the first four bytes.
    const uint8_t seven[7] = {0, 0, 0x80, 0x3F, 9, 9, 9};
    hash_canonical_f32_bytes(h, three);
    hash_canonical_f64_bytes(h, seven);
    EXPECT_EQ(h.finish(), empty);
    hash_canonical_f32_bytes(h, seven);  // one f32 (1.0f), 3 bytes ignored
    EXPECT_EQ(h.length_bytes(), 4u);
    // finish() was already called on this hash, and it still goes on from where it was: the digest
    // covers exactly the four bytes added since.
    EXPECT_EQ(h.finish(), digest_of({0, 0, 0x80, 0x3F}));
}

}  // namespace
}  // namespace tillerwise::core::imports::archive_incremental
