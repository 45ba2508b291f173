/*
 * Pins down JSON parsing, skipping, stepwise reading, value handling and error texts by comparing
 * exact strings, so the wording, line and column of a message are all under test. Small helpers
 * turn a result or an error into one string, and tables of input and expected text run through
 * them. A generic record decoder drives TextReader step by step, from begin_record through keys or
 * elements to the closing call. The reader's cursor is the state those steps share, so their order
 * decides which error is reported and where. Between tests only a constant record shape is shared.
 */
#include "json/binary_writer.hpp"
#include "json/error.hpp"
#include "json/identical.hpp"
#include "json/text_reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tillerwise::core::json {
namespace {

// Parses and prints back, or gives the error text with an "error: " prefix. One string comparison
// then covers both outcomes, and a wrongly accepted input shows up as its printed value.
std::string parse_text(std::string_view input) {
    auto v = parse(input);
    return v ? to_text(*v) : "error: " + v.error().text();
}

// Same as parse_text but through the bytes entry, which also checks that decoded strings are
// UTF-8.
std::string parse_bytes_text(std::string_view input) {
    auto v = parse_bytes(input);
    return v ? to_text(*v) : "error: " + v.error().text();
}

// Walks over one value without building it, then asks for the end of the input. Without
// expect_end, bytes left after the value would go unnoticed and the result would still be "ok".
std::string skip_text(std::string_view input) {
    TextReader reader(input);
    auto skipped = reader.skip_value();
    if (!skipped) return "error: " + skipped.error().text();
    auto end = reader.expect_end();
    return end ? "ok" : "error: " + end.error().text();
}

// Repeats open, then inner once, then close equally often: nested(2, "[", "null", "]") gives
// "[[null]]". The size is reserved up front because some callers ask for a million levels.
std::string nested(std::size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
    std::string out;
    out.reserve(depth * (open.size() + close.size()) + inner.size());
    for (std::size_t i = 0; i < depth; ++i) out += open;
    out += inner;
    for (std::size_t i = 0; i < depth; ++i) out += close;
    return out;
}

// --- a small record decoder over the reader's primitives: record T with fields a and b ----

enum class Presence { required, optional, defaulted };
// nested means a field that holds another record of the same shape as the one around it, which is
// how the depth tests build recursion.
enum class FieldKind { f64, u32, string, nested };

// The key is a view and owns nothing, so the text behind it must outlive the shape; the shapes
// here use string literals.
struct TestField {
    std::string_view key;
    // required fails when absent, optional accepts both absence and null and prints "none",
    // defaulted accepts absence but not null and prints "default".
    Presence presence;
    FieldKind kind;
};

// The order of fields matters: the array form matches elements to fields by position, and the
// decoded text lists fields in this order whatever the order in the document.
struct TestRecord {
    std::string_view name;
    std::vector<TestField> fields;
};

// Declared ahead because decode_field and decode_record call each other for nested records.
Result<std::string, Error> decode_record(TextReader& reader, const TestRecord& shape);

// One field's value as text ("none" for an optional null).
Result<std::string, Error> decode_field(TextReader& reader, const TestRecord& shape, const TestField& field) {
    // Null has to be tried before the typed reader, which would refuse it. consume_null answers
    // false and leaves the value in place when something else follows, and it fails on a broken
    // literal such as "nul,".
    if (field.presence == Presence::optional) {
        auto null = reader.consume_null();
        if (!null) return Err{std::move(null).error()};
        if (*null) return std::string("none");
    }
    switch (field.kind) {
        case FieldKind::f64: {
            auto v = reader.read_f64();
            if (!v) return Err{std::move(v).error()};
            text::TextBuffer out;
            // Writing through write_f64 gives a whole number its ".0", so an f64 field holding 1
            // prints "1.0" and can be told from a u32 field, which prints "1".
            write_f64(out, *v);
            return out.take();
        }
        case FieldKind::u32: {
            // The first argument is the largest value accepted, the second the type name used in
            // the error text: 4294967296 gives "invalid value: integer `4294967296`, expected
            // u32".
            auto v = reader.read_unsigned(0xFFFFFFFFu, "u32");
            if (!v) return Err{std::move(v).error()};
            return std::to_string(*v);
        }
        case FieldKind::string: {
            auto v = reader.read_string_value();
            if (!v) return Err{std::move(v).error()};
            // The quotes keep a string such as none apart from the marker for an absent optional
            // field.
            return "'" + *v + "'";
        }
        // The whole shape goes down again, not a field of it, so each level decodes the same
        // record type.
        case FieldKind::nested: return decode_record(reader, shape);
    }
    // Reached only if kind holds a value outside the enumerators; it gives every path a return
    // value.
    return std::string();
}

// Decodes one record in object or array form to text like "{a=1.0,b=2.0}". The first failure is
// kept in a local instead of being returned at once, because the closing call must still run and
// the cursor must reach its final place before an error without a position is given one. Both
// forms fill the same slots, one per field.
Result<std::string, Error> decode_record(TextReader& reader, const TestRecord& shape) {
    const std::string expected = "struct " + std::string(shape.name);
    // A value that is neither object nor array ends here with "expected struct T". This error is
    // returned as it is, so it has to carry its position already.
    auto form = reader.begin_record(expected);
    if (!form) return Err{std::move(form).error()};
    // An empty slot means the field has not been seen. Since null is stored as the text "none", an
    // explicit null also counts as seen.
    std::vector<std::optional<std::string>> values(shape.fields.size());
    std::optional<Error> failure;
    if (*form == TextReader::Form::object) {
        // The first flag tells next_key whether a comma has to come before the key. It is cleared
        // in the loop header so that the continue for unknown keys clears it too.
        for (bool first = true;; first = false) {
            auto key = reader.next_key(first);
            if (!key) {
                failure = std::move(key).error();
                break;
            }
            // A result that holds no key means the object has ended; this differs from the error
            // case above.
            if (!*key) break;
            // The field count serves as "unknown key", since no valid index can equal it.
            std::size_t index = shape.fields.size();
            for (std::size_t i = 0; i < shape.fields.size(); ++i) {
                if (shape.fields[i].key == **key) index = i;
            }
            // Checked before the colon and value are read, so the error points just behind the
            // second key: in {"a":1,"a":2} that key takes columns 8 to 10 and the error says
            // column 10. The index test must come first, as an unknown key has no slot to look at.
            if (index < shape.fields.size() && values[index]) {
                failure = Error{messages::duplicate_field(shape.fields[index].key)};
                break;
            }
            auto colon = reader.expect_colon();
            if (!colon) {
                failure = std::move(colon).error();
                break;
            }
            // The value of an unknown key is only skipped. Its syntax is checked, but its strings
            // and numbers are not decoded, so a lone surrogate passes here and would fail in a
            // known string field.
            if (index == shape.fields.size()) {
                auto skipped = reader.skip_value();
                if (!skipped) {
                    failure = std::move(skipped).error();
                    break;
                }
                continue;
            }
            auto value = decode_field(reader, shape, shape.fields[index]);
            if (!value) {
                failure = std::move(value).error();
                break;
            }
            // The slot is filled only after a successful read, which is what the duplicate check
            // above relies on.
            values[index] = std::move(*value);
        }
        // Missing fields are looked for only if nothing failed before, so in {"a":true} the type
        // error of a is reported and not the absence of b.
        if (!failure) {
            for (std::size_t i = 0; i < shape.fields.size(); ++i) {
                if (values[i]) continue;
                // Fields are checked in shape order, so with several missing the first one in the
                // shape is named: {} reports a, not b.
                if (shape.fields[i].presence == Presence::required) {
                    failure = Error{messages::missing_field(shape.fields[i].key)};
                    break;
                }
                values[i] = shape.fields[i].presence == Presence::optional ? "none" : "default";
            }
        }
        auto closed = reader.end_record_object();  // runs after a failure too
        // An error from closing counts only if there was none before. The call itself can move the
        // cursor in either case, which shows in the position: {"b":1} reports the missing field at
        // column 7, behind the brace.
        if (!failure && !closed) failure = std::move(closed).error();
    } else {
        // Elements go to fields by position. The loop never asks for more elements than there are
        // fields; a surplus one is left for the closing call to reject.
        for (std::size_t i = 0; i < shape.fields.size() && !failure; ++i) {
            auto more = reader.next_element(i == 0);
            if (!more) {
                failure = std::move(more).error();
                break;
            }
            if (!*more) {
                // The array ended early, so the remaining fields must all be defaulted. The first
                // that is not gives the reported length: for a defaulted a and a required b, "[]"
                // fills a and fails at j = 1 with "invalid length 1", although the array held
                // nothing.
                for (std::size_t j = i; j < shape.fields.size(); ++j) {
                    if (shape.fields[j].presence != Presence::defaulted) {
                        failure = Error{messages::invalid_length(
                            j, messages::struct_with_elements(shape.name, shape.fields.size()))};
                        break;
                    }
                    values[j] = "default";
                }
                break;
            }
            auto value = decode_field(reader, shape, shape.fields[i]);
            if (!value) {
                failure = std::move(value).error();
                break;
            }
            values[i] = std::move(*value);
        }
        // Finds surplus elements as well as a missing bracket: "[1,2,3]" fails with trailing
        // characters at column 6, where the 3 stands. Like its object counterpart it also runs
        // after a failure.
        auto closed = reader.end_record_array();
        if (!failure && !closed) failure = std::move(closed).error();
    }
    // Gives the cursor's position only to an error that has none, such as a missing or duplicate
    // field. An error from a nested record already has one and keeps it on the way out through
    // each level.
    if (failure) return Err{reader.positioned(std::move(*failure))};
    std::string out = "{";
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        if (i > 0) out += ",";
        // Without a failure each slot is filled, by a value, "none" or "default", so the
        // dereference holds.
        out += std::string(shape.fields[i].key) + "=" + *values[i];
    }
    return out + "}";
}

