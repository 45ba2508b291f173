// The protobuf wire reader under the VTK records: varints at their limits, malformed against
// truncated input, the scalar widths, skipping, and the integer interpretations.

#include "imports/vtk/vtk_wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tillerwise::core::imports {
namespace {

// Folds a read into one string, so a single comparison checks both the decoded value and the bytes
// consumed: {0x96, 0x01} gives "150@2". The position in an error counts from the start of the
// buffer, not from skip_first.
std::string varint_outcome(const std::vector<uint8_t>& bytes, uint64_t skip_first = 0) {
    VtkCursor cursor{bytes, skip_first};
    auto v = read_vtk_varint(cursor);
    if (!v) return v.error();
    return std::to_string(*v) + "@" + std::to_string(cursor.pos);
}

TEST(VtkWire, Varints) {
    const std::vector<uint8_t> max{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
    const std::vector<uint8_t> top{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F};
    // Byte 0 is padding that skip_first steps over. Ten bytes with the continuation bit set
    // follow, so the reader hits its length limit and reports a malformed varint; with nine, the
    // input runs out first and the varint is truncated.
    std::vector<uint8_t> ten_continued(11, 0x80);
    ten_continued[0] = 0x00;
    std::vector<uint8_t> nine_continued(10, 0x80);
    nine_continued[0] = 0x00;
    EXPECT_EQ(varint_outcome({}), "Truncated VTK protobuf varint at byte 0.");
    EXPECT_EQ(varint_outcome({0x96, 0x01}), "150@2");
    EXPECT_EQ(varint_outcome({0x00}), "0@1");
    EXPECT_EQ(varint_outcome(max), "18446744073709551615@10");
    // Nine bytes supply 63 bits, so the tenth has room for bit 63 alone. Of 0x7F the lowest bit is
    // kept and the other six are dropped without an error, which leaves 2^63.
    EXPECT_EQ(varint_outcome(top), "9223372036854775808@10");
    EXPECT_EQ(varint_outcome(ten_continued, 1), "Malformed VTK protobuf varint at byte 1.");
    EXPECT_EQ(varint_outcome(nine_continued, 1), "Truncated VTK protobuf varint at byte 1.");
}

TEST(VtkWire, LengthDelimitedAndScalars) {
    std::vector<uint8_t> twelve(12, 0);
    twelve[10] = 5;
    VtkCursor cursor{twelve, 10};
    // The length prefix at byte 10 has already been read, so the error names byte 11, where the
    // body should start. One byte remains there against a length of 5.
    EXPECT_EQ(read_vtk_length_delimited(cursor).error(), "Truncated VTK protobuf length-delimited field at byte 11, length 5.");

    const std::vector<uint8_t> nested{0x03, 0xAA, 0xBB, 0xCC, 0x00};
    cursor = {nested, 0};
    auto view = read_vtk_length_delimited(cursor);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->size(), 3u);
    EXPECT_EQ((*view)[0], 0xAA);
    EXPECT_EQ(cursor.pos, 4u);
    // The cursor now stands on the trailing 0x00, a length of zero. That is a valid empty field,
    // not a truncated one.
    view = read_vtk_length_delimited(cursor);
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->empty());

    const std::vector<uint8_t> fixed{0x01, 0x00, 0x00, 0x80};
    cursor = {fixed, 0};
    auto f32 = read_vtk_scalar_field(cursor, 9, 5);
    ASSERT_TRUE(f32);
    // The bytes are little-endian: 01 00 00 80 reads as 0x80000001, which is 2147483649 unsigned.
    EXPECT_EQ(f32->value, 2147483649u);
    EXPECT_EQ(f32->field, 9u);
    cursor = {fixed, 0};
    EXPECT_EQ(read_vtk_scalar_field(cursor, 9, 1).error(), "Truncated VTK protobuf fixed64 at byte 0.");
    cursor = {fixed, 1};
    EXPECT_EQ(read_vtk_scalar_field(cursor, 9, 5).error(), "Truncated VTK protobuf fixed32 at byte 1.");
    EXPECT_EQ(read_vtk_scalar_field(cursor, 4, 2).error(), "VTK protobuf field 4 is not a scalar (wire type 2).");
}

TEST(VtkWire, SkippingFields) {
    // One cursor walks the whole buffer: a two-byte varint, a length of 2 with its two bytes, then
    // four fixed bytes. That leaves one byte at position 9, too few for the eight that wire type 1
    // needs.
    const std::vector<uint8_t> bytes{0x96, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    VtkCursor cursor{bytes, 0};
    ASSERT_TRUE(skip_vtk_field(cursor, 0));
    EXPECT_EQ(cursor.pos, 2u);
    ASSERT_TRUE(skip_vtk_field(cursor, 2));
    EXPECT_EQ(cursor.pos, 5u);
    ASSERT_TRUE(skip_vtk_field(cursor, 5));
    EXPECT_EQ(cursor.pos, 9u);
    EXPECT_EQ(skip_vtk_field(cursor, 1).error(), "Truncated VTK protobuf fixed-width field at byte 9, length 8.");
    for (uint8_t w : {3, 4, 6, 7}) {
        EXPECT_EQ(skip_vtk_field(cursor, w).error(),
                  "Unsupported VTK protobuf wire type " + std::to_string(w) + "; groups are not supported.");
    }
}

TEST(VtkWire, IntegerInterpretations) {
    EXPECT_EQ(vtk_s32(0), 0);
    EXPECT_EQ(vtk_s32(1), -1);
    // Zigzag order: even codes are the non-negative numbers (2 is 1), odd codes the negative ones
    // (3 is -2), so the two largest codes give the int32 limits.
    EXPECT_EQ(vtk_s32(2), 1);
    EXPECT_EQ(vtk_s32(3), -2);
    EXPECT_EQ(vtk_s32(4294967295u), INT32_MIN);
    EXPECT_EQ(vtk_s32(4294967294u), INT32_MAX);
    EXPECT_EQ(vtk_i32(static_cast<uint64_t>(int64_t{-45})), -45);  // ten-byte negative varint
    // Bit 32 is cut off and the low 32 bits stay.
    EXPECT_EQ(vtk_u32(0x1'0000'0007u), 7u);
}

}  // namespace
}  // namespace tillerwise::core::imports
