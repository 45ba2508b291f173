// Column references of the packed maneuver requests: the checks in their order, in-place
// reads of every scalar type, and the time searches.

#include "maneuver/packed_columns.hpp"
#include "tests/maneuver/packed_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tillerwise::core::maneuver {
namespace {

using testing::Packer;

// Several rows break more than one rule, and the exact message shows which check came first. The
// first ref also has too few bytes for two f64 rows, yet the overflow is reported; the last has
// only 8 bytes too, yet its range is refused first.
TEST(ManeuverPackedColumns, ValidationChecksRunInOrder) {
    // The refs carry no key, so the atw in the messages comes from the name passed to
    // validate_column_ref.
    auto ref = [](std::string type, uint64_t offset, uint64_t byte_length, uint64_t length) {
        return ManeuverInputColumnRef{std::nullopt, std::move(type), {offset, byte_length}, length};
    };
    struct Case {
        ManeuverInputColumnRef ref;
        std::size_t buffer;
        const char* message;  // nullptr: valid
    } cases[] = {
        {ref("f64", UINT64_MAX, 2, 2), 100, "Maneuver packed byte range overflows."},
        {ref("f64", 0, 17, 2), 16, "Maneuver packed byte range 0..17 exceeds payload length 16."},
        {ref("f64", 0, 16, 2), 16, nullptr},  // end equal to the buffer length
        {ref("f64", 0, 16, 1), 16, "Maneuver column atw length 1 is shorter than row count 2."},
        {ref("u16", 0, 16, 2), 16, "Maneuver column atw has unsupported type 'u16'."},
        {ref("double", 0, 16, 2), 16, "Maneuver column atw has unsupported type 'double'."},
        {ref("FLOAT64", 0, 16, 2), 16, nullptr},
        {ref("INT32", 0, 8, 2), 16, nullptr},
        {ref("f64", 0, 8, 2), 16, "Maneuver column atw byte length 8 is shorter than 2 rows of 8 bytes."},
        {ref("f64", 8, 8, 2), 0, "Maneuver packed byte range 8..16 exceeds payload length 0."},
    };
    for (const Case& c : cases) {
        // Two rows are asked for throughout, so f64 needs 16 bytes and i32 needs 8. That is why 8
        // bytes pass for INT32 and fail for f64.
        auto valid = validate_column_ref(c.buffer, c.ref, 2, "atw");
        if (c.message == nullptr) {
            EXPECT_TRUE(valid) << valid.error();
        } else {
            ASSERT_FALSE(valid) << c.message;
            EXPECT_EQ(valid.error(), c.message);
        }
    }
}

TEST(ManeuverPackedColumns, ReadsEveryTypeInPlaceAndNanOutsideTheColumn) {
    Packer p;
    p.bytes.push_back(0xAA);  // unaligned columns
    const auto d = p.f64({1.5, -2.25});
    const auto f = p.f32({0.5f, 3.0f});
    const auto i = p.i32({-7, 2147483647});
    const std::span<const uint8_t> buffer(p.bytes);
    EXPECT_EQ(read_column_value(buffer, d, 1), -2.25);
    EXPECT_EQ(read_column_value(buffer, f, 0), 0.5);
    EXPECT_EQ(read_column_value(buffer, i, 0), -7.0);
    EXPECT_TRUE(std::isnan(read_column_value(buffer, i, 2)));  // past "length", not 0
    auto short_range = i;
    // The length still promises two rows and the buffer still holds row 1, but 4 bytes cover row 0
    // alone. The read must respect the column's own byte range.
    short_range.bytes.byte_length = 4;
    EXPECT_TRUE(std::isnan(read_column_value(buffer, short_range, 1)));
    auto past_buffer = d;
    // Row 0 needs 8 bytes and only 4 remain before the buffer ends, so the read has to give NaN
    // instead of running past it.
    past_buffer.bytes.offset = p.bytes.size() - 4;
    EXPECT_TRUE(std::isnan(read_column_value(buffer, past_buffer, 0)));
    auto unknown = d;
    unknown.type = "u8";
    EXPECT_TRUE(std::isnan(read_column_value(buffer, unknown, 0)));

    Packer q;
    // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3, where rounding to even would
    // give 2 and -2. NaN maps to the sentinel, and 1e12 saturates at INT32_MAX.
    const auto modes = q.f64({2.5, -2.5, NAN, 1e12, 1.4});
    const PackedColumn m = resolve_column(q.bytes, modes);
    EXPECT_EQ(read_column_value_as_i32(m, 0), 3);
    EXPECT_EQ(read_column_value_as_i32(m, 1), -3);
    EXPECT_EQ(read_column_value_as_i32(m, 2), kNoI32Value);
    EXPECT_EQ(read_column_value_as_i32(m, 3), INT32_MAX);
    EXPECT_EQ(read_column_value_as_i32(m, 4), 1);
}

TEST(ManeuverPackedColumns, TimeSearchAndInterpolationClampToTheEnds) {
    Packer p;
    const auto ts_ref = p.f64({0, 1000, 1000, 2000, NAN});
    const auto values_ref = p.f64({10, 20, 30, 40, 50});
    // Resolved after the last append, since growing bytes can reallocate it and invalidate any
    // view into it.
    const PackedColumn ts_again = resolve_column(p.bytes, ts_ref);
    const PackedColumn v = resolve_column(p.bytes, values_ref);
    // Rows 1 and 2 both hold 1000, and the search returns the first of them.
    EXPECT_EQ(lower_bound_time(ts_again, 5, 1000), 1u);
    // No time among the four rows reaches 5000, so the result is the row count, which is not a
    // readable row of that range.
    EXPECT_EQ(lower_bound_time(ts_again, 4, 5000), 4u);
    EXPECT_EQ(value_at_time(ts_again, v, 4, -5), 10);    // before the first row
    EXPECT_EQ(value_at_time(ts_again, v, 4, 9e9), 40);   // after the last row
    EXPECT_EQ(value_at_time(ts_again, v, 4, 500), 15);
    // Halfway from 30 to 40. Starting from row 1's 20 instead would give 30.
    EXPECT_EQ(value_at_time(ts_again, v, 4, 1500), 35);  // rows 2 and 3
    // A NaN time is not clamped to either end; it gives NaN.
    EXPECT_TRUE(std::isnan(value_at_time(ts_again, v, 4, NAN)));
}

TEST(ManeuverPackedColumns, EqualTimesGiveTheEarlierRow) {
    Packer p;
    const auto t = p.f64({0, 1000, 1000, 3000});
    const auto x = p.f64({1, 2, 8, 9});
    const PackedColumn ts = resolve_column(p.bytes, t);
    const PackedColumn v = resolve_column(p.bytes, x);
    // t = 1000 finds row 1; rows 0 and 1 interpolate to row 1's value.
    EXPECT_EQ(value_at_time(ts, v, 4, 1000), 2);
    // Rows 1 and 2 share a time: the earlier row's value stands.
    Packer q;
    // With both times equal the span is zero, and interpolating across it would divide 0 by 0.
    const auto t2 = q.f64({1000, 1000});
    const auto x2 = q.f64({5, 7});
    const PackedColumn ts2 = resolve_column(q.bytes, t2);
    const PackedColumn v2 = resolve_column(q.bytes, x2);
    EXPECT_EQ(value_at_time(ts2, v2, 2, 1000), 5);
}

}  // namespace
}  // namespace tillerwise::core::maneuver
