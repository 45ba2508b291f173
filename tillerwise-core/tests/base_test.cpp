/*
 * Exercises the low-level helpers the core is built on: results that carry a value or an error,
 * arithmetic that stops at type limits, maths shortcuts, and buffers for bytes, text and large
 * blocks. Most tests compare with literal values at the edges of a type's range; the maths
 * shortcuts are held against the standard library, bit for bit. The tests stand alone except for
 * the store of kept large buffers, which outlives a single call. That test therefore measures
 * changes in the byte count instead of assuming the store starts empty.
 */
#include "base/bit_cast.hpp"
#include "base/large_buffer.hpp"
#include "base/library_math.hpp"
#include "base/pieced_bytes.hpp"
#include "base/result.hpp"
#include "base/saturating.hpp"
#include "base/whole_numbers.hpp"
#include "text/text_buffer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace tillerwise::core {
namespace {

// Both return statements convert implicitly into the Result, one from a plain int and one from
// err. A negative odd number also takes the error path, because -3 % 2 is -1 and not 0.
Result<int> half(int value) {
    if (value % 2 != 0) return err("odd value " + std::to_string(value));
    return value / 2;
}

TEST(ResultTest, CarriesValueOrError) {
    auto good = half(8);
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 4);
    auto bad = half(3);
    // The result itself is tested here, through its bool conversion, where the good case went
    // through ok(); both must agree on which side is held.
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "odd value 3");
    EXPECT_EQ(bad.value_or(-1), -1);
}

TEST(ResultTest, MoveOnlyValuesAndCustomErrors) {
    enum class Code { missing, invalid };
    Result<std::unique_ptr<int>, Code> owned(std::make_unique<int>(7));
    // The result has to be given up as an rvalue: a unique_ptr cannot be copied, so value() can
    // only move it out.
    std::unique_ptr<int> taken = std::move(owned).value();
    EXPECT_EQ(*taken, 7);
    // Naming Err<Code> marks the value as the error side, with an enum in place of the string
    // error used by half.
    Result<std::unique_ptr<int>, Code> failed(Err<Code>{Code::invalid});
    EXPECT_EQ(failed.error(), Code::invalid);
    Status<std::string> done(unit);
    EXPECT_TRUE(done.ok());
}

TEST(SaturatingTest, StopsAtLimits) {
    constexpr auto u64max = std::numeric_limits<uint64_t>::max();
    constexpr auto i64max = std::numeric_limits<int64_t>::max();
    constexpr auto i64min = std::numeric_limits<int64_t>::min();
    // Plain unsigned addition would wrap here to 3; the saturated sum stays at the maximum.
    EXPECT_EQ(saturating_add<uint64_t>(u64max - 1, 5), u64max);
    // Wrapping would give 4294967294, as 3 - 5 has no unsigned value.
    EXPECT_EQ(saturating_sub<uint32_t>(3, 5), 0u);
    EXPECT_EQ(saturating_add<int64_t>(i64max, 1), i64max);
    EXPECT_EQ(saturating_add<int64_t>(i64min, -1), i64min);
    EXPECT_EQ(saturating_sub<int64_t>(i64min, 1), i64min);
    // Negating the minimum gives 2^63, one more than int64_t can hold, so even a subtraction from
    // zero has to be caught.
    EXPECT_EQ(saturating_sub<int64_t>(0, i64min), i64max);
    // The product is -4,900,000,000, below the int32_t minimum of -2,147,483,648; the sign of the
    // true result picks the limit.
    EXPECT_EQ(saturating_mul<int32_t>(-70000, 70000), std::numeric_limits<int32_t>::min());
    // 300 * 300 is 90000, which fits the int that uint16_t operands are promoted to, so the limit
    // must be applied to the narrow type.
    EXPECT_EQ(saturating_mul<uint16_t>(300, 300), 65535);
    uint32_t counter = std::numeric_limits<uint32_t>::max();
    saturating_increment(counter);
    EXPECT_EQ(counter, std::numeric_limits<uint32_t>::max());

    EXPECT_EQ(saturating_cast<uint8_t>(-5), 0);
    EXPECT_EQ(saturating_cast<uint8_t>(300), 255);
    EXPECT_EQ(saturating_cast<int8_t>(int64_t{-1000}), -128);
    // Casts between signed and unsigned need care in the comparison: converted to uint64_t, a -1
    // would look like the largest value instead of one below zero.
    EXPECT_EQ(saturating_cast<int32_t>(u64max), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(saturating_cast<uint64_t>(int64_t{-1}), 0u);
    EXPECT_EQ(saturating_cast<int64_t>(uint32_t{7}), 7);
}

// Agrees with rounding both values half away from zero wherever it says yes.
TEST(WholeNumbersTest, NextWholeNumberWithoutRounding) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Near 2^52 doubles become one apart, so the third row is the last step at which halves still
    // exist below. Adding 1 to infinity leaves infinity, yet equal infinities must not count as a
    // step.
    struct Case {
        double a, b;
        bool next;
    } cases[] = {
        {1, 2, true},       {-1, 0, true},       {0x1p52 - 1, 0x1p52, true}, {0x1p52, 0x1p52 + 2, false},
        {1.5, 2.5, false},  {1, 2.0000001, false}, {2, 2, false},            {nan, nan, false},
        {inf, inf, false},  {-inf, -inf, false},  {1, nan, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_next_whole_number(c.a, c.b), c.next) << c.a << " " << c.b;
        // The check runs one way only. For 1.5 and 2.5 rounding gives 2 and 3, a step of one, but
        // the function still answers false because neither input is whole.
        if (c.next) EXPECT_EQ(std::round(c.b), std::round(c.a) + 1) << c.a;
    }
}