// Decodes exactly one record and then requires the end of the input, so "{...}x" is an error even
// if the record itself was good. The kind chooses whether decoded strings are checked as UTF-8.
std::string decode(const TestRecord& shape, std::string_view input, InputKind kind = InputKind::text) {
    TextReader reader(input, kind);
    auto record = decode_record(reader, shape);
    if (!record) return "error: " + record.error().text();
    auto end = reader.expect_end();
    if (!end) return "error: " + end.error().text();
    return *record;
}

// The default shape of the record tests: two required numbers, so each can be missing, doubled, or
// of the wrong type.
const TestRecord kT{"T", {{"a", Presence::required, FieldKind::f64}, {"b", Presence::required, FieldKind::f64}}};

// Both members are views made from literals without a length, so they end at the first zero byte;
// a raw zero byte inside an input would cut it short.
struct Case {
    std::string_view input;
    std::string_view expected;
};

// --- syntax --------------------------------------------------------------------------------

TEST(JsonParseTest, ValuesRoundTripThroughText) {
    // Printing normalizes, so several rows differ between input and output. 18446744073709551616
    // is 2^64, one past the largest unsigned integer, and becomes a double. "-0" becomes a double
    // as well, since an integer could not keep the sign. Exponents too small for a double give
    // zero with its sign, and a zero mantissa stays zero under any exponent. Objects come back
    // with sorted keys and the last duplicate.
    const Case cases[] = {
        {"null", "null"},
        {" true ", "true"},
        {"false", "false"},
        {"0", "0"},
        {"-0", "-0.0"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "1.8446744073709552e+19"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"-9223372036854775809", "-9.223372036854776e+18"},
        {"1.5", "1.5"},
        {"1E2", "100.0"},
        {"1e-400", "0.0"},
        {"-1e-400", "-0.0"},
        {"0e99999999999", "0.0"},
        {"1e-99999999999", "0.0"},
        {"0.1", "0.1"},
        {"123456789012345678901234567890", "1.2345678901234568e+29"},
        {"2.2250738585072014e-308", "2.2250738585072014e-308"},
        {"\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"a\\\"\\\\/\\b\\f\\n\\r\\t\""},
        {"\"\\u00e9\\u20AC\\ud83d\\ude00\"", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
        {"\"\\u0000\\u001f\"", "\"\\u0000\\u001f\""},
        {" [ 1 , [ ] , { } , [ [ 2 ] ] ] ", "[1,[],{},[[2]]]"},
        {"{\"b\":1,\"a\":2,\"b\":3}", "{\"a\":2,\"b\":3}"},
        {"\t\r\n{\"\\u0061\" : [true,null]}\n", "{\"a\":[true,null]}"},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_text(c.input), c.expected) << c.input;
}

TEST(JsonParseTest, SyntaxErrorsCarryTheirPositions) {
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"trux", "expected ident at line 1 column 4"},
        {"fals", "EOF while parsing a value at line 1 column 4"},
        {"x", "expected value at line 1 column 1"},
        {"'a'", "expected value at line 1 column 1"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[1}", "expected `,` or `]` at line 1 column 3"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\":1]", "expected `,` or `}` at line 1 column 7"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"{}x", "trailing characters at line 1 column 3"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"\"\\", "EOF while parsing a string at line 1 column 2"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
        {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\uD800\\uD800\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
        {"007", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"+1", "expected value at line 1 column 1"},
        {".5", "expected value at line 1 column 1"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"1ex", "invalid number at line 1 column 3"},
        {"01.5", "invalid number at line 1 column 2"},
        {"1e400", "number out of range at line 1 column 5"},
        {"[-1.8e308]", "number out of range at line 1 column 9"},
        {"1e99999999999", "number out of range at line 1 column 12"},
        {"[\n1,\n  x]", "expected value at line 3 column 3"},
        {"\r\r x", "expected value at line 1 column 4"},
        {"[1,\n\n", "EOF while parsing a value at line 3 column 0"},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_text(c.input), std::string("error: ") + std::string(c.expected)) << c.input;
}

// The kind follows from the spelling and the range: a fraction or exponent makes a double even for
// whole values, and so does an integer outside 64 bits. Other integers are unsigned, or signed if
// negative.
TEST(JsonParseTest, NumbersKeepTheirKind) {
    struct KindCase {
        std::string_view input;
        Value::Kind kind;
    };
    const KindCase cases[] = {
        {"0", Value::Kind::unsigned_integer},
        {"18446744073709551615", Value::Kind::unsigned_integer},
        {"18446744073709551616", Value::Kind::floating},
        {"-1", Value::Kind::signed_integer},
        {"-9223372036854775808", Value::Kind::signed_integer},
        {"-9223372036854775809", Value::Kind::floating},
        {"-0", Value::Kind::floating},
        {"2.0", Value::Kind::floating},
        {"1e3", Value::Kind::floating},
    };
    for (const KindCase& c : cases) {
        auto v = parse(c.input);
        // ASSERT stops the test here, because the next line dereferences the result.
        ASSERT_TRUE(v) << c.input;
        EXPECT_EQ(v->kind(), c.kind) << c.input;
    }
    // The magnitude, 2^63, is one more than int64_t can hold as a positive number, so a conversion
    // that negates a positive int64_t at the end would overflow on exactly this value.
    EXPECT_EQ(parse("-9223372036854775808")->as_signed(), std::numeric_limits<int64_t>::min());
    // Compares the sign bit because -0.0 == 0.0 is true and would hide a lost sign.
    EXPECT_TRUE(std::signbit(parse("-0")->as_float()));
    // Correct rounding of long and halfway mantissas.
    EXPECT_EQ(parse("9007199254740993")->as_unsigned(), 9007199254740993u);
    // 9007199254740993 is 2^53 + 1, halfway between the neighbouring doubles ending in 992 and
    // 994. The tie goes to the even mantissa, 992.
    EXPECT_EQ(parse("9007199254740993.0")->as_float(), 9007199254740992.0);
    // The 1 at the twentieth decimal place lifts the value just above halfway, so it must round up
    // to 994. A reader that drops digits past some length would see a tie and give 992.
    EXPECT_EQ(parse("9007199254740993.00000000000000000001")->as_float(), 9007199254740994.0);
    EXPECT_EQ(parse("0.3")->as_float(), 0.3);
    EXPECT_EQ(parse("1.7976931348623157e308")->as_float(), std::numeric_limits<double>::max());
    // The smallest positive subnormal; flushing tiny results to zero would fail here.
    EXPECT_EQ(parse("4.9406564584124654e-324")->as_float(), std::numeric_limits<double>::denorm_min());
}

// Runs two loops from one generator with a fixed seed: random texts checked against strtod, then
// random doubles written and read back. The sequence of mt19937_64 is set by the C++ standard, so
// a failing text comes up again on the next run. Adding or removing a draw changes every text
// after it.
TEST(JsonParseTest, DoublesAreCorrectlyRounded) {
    // Random decimal texts against the C library's correctly rounded conversion.
    std::mt19937_64 random(7);
    for (int i = 0; i < 200000; ++i) {
        std::string text;
        if (random() % 4 == 0) text += '-';
        // 1 to 20 digits, so with up to 23 more in the fraction many mantissas exceed the 17
        // significant digits that identify a double, and many exceed 64 bits.
        const int int_digits = 1 + static_cast<int>(random() % 20);
        const int frac_digits = static_cast<int>(random() % 3 == 0 ? 0 : random() % 24);
        for (int k = 0; k < int_digits; ++k) {
            const char digit = static_cast<char>('0' + random() % 10);
            // JSON allows no leading zero in a longer number, so a first digit of 0 becomes 1; a
            // lone 0 stays.
            text += k == 0 && int_digits > 1 && digit == '0' ? '1' : digit;
        }
        if (frac_digits > 0) {
            text += '.';
            for (int k = 0; k < frac_digits; ++k) text += static_cast<char>('0' + random() % 10);
        }
        // Without a fraction an exponent is forced, so each text has a point or an exponent and is
        // read as a floating number, not as an integer.
        if (frac_digits == 0 || random() % 2 == 0) {
            text += random() % 2 ? 'e' : 'E';
            // Gives -350 to 349, which reaches past both ends of the double range and so covers
            // overflow, subnormals and underflow to zero.
            const int exponent = static_cast<int>(random() % 700) - 350;
            // Only exponents from zero up may get a plus sign; to_string already writes the minus
            // of the others.
            if (exponent >= 0 && random() % 2) text += '+';
            text += std::to_string(exponent);
        }
        // strtod expects the decimal point of the current C locale. A program starts in the "C"
        // locale, where that is a dot; setting another one in the test process could cut these
        // texts at the point.
        const double expected = std::strtod(text.c_str(), nullptr);
        auto v = parse(text);
        // strtod answers overflow with infinity, which JSON cannot express, so the parser has to
        // refuse the text. Only the message is compared, as the column changes with the length of
        // the text.
        if (std::isinf(expected)) {
            ASSERT_FALSE(v) << text;
            ASSERT_EQ(v.error().message, "number out of range") << text;
            continue;
        }
        ASSERT_TRUE(v) << text;
        const double got = v->to_double();
        // Compares the bits, because == would accept 0.0 in place of -0.0.
        ASSERT_EQ(std::memcmp(&got, &expected, sizeof(got)), 0) << text << " " << got << " " << expected;
    }
    // Shortest texts of random doubles read back exactly.
    for (int i = 0; i < 100000; ++i) {
        // Uniform bit patterns spread over all exponents, including subnormals, which random
        // decimal texts seldom hit.
        const uint64_t bits = random();
        double value;
        std::memcpy(&value, &bits, sizeof(value));
        // Patterns for infinity and NaN have no JSON number and are skipped.
        if (!std::isfinite(value)) continue;
        const std::string text = to_text(Value::floating(value));
        auto v = parse(text);
        ASSERT_TRUE(v) << text;
        // as_float suffices because a floating value is printed with a point or exponent, so even
        // a whole one reads back as floating.
        const double back = v->as_float();
        ASSERT_EQ(std::memcmp(&back, &value, sizeof(value)), 0) << text;
    }
}

// 127 containers may be open at once and the 128th is refused at its opening bracket, so the error
// column shows which one hit the limit.
TEST(JsonParseTest, DepthBudgetAllows127OpenContainers) {
    EXPECT_TRUE(parse(nested(127, "[", "", "]")));
    EXPECT_EQ(parse_text(nested(128, "[", "", "]")), "error: recursion limit exceeded at line 1 column 128");
    // 126 objects and the empty array inside them make 127 levels, just within the limit.
    EXPECT_TRUE(parse(nested(126, "{\"k\":", "[]", "}")));
    // Each {"k": takes 5 bytes, so 127 objects end at column 635 and the array that is one level
    // too deep opens at column 636.
    EXPECT_EQ(parse_text(nested(127, "{\"k\":", "[]", "}")), "error: recursion limit exceeded at line 1 column 636");
    EXPECT_TRUE(parse_ordered(nested(127, "[", "", "]")));
    EXPECT_FALSE(parse_ordered(nested(128, "[", "", "]")));
    // Siblings give their level back.
    std::string wide = "[";
    // 300 siblings of depth 100 stay within the limit only if each closing bracket returns its
    // level; a counter that only grew would run out in the second sibling.
    for (int i = 0; i < 300; ++i) wide += nested(100, "[", "", "]") + ",";
    wide += "1]";
    EXPECT_TRUE(parse(wide));
}

TEST(JsonParseTest, BytesInputRequiresUtf8Strings) {
    // The check runs once the string is complete, so errors point at the closing quote and not at
    // the bad byte: in "\xFF" the quote is byte 3. Besides stray and cut-off bytes, the rows hold
    // a surrogate encoded as UTF-8 (ED A0 80) and an overlong form (C0 AF). Keys are checked like
    // values.
    const Case cases[] = {
        {"\"\xFF\"", "error: invalid unicode code point at line 1 column 3"},
        {"{\"\xFF\":1}", "error: invalid unicode code point at line 1 column 4"},
        {"[\"ok\",\"a\xC3\"]", "error: invalid unicode code point at line 1 column 10"},
        {"\"\xED\xA0\x80\"", "error: invalid unicode code point at line 1 column 5"},
        {"\"\xC0\xAF\"", "error: invalid unicode code point at line 1 column 4"},
        {"\"\xC3\xA9\\u00e9 long enough to leave the fast path\"", "\"\xC3\xA9\xC3\xA9 long enough to leave the fast path\""},
        {"\"\xF0\x9F\x98\x80\"", "\"\xF0\x9F\x98\x80\""},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_bytes_text(c.input), c.expected) << c.input;
    // Text input is taken as valid already.
    EXPECT_EQ(parse_text("\"\xFF\""), "\"\xFF\"");
}

TEST(JsonParseTest, ObjectsSortKeysByUnsignedBytesAndKeepTheLastDuplicate) {
    // The key C3 A9 must sort last. With a signed char those bytes are negative and it would come
    // before "Z".
    auto v = parse("{\"\xC3\xA9\":1,\"z\":2,\"Z\":3,\"\":4,\"ab\":5,\"a\":6,\"z\":7}");
    ASSERT_TRUE(v);
    EXPECT_EQ(to_text(*v), "{\"\":4,\"Z\":3,\"a\":6,\"ab\":5,\"z\":7,\"\xC3\xA9\":1}");
    ASSERT_NE(v->find("z"), nullptr);
    // z occurs twice, with 2 and then 7; the later one wins.
    EXPECT_EQ(v->find("z")->as_unsigned(), 7u);
    EXPECT_EQ(v->find("\xC3\xA9")->as_unsigned(), 1u);
    EXPECT_EQ(v->find("b"), nullptr);

    // Large objects take the general sort.
    std::string text = "{";
    // Writes 41 members in falling order under 20 different keys, so nearly all keys repeat. k5
    // gets 25 and then 5, so 5 remains; k0 gets 40, 20 and 0 here and finally 99 from the line
    // below.
    for (int i = 40; i >= 0; --i) text += "\"k" + std::to_string(i % 20) + "\":" + std::to_string(i) + ",";
    text += "\"k0\":99}";
    auto big = parse(text);
    ASSERT_TRUE(big);
    ASSERT_EQ(big->members().size(), 20u);
    EXPECT_EQ(big->find("k0")->as_unsigned(), 99u);
    EXPECT_EQ(big->find("k5")->as_unsigned(), 5u);
    for (std::size_t i = 1; i < big->members().size(); ++i) {
        // Strictly less between neighbours proves both the order and that no key is left twice.
        EXPECT_LT(big->members()[i - 1].first, big->members()[i].first);
    }
}

// parse_ordered keeps the members as written, including repeats, yet find still returns the last
// one, as it does on a sorted object.
TEST(JsonParseTest, OrderedObjectsKeepDocumentOrderAndDuplicates) {
    auto v = parse_ordered("{\"b\":1,\"a\":{\"y\":1,\"x\":2},\"b\":3}");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->kind(), Value::Kind::ordered_object);
    EXPECT_EQ(to_text(*v), "{\"b\":1,\"a\":{\"y\":1,\"x\":2},\"b\":3}");
    EXPECT_EQ(v->find("b")->as_unsigned(), 3u);
    // Converts the top level only: the duplicate b collapses to 3, while the inner object keeps y
    // before x. The call consumes the value, so v is not read again.
    Value sorted = std::move(*v).to_sorted_object();
    EXPECT_EQ(sorted.kind(), Value::Kind::object);
    EXPECT_EQ(to_text(sorted), "{\"a\":{\"y\":1,\"x\":2},\"b\":3}");
}

