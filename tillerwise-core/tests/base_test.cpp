#include "base/result.hpp"
#include "base/saturating.hpp"
#include "base/text_buffer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

namespace tillerwise::core {
namespace {

Result<int> half(int value) {
    if (value % 2 != 0) return err("odd value " + std::to_string(value));
    return value / 2;
}

TEST(ResultTest, CarriesValueOrError) {
    auto good = half(8);
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 4);
    auto bad = half(3);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "odd value 3");
    EXPECT_EQ(bad.value_or(-1), -1);
}

TEST(ResultTest, MoveOnlyValuesAndCustomErrors) {
    enum class Code { missing, invalid };
    Result<std::unique_ptr<int>, Code> owned(std::make_unique<int>(7));
    std::unique_ptr<int> taken = std::move(owned).value();
    EXPECT_EQ(*taken, 7);
    Result<std::unique_ptr<int>, Code> failed(Err<Code>{Code::invalid});
    EXPECT_EQ(failed.error(), Code::invalid);
    Status<std::string> done(unit);
    EXPECT_TRUE(done.ok());
}

TEST(SaturatingTest, StopsAtLimits) {
    constexpr auto u64max = std::numeric_limits<uint64_t>::max();
    constexpr auto i64max = std::numeric_limits<int64_t>::max();
    constexpr auto i64min = std::numeric_limits<int64_t>::min();
    EXPECT_EQ(saturating_add<uint64_t>(u64max - 1, 5), u64max);
    EXPECT_EQ(saturating_sub<uint32_t>(3, 5), 0u);
    EXPECT_EQ(saturating_add<int64_t>(i64max, 1), i64max);
    EXPECT_EQ(saturating_add<int64_t>(i64min, -1), i64min);
    EXPECT_EQ(saturating_sub<int64_t>(i64min, 1), i64min);
    EXPECT_EQ(saturating_sub<int64_t>(0, i64min), i64max);
    EXPECT_EQ(saturating_mul<int32_t>(-70000, 70000), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(saturating_mul<uint16_t>(300, 300), 65535);
    uint32_t counter = std::numeric_limits<uint32_t>::max();
    saturating_increment(counter);
    EXPECT_EQ(counter, std::numeric_limits<uint32_t>::max());

    EXPECT_EQ(saturating_cast<uint8_t>(-5), 0);
    EXPECT_EQ(saturating_cast<uint8_t>(300), 255);
    EXPECT_EQ(saturating_cast<int8_t>(int64_t{-1000}), -128);
    EXPECT_EQ(saturating_cast<int32_t>(u64max), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(saturating_cast<uint64_t>(int64_t{-1}), 0u);
    EXPECT_EQ(saturating_cast<int64_t>(uint32_t{7}), 7);
}

TEST(TextBufferTest, IntegersAndHex) {
    TextBuffer out;
    out.append_u64(0);
    out.push_back(',');
    out.append_u64(std::numeric_limits<uint64_t>::max());
    out.push_back(',');
    out.append_i64(std::numeric_limits<int64_t>::min());
    out.push_back(',');
    out.append_i64(-9);
    out.push_back(',');
    out.append_u64(1000000);
    out.push_back(',');
    const uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    out.append_hex(bytes, sizeof(bytes));
    EXPECT_EQ(out.view(), "0,18446744073709551615,-9223372036854775808,-9,1000000,000fa0ff");
    out.truncate(1);
    EXPECT_EQ(out.take(), "0");
}

}  // namespace
}  // namespace tillerwise::core