// The shortcuts give the library's own bits. The library is called through pointers the
// compiler cannot see through, so that it does not merge the two calls into sincos itself.
double (*volatile library_sin)(double) = std::sin;
double (*volatile library_cos)(double) = std::cos;
double (*volatile library_round)(double) = std::round;

// Equal bits, or NaN for both.
::testing::AssertionResult same_bits(double got, double want) {
    // Comparing bits tells 0.0 from -0.0, which == would treat as equal. NaNs are matched by kind,
    // since their payload bits may differ.
    if ((std::isnan(got) && std::isnan(want)) || bit_cast<uint64_t>(got) == bit_cast<uint64_t>(want)) {
        return ::testing::AssertionSuccess();
    }
    // Hexadecimal output shows the exact double, so a difference in the last bit stays visible in
    // the message.
    return ::testing::AssertionFailure() << std::hexfloat << got << " instead of " << want;
}

// Collects more than 1.6 million inputs, from hand-picked edges, a regular grid, points beside
// multiples of pi / 2 and pseudo-random bit patterns, then compares sine, cosine and rounding for
// every one of them.
TEST(LibraryMathTest, ShortcutsGiveTheLibrarysBits) {
    std::vector<double> xs;
    const double inf = std::numeric_limits<double>::infinity();
    for (const double e : {0.0, -0.0, inf, -inf, std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min(),
                           std::numeric_limits<double>::max(), 0.5, 1.5, 2.5, 0.49999999999999994, 0x1p52 - 0.5,
                           0x1p52, 0x1p53, 0x1p63, 360.0, 1e22, 1e300,
                           0x1.921fb54442d18p-1,        // pi / 4, where both reduce
                           0x1.921fb54442d18p20,        // past the medium reduction
                           0x1p-26, 0x1.6a09e667f3bcdp-27}) {  // sin's and cos's small-argument ends
        // Thresholds tend to fail one step to either side, so each edge comes with both
        // neighbouring doubles, and all three with their sign flipped.
        for (const double v : {e, std::nextafter(e, inf), std::nextafter(e, -inf)}) {
            xs.push_back(v);
            xs.push_back(-v);
        }
    }
    for (int i = -720'000; i <= 720'000; i += 7) {  // degrees, and the radians of those
        xs.push_back(i / 1000.0);
        xs.push_back(i / 1000.0 * 0.017453292519943295);
        // Where i / 1000 is whole the shift lands on a tie: i = -720000 gives -719.5, which
        // half-away rounding takes to -720.
        xs.push_back(i / 1000.0 + 0.5);
    }
    // Just beside a multiple of pi / 2 either sine or cosine is close to zero, where a small error
    // in reducing the argument shows most.
    for (int k = -20'000; k <= 20'000; ++k) xs.push_back(std::nextafter(k * 1.5707963267948966, 0.0));
    // A shift-and-xor generator would stay at zero for ever if started there, so the start must be
    // nonzero. Being fixed, it repeats the same inputs on every run.
    uint64_t bits = 88172645463325252ull;  // every exponent and sign
    for (int i = 0; i < 1'000'000; ++i) {
        bits ^= bits << 13;
        bits ^= bits >> 7;
        bits ^= bits << 17;
        xs.push_back(bit_cast<double>(bits));
    }
    for (const double x : xs) {
        double s = 0, c = 0;
        library_sin_cos(x, s, c);
        // ASSERT ends the test at the first mismatch; with this many inputs EXPECT could flood the
        // log.
        ASSERT_TRUE(same_bits(s, library_sin(x))) << "sin " << std::hexfloat << x;
        ASSERT_TRUE(same_bits(c, library_cos(x))) << "cos " << std::hexfloat << x;
        ASSERT_TRUE(same_bits(round_half_away(x), library_round(x))) << "round " << std::hexfloat << x;
    }
}