TEST(JsonValueTest, BuildsComparesAndDescribes) {
    Value object = Value::object();
    object.set("m", Value::string("x"));
    object.set("b", Value::signed_integer(-2));
    // Replaces the string stored under m; set on an existing key adds no second member.
    object.set("m", Value::array({Value::boolean(true), Value::floating(0.5), Value()}));
    object.set("z", Value::signed_integer(3));
    EXPECT_EQ(to_text(object), "{\"b\":-2,\"m\":[true,0.5,null],\"z\":3}");
    // A non-negative value passed to signed_integer is stored as unsigned. Without that, a built 3
    // would not equal a parsed 3 and the comparison below would fail.
    EXPECT_EQ(object.find("z")->kind(), Value::Kind::unsigned_integer);
    EXPECT_EQ(object, *parse("{\"z\":3,\"m\":[true,0.5,null],\"b\":-2}"));
    // Equality includes the kind, so the integer 1 and the floating 1.0 differ, as do the two
    // kinds of empty object.
    EXPECT_NE(Value::unsigned_integer(1), Value::floating(1.0));
    EXPECT_NE(Value::object(), Value::ordered_object());

    Value copy = object;
    copy.set("b", Value());
    EXPECT_NE(copy, object);
    // The source lives inside the tree that the assignment releases, so the assignment has to
    // secure it before it destroys the old content.
    object = object.find("m")->as_array()[0];  // assigning a part of itself
    EXPECT_EQ(object, Value::boolean(true));

    EXPECT_EQ(describe(Value().unexpected()), "null");
    EXPECT_EQ(describe(Value::signed_integer(-1).unexpected()), "integer `-1`");
    EXPECT_EQ(describe(Value::floating(2.0).unexpected()), "floating point `2.0`");
    EXPECT_EQ(describe(Value::string("a").unexpected()), "string \"a\"");
    EXPECT_EQ(describe(Value::array().unexpected()), "sequence");
    EXPECT_EQ(describe(Value::ordered_object().unexpected()), "map");
    EXPECT_EQ(Value::unsigned_integer(1u << 20).to_double(), 1048576.0);
    // Accessors of the wrong kind do not fail but return a neutral value, here 0 and below an
    // empty string. Callers that need to tell these apart must ask for the kind.
    EXPECT_EQ(Value::string("x").as_unsigned(), 0u);
    EXPECT_TRUE(Value::unsigned_integer(1).as_string().empty());
}

