/*
 * Tests how track columns are stored in one byte buffer and found again through descriptors
 * holding a type, a byte range and a value count. Writers append to the caller's buffer and return
 * descriptors whose offsets count from its start, so earlier content shifts later columns and
 * forces padding. A descriptor that does not fit gives a message from check_column but NaN from
 * read_packed_value. On top of this come rotation to float coordinates, a tree of bounds over a
 * level's points, and the packing of a level with its course and heading.
 */
#include "geo/rotation.hpp"
#include "track/packed_columns.hpp"
#include "track/packed_levels.hpp"
#include "track_source_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace tillerwise::core::track {
namespace {

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

TrackPackedColumn column(std::string type, uint64_t offset, uint64_t byte_length, uint64_t length) {
    return TrackPackedColumn{std::move(type), {offset, byte_length}, length};
}

// The rows follow the order of the checks: wrapped range, range against payload, length against
// rows, type, needed bytes overflowing, needed bytes missing. An offset of the largest 64-bit
// value plus 2 wraps to 1, which would look like a range inside the payload. The third accepted
// row shows that bytes are measured against the row count: 40 bytes serve 10 int32 rows although
// the length says 12.
TEST(TrackPackedColumns, CheckColumnMessagesInStepOrder) {
    const uint64_t u64max = std::numeric_limits<uint64_t>::max();
    struct Case {
        TrackPackedColumn column;
        uint64_t buffer;
        uint64_t rows;
        const char* message;  // nullptr: accepted
    } cases[] = {
        {column("f64", 8, 80, 10), 88, 10, nullptr},
        {column(" FLOAT64 ", 0, 80, 10), 80, 10, nullptr},
        {column("int32", 0, 40, 12), 40, 10, nullptr},
        {column("f64", u64max, 2, 10), 100, 10, "Track packed byte range overflows for L.x."},
        {column("f64", 9, 80, 10), 88, 10, "Track packed byte range 9..89 for L.x exceeds payload length 88."},
        {column("f64", 0, 80, 9), 80, 10, "Track column L.x length 9 is shorter than row count 10."},
        {column("uint32", 0, 40, 10), 80, 10, "Track column L.x has unsupported type 'uint32'."},
        {column("f64", 0, 0, u64max), 80, u64max / 4, "Track column L.x byte length overflows."},
        {column("f32", 0, 39, 10), 80, 10, "Track column L.x byte length 39 is shorter than 10 rows of 4 bytes."},
    };
    for (const Case& c : cases) {
        const Status<std::string> checked = check_column("L.x", c.column, c.buffer, c.rows);
        if (c.message == nullptr) {
            EXPECT_TRUE(checked.ok()) << c.column.type << ": " << checked.error();
        } else {
            ASSERT_FALSE(checked.ok()) << c.message;
            EXPECT_EQ(checked.error(), c.message);
        }
    }
}

TEST(TrackPackedColumns, AppendAlignsEachArrayAndReadsBackAtAnyOffset) {
    // One byte is already there, so the int32 column skips to offset 4 and ends at 12, and the
    // float64 column then moves up to 16.
    std::vector<uint8_t> buffer{0xAA};
    const std::vector<int32_t> ints{-7, 2147483647};
    const std::vector<double> doubles{1.5, -2.25};
    const TrackPackedColumn a = append_i32_array(buffer, ints);
    const TrackPackedColumn b = append_f64_array(buffer, doubles);
    EXPECT_EQ(a.bytes, (TrackPackedByteRange{4, 8}));
    EXPECT_EQ(b.bytes, (TrackPackedByteRange{16, 16}));
    EXPECT_EQ(a.type, "int32");
    EXPECT_EQ(b.type, "float64");
    EXPECT_EQ(buffer[1], 0);  // zero padding
    EXPECT_EQ(read_packed_value(buffer, a, 0), -7.0);
    EXPECT_EQ(read_packed_value(buffer, a, 1), 2147483647.0);
    EXPECT_EQ(read_packed_value(buffer, b, 1), -2.25);

    // The same arrays one byte further on (as a concatenated buffer leaves them) read the same.
    std::vector<uint8_t> shifted(1, 0);
    shifted.insert(shifted.end(), buffer.begin(), buffer.end());
    TrackPackedColumn moved = b;
    // Offset 17 is not a multiple of 8, so a read must not rely on the alignment that appending
    // provides.
    moved.bytes.offset += 1;
    EXPECT_EQ(read_packed_value(shifted, moved, 0), 1.5);
}

TEST(TrackPackedColumns, ReadOutsideTheDescriptorOrBufferIsNaN) {
    std::vector<uint8_t> buffer;
    const std::vector<float> values{1.0f, 2.0f, 3.0f};
    TrackPackedColumn c = append_f32_array(buffer, values);
    EXPECT_EQ(read_packed_value(buffer, c, 2), 3.0);
    EXPECT_TRUE(std::isnan(read_packed_value(buffer, c, 3)));  // row beyond length
    TrackPackedColumn short_bytes = c;
    short_bytes.bytes.byteLength = 11;  // one byte short of 3 × 4
    // Row 2 needs bytes 8 to 12 but only 11 are declared. The limit applies to each value, so row
    // 1 still reads.
    EXPECT_TRUE(std::isnan(read_packed_value(buffer, short_bytes, 2)));
    EXPECT_EQ(read_packed_value(buffer, short_bytes, 1), 2.0);
    TrackPackedColumn beyond = c;
    beyond.length = 4;
    // The descriptor agrees with itself here, four floats in 16 bytes, but the buffer holds only
    // 12.
    beyond.bytes.byteLength = 16;
    EXPECT_TRUE(std::isnan(read_packed_value(buffer, beyond, 3)));  // past the buffer end
    TrackPackedColumn huge = c;
    huge.length = std::numeric_limits<uint64_t>::max();
    // Four times this row wraps to 2^64 - 4, and adding the value's own 4 bytes gives 0, so a
    // plain comparison of the end offset would accept it.
    EXPECT_TRUE(std::isnan(read_packed_value(buffer, huge, std::numeric_limits<uint64_t>::max() / 2)));
    TrackPackedColumn unknown = c;
    unknown.type = "uint32";
    EXPECT_TRUE(std::isnan(read_packed_value(buffer, unknown, 0)));
}

TEST(TrackPackedColumns, RotationTable) {
    // A positive angle turns the x axis towards y, and whole turns drop out: 450 and -270 act as
    // 90. An angle that is not finite leaves the point unturned. The limit of 1e8 applies before
    // narrowing, since 99999999 is accepted although its nearest float is 1e8. The last row shows
    // that it applies to the turned point too: y becomes about 1.13e8, and both results are NaN.
    struct Case {
        double x, y, angle;
        float rx, ry;
    } cases[] = {
        {1, 0, 90, 0, 1},          {1, 0, 450, 0, 1},   {1, 0, -270, 0, 1},
        {1, 0, NAN, 1, 0},         {1, 0, INFINITY, 1, 0}, {0, 1, 90, -1, 0},
        {99999999, 0, 0, 99999999.0f, 0}, {1e8, 0, 0, kNaNf, kNaNf}, {NAN, 0, 0, kNaNf, kNaNf},
        {8e7, 8e7, 45, kNaNf, kNaNf},  // turns beyond the limit
    };
    for (const Case& c : cases) {
        const auto [rx, ry] = geo::rotate_point_f32(c.x, c.y, c.angle);
        if (std::isnan(c.rx)) {
            EXPECT_TRUE(std::isnan(rx) && std::isnan(ry)) << c.x << "," << c.y << " by " << c.angle;
        } else {
            // The tolerance grows with the coordinate, because float steps near 1e8 are 8 units
            // wide.
            EXPECT_NEAR(rx, c.rx, 1e-6f * std::max(1.0f, std::fabs(c.rx))) << c.x << "," << c.y << " by " << c.angle;
            EXPECT_NEAR(ry, c.ry, 1e-6f) << c.x << "," << c.y << " by " << c.angle;
        }
    }
    EXPECT_EQ(geo::normalize_rotation_deg(370), geo::normalize_rotation_deg(10));
    // Negative zero compares equal to zero, so only the sign bit can tell them apart.
    EXPECT_FALSE(std::signbit(geo::normalize_rotation_deg(-0.0)));
    EXPECT_FALSE(std::signbit(geo::normalize_rotation_deg(-720.0)));
}

// Source rows start at 100, so a position in the level cannot pass for a source row: position 5 is
// row 105. Falling y values put the lowest y at the last point.
RotatedTrackLod level_of(std::size_t n, float step = 1.0f) {
    RotatedTrackLod lod;
    for (std::size_t i = 0; i < n; ++i) {
        lod.x.push_back(static_cast<float>(i) * step);
        lod.y.push_back(-static_cast<float>(i));
        lod.ts.push_back(static_cast<double>(i));
        lod.seq.push_back(static_cast<int32_t>(i));
        lod.sourceIndex.push_back(static_cast<int32_t>(i) + 100);
    }
    return lod;
}

// Copies bytes instead of casting the pointer, so the offset need not be aligned. The byte length
// must not exceed four bytes per value.
std::vector<float> f32_array(const std::vector<uint8_t>& buffer, const TrackPackedColumn& c) {
    std::vector<float> out(c.length);
    std::memcpy(out.data(), buffer.data() + c.bytes.offset, c.bytes.byteLength);
    return out;
}

// Needed for the counts, because read_packed_value gives NaN for the type "uint32".
std::vector<uint32_t> u32_array(const std::vector<uint8_t>& buffer, const TrackPackedColumn& c) {
    std::vector<uint32_t> out(c.length);
    std::memcpy(out.data(), buffer.data() + c.bytes.offset, c.bytes.byteLength);
    return out;
}

// A leaf holds 16 points, and the leaf count rounds up to a power of two with at least one leaf.
// 33 points fill three leaves and get 4; 65 fill five and get 8. The tree then has twice as many
// slots, with the root at 1 and slot 0 unused.
TEST(TrackBoundsIndex, LeafCountsFollowThePointCount) {
    struct Case {
        std::size_t points;
        uint32_t leaf_base;
    } cases[] = {{0, 1}, {1, 1}, {16, 1}, {17, 2}, {32, 2}, {33, 4}, {65, 8}};
    for (const Case& c : cases) {
        std::vector<uint8_t> buffer;
        const TrackWindowSpatialIndex index = build_bounds_index(buffer, level_of(c.points));
        EXPECT_EQ(index.leafSize, 16u);
        EXPECT_EQ(index.leafBase, c.leaf_base) << c.points;
        EXPECT_EQ(index.nodeCount, 2 * c.leaf_base) << c.points;
        EXPECT_EQ(index.finiteCount.type, "uint32");
        EXPECT_EQ(index.minX.length, index.nodeCount);
        const std::vector<uint32_t> counts = u32_array(buffer, index.finiteCount);
        EXPECT_EQ(counts[0], 0u);
        EXPECT_EQ(counts[1], c.points) << "root counts every point";
        EXPECT_FALSE(index.firstInvalidSrcIdx.has_value());
    }
}

TEST(TrackBoundsIndex, NodesBoundTheirLeavesAndSkipInvalidPoints) {
    // Of 33 points, number 5 has no x, number 20 has a y at the limit, and number 32 stands alone
    // in its leaf with a far x.
    RotatedTrackLod lod = level_of(33);
    lod.x[5] = kNaNf;
    lod.y[20] = 1e8f;  // magnitude limit
    lod.x[32] = 250.0f;
    std::vector<uint8_t> buffer;
    const TrackWindowSpatialIndex index = build_bounds_index(buffer, lod);
    ASSERT_EQ(index.leafBase, 4u);
    EXPECT_EQ(index.invalidCoordinateCount, 2u);
    // Reports the source row of the first invalid point, not its position 5.
    EXPECT_EQ(index.firstInvalidSrcIdx, 105);
    const auto min_x = f32_array(buffer, index.minX);
    const auto max_x = f32_array(buffer, index.maxX);
    const auto min_y = f32_array(buffer, index.minY);
    const auto counts = u32_array(buffer, index.finiteCount);
    // Leaves 4..7 hold points 0-15, 16-31, 32, nothing.
    EXPECT_EQ(counts[4], 15u);
    EXPECT_EQ(counts[5], 15u);
    EXPECT_EQ(counts[6], 1u);
    EXPECT_EQ(counts[7], 0u);
    EXPECT_EQ(min_x[4], 0.0f);
    EXPECT_EQ(max_x[4], 15.0f);
    EXPECT_EQ(min_x[6], 250.0f);
    // An empty node holds +infinity as its minimum and -infinity as its maximum, so merging it
    // into a parent changes nothing.
    EXPECT_TRUE(std::isinf(min_x[7]) && min_x[7] > 0);
    EXPECT_TRUE(std::isinf(max_x[0]) && max_x[0] < 0);
    // The children of node n are 2n and 2n + 1: leaves 4 and 5 give 15 + 15, and leaves 6 and 7
    // give 1 + 0.
    EXPECT_EQ(counts[2], 30u);
    EXPECT_EQ(counts[3], 1u);
    EXPECT_EQ(counts[1], 31u);
    EXPECT_EQ(max_x[1], 250.0f);
    EXPECT_EQ(min_y[1], -32.0f);
    EXPECT_EQ(min_y[2], -31.0f);  // point 20 (y = -20 replaced) is left out, 31 is the lowest
}

TEST(TrackPackedLevels, PackGathersCourseAndHeadingAtSourceRows) {
    testing::TrackLogRows rows = testing::zigzag_log("A", 4);
    rows.cog = {10, 11, 12, 13};
    rows.heading = {20, 21, kNaNf, 23};
    const TrackPreparedSourceRequest source = testing::track_source({rows});
    RotatedTrackLod lod;
    lod.x = {1, 2, 3, 4};
    lod.y = {0, 0, 0, 0};
    lod.ts = {0, 1, 2, 3};
    lod.seq = {0, 1, 2, 3};
    // Course and heading are looked up by source row, not by position: the first point takes row
    // 3. The marker -1 and row 9, beyond the four rows of the log, give NaN.
    lod.sourceIndex = {3, 2, -1, 9};
    // Three bytes already in the buffer make the first column start at 4.
    std::vector<uint8_t> out{1, 2, 3};
    const TrackPackedLevelColumns c = pack_level(out, source.packedBytes, source.logs[0], lod);
    EXPECT_EQ(c.x.bytes.offset, 4u);
    EXPECT_EQ(c.ts.bytes.offset % 8, 0u);
    EXPECT_EQ(c.sourceIndex.type, "int32");
    const auto cog = f32_array(out, c.cog);
    const auto heading = f32_array(out, c.heading);
    EXPECT_EQ(cog[0], 13.0f);
    EXPECT_EQ(cog[1], 12.0f);
    EXPECT_TRUE(std::isnan(cog[2]));
    EXPECT_TRUE(std::isnan(cog[3]));
    EXPECT_EQ(heading[0], 23.0f);
    // This row exists in the log, but its heading is NaN there and is carried over as it is.
    EXPECT_TRUE(std::isnan(heading[1]));
}

}  // namespace
}  // namespace tillerwise::core::track