TEST(PiecedBytesTest, OwnAndViewedBytesReadAsOneBuffer) {
    auto kept = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{10, 11, 12, 13, 14});
    // The weak pointer observes the vector without keeping it alive, so it shows exactly when the
    // last owner lets go.
    std::weak_ptr<const std::vector<uint8_t>> watch = kept;
    PiecedBytes b;
    b.append(std::vector<uint8_t>{1, 2, 3});
    // Three bytes are padded to the next multiple of four with one zero. The later pad_to(8) turns
    // seven into eight in the same way, and pad_to(1) adds nothing.
    b.pad_to(4);
    b.append_view(std::span<const uint8_t>(*kept).subspan(1, 3), kept);
    // From here on the buffer's share is what keeps 11, 12, 13 readable.
    kept.reset();
    b.pad_to(8);
    b.reserve_own(std::size_t{1} << 17);  // more than the first block has left: a block of its own
    b.append(std::vector<uint8_t>{7, 8});
    b.append_zeros(1);
    b.pad_to(1);
    const std::vector<uint8_t> want = {1, 2, 3, 0, 11, 12, 13, 0, 7, 8, 0};
    EXPECT_EQ(b.size(), want.size());
    EXPECT_EQ(b.pieces().size(), 4u);  // own, viewed, own, own in the next block
    // gathered() leaves the pieces in place, which is why copy_to can read the same content again
    // afterwards.
    EXPECT_EQ(b.gathered(), want);
    std::vector<uint8_t> copied(want.size());
    b.copy_to(copied.data());
    EXPECT_EQ(copied, want);
    EXPECT_FALSE(watch.expired()) << "the pieced bytes keep what they view";

    PiecedBytes framed;
    framed.append(std::vector<uint8_t>{9});
    // The pieces move over together with the owner of the viewed bytes, so the view stays valid
    // inside the frame of 9 and 5.
    framed.append_all(std::move(b));
    framed.append(std::vector<uint8_t>{5});
    std::vector<uint8_t> whole = {9};
    whole.insert(whole.end(), want.begin(), want.end());
    whole.push_back(5);
    // Taking, unlike gathered(), empties the buffer and drops the owner. The expiry below also
    // shows that b, still in scope after the move, holds no share.
    EXPECT_EQ(framed.take_gathered(), whole);
    EXPECT_TRUE(framed.empty());
    EXPECT_TRUE(watch.expired()) << "taken, nothing is held";
}

TEST(TextBufferTest, IntegersAndHex) {
    text::TextBuffer out;
    out.append_u64(0);
    out.push_back(',');
    out.append_u64(std::numeric_limits<uint64_t>::max());
    out.push_back(',');
    // The magnitude 9223372036854775808 does not fit in int64_t, so negating the value first and
    // then printing it would overflow.
    out.append_i64(std::numeric_limits<int64_t>::min());
    out.push_back(',');
    out.append_i64(-9);
    out.push_back(',');
    out.append_u64(1000000);
    out.push_back(',');
    // Covers a zero byte and a zero high digit: each byte must give two lower-case digits, so 0x0f
    // is written 0f and not f.
    const uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    out.append_hex(bytes, sizeof(bytes));
    EXPECT_EQ(out.view(), "0,18446744073709551615,-9223372036854775808,-9,1000000,000fa0ff");
    // Cutting to one character leaves the first 0, and take() must hand out the shortened text.
    out.truncate(1);
    EXPECT_EQ(out.take(), "0");
}