TEST(JsonValueTest, LongArraysReleaseEveryItem) {
    // Long enough to be released item by item; parts taken out before stay whole.
    std::string text = "[";
    // Each item mixes a number, a long string and nested arrays, so releasing one has to free
    // several levels. The letter and the number depend on i, so a surviving part can be matched to
    // its origin.
    for (int i = 0; i < 5000; ++i) {
        if (i > 0) text += ',';
        text += "{\"id\":" + std::to_string(i) + ",\"h\":\"" + std::string(40, 'a' + i % 26) +
                "\",\"pts\":[[" + std::to_string(i) + ".5,2]],\"tags\":[1,2,3]}";
    }
    text += ",\"" + std::string(100, 'z') + "\",[],null]";
    Value copied;
    Value moved;
    {
        // The inner scope ends the lifetime of the document before the checks below, so those read
        // only what was copied or moved out.
        Value document = *parse(text);
        // 5000 objects, then the long string, the empty array and null.
        ASSERT_EQ(document.as_array().size(), 5003u);
        copied = document.as_array()[1234];
        // Leaves a moved-from item inside the array, which must still be copied with the tree and
        // released with it.
        moved = std::move(document.as_array()[4321]);
        Value inner = document;  // a second whole tree, released first
    }
    // 1234 % 26 is 12, so h consists of the letter m; the keys come back sorted, although id was
    // written first.
    EXPECT_EQ(to_text(copied), "{\"h\":\"" + std::string(40, 'a' + 1234 % 26) +
                                   "\",\"id\":1234,\"pts\":[[1234.5,2]],\"tags\":[1,2,3]}");
    EXPECT_EQ(moved.find("pts")->as_array()[0].as_array()[0].as_float(), 4321.5);
    EXPECT_EQ(moved.find("h")->as_string(), std::string(40, 'a' + 4321 % 26));
}

// A shared value lets several holders use one container. It must read just like the plain value,
// and a change through one holder must give that holder its own content. The parts check reading,
// then isolation, then the case of a single holder, then a nested tree.
TEST(JsonValueTest, SharedContainersReadAsTheirValueAndDetachOnChange) {
    const Value event = *parse(R"({"specialMomentMetricKey":"heel_deg","ts":1.5,"typeSpec":{"label":"Heel"},"tags":[1,-2,"x"]})");
    const Value ordered = *parse_ordered(R"({"b":1,"a":2,"b":3})");
    const Value list = *parse(R"([{"a":1},[2,3],"long text beyond the short form",null])");
    auto binary = [](const Value& v) {
        json::portable_binary::Bytes out;
        json::portable_binary::Writer writer(out, true);
        writer.value(v);
        return out;
    };
    // One sorted object, one ordered object with a repeated key and one array, so each container
    // kind passes through the same checks.
    for (const Value* plain : {&event, &ordered, &list}) {
        const Value shared = Value::share(*plain);
        ASSERT_TRUE(shared.is_shared());
        // Two copies and a value shared a second time. Sharing what is already shared must not add
        // a layer.
        const Value holders[] = {shared, shared, Value::share(shared)};
        // The reference is const on purpose: it selects the reading access. Changing access
        // detaches, and the checks would then no longer look at a shared value.
        for (const Value& h : holders) {
            EXPECT_TRUE(h.is_shared());
            EXPECT_EQ(h.kind(), plain->kind());
            EXPECT_EQ(h.is_object(), plain->is_object());
            EXPECT_EQ(h.is_array(), plain->is_array());
            // Compares addresses, not contents: for the array this shows that all holders read the
            // same storage.
            EXPECT_EQ(&h.as_array(), &shared.as_array());
            EXPECT_EQ(h.as_array(), plain->as_array());
            EXPECT_EQ(h.members(), plain->members());
            // find gives null for a missing key, so "-" stands for absent; of the three values
            // only the ordered object has a b.
            EXPECT_EQ(h.find("b") ? to_text(*h.find("b")) : "-", plain->find("b") ? to_text(*plain->find("b")) : "-");
            EXPECT_EQ(describe(h.unexpected()), describe(plain->unexpected()));
            EXPECT_EQ(h.to_double(), 0.0);
            EXPECT_EQ(h, *plain);
            // Equality is checked in both directions, since a shared operand on the left and one
            // on the right are different cases for the comparison.
            EXPECT_EQ(*plain, h);
            EXPECT_TRUE(identical(h, *plain));
            EXPECT_EQ(to_text(h), to_text(*plain));
            EXPECT_EQ(binary(h), binary(*plain));
            // The conversion needs a value it may consume, so a temporary copy is made and the
            // const holder stays as it was.
            EXPECT_EQ(to_text(Value(h).to_sorted_object()), to_text(Value(*plain).to_sorted_object()));
        }
    }
    // Scalars and strings are not shared.
    EXPECT_FALSE(Value::share(Value::string("a long string beyond the short form")).is_shared());
    EXPECT_FALSE(Value::share(Value::floating(2.5)).is_shared());

    // A change through one holder does not show through the others.
    struct Change {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*apply)(Value&);
    };
    // The different ways to change a value: by set, through the mutable member list, through the
    // pointer from find, through an array nested below it, and by assigning the whole value.
    const Change changes[] = {
        {"set", [](Value& v) { v.set("ts", Value::floating(9)); }},
        {"members", [](Value& v) { v.members().front().second = Value(); }},
        {"find", [](Value& v) { *v.find("ts") = Value::boolean(true); }},
        {"as_array", [](Value& v) { v.find("tags")->as_array().push_back(Value()); }},
        {"assign", [](Value& v) { v = Value::object(); }},
    };
    for (const Change& c : changes) {
        Value one = Value::share(event);
        const Value other = one;
        // Built before the change, so both of its elements hold the original event and are
        // unaffected by what later happens to one.
        Value array_holder = Value::share(Value::array({one, one}));
        const Value array_other = array_holder;
        c.apply(one);
        // Changes through two shared levels at once: first the array has to detach from
        // array_other, then its second element from the event. The first element is never changed
        // and must stay equal and shared.
        c.apply(array_holder.as_array()[1]);
        EXPECT_FALSE(one.is_shared()) << c.name;
        EXPECT_NE(one, event) << c.name;
        EXPECT_EQ(other, event) << c.name;
        EXPECT_EQ(to_text(other), to_text(event)) << c.name;
        EXPECT_FALSE(array_holder.is_shared()) << c.name;
        EXPECT_EQ(array_holder.as_array()[0], event) << c.name;
        EXPECT_TRUE(array_holder.as_array()[0].is_shared()) << c.name;  // its children stay shared
        EXPECT_EQ(array_other, Value::array({event, event})) << c.name;
    }
    // The only holder takes the value back without copying it.
    Value only = Value::share(Value::array({Value::string("kept")}));
    // as_const picks the reading access, so taking this address does not itself detach the value.
    const Value* first = &std::as_const(only).as_array()[0];
    // The same address after mutable access proves that the content was taken back and not copied.
    // The test of is_shared has to follow, because this access is what ends the sharing.
    EXPECT_EQ(&only.as_array()[0], first);
    EXPECT_FALSE(only.is_shared());

    // A dataset-like tree with shared leaves, copied deep and compared.
    Value leaf = Value::share(event);
    // The same leaf sits in two lists and, once more, inside a container that is itself shared, so
    // copying and comparing must cope with sharing within sharing.
    Value tree = Value::object();
    tree.set("events", Value::array({leaf, leaf}));
    Value by_type = Value::object();
    by_type.set("moment:a", Value::array({leaf}));
    tree.set("eventsByType", std::move(by_type));
    tree.set("state", Value::share(Value::array({leaf})));
    // Printing and parsing again gives an equal tree without any shared part, to compare against.
    const Value plain_tree = *parse(to_text(tree));
    Value copy = tree;
    EXPECT_EQ(copy, plain_tree);
    EXPECT_EQ(plain_tree, copy);
    EXPECT_TRUE(identical(copy, plain_tree));
    EXPECT_EQ(binary(copy), binary(plain_tree));
    // The path goes through several levels down to a shared leaf. Only the copy may change; the
    // original tree and the leaf itself are checked afterwards.
    copy.find("events")->as_array()[0].set("ts", Value());
    EXPECT_NE(copy, plain_tree);
    EXPECT_EQ(tree, plain_tree);
    EXPECT_EQ(leaf, event);
}

