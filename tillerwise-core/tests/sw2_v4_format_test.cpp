// SW2 v4 container primitives, SW2 file versions and the automatic-wind decision.

#include "sw2/file_version.hpp"
#include "sw2_v4/format.hpp"
#include "wind/automatic_wind.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tillerwise::core::sw2_v4 {
namespace {

// Feeds the container's byte helpers small hand-made buffers and compares both the decoded values
// and the exact error texts, so a reworded message fails here. The range helpers tell a sum of
// offset and length that wraps from one that ends past the buffer. Further tests cover the
// one-byte codes, the file version read from the first twelve bytes, and the metadata that decides
// on automatic wind.
TEST(Sw2V4Format, ChecksumsAndBoundedFields) {
    const std::string digits = "123456789";
    // The standard check value of CRC-32C for these nine digits; the size leaves out the string's
    // terminating zero.
    EXPECT_EQ(sw2v4_crc32c({reinterpret_cast<const uint8_t*>(digits.data()), digits.size()}), 0xE3069283u);

    const std::vector<uint8_t> bytes = {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(*read_u32(bytes, 0), 1u);
    EXPECT_EQ(*read_i32(bytes, 4), -1);
    EXPECT_EQ(*read_u64(bytes, 0), 0xFFFFFFFF00000001ull);
    EXPECT_EQ(read_u32(bytes, 5).error(), "SW2 v4 u32 range is out of bounds.");
    // Without the overflow check, UINT64_MAX - 1 plus 4 would wrap to 2 and pass as inside the
    // eight bytes.
    EXPECT_EQ(read_i32(bytes, UINT64_MAX - 1).error(), "SW2 v4 i32 range overflow.");
    EXPECT_EQ(read_u64(bytes, 1).error(), "SW2 v4 u64 range is out of bounds.");
    EXPECT_EQ(bounded_range(bytes, 4, 5, "source key").error(), "SW2 v4 source key range is out of bounds.");
    EXPECT_EQ(bounded_range(bytes, UINT64_MAX, 2, "block").error(), "SW2 v4 block range overflow.");
    // An empty range may start right at the end, since 8 + 0 does not exceed 8.
    EXPECT_EQ(bounded_range(bytes, 8, 0, "block")->size(), 0u);
    EXPECT_EQ(*align_up(4097, 4096), 8192u);
    EXPECT_EQ(*align_up(64, 64), 64u);
    // The next multiple of 64 would be 2^64, one more than a uint64_t can hold.
    EXPECT_EQ(align_up(UINT64_MAX - 3, 64).error(), "SW2 v4 alignment overflow.");

    std::vector<uint8_t> out(100, 0);
    EXPECT_EQ(write_u32(out, 97, 1).error(), "SW2 v4 u32 write out of bounds.");
    EXPECT_EQ(write_u64(out, UINT64_MAX - 2, 1).error(), "SW2 v4 u64 write overflow.");
    Sw2V4SectionEntry e;
    e.kind = 4;
    e.offset = 0x1122334455667788ull;
    e.checksum[31] = 9;
    // An entry takes 96 bytes: from offset 8 it would end at 104 in a buffer of 100, while from 4
    // it ends exactly at 100.
    EXPECT_EQ(write_sw2_v4_section_entry(out, 8, e).error(), "SW2 v4 u32 write out of bounds.");
    EXPECT_EQ(write_sw2_v4_section_entry(out, 40, e).error(), "SW2 v4 u32 write out of bounds.");
    ASSERT_TRUE(write_sw2_v4_section_entry(out, 4, e).ok());
    const Sw2V4SectionEntry back = load_section_entry(out.data() + 4);
    EXPECT_EQ(back.kind, 4u);
    EXPECT_EQ(back.offset, e.offset);
    EXPECT_EQ(back.checksum[31], 9);
}

TEST(Sw2V4Format, ByteCodes) {
    EXPECT_EQ(*parse_scalar_type(3), Sw2V4ScalarType::i32_le);
    EXPECT_EQ(parse_scalar_type(4).error(), "SW2 v4 invalid scalar type 4.");
    EXPECT_EQ(parse_storage_mode(0).error(), "SW2 v4 invalid storage mode 0.");
    EXPECT_EQ(parse_codec(7).error(), "SW2 v4 unknown required codec id 7.");
    EXPECT_EQ(parse_block_role(255).error(), "SW2 v4 invalid block role 255.");
    for (uint8_t code = 1; code <= 3; ++code) EXPECT_EQ(scalar_type_code(*parse_scalar_type(code)), code);
    EXPECT_EQ(codec_code(*parse_codec(1)), 1);
}

TEST(Sw2FileVersion, MagicAndVersion) {
    std::vector<uint8_t> b = {'T', 'W', 'L', 'V', '2', 'L', 'E', '!', 3, 0, 0, 0};
    EXPECT_EQ(*sw2::sw2_file_version(b), 3u);
    b[8] = 0;
    EXPECT_EQ(sw2::sw2_file_version(b).error(), "Unsupported SW2 file version 0.");
    // Byte 8 still holds version 0, so this also shows that the magic is judged before the
    // version.
    b[0] = 'X';
    EXPECT_EQ(sw2::sw2_file_version(b).error(), "Unsupported SW2 file header.");
}

TEST(AutomaticWind, MarkLogsAndHeaderWind) {
    const auto meta = [](std::string key, json::Value v) {
        json::Value m = json::Value::object();
        m.set(std::move(key), std::move(v));
        return m;
    };
    EXPECT_TRUE(wind::needs_automatic_wind(json::Value::object()));
    EXPECT_TRUE(wind::needs_automatic_wind(json::Value()));
    EXPECT_FALSE(wind::needs_automatic_wind(meta("logKind", json::Value::string("mark"))));
    // The log kind is matched with its case, whereas the sailing class below matches in capitals.
    EXPECT_TRUE(wind::needs_automatic_wind(meta("logKind", json::Value::string("Mark"))));
    EXPECT_FALSE(wind::needs_automatic_wind(meta("sailingClass", json::Value::string("RaceSense MARK"))));
    EXPECT_FALSE(wind::needs_automatic_wind(meta("headerTwd", json::Value::floating(220.0))));
    sw2::Sw2ParsedColumnar log;
    EXPECT_FALSE(wind::prepare_automatic_wind(log));
}

}  // namespace
}  // namespace tillerwise::core::sw2_v4