TEST(PageFaultAheadTest, KeepsWhatIsWrittenBeforeAndWhileItRuns) {
    // A buffer above the size it acts on: its end written first, its front while the pages are
    // faulted in beside the writing.
    constexpr std::size_t kSize = std::size_t{96} << 20;
    auto* p = static_cast<uint8_t*>(allocate_large_buffer(kSize));
    // The expected byte depends on its index, so a page that was zeroed or overwritten shows up as
    // mismatches.
    const auto byte = [](std::size_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 13); };
    for (std::size_t i = kSize - (8u << 20); i < kSize; ++i) p[i] = byte(i);
    {
        // Lives just for this block: its destructor has run before the bytes are compared.
        const PageFaultAhead ahead(p, kSize);
        for (std::size_t i = 0; i < kSize - (8u << 20); ++i) p[i] = byte(i);
    }
    // Mismatches are summed because an assertion for each of some 100 million bytes would be far
    // too slow.
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < kSize; ++i) wrong += p[i] != byte(i);
    EXPECT_EQ(wrong, 0u);
    deallocate_large_buffer(p, kSize);
}

TEST(KeptLargeBufferTest, GivenBackBlocksServeTheNextCallWithinTheBound) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    // A size no other test takes: the block given back is the one handed out again.
    void* first = take_kept_large_buffer(37 * kMiB + 5);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % 4096, 0u);
    // The block may be larger than asked for, so the accounting below uses its real size and not
    // the 37 MiB + 5 requested.
    const std::size_t size = kept_large_buffer_size(first);
    EXPECT_GE(size, 37 * kMiB + 5);
    static_cast<uint8_t*>(first)[37 * kMiB + 4] = 1;
    // Read while the block is out, as the store may already hold blocks from elsewhere.
    const std::size_t kept_before = kept_large_buffer_bytes();
    give_back_kept_large_buffer(first);
    EXPECT_EQ(kept_large_buffer_bytes(), kept_before + size);
    EXPECT_EQ(kept_large_buffer_size(first), 0u);
    // Five bytes fewer than the first request: a kept block serves a smaller need as well as an
    // exact one.
    void* again = take_kept_large_buffer(37 * kMiB);
    EXPECT_EQ(again, first);
    EXPECT_EQ(kept_large_buffer_bytes(), kept_before);
    give_back_kept_large_buffer(again);

    // A vector through the allocator finds its former storage.
    const double* data = nullptr;
    {
        std::vector<double, KeptBufferAllocator<double>> v;
        v.reserve(9 * kMiB / sizeof(double) + 3);
        // The address is kept for comparison alone; it is not read through once v has gone.
        data = v.data();
    }
    {
        std::vector<double, KeptBufferAllocator<double>> w;
        w.reserve(9 * kMiB / sizeof(double) + 3);
        EXPECT_EQ(w.data(), data);
    }

    // Small blocks are freed, not kept; an unknown pointer is ignored.
    const std::size_t kept = kept_large_buffer_bytes();
    give_back_kept_large_buffer(take_kept_large_buffer(1000));
    int other = 0;
    give_back_kept_large_buffer(&other);
    EXPECT_EQ(kept_large_buffer_bytes(), kept);

    // Past the bound the bigger blocks stay: three of 100 MiB, never touched, keep at most 256 MiB.
    void* big[3];
    // Three blocks make 300 MiB, so at most two of them can stay under the 256 MiB bound.
    for (void*& p : big) p = take_kept_large_buffer(100 * kMiB);
    for (void* p : big) give_back_kept_large_buffer(p);
    EXPECT_LE(kept_large_buffer_bytes(), 256 * kMiB);
    void* kept_big = take_kept_large_buffer(100 * kMiB);
    EXPECT_TRUE(kept_big == big[0] || kept_big == big[1] || kept_big == big[2]);
    // Given back again so that the test ends without holding a block.
    give_back_kept_large_buffer(kept_big);
}

}  // namespace
}  // namespace tillerwise::core