// --- skipping ----------------------------------------------------------------------------

TEST(JsonSkipTest, ChecksSyntaxWithoutDecoding) {
    const Case cases[] = {
        {"[1,{\"a\":[true,false,null,\"\\uDC00\",-0.5e+3]},{}]", "ok"},
        {"1e99999", "ok"},
        {"[1,]", "error: expected value at line 1 column 4"},
        {"{\"a\":1,}", "error: key must be a string at line 1 column 8"},
        {"{,}", "error: key must be a string at line 1 column 2"},
        {"{\"a\" 1}", "error: expected `:` at line 1 column 6"},
        {"{\"a\":1 2}", "error: expected `,` or `}` at line 1 column 8"},
        {"[1 2]", "error: expected `,` or `]` at line 1 column 4"},
        {"[[]", "error: EOF while parsing a list at line 1 column 3"},
        {"{\"a\":{}", "error: EOF while parsing an object at line 1 column 7"},
        {"{\"a\"", "error: EOF while parsing an object at line 1 column 4"},
        {"{\"a\":", "error: EOF while parsing a value at line 1 column 5"},
        {"[", "error: EOF while parsing a list at line 1 column 1"},
        {"-", "error: invalid number at line 1 column 1"},
        {"1.", "error: invalid number at line 1 column 2"},
        {"1.e1", "error: invalid number at line 1 column 3"},
        {"1e", "error: invalid number at line 1 column 2"},
        {"012", "error: invalid number at line 1 column 2"},
        {"nul", "error: EOF while parsing a value at line 1 column 3"},
        {"[tru]", "error: expected ident at line 1 column 5"},
        {"[\"a\x01\"]", "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\\q\"", "error: invalid escape at line 1 column 3"},
        {"\"\\u00g0\"", "error: invalid escape at line 1 column 7"},
        {"\"abc", "error: EOF while parsing a string at line 1 column 4"},
        {"]", "error: expected value at line 1 column 1"},
    };
    for (const Case& c : cases) EXPECT_EQ(skip_text(c.input), c.expected) << c.input;
}

TEST(JsonSkipTest, SkipsAMillionLevelsWithoutTheBudget) {
    // A million levels would exhaust the call stack if each level used a call, so the skip must
    // track open containers without recursion.
    const std::string deep = nested(1000000, "[", "", "]");
    EXPECT_EQ(skip_text(deep), "ok");
    EXPECT_EQ(skip_text(nested(1000000, "{\"k\":", "1", "}")), "ok");
    // Arrays and objects alternating past the in-place part of the kind stack; a closing
    // bracket of the wrong kind is found at any depth.
    std::string mixed;
    std::string closing;
    for (int i = 0; i < 600; ++i) {
        mixed += i % 2 == 0 ? "[" : "{\"k\":";
        // Inserting at the front puts the closer of the innermost container first. Level 599 is
        // odd, so the innermost one is an object.
        closing.insert(closing.begin(), i % 2 == 0 ? ']' : '}');
    }
    EXPECT_EQ(skip_text(mixed + "0" + closing), "ok");
    std::string wrong = mixed + "0" + closing;
    // Index mixed.size() is the 0, so the next byte is the first closer.
    wrong[mixed.size() + 1] = ']';  // closes the innermost object with ']'
    // The first 26 characters are the whole message up to the position, which is left out of the
    // comparison.
    EXPECT_EQ(skip_text(wrong).substr(0, 26), "error: expected `,` or `}`");
    std::string cut = deep.substr(0, deep.size() - 1);
    // Removing one bracket of 2,000,000 leaves 1,999,999 bytes, and the end is reported at that
    // column.
    EXPECT_EQ(skip_text(cut), "error: EOF while parsing a list at line 1 column 1999999");
    // Under an unknown key of a record read from text.
    EXPECT_EQ(decode(kT, "{\"x\":" + deep + ",\"a\":1,\"b\":2}"), "{a=1.0,b=2.0}");
    // The skip took no depth: the record still decodes 126 levels below itself.
    const TestRecord list{"L", {{"n", Presence::optional, FieldKind::nested}}};
    // Each bracket is an L in array form whose single field is the next one. A prefix is enough,
    // because a refusal would begin with "error:".
    EXPECT_EQ(decode(list, "{\"x\":" + deep + ",\"n\":" + nested(125, "[", "null", "]") + "}").substr(0, 6), "{n={n=");
}

// --- record decoding ---------------------------------------------------------------------

