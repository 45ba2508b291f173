// ASCII letter case: only A-Z and a-z fold; every other byte compares as it is.

#include "text/ascii.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace tillerwise::core::text {
namespace {

TEST(TextAsciiTest, EqualsIgnoringCase) {
    struct Case {
        std::string_view a;
        std::string_view b;
        bool equal;
    };
    const Case cases[] = {
        {"", "", true},
        {"InFiNiTy", "infinity", true},
        {"influx", "INFLUX", true},
        {"nan", "na", false},
        {"@[`{", "@[`{", true},
        {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are not letters
        {"[", "{", false},
        {"\xc3\x89", "\xc3\xa9", false},  // É and é: not ASCII, not folded
        {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
    };
    for (const Case& c : cases) EXPECT_EQ(equals_ascii_ignoring_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(TextAsciiTest, CharacterCaseAndClasses) {
    static_assert(to_lower_ascii('A') == 'a' && to_lower_ascii('Z') == 'z' && to_lower_ascii('@') == '@' &&
                  to_lower_ascii('[') == '[' && to_lower_ascii('a') == 'a');
    static_assert(to_upper_ascii('a') == 'A' && to_upper_ascii('z') == 'Z' && to_upper_ascii('`') == '`' &&
                  to_upper_ascii('{') == '{' && to_upper_ascii('Q') == 'Q');
    static_assert(is_ascii_alnum('0') && is_ascii_alnum('9') && is_ascii_alnum('m') && !is_ascii_alnum('_') &&
                  !is_ascii_alnum('/') && !is_ascii_alnum(':'));
    EXPECT_EQ(to_lower_ascii('\xc3'), '\xc3');
    EXPECT_FALSE(is_ascii_alnum('\xc3'));
    EXPECT_EQ(ascii_word_key("  Wind Speed (kt)\t"), "wind_speed_kt");
}

}  // namespace
}  // namespace tillerwise::core::text
