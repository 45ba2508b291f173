/*
 * Checks the exact bytes that the JSON writers append to a text buffer, from single strings and
 * numbers up to whole value trees. Scalar checks run a writer on a fresh buffer and compare the
 * text it leaves. Single-precision digits are also compared with a reference built from the
 * standard library's formatter, over large sets of bit patterns. Tree checks compare the output
 * with literal text, with a second parse, or with pieces written one element at a time. The tests
 * share no state, so they can run in any order.
 */
#include "json/value.hpp"
#include "json/writer.hpp"
#include "text/number_text_f32.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>

namespace tillerwise::core::json {
namespace {

// Runs the callable once on a new buffer, so no text from an earlier check can reach the result.
template <typename F>
std::string written(F write) {
    text::TextBuffer out;
    write(out);
    return out.take();
}

std::string f64_text(double v) {
    return written([&](text::TextBuffer& out) { write_f64(out, v); });
}

// The parameter stays a float all the way to write_f32; widening it to double would ask for the
// digits of a different shortest form.
std::string f32_text(float v) {
    return written([&](text::TextBuffer& out) { write_f32(out, v); });
}

TEST(JsonWriterTest, StringsEscapeQuotesBackslashesAndControlBytes) {
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    // The case that starts with a zero byte passes its length of 9, because a view built from the
    // bare literal would end at that byte. The table also fixes what is left alone: the slash,
    // 0x7F, multi-byte UTF-8, and bytes such as 0xFF that are not valid UTF-8.
    const Case cases[] = {
        {"", "\"\""},
        {"plain / text", "\"plain / text\""},
        {"q\"b\\t\tx\x01", "\"q\\\"b\\\\t\\tx\\u0001\""},
        {std::string_view("\0\b\t\n\x0B\f\r\x1F\x7F", 9), "\"\\u0000\\b\\t\\n\\u000b\\f\\r\\u001f\x7F\""},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 and a long tail past eight bytes\"", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 and a long tail past eight bytes\\\"\""},
        {"\xFF\xFE", "\"\xFF\xFE\""},
        {"abcdefgh\nijklmnop\"", "\"abcdefgh\\nijklmnop\\\"\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(written([&](text::TextBuffer& out) { write_string(out, c.text); }), c.expected) << c.text;
    }
    // Every byte, at every offset within an 8-byte block.
    for (int b = 0; b < 256; ++b) {
        // Offsets 0 to 8 put the byte in each position of one block and in the first position of
        // the next.
        for (std::size_t offset = 0; offset < 9; ++offset) {
            std::string text(offset, 'a');
            text += static_cast<char>(b);
            text += "zzzzzzzz";
            const std::string out = written([&](text::TextBuffer& o) { write_string(o, text); });
            const bool escaped = b < 0x20 || b == '"' || b == '\\';
            ASSERT_EQ(out.size(), text.size() + 2 + (escaped ? (b < 0x20 && b != 8 && b != 9 && b != 10 && b != 12 && b != 13 ? 5 : 1) : 0))
                << b << " at " << offset;
        }
    }
}

TEST(JsonWriterTest, DoublesUseTheContractNumberForm) {
    struct Case {
        double value;
        std::string_view expected;
    };
    // Values from 0.00001 up to but excluding 1e16 print in plain form, and whole ones gain ".0".
    // Outside that range the exponent form carries an explicit sign and no forced ".0", as in
    // 1e+16. Negative zero keeps its sign, and NaN and both infinities become null.
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {100.0, "100.0"},
        {0.25, "0.25"},
        {0.00001, "0.00001"},
        {1e-6, "1e-6"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.5e-6, "1.5e-6"},
        {123e20, "1.23e+22"},
        {-2.5, "-2.5"},
        {0.1 + 0.2, "0.30000000000000004"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const Case& c : cases) EXPECT_EQ(f64_text(c.value), c.expected) << c.value;
}

TEST(JsonWriterTest, FloatsUseTheShortestSingleDigits) {
    struct Case {
        float value;
        std::string_view expected;
    };
    // Digits need only identify the value among floats: 0.1f gives "0.1", though the same value as
    // a double needs more digits. The smallest subnormal, near 1.4e-45, needs just one digit and
    // prints as 1e-45.
    const Case cases[] = {
        {0.1f, "0.1"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {100.0f, "100.0"},
        {1.0f / 3.0f, "0.33333334"},
        {16777216.0f, "16777216.0"},
        {1e16f, "1e+16"},
        {1.5e-6f, "1.5e-6"},
        {0.00001f, "0.00001"},
        {std::numeric_limits<float>::max(), "3.4028235e+38"},
        {std::numeric_limits<float>::min(), "1.1754944e-38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
    };
    for (const Case& c : cases) EXPECT_EQ(f32_text(c.value), c.expected) << c.value;
}

// Digits and exponent of the shortest form, as the standard library's formatter finds them.
text::ShortestDecimal reference_f32(float v) {
    // Requires a finite v, since the digit loop below stops only at an 'e'. to_chars writes no
    // terminator, so one is added for atoi.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), v, std::chars_format::scientific);
    *result.ptr = '\0';
    const char* p = buffer;
    text::ShortestDecimal d;
    if (*p == '-') {
        d.negative = true;
        ++p;
    }
    int count = 0;
    for (; *p != 'e'; ++p) {
        if (*p == '.') continue;
        d.significand = d.significand * 10 + static_cast<uint64_t>(*p - '0');
        ++count;
    }
    // The significand is read as a whole number, so the exponent drops by the digits after the
    // point. For 3.3333334e-01, count is 8 and the result is -1 - 8 + 1 = -8, that is 33333334
    // times 10^-8.
    d.exponent = std::atoi(p + 1) - count + 1;
    // Dropping a trailing zero while raising the exponent keeps the value and gives one form to
    // compare. The zero test is needed because 0 % 10 is 0 and the loop would not end.
    while (d.significand != 0 && d.significand % 10 == 0) {
        d.significand /= 10;
        ++d.exponent;
        --count;
    }
    if (d.significand == 0) d.exponent = 0;
    d.digit_count = d.significand == 0 ? 0 : count;
    return d;
}

// Takes a bit pattern so that callers can step through floats as integers. A failed ASSERT returns
// from this function only, so the caller's loop carries on.
void expect_shortest_f32(uint32_t bits) {
    float v;
    std::memcpy(&v, &bits, sizeof(v));
    const text::ShortestDecimal ours = text::shortest_decimal_f32(v);
    const text::ShortestDecimal ref = reference_f32(v);
    ASSERT_EQ(ours.significand, ref.significand) << std::hex << bits;
    // A zero significand has the same value under any exponent, so the exponent is ignored there.
    ASSERT_EQ(ours.significand == 0 ? 0 : ours.exponent, ref.exponent) << std::hex << bits;
    ASSERT_EQ(ours.digit_count, ref.digit_count) << std::hex << bits;
    ASSERT_EQ(ours.negative, ref.negative) << std::hex << bits;
}

TEST(JsonWriterTest, ShortestFloatMatchesTheStandardLibrary) {
    // Every pattern with an exponent field at both ends of the range, spread patterns over
    // the whole range, and random ones.
    for (uint32_t bits = 0; bits < 0x00100000u; ++bits) expect_shortest_f32(bits);
    // The last 0x100000 patterns below infinity, ending at the largest finite float.
    for (uint32_t bits = 0x7F700000u; bits < 0x7F800000u; ++bits) expect_shortest_f32(bits);
    // The step is odd, so the low mantissa bits vary as well as the exponent, and the sweep runs
    // on into negative values. An exponent field of 0xFF marks infinity or NaN, which have no
    // decimal digits.
    for (uint64_t bits = 0; bits < 0xFF800000u; bits += 4093) {
        if (((bits >> 23) & 0xFF) != 0xFF) expect_shortest_f32(static_cast<uint32_t>(bits));
    }
    // The fixed seed makes a failure repeatable. The read-back loop below draws from the same
    // generator, so changing this loop's count changes its patterns too.
    std::mt19937 random(12345);
    for (int i = 0; i < 500000; ++i) {
        const uint32_t bits = static_cast<uint32_t>(random());
        if (((bits >> 23) & 0xFF) != 0xFF) expect_shortest_f32(bits);
    }
    // The text form reads back to the same float.
    for (int i = 0; i < 100000; ++i) {
        uint32_t bits = static_cast<uint32_t>(random());
        if (((bits >> 23) & 0xFF) == 0xFF) continue;
        float v;
        std::memcpy(&v, &bits, sizeof(v));
        const std::string text = f32_text(v);
        // from_chars leaves its output untouched on failure, so this start value keeps the
        // comparison defined.
        float back = 0;
        const auto parsed = std::from_chars(text.data(), text.data() + text.size(), back);
        ASSERT_EQ(parsed.ptr, text.data() + text.size()) << text;
        // Comparing bytes tells -0.0 from 0.0, which == would treat as equal.
        ASSERT_EQ(std::memcmp(&back, &v, sizeof(v)), 0) << text;
    }
}

TEST(JsonWriterTest, ScalarsAndObjectWriter) {
    EXPECT_EQ(written([](text::TextBuffer& out) {
                  write_u64(out, UINT64_MAX);
                  out.push_back(' ');
                  write_i64(out, INT64_MIN);
                  out.push_back(' ');
                  write_bool(out, true);
                  out.push_back(' ');
                  write_null(out);
              }),
              "18446744073709551615 -9223372036854775808 true null");
    // Each key call is followed by exactly one value written to what it returns. Both writers
    // append to the same buffer, so the inner object has to close before the outer one.
    EXPECT_EQ(written([](text::TextBuffer& out) {
                  ObjectWriter object(out);
                  EXPECT_FALSE(object.has_members());
                  write_u64(object.key("logId"), 7);
                  EXPECT_TRUE(object.has_members());
                  write_f64(object.key("x\"y"), std::nan(""));
                  ObjectWriter inner(object.key("inner"));
                  inner.close();
                  object.close();
              }),
              "{\"logId\":7,\"x\\\"y\":null,\"inner\":{}}");
    EXPECT_EQ(written([](text::TextBuffer& out) { ObjectWriter(out).close(); }), "{}");
}

TEST(JsonWriterTest, ValueTreesPrintSortedKeysAndRoundTrip) {
    Value sorted = Value::object();
    sorted.set("revisions", Value::array({Value::unsigned_integer(1), Value::floating(2.5)}));
    sorted.set("logId", Value::string("a"));
    sorted.set("contractName", Value::floating(std::numeric_limits<double>::infinity()));
    EXPECT_EQ(to_text(sorted), "{\"contractName\":null,\"logId\":\"a\",\"revisions\":[1,2.5]}");
    // An ordered object keeps the given order and both "z" members, where the object above sorts
    // its keys.
    EXPECT_EQ(to_text(Value::ordered_object({{"z", Value()}, {"a", Value::signed_integer(-1)}, {"z", Value::boolean(false)}})),
              "{\"z\":null,\"a\":-1,\"z\":false}");
    EXPECT_EQ(to_text(Value::array()), "[]");
    EXPECT_EQ(to_text(Value::string("\t")), "\"\\t\"");

    // These texts are already in the writer's own form, with sorted keys, no spaces and contract
    // numbers, because the output must equal them byte for byte. A new entry has to follow the
    // same form.
    const char* documents[] = {
        "{\"a\":[1,-2,3.25,1e+300,-0.0,18446744073709551615,-9223372036854775808],\"b\":{\"c\":[[],{}],\"d\":\"\\u0001\\\"\"},\"e\":[true,false,null]}",
        "[0.1,0.30000000000000004,1.7976931348623157e+308,5e-324,123456789.0,\"\xF0\x9F\x98\x80\"]",
        "{\"\":{\"\":{\"\":[\"x\"]}}}",
    };
    for (const char* document : documents) {
        auto v = parse(document);
        ASSERT_TRUE(v) << document;
        EXPECT_EQ(to_text(*v), document);
        auto again = parse(to_text(*v));
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *v);
        auto ordered = parse_ordered(document);
        ASSERT_TRUE(ordered);
        EXPECT_EQ(*parse_ordered(to_text(*ordered)), *ordered);
    }
}

TEST(JsonWriterTest, TreesAcrossManyChunksWriteAsTheirPiecesDo) {
    // Values of every kind and strings from empty to longer than the writer's chunk, escapes at
    // every offset, appended to text already in the buffer: the tree's text is what the piece
    // writers give element by element.
    Array items;
    std::string expected = "[";
    text::TextBuffer piece;
    for (int i = 0; i < 3000; ++i) {
        Value v;
        switch (i % 5) {
            case 0: v = Value::unsigned_integer(18446744073709551615ull - static_cast<uint64_t>(i)); break;
            case 1: v = Value::signed_integer(-1 - i); break;
            case 2: v = Value::floating(1.0 / (i + 3)); break;
            case 3: v = i % 2 ? Value::boolean(true) : Value(); break;
            default: {
                // Lengths jump about as i grows: i = 14 gives 518, while i = 164 gives 6068 % 6000
                // = 68.
                std::string text(static_cast<std::size_t>((i * 37) % 6000), 'a');
                // The step of 331 is odd, so k changes parity each time and newlines alternate
                // with quotes. For i = 14 a newline lands at 0 and a quote at 331.
                for (std::size_t k = static_cast<std::size_t>(i % 7); k < text.size(); k += 331) text[k] = k % 2 ? '"' : '\n';
                v = Value::string(std::move(text));
            }
        }
        piece.clear();
        // The piece must be written before v is moved into items below.
        if (v.is_string()) write_string(piece, v.as_string());
        else if (v.is_null()) write_null(piece);
        else if (v.is_bool()) write_bool(piece, v.as_bool());
        else if (v.kind() == Value::Kind::unsigned_integer) write_u64(piece, v.as_unsigned());
        else if (v.kind() == Value::Kind::signed_integer) write_i64(piece, v.as_signed());
        else write_f64(piece, v.as_float());
        if (i > 0) expected += ',';
        expected += piece.view();
        items.push_back(std::move(v));
    }
    expected += ']';
    text::TextBuffer out;
    // Text already present shows that write_value appends, and it shifts where the tree's output
    // starts.
    out.append("head ");
    write_value(out, Value::array(std::move(items)));
    EXPECT_EQ(out.view(), "head " + expected);
}

TEST(JsonWriterTest, DeepTreesWriteWithoutRecursion) {
    // A tree deeper than any parsed one (built by hand); the writer keeps its own stack.
    Value deep = Value::array();
    for (int i = 0; i < 100000; ++i) {
        Array items;
        // Moving hands over the tree built so far; a copy would duplicate every level on each
        // pass.
        items.push_back(std::move(deep));
        deep = Value::array(std::move(items));
    }
    const std::string text = to_text(deep);
    // The first empty array plus 100000 wrappers give 100001 levels of two brackets each, with no
    // commas because no array holds more than one element.
    EXPECT_EQ(text.size(), 2u * 100001u);
    EXPECT_EQ(text.substr(0, 3), "[[[");
    // Taken apart level by level, so that releasing it does not recurse either.
    while (!deep.as_array().empty()) {
        // The child lives inside deep's own storage, so it is moved out to inner first. Assigning
        // it back then releases one outer level that holds only a moved-from value.
        Value inner = std::move(deep.as_array()[0]);
        deep = std::move(inner);
    }
}

}  // namespace
}  // namespace tillerwise::core::json