TEST(JsonRecordTest, ObjectAndArrayForms) {
    const Case cases[] = {
        {"", "error: EOF while parsing a value at line 1 column 0"},
        {"   ", "error: EOF while parsing a value at line 1 column 3"},
        {"{\"a\":1,\"b\":2}", "{a=1.0,b=2.0}"},
        {" {\"b\" : 2 ,\n\"a\":1e1}\t\r\n ", "{a=10.0,b=2.0}"},
        {"[1,2]", "{a=1.0,b=2.0}"},
        {"{}", "error: missing field `a` at line 1 column 2"},
        {"{\"b\":1}", "error: missing field `a` at line 1 column 7"},
        {"{\"a\":1}", "error: missing field `b` at line 1 column 7"},
        {"{\"a\":1,\"a\":2}", "error: duplicate field `a` at line 1 column 10"},
        {"{\"a\":1 ,\"a\" :2}", "error: duplicate field `a` at line 1 column 12"},
        {"{\"a\":1,\"b\":2}x", "error: trailing characters at line 1 column 14"},
        {"{\"a\":1,\"b\":2}{}", "error: trailing characters at line 1 column 14"},
        {"[1]", "error: invalid length 1, expected struct T with 2 elements at line 1 column 3"},
        {"[]", "error: invalid length 0, expected struct T with 2 elements at line 1 column 2"},
        {"[1,2,3]", "error: trailing characters at line 1 column 6"},
        {"[1,2,]", "error: trailing comma at line 1 column 6"},
        {"[1,2,", "error: trailing characters at line 1 column 5"},
        {"[1,2", "error: EOF while parsing a list at line 1 column 4"},
        {"[1 2]", "error: expected `,` or `]` at line 1 column 4"},
        {"[1,]", "error: trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "error: trailing comma at line 1 column 8"},
        {"{\"a\" 1}", "error: expected `:` at line 1 column 6"},
        {"{\"a\":1 \"b\":2}", "error: expected `,` or `}` at line 1 column 8"},
        {"{\"a\":1,\"b\":2", "error: EOF while parsing an object at line 1 column 12"},
        {"{\"a\"", "error: EOF while parsing an object at line 1 column 4"},
        {"{\"a\":1,", "error: EOF while parsing a value at line 1 column 7"},
        {"{a:1}", "error: key must be a string at line 1 column 2"},
        {"{\"A\":1,\"a\":1,\"b\":2}", "{a=1.0,b=2.0}"},
        {"{\"x\":[[[{}]]],\"a\":1,\"b\":2}", "{a=1.0,b=2.0}"},
        {"{\"x\":[1,],\"a\":1,\"b\":2}", "error: expected value at line 1 column 9"},
        {"{\"x\":\"\\uD800\",\"a\":1,\"b\":2}", "{a=1.0,b=2.0}"},
        {"{\"\\u0061\":1,\"b\":2}", "{a=1.0,b=2.0}"},
        {"\"x\"", "error: invalid type: string \"x\", expected struct T at line 1 column 3"},
        {"null", "error: invalid type: null, expected struct T at line 1 column 4"},
        {"  5 ", "error: invalid type: integer `5`, expected struct T at line 1 column 3"},
        {"-2.50", "error: invalid type: floating point `-2.5`, expected struct T at line 1 column 5"},
        {"true", "error: invalid type: boolean `true`, expected struct T at line 1 column 4"},
        {"x", "error: expected value at line 1 column 1"},
        {"\"a\x01\"", "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"{\"a\":null,\"b\":2}", "error: invalid type: null, expected f64 at line 1 column 9"},
        {"{\"a\":\"1\",\"b\":2}", "error: invalid type: string \"1\", expected f64 at line 1 column 8"},
        {"{\"a\":{},\"b\":2}", "error: invalid type: map, expected f64 at line 1 column 5"},
        {"{\"a\":1e400,\"b\":2}", "error: number out of range at line 1 column 10"},
        // A field error wins over the missing field; the closing check runs all the same.
        {"{\"a\":true}", "error: invalid type: boolean `true`, expected f64 at line 1 column 9"},
    };
    for (const Case& c : cases) EXPECT_EQ(decode(kT, c.input), c.expected) << c.input;
}

TEST(JsonRecordTest, IntegerFields) {
    // Only integer spellings are accepted: 1.0 and 1e3 are whole but count as floating, and so
    // does -0. An integer out of range is an invalid value, not an invalid type. Above 64 bits the
    // number turns into a double, so 2^64 is reported as floating point, and written out without
    // an exponent.
    const TestRecord shape{"T", {{"a", Presence::required, FieldKind::u32}, {"b", Presence::required, FieldKind::f64}}};
    const Case cases[] = {
        {"{\"a\":4294967295,\"b\":2}", "{a=4294967295,b=2.0}"},
        {"{\"a\":1.5,\"b\":2}", "error: invalid type: floating point `1.5`, expected u32 at line 1 column 8"},
        {"{\"a\":-1,\"b\":2}", "error: invalid value: integer `-1`, expected u32 at line 1 column 7"},
        {"{\"a\":4294967296,\"b\":2}", "error: invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
        {"{\"a\":1.0,\"b\":2}", "error: invalid type: floating point `1.0`, expected u32 at line 1 column 8"},
        {"{\"a\":1e3,\"b\":2}", "error: invalid type: floating point `1000.0`, expected u32 at line 1 column 8"},
        {"{\"a\":-0,\"b\":2}", "error: invalid type: floating point `-0.0`, expected u32 at line 1 column 7"},
        {"{\"a\":18446744073709551616,\"b\":2}",
         "error: invalid type: floating point `18446744073709552000.0`, expected u32 at line 1 column 25"},
        {"{\"a\":007,\"b\":2}", "error: invalid number at line 1 column 7"},
        {"{\"a\":\"5\",\"b\":2}", "error: invalid type: string \"5\", expected u32 at line 1 column 8"},
        {"{\"a\":[1],\"b\":2}", "error: invalid type: sequence, expected u32 at line 1 column 5"},
        {"[10,2]", "{a=10,b=2.0}"},
    };
    for (const Case& c : cases) EXPECT_EQ(decode(shape, c.input), c.expected) << c.input;
}

TEST(JsonRecordTest, OptionalAndDefaultedFields) {
    const TestRecord optional_a{"T", {{"a", Presence::optional, FieldKind::f64}, {"b", Presence::required, FieldKind::f64}}};
    const TestRecord default_a{"T", {{"a", Presence::defaulted, FieldKind::f64}, {"b", Presence::required, FieldKind::f64}}};
    const TestRecord defaults{"T", {{"a", Presence::defaulted, FieldKind::f64}, {"b", Presence::defaulted, FieldKind::f64}}};
    EXPECT_EQ(decode(optional_a, "{\"b\":2}"), "{a=none,b=2.0}");
    EXPECT_EQ(decode(optional_a, "{\"a\":null,\"b\":2}"), "{a=none,b=2.0}");
    // The null has already filled the slot of a, so the second a is a duplicate although no number
    // was read.
    EXPECT_EQ(decode(optional_a, "{\"a\":null,\"a\":1,\"b\":2}"), "error: duplicate field `a` at line 1 column 13");
    EXPECT_EQ(decode(optional_a, "{\"a\":nul,\"b\":2}"), "error: expected ident at line 1 column 9");
    EXPECT_EQ(decode(optional_a, "{\"a\":nu"), "error: EOF while parsing a value at line 1 column 7");
    EXPECT_EQ(decode(optional_a, "[null,2]"), "{a=none,b=2.0}");
    EXPECT_EQ(decode(optional_a, "[]"), "error: invalid length 0, expected struct T with 2 elements at line 1 column 2");
    // The reported length is the index of the first field that cannot be defaulted, b at index 1,
    // not the number of elements found.
    EXPECT_EQ(decode(default_a, "[]"), "error: invalid length 1, expected struct T with 2 elements at line 1 column 2");
    EXPECT_EQ(decode(default_a, "{\"b\":1}"), "{a=default,b=1.0}");
    // A default covers absence only; an explicit null goes to the number reader and fails.
    EXPECT_EQ(decode(default_a, "{\"a\":null,\"b\":1}"), "error: invalid type: null, expected f64 at line 1 column 9");
    EXPECT_EQ(decode(defaults, "[]"), "{a=default,b=default}");
    // The array ends after one element and the rest is filled with defaults.
    EXPECT_EQ(decode(defaults, "[ 1 ]"), "{a=1.0,b=default}");
    EXPECT_EQ(decode(defaults, "{}"), "{a=default,b=default}");
}

TEST(JsonRecordTest, NestingBudgetCountsTheTopLevelRecord) {
    const TestRecord n{"N", {{"n", Presence::optional, FieldKind::nested}}};
    // Each bracket is a record in array form, and 127 of them use up the whole budget, the
    // outermost included.
    EXPECT_EQ(decode(n, nested(127, "[", "null", "]")).substr(0, 10), "{n={n={n={");
    EXPECT_EQ(decode(n, nested(128, "[", "null", "]")), "error: recursion limit exceeded at line 1 column 128");
    EXPECT_EQ(decode(n, nested(127, "{\"n\":", "null", "}")).substr(0, 4), "{n={");
    // The 127 accepted openers take 5 bytes each, 635 in all, and the brace of the 128th is column
    // 636.
    EXPECT_EQ(decode(n, nested(128, "{\"n\":", "null", "}")), "error: recursion limit exceeded at line 1 column 636");
    // An error of a nested record keeps its own position.
    EXPECT_EQ(decode(n, "{\"n\":{\"n\":[]},\"x\":1}"),
              "error: invalid length 0, expected struct N with 1 element at line 1 column 12");
}

TEST(JsonRecordTest, BytesEntryChecksDecodedStringsOnly) {
    const TestRecord shape{"T", {{"a", Presence::required, FieldKind::string}, {"b", Presence::required, FieldKind::f64}}};
    EXPECT_EQ(decode(shape, "{\"a\":\"\xFF\",\"b\":1}", InputKind::bytes),
              "error: invalid unicode code point at line 1 column 8");
    // An unknown key is checked all the same, because it has to be decoded before it can be
    // compared with the field names. Compare the next case, where the bad byte is in the value of
    // an unknown key and is skipped.
    EXPECT_EQ(decode(shape, "{\"\xFF\":1,\"a\":\"x\",\"b\":1}", InputKind::bytes),
              "error: invalid unicode code point at line 1 column 4");
    EXPECT_EQ(decode(shape, "{\"x\":[\"\xFF\"],\"a\":\"\xC3\xA9\",\"b\":1}", InputKind::bytes), "{a='\xC3\xA9',b=1.0}");
    // The text entry does no such check and passes the byte through unchanged.
    EXPECT_EQ(decode(shape, "{\"a\":\"\xFF\",\"b\":1}"), "{a='\xFF',b=1.0}");
    EXPECT_EQ(decode(shape, "{\"a\":1,\"b\":1}"), "error: invalid type: integer `1`, expected a string at line 1 column 6");
    EXPECT_EQ(decode(shape, "{\"a\":\"\\ud83d\\ude00\",\"b\":1}"), "{a='\xF0\x9F\x98\x80',b=1.0}");
}

// --- field values ------------------------------------------------------------------------

template <typename F>
std::string read_with(std::string_view input, F read) {
    TextReader reader(input);
    auto v = read(reader);
    if (!v) return "error: " + v.error().text();
    return "ok";
}

TEST(JsonFieldTest, ScalarReadersNameWhatTheyFound) {
    auto boolean = [](TextReader& r) { return r.read_bool(); };
    auto u8 = [](TextReader& r) { return r.read_unsigned(255, "u8"); };
    // Limits and type name come from the caller; the limits themselves are accepted, as the rows
    // for -2147483648 and 255 show.
    auto i32 = [](TextReader& r) { return r.read_signed(INT32_MIN, INT32_MAX, "i32"); };
    auto f64 = [](TextReader& r) { return r.read_f64(); };
    auto f32 = [](TextReader& r) { return r.read_f32(); };
    auto str = [](TextReader& r) { return r.read_string_value(); };
    auto seq = [](TextReader& r) { return r.begin_sequence(); };
    auto map = [](TextReader& r) { return r.begin_map(); };
    EXPECT_EQ(read_with(" true", boolean), "ok");
    EXPECT_EQ(read_with("1", boolean), "error: invalid type: integer `1`, expected a boolean at line 1 column 1");
    EXPECT_EQ(read_with("tx", boolean), "error: expected ident at line 1 column 2");
    EXPECT_EQ(read_with("", boolean), "error: EOF while parsing a value at line 1 column 0");
    EXPECT_EQ(read_with("255", u8), "ok");
    EXPECT_EQ(read_with("256", u8), "error: invalid value: integer `256`, expected u8 at line 1 column 3");
    EXPECT_EQ(read_with("-2147483648", i32), "ok");
    EXPECT_EQ(read_with("-2147483649", i32), "error: invalid value: integer `-2147483649`, expected i32 at line 1 column 11");
    EXPECT_EQ(read_with("2147483648", i32), "error: invalid value: integer `2147483648`, expected i32 at line 1 column 10");
    EXPECT_EQ(read_with("2.5", i32), "error: invalid type: floating point `2.5`, expected i32 at line 1 column 3");
    EXPECT_EQ(read_with("null", f64), "error: invalid type: null, expected f64 at line 1 column 4");
    EXPECT_EQ(read_with("null", f32), "error: invalid type: null, expected f32 at line 1 column 4");
    EXPECT_EQ(read_with("5", str), "error: invalid type: integer `5`, expected a string at line 1 column 1");
    EXPECT_EQ(read_with("\"a\\tb\"", str), "ok");
    // A container of the wrong form is not consumed, so the column counts only what came before
    // it: 0 here, and 1 after the leading space in the next case. The string in the case after
    // that is read first and reported at its closing quote.
    EXPECT_EQ(read_with("{}", seq), "error: invalid type: map, expected a sequence at line 1 column 0");
    EXPECT_EQ(read_with(" [1]", map), "error: invalid type: sequence, expected a map at line 1 column 1");
    EXPECT_EQ(read_with("\"k\"", map), "error: invalid type: string \"k\", expected a map at line 1 column 3");

    // One reader goes through all the numbers, so the calls below depend on their order; each one
    // skips the space before its number.
    TextReader numbers("10 -3 0.1 1e39 3.40282356e38 3.4028236e38 -1e39 18446744073709551615");
    EXPECT_EQ(*numbers.read_f64(), 10.0);
    EXPECT_EQ(*numbers.read_f64(), -3.0);
    EXPECT_EQ(*numbers.read_f32(), 0.1f);
    // A value that fits a double but not a float becomes infinity and not an error.
    EXPECT_EQ(*numbers.read_f32(), std::numeric_limits<float>::infinity());
    // The largest float is about 3.40282347e38, and the rounding limit to infinity lies near
    // 3.402823568e38. 3.40282356e38 is just below it and gives the largest float; 3.4028236e38 is
    // above it and gives infinity.
    EXPECT_EQ(*numbers.read_f32(), std::numeric_limits<float>::max());
    EXPECT_EQ(*numbers.read_f32(), std::numeric_limits<float>::infinity());
    EXPECT_EQ(*numbers.read_f32(), -std::numeric_limits<float>::infinity());
    EXPECT_EQ(*numbers.read_unsigned(UINT64_MAX, "u64"), UINT64_MAX);

    TextReader optional(" null nope");
    EXPECT_TRUE(*optional.consume_null());
    // The first null was consumed, so the reader now stands before "nope", whose o at column 8
    // breaks the literal.
    EXPECT_EQ(optional.consume_null().error().text(), "expected ident at line 1 column 8");
    TextReader not_null(" 5");
    // False means that the value is still unread, so the typed reader after it gets the 5.
    EXPECT_FALSE(*not_null.consume_null());
    EXPECT_EQ(*not_null.read_unsigned(9, "u8"), 5u);
}

TEST(JsonFieldTest, EnumsInStringAndObjectForm) {
    // read_enum returns an index into this list, so its order gives the results their meaning and
    // also the order of names in the error text.
    const std::vector<std::string_view> names = {"auto", "manual", "off"};
    auto read = [&](std::string_view input) -> std::string {
        TextReader reader(input);
        auto v = reader.read_enum(names);
        if (!v) return "error: " + v.error().text();
        auto end = reader.expect_end();
        if (!end) return "error: " + end.error().text();
        return std::string(names[*v]);
    };
    // A variant is a bare string or an object with this one key and a null value. A second key is
    // refused at the comma, since the object has to close right after the null. The error for an
    // unknown name in object form comes directly after the key, before the colon is read.
    const Case cases[] = {
        {"\"manual\"", "manual"},
        {" { \"off\" : null } ", "off"},
        {"{\"auto\":null}", "auto"},
        {"\"Auto\"", "error: unknown variant `Auto`, expected one of `auto`, `manual`, `off` at line 1 column 6"},
        {"{\"Auto\":null}", "error: unknown variant `Auto`, expected one of `auto`, `manual`, `off` at line 1 column 7"},
        {"{\"auto\":1}", "error: invalid type: integer `1`, expected unit at line 1 column 9"},
        {"{\"auto\":{}}", "error: invalid type: map, expected unit at line 1 column 8"},
        {"{\"auto\":nil}", "error: expected ident at line 1 column 10"},
        {"{\"auto\":null,\"off\":null}", "error: expected value at line 1 column 12"},
        {"{\"auto\":null ]", "error: expected value at line 1 column 13"},
        {"{}", "error: expected value at line 1 column 2"},
        {"{1:null}", "error: key must be a string at line 1 column 2"},
        {"{", "error: EOF while parsing an object at line 1 column 1"},
        {"{\"auto\"", "error: EOF while parsing an object at line 1 column 7"},
        {"{\"auto\" null}", "error: expected `:` at line 1 column 9"},
        {"{\"auto\":", "error: EOF while parsing a value at line 1 column 8"},
        {"{\"auto\":null", "error: EOF while parsing an object at line 1 column 12"},
        {"null", "error: expected value at line 1 column 1"},
        {"  5", "error: expected value at line 1 column 3"},
        {"[\"auto\"]", "error: expected value at line 1 column 1"},
        {"", "error: EOF while parsing a value at line 1 column 0"},
        {"\"auto", "error: EOF while parsing a string at line 1 column 5"},
    };
    for (const Case& c : cases) EXPECT_EQ(read(c.input), c.expected) << c.input;

    TextReader two("\"x\"");
    EXPECT_EQ(two.read_enum({"a", "b"}).error().text(), "unknown variant `x`, expected `a` or `b` at line 1 column 3");
    TextReader none("\"x\"");
    EXPECT_EQ(none.read_enum({}).error().text(), "unknown variant `x`, there are no variants at line 1 column 3");
    TextReader bytes("\"\xFF\"", InputKind::bytes);
    EXPECT_EQ(bytes.read_enum(names).error().text(), "invalid unicode code point at line 1 column 3");

    // The object form takes a level of the budget.
    const std::string deep = nested(126, "[", "{\"off\":null}", "]");
    const std::string too_deep = nested(127, "[", "{\"off\":null}", "]");
    for (const std::string* text : {&deep, &too_deep}) {
        TextReader reader(*text);
        std::string outcome;
        std::size_t opened = 0;
        // Opens the arrays by hand so that the reader's depth stands exactly where the enum
        // starts. The loop ends at the brace of the enum object or after 127 arrays, before
        // another begin_sequence could hit the limit itself.
        for (; opened < 127 && reader.peek_after_whitespace() == '['; ++opened) {
            ASSERT_TRUE(reader.begin_sequence());
            // Steps to the first element; true says that no comma is expected before it.
            ASSERT_TRUE(*reader.next_element(true));
        }
        auto v = reader.read_enum(names);
        outcome = v ? "ok" : v.error().text();
        EXPECT_EQ(outcome, text == &deep ? "ok" : "recursion limit exceeded at line 1 column 128");
    }
}

TEST(JsonFieldTest, ListsAndMapsThroughTheStepwiseInterface) {
    TextReader reader(" [ 1 , 2 ] {\"x\": [] , \"y\":[3]} ");
    ASSERT_TRUE(reader.begin_sequence());
    std::vector<uint64_t> items;
    // The protocol for lists: ask next_element before each item, read the item in full, and stop
    // when it answers false. The map below works alike, with next_key and expect_colon before each
    // value.
    for (bool first = true;; first = false) {
        auto more = reader.next_element(first);
        ASSERT_TRUE(more);
        if (!*more) break;
        items.push_back(*reader.read_unsigned(UINT64_MAX, "u64"));
    }
    // Each begin_sequence is matched by end_array, and each begin_map by end_object, before
    // reading goes on behind the container.
    reader.end_array();
    EXPECT_EQ(items, (std::vector<uint64_t>{1, 2}));
    ASSERT_TRUE(reader.begin_map());
    std::vector<std::string> keys;
    for (bool first = true;; first = false) {
        auto key = reader.next_key(first);
        ASSERT_TRUE(key);
        if (!*key) break;
        // The key is copied before the value is read, so the list does not depend on how long the
        // reader keeps the key's bytes.
        keys.emplace_back(**key);
        ASSERT_TRUE(reader.expect_colon());
        auto value = reader.read_value();
        ASSERT_TRUE(value);
    }
    reader.end_object();
    EXPECT_EQ(keys, (std::vector<std::string>{"x", "y"}));
    EXPECT_TRUE(reader.expect_end());

    TextReader unexpected("\"a\\nb\" x");
    // Peeking at a string consumes it: the next call continues behind the quote, and the x that
    // follows is found at column 8.
    EXPECT_EQ(describe(*unexpected.peek_unexpected()), "string \"a\\nb\"");
    unexpected.skip_whitespace();
    // A byte that cannot start any value gives an error and not a description of what was found.
    EXPECT_EQ(unexpected.peek_unexpected().error().text(), "expected value at line 1 column 8");

    TextReader string("\"ab\\u0063\"");
    EXPECT_EQ(*string.read_string(), "abc");
    TextReader number("-12");
    // A negative integer is delivered in the signed member of the number.
    EXPECT_EQ(number.read_number()->i64, -12);
    TextReader literal("false");
    EXPECT_EQ(*literal.read_literal(), Value::boolean(false));
}

// --- texts -------------------------------------------------------------------------------

TEST(JsonErrorTest, FoundTexts) {
    // Found values are written out without an exponent: 1e300 is a 1 with 300 zeros and ".0". The
    // digits are the shortest that identify the double, padded with zeros, not the exact binary
    // value.
    std::string big = "floating point `1" + std::string(300, '0') + ".0`";
    // For 5e-324 the 5 stands at decimal place 324, after 323 zeros.
    std::string tiny = "floating point `0." + std::string(323, '0') + "5`";
    struct TextCase {
        // Owns its text, since describe returns a temporary that a view would outlive.
        std::string actual;
        std::string expected;
    };
    const TextCase cases[] = {
        {describe(Unexpected::of_float(1.0)), "floating point `1.0`"},
        {describe(Unexpected::of_float(1000.0)), "floating point `1000.0`"},
        {describe(Unexpected::of_float(-0.0)), "floating point `-0.0`"},
        {describe(Unexpected::of_float(0.1)), "floating point `0.1`"},
        {describe(Unexpected::of_float(-1.5e-7)), "floating point `-0.00000015`"},
        {describe(Unexpected::of_float(123.456)), "floating point `123.456`"},
        {describe(Unexpected::of_float(1e300)), big},
        {describe(Unexpected::of_float(5e-324)), tiny},
        {describe(Unexpected::of_unsigned(UINT64_MAX)), "integer `18446744073709551615`"},
        {describe(Unexpected::of_signed(INT64_MIN)), "integer `-9223372036854775808`"},
        {describe(Unexpected::of_bool(false)), "boolean `false`"},
        {describe(Unexpected::null()), "null"},
        {describe(Unexpected::sequence()), "sequence"},
        {describe(Unexpected::map()), "map"},
        {describe([] {
             // Built by setting the kind by hand, unlike the rows above, which use the factory
             // functions.
             Unexpected u;
             u.kind = Unexpected::Kind::unit;
             return u;
         }()),
         "unit"},
    };
    for (const TextCase& c : cases) EXPECT_EQ(c.actual, c.expected);
    EXPECT_EQ(describe(Unexpected::of_string(std::string_view("q\"b\\s\0t\tn\nr\r'\x01\b\f\x7F", 17))),
              "string \"q\\\"b\\\\s\\0t\\tn\\nr\\r'\\u{1}\\u{8}\\u{c}\\u{7f}\"");
    // Non-ASCII: printable characters as they are; controls, format characters, separators,
    // private use, unassigned and combining marks escaped.
    EXPECT_EQ(describe(Unexpected::of_string("\xC3\xA9 \xE2\x82\xAC\xF0\x9F\x98\x80\xE4\xB8\xAD")),
              "string \"\xC3\xA9 \xE2\x82\xAC\xF0\x9F\x98\x80\xE4\xB8\xAD\"");
    // The escape shows the decoded code point, not the bytes: C2 85 is 0x02 << 6 | 0x05, which is
    // 0x85. The bars keep the characters apart, so that each one is judged next to a printable
    // neighbour.
    EXPECT_EQ(describe(Unexpected::of_string("\xC2\x85|\xC2\xA0|\xE2\x80\x8B|\xCC\x81|\xEE\x80\x80|\xF0\xB0\x80\x80x|\xE2\x80\xA8|\xCD\xB8")),
              "string \"\\u{85}|\\u{a0}|\\u{200b}|\\u{301}|\\u{e000}|\xF0\xB0\x80\x80x|\\u{2028}|\\u{378}\"");
}

TEST(JsonErrorTest, MessageBuilders) {
    // The wording depends on the count: nothing for none, the bare name for one, "or" between two,
    // and "one of" with commas from three up.
    EXPECT_EQ(one_of({}), "");
    EXPECT_EQ(one_of({"a"}), "`a`");
    EXPECT_EQ(one_of({"a", "b"}), "`a` or `b`");
    EXPECT_EQ(one_of({"a", "b", "c"}), "one of `a`, `b`, `c`");
    EXPECT_EQ(messages::missing_field("logId"), "missing field `logId`");
    EXPECT_EQ(messages::duplicate_field("name"), "duplicate field `name`");
    // With no names to offer the message needs its own ending, or it would stop after "expected".
    EXPECT_EQ(messages::unknown_field("x", {}), "unknown field `x`, there are no fields");
    EXPECT_EQ(messages::unknown_field("x", {"a", "b"}), "unknown field `x`, expected `a` or `b`");
    EXPECT_EQ(messages::unknown_variant("LZ4", {"raw", "lz4"}), "unknown variant `LZ4`, expected `raw` or `lz4`");
    EXPECT_EQ(messages::unknown_variant("x", {}), "unknown variant `x`, there are no variants");
    EXPECT_EQ(messages::invalid_type(Unexpected::of_float(5.5), "u32"), "invalid type: floating point `5.5`, expected u32");
    EXPECT_EQ(messages::invalid_value(Unexpected::map(), messages::kMapWithSingleKey),
              "invalid value: map, expected map with a single key");
    EXPECT_EQ(messages::invalid_length(3, messages::kFewerElementsInArray), "invalid length 3, expected fewer elements in array");
    EXPECT_EQ(messages::invalid_length(8, messages::struct_with_elements("LogMetadata", 57)),
              "invalid length 8, expected struct LogMetadata with 57 elements");
    // One element takes the singular.
    EXPECT_EQ(messages::struct_with_elements("WorkspaceProfileState", 1), "struct WorkspaceProfileState with 1 element");
    EXPECT_EQ((Error{"missing field `a`", 0, 0}.text()), "missing field `a`");
    EXPECT_EQ((Error{"trailing comma", 12, 3}.text()), "trailing comma at line 12 column 3");
}

TEST(JsonErrorTest, ReaderPositionHelpers) {
    TextReader reader("ab\ncd");
    reader.advance(4);
    EXPECT_EQ(reader.error_at_cursor("x"), (Error{"x", 2, 1}));
    // error_at_cursor counts the bytes already read, giving column 1, while error_at_next includes
    // the byte about to be read, giving column 2.
    EXPECT_EQ(reader.error_at_next("x"), (Error{"x", 2, 2}));
    EXPECT_EQ(reader.positioned(Error{"y"}), (Error{"y", 2, 1}));
    // An error that already has a position comes back unchanged; a nested record's error depends
    // on this.
    EXPECT_EQ(reader.positioned(Error{"y", 1, 1}), (Error{"y", 1, 1}));
    reader.advance(1);
    // At the end of the input there is no next byte, so the column stays at 2 and does not go past
    // the text.
    EXPECT_EQ(reader.error_at_next("x"), (Error{"x", 2, 2}));
    EXPECT_TRUE(reader.at_end());
}

}  // namespace
}  // namespace tillerwise::core::json
