// The contract engine: records, enums and tagged variants described once, read from text,
// bytes, value trees and buffered values, written as text and as value trees.

#include "analyses/auto_derived.hpp"
#include "contract_outcome.hpp"
#include "json/arguments.hpp"
#include "json/record.hpp"
#include "model/fleet_roles.hpp"
#include "model/reads/metric_aggregate.hpp"
#include "windows/chart_window/distribution_window.hpp"
#include "windows/track_window/track_window.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace tillerwise::core::json {
namespace {

using model::FleetRole;

// Two required doubles `a`, `b`, and variants of it; all named T as in the rule examples.
struct T2 {
    double a = 0;
    double b = 0;
};
// An integer first field beside a double, so that number forms a double accepts can be seen
// refused by the integer.
struct TU32 {
    uint32_t a = 0;
    double b = 0;
};
// The optional field comes first, which shows that the array form still needs an element in its
// place.
struct TOpt {
    std::optional<double> a;
    double b = 0;
};
// Has a default on the first field and none on the second, so an empty array fails at the second
// element.
struct TDefReq {
    double a = 0;
    double b = 0;
};
struct TDefBoth {
    double a = 0;
    double b = 0;
};
// Passed by address to defaulted_by. It returns something other than zero, so its effect can be
// told from that of a plain defaulted().
double default_b() { return 2.5; }
// An optional field, then an optional field with a default (may be left out at the end).
struct TOptDef {
    std::optional<double> a;
    std::optional<std::string> b;
};
// A single field, for the singular "1 element" wording in length errors.
struct One {
    std::string a;
};
struct LeanLogRevisions {
    uint64_t model = 0;
    uint64_t value = 0;
};
// Contains itself through a vector, so documents can be nested to any depth. Each step down costs
// two levels, one for the object and one for its list.
struct Node {
    std::vector<Node> kids;
};
// Takes any JSON value, which lets the nesting budget be tested on free-form content.
struct Holder {
    Value v;
};
struct Strict {
    uint32_t a = 0;
    uint32_t b = 0;
    uint32_t c = 0;
};
struct NoArray {
    std::string a;
};
// Its second key has an alias, for checking that errors name the main key whichever spelling was
// read.
struct Leg {
    uint64_t leg_no = 0;
    uint64_t start_index = 0;
};
// Mixes integer widths and signs. The two members marked usize() in the contract are reported as
// "usize" instead of "u64".
struct Sizes {
    uint64_t count = 0;
    std::vector<uint64_t> lengths;
    uint8_t digits = 0;
    int32_t offset = 0;
};

}  // namespace

// The unnamed namespace is closed before these specializations because they must be declared in a
// namespace that encloses the primary template, not in one nested inside it.
template <>
struct RecordContract<T2> {
    // The name appears in messages as "struct T". Several test records share it, so their expected
    // texts differ just where the rules differ.
    static constexpr std::string_view name = "T";
    static constexpr auto fields = std::make_tuple(field("a", &T2::a), field("b", &T2::b));
};
template <>
struct RecordContract<TU32> {
    static constexpr std::string_view name = "T";
    static constexpr auto fields = std::make_tuple(field("a", &TU32::a), field("b", &TU32::b));
};
template <>
struct RecordContract<TOpt> {
    static constexpr std::string_view name = "T";
    static constexpr auto fields = std::make_tuple(field("a", &TOpt::a), field("b", &TOpt::b));
};
template <>
struct RecordContract<TDefReq> {
    static constexpr std::string_view name = "T";
    // The default covers an absent `a`. An explicit null is still a type error, as the tests below
    // show.
    static constexpr auto fields = std::make_tuple(field("a", &TDefReq::a).defaulted(7.5), field("b", &TDefReq::b));
};
template <>
struct RecordContract<TDefBoth> {
    static constexpr std::string_view name = "T";
    static constexpr auto fields =
        std::make_tuple(field("a", &TDefBoth::a).defaulted(), field("b", &TDefBoth::b).defaulted_by(&default_b));
};
template <>
struct RecordContract<TOptDef> {
    static constexpr std::string_view name = "T";
    // Three outcomes for `b`: left out it becomes "kn", null makes it empty, and a string is taken
    // as given.
    static constexpr auto fields = std::make_tuple(field("a", &TOptDef::a), field("b", &TOptDef::b).defaulted("kn"));
};
template <>
struct RecordContract<One> {
    static constexpr std::string_view name = "WorkspaceProfileState";
    static constexpr auto fields = std::make_tuple(field("a", &One::a));
};
template <>
struct RecordContract<LeanLogRevisions> {
    static constexpr std::string_view name = "LeanLogRevisions";
    static constexpr auto fields =
        std::make_tuple(field("model", &LeanLogRevisions::model), field("value", &LeanLogRevisions::value));
};
template <>
struct RecordContract<Node> {
    static constexpr std::string_view name = "Node";
    // The default lets {} stand for a leaf, which is how a nested document comes to an end.
    static constexpr auto fields = std::make_tuple(field("kids", &Node::kids).defaulted());
};
template <>
struct RecordContract<Holder> {
    static constexpr std::string_view name = "Holder";
    static constexpr auto fields = std::make_tuple(field("v", &Holder::v));
};
template <>
struct RecordContract<Strict> {
    static constexpr std::string_view name = "Strict";
    // Turns an unknown key into an error. Without this option, as in T2, the key is skipped.
    static constexpr unsigned options = kRefuseUnknownKeys;
    static constexpr auto fields = std::make_tuple(field("a", &Strict::a).defaulted(), field("b", &Strict::b).defaulted(),
                                                   field("c", &Strict::c).defaulted());
};
template <>
struct RecordContract<NoArray> {
    static constexpr std::string_view name = "NoArray";
    // Makes the record readable from an object alone; a JSON array is refused by type, not by
    // length.
    static constexpr unsigned options = kNoArrayForm;
    static constexpr auto fields = std::make_tuple(field("a", &NoArray::a));
};
template <>
struct RecordContract<Leg> {
    static constexpr std::string_view name = "ManeuverRoundingLeg";
    // "startIdx" is read into the same field as "startIndex", so giving both counts as a
    // duplicate.
    static constexpr auto fields =
        std::make_tuple(field("legNo", &Leg::leg_no), field("startIndex", &Leg::start_index).alias("startIdx"));
};
template <>
struct RecordContract<Sizes> {
    static constexpr std::string_view name = "Sizes";
    // On the vector, usize() applies to the elements: a negative length is reported as "expected
    // usize".
    static constexpr auto fields =
        std::make_tuple(field("count", &Sizes::count).usize(), field("lengths", &Sizes::lengths).usize().defaulted(),
                        field("digits", &Sizes::digits).defaulted(), field("offset", &Sizes::offset).defaulted());
};

namespace {

using testing::buffered_outcome;
using testing::expect_text_outcomes;
using testing::expect_value_outcomes;
using testing::text_outcome;
using testing::value_outcome;

// ---- text: the shared syntax and the object and array forms -------------------------------------

TEST(ContractTextTest, TwoFieldRecordForms) {
    expect_text_outcomes<T2>({
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"{}", "missing field `a` at line 1 column 2"},
        {"{\"b\":1}", "missing field `a` at line 1 column 7"},
        {"{\"a\":1,\"a\":2}", "duplicate field `a` at line 1 column 10"},
        {"{\"a\":1 , \"a\" :2}", "duplicate field `a` at line 1 column 13"},
        {"{\"a\":1,\"b\":2}x", "trailing characters at line 1 column 14"},
        {"{\"a\":1,\"b\":2} \t\r\n", "ok"},
        {"{\"a\":1,\"b\":2} {}", "trailing characters at line 1 column 15"},
        {"[1]", "invalid length 1, expected struct T with 2 elements at line 1 column 3"},
        {"[1,2,3]", "trailing characters at line 1 column 6"},
        {"[1,2,]", "trailing comma at line 1 column 6"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[1,2]", "ok"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{a:1}", "key must be a string at line 1 column 2"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{\"A\":1,\"a\":1,\"b\":2}", "ok"},
        {"{\"x\":[[[{}]]],\"a\":1,\"b\":2}", "ok"},
        {"{\"x\":[1,],\"a\":1,\"b\":2}", "expected value at line 1 column 9"},
        {"{\"x\":tru,\"a\":1,\"b\":2}", "expected ident at line 1 column 9"},
        {"{\"\\u0061\":1,\"b\":2}", "ok"},
        {"\"x\"", "invalid type: string \"x\", expected struct T at line 1 column 3"},
        {"null", "invalid type: null, expected struct T at line 1 column 4"},
        {"7", "invalid type: integer `7`, expected struct T at line 1 column 1"},
        {"}", "expected value at line 1 column 1"},
        {"{\"a\":null,\"b\":2}", "invalid type: null, expected f64 at line 1 column 9"},
        {"{\"a\":\"1\",\"b\":2}", "invalid type: string \"1\", expected f64 at line 1 column 8"},
        {"{\n\"a\":1,\n\"b\":x}", "expected value at line 3 column 5"},
    });
    // Keys arrive in reverse order, so this shows that values go to fields by name and not by
    // position.
    auto r = decode_text<T2>("{\"b\":10,\"a\":-0.5}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->a, -0.5);
    EXPECT_EQ(r->b, 10.0);
}

TEST(ContractTextTest, UnsignedFieldRanges) {
    // The number's form decides, not its value: 1.0 and 1e3 are floating point although whole, and
    // so is -0, whose sign an integer could not keep. A negative integer or one above 4294967295
    // is an integer of the wrong range, hence "invalid value" instead of "invalid type".
    expect_text_outcomes<TU32>({
        {"{\"a\":1.5,\"b\":2}", "invalid type: floating point `1.5`, expected u32 at line 1 column 8"},
        {"{\"a\":-1,\"b\":2}", "invalid value: integer `-1`, expected u32 at line 1 column 7"},
        {"{\"a\":4294967296,\"b\":2}", "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
        {"{\"a\":4294967295,\"b\":2}", "ok"},
        {"{\"a\":1.0,\"b\":2}", "invalid type: floating point `1.0`, expected u32 at line 1 column 8"},
        {"{\"a\":1e3,\"b\":2}", "invalid type: floating point `1000.0`, expected u32 at line 1 column 8"},
        {"{\"a\":-0,\"b\":2}", "invalid type: floating point `-0.0`, expected u32 at line 1 column 7"},
        {"{\"a\":007,\"b\":2}", "invalid number at line 1 column 7"},
        {"{\"b\":2,\"a\":1.5}", "invalid type: floating point `1.5`, expected u32 at line 1 column 14"},
        {"{\"a\":true,\"b\":2}", "invalid type: boolean `true`, expected u32 at line 1 column 9"},
    });
    // Range checks follow each member's width: 256 is one past u8, and 2147483648 one past i32,
    // while -2147483648 still fits. 18446744073709551616 is one past the largest 64-bit integer,
    // so it is read as floating point and fails by type, printed in its rounded form.
    expect_text_outcomes<Sizes>({
        {"{\"count\":-1}", "invalid value: integer `-1`, expected usize at line 1 column 11"},
        {"{\"count\":1,\"lengths\":[1,-2]}", "invalid value: integer `-2`, expected usize at line 1 column 26"},
        {"{\"count\":1,\"digits\":256}", "invalid value: integer `256`, expected u8 at line 1 column 23"},
        {"{\"count\":1,\"offset\":2147483648}", "invalid value: integer `2147483648`, expected i32 at line 1 column 30"},
        {"{\"count\":18446744073709551615,\"offset\":-2147483648}", "ok"},
        {"{\"count\":18446744073709551616}", "invalid type: floating point `18446744073709552000.0`, expected usize at line 1 column 29"},
    });
}

TEST(ContractTextTest, OptionalAndDefaultedFields) {
    // In an object an optional may be left out or null, but in an array its place must be filled:
    // [null] stops at length 1 because `b` is missing. A null still counts as the field having
    // been seen, so a second `a` is a duplicate.
    expect_text_outcomes<TOpt>({
        {"{\"b\":2}", "ok"},
        {"{\"a\":null,\"b\":2}", "ok"},
        {"{\"a\":nul,\"b\":2}", "expected ident at line 1 column 9"},
        {"{\"a\":null,\"a\":1,\"b\":2}", "duplicate field `a` at line 1 column 13"},
        {"[null,2]", "ok"},
        {"[]", "invalid length 0, expected struct T with 2 elements at line 1 column 2"},
        {"[null]", "invalid length 1, expected struct T with 2 elements at line 1 column 6"},
    });
    // The default fills element 0 of the empty array, so the failure is at element 1 and the
    // message says length 1, not 0.
    expect_text_outcomes<TDefReq>({
        {"[]", "invalid length 1, expected struct T with 2 elements at line 1 column 2"},
        {"{\"a\":null,\"b\":1}", "invalid type: null, expected f64 at line 1 column 9"},
    });
    // With a default on both fields, an array may stop at either point.
    expect_text_outcomes<TDefBoth>({{"[]", "ok"}, {"[1]", "ok"}, {"{}", "ok"}});
    // Being optional does not make `a` omissible in an array, so [] fails at length 0. From [1]
    // onwards the default of `b` covers the rest.
    expect_text_outcomes<TOptDef>({
        {"[]", "invalid length 0, expected struct T with 2 elements at line 1 column 2"},
        {"[1]", "ok"},
        {"[1,null]", "ok"},
        {"[1,\"x\",2]", "trailing characters at line 1 column 8"},
        {"{\"b\":null}", "ok"},
    });
    // The noun in the message follows the count: "1 element" here, "2 elements" for the records
    // above.
    expect_text_outcomes<One>({{"[]", "invalid length 0, expected struct WorkspaceProfileState with 1 element at line 1 column 2"}});

    auto absent = decode_text<TOpt>("{\"b\":2}");
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->a.has_value());
    // Separates the two kinds of default: `a` gets the type's zero, `b` the result of default_b.
    auto defaults = decode_text<TDefBoth>("[]");
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->a, 0.0);
    EXPECT_EQ(defaults->b, 2.5);
    // The explicit default 7.5 must win over the member's own initialiser of 0.
    auto req = decode_text<TDefReq>("{\"b\":1}");
    ASSERT_TRUE(req);
    EXPECT_EQ(req->a, 7.5);
    // The array ends before `b`, so the default text is used.
    auto text_default = decode_text<TOptDef>("[1]");
    ASSERT_TRUE(text_default);
    EXPECT_EQ(text_default->b, std::optional<std::string>("kn"));
    // An explicit null is a given value, so it empties the optional and the default "kn" is not
    // used.
    auto text_none = decode_text<TOptDef>("{\"a\":1,\"b\":null}");
    ASSERT_TRUE(text_none);
    EXPECT_FALSE(text_none->b.has_value());
}

// Concatenates `n` copies of `s` to build deep documents; zero copies give an empty string.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out.append(s);
    return out;
}

TEST(ContractTextTest, NestingBudget) {
    // Node (one level) holding its list (one level): 63 wrappers around {} open 127 levels.
    const std::string ok = repeat("{\"kids\":[", 63) + "{}" + repeat("]}", 63);
    EXPECT_EQ(text_outcome<Node>(ok), "ok");
    // One more wrapper goes over the limit. Each prefix is 9 characters long and opens two levels,
    // so the 64th `[` is level 128 at column 64 * 9 = 576, and that is where reading stops.
    const std::string deep = repeat("{\"kids\":[", 64) + "{}" + repeat("]}", 64);
    EXPECT_EQ(text_outcome<Node>(deep), "recursion limit exceeded at line 1 column 576");

    // Any-JSON values count too: the record is level 1, then 126 arrays.
    EXPECT_EQ(text_outcome<Holder>("{\"v\":" + repeat("[", 126) + repeat("]", 126) + "}"), "ok");
    // The prefix takes 5 characters, so the 127th bracket is at column 132. With the record as
    // level 1 it would open level 128.
    EXPECT_EQ(text_outcome<Holder>("{\"v\":" + repeat("[", 127) + repeat("]", 127) + "}"),
              "recursion limit exceeded at line 1 column 132");

    // Skipped values under unknown keys do not count.
    EXPECT_EQ(text_outcome<T2>("{\"x\":" + repeat("[{\"y\":", 2000) + "1" + repeat("}]", 2000) + ",\"a\":1,\"b\":2}"), "ok");

    auto tree = decode_text<Node>(ok);
    ASSERT_TRUE(tree);
    // Follows the first child down to the leaf. The 63 steps match the 63 wrappers, so no level
    // was lost or merged on the way.
    std::size_t depth = 0;
    for (const Node* n = &*tree; !n->kids.empty(); n = &n->kids[0]) ++depth;
    EXPECT_EQ(depth, 63u);
}

TEST(ContractTextTest, RefusedUnknownKeysAndNoArrayForm) {
    // The unknown key is refused at column 10, its closing quote, before its value is read. The
    // array form has no keys, so the option does not affect it.
    expect_text_outcomes<Strict>({
        {"{\"a\":1,\"z\":2}", "unknown field `z`, expected one of `a`, `b`, `c` at line 1 column 10"},
        {"{\"b\":1}", "ok"},
        {"[1,2,3]", "ok"},
    });
    // The same message without a position, because a value tree does not carry line and column.
    EXPECT_EQ(value_outcome<Strict>("{\"a\":1,\"z\":2}"), "unknown field `z`, expected one of `a`, `b`, `c`");
    // Column 0 shows that the array is refused before its bracket is consumed.
    expect_text_outcomes<NoArray>({
        {"[\"x\"]", "invalid type: sequence, expected struct NoArray at line 1 column 0"},
        {"{\"a\":\"x\"}", "ok"},
    });
    EXPECT_EQ(value_outcome<NoArray>("[\"x\"]"), "invalid type: sequence, expected struct NoArray");
}

TEST(ContractTextTest, AliasesAndKeyMatcher) {
    // The duplicate is found at the alias (column 36), yet the message names the main key
    // `startIndex`. An alias in the wrong case is an unknown key, so its field ends up missing.
    expect_text_outcomes<Leg>({
        {"{\"legNo\":1,\"startIdx\":3}", "ok"},
        {"{\"legNo\":1,\"startIndex\":2,\"startIdx\":3}", "duplicate field `startIndex` at line 1 column 36"},
        {"{\"legNo\":1,\"startidx\":3}", "missing field `startIndex` at line 1 column 24"},
    });
    EXPECT_EQ(value_outcome<Leg>("{\"legNo\":1,\"startIndex\":2,\"startIdx\":3}"), "duplicate field `startIndex`");
    // The result is the field's index in the contract; a key that matches nothing gives the field
    // count, 2 here.
    EXPECT_EQ(match_key<Leg>("legNo"), 0u);
    EXPECT_EQ(match_key<Leg>("startIndex"), 1u);
    // The alias gives the same index as the main key, which is how duplicates across the two
    // spellings are noticed.
    EXPECT_EQ(match_key<Leg>("startIdx"), 1u);
    // Differs from the alias in the last character alone, so a match on length or prefix would be
    // wrong.
    EXPECT_EQ(match_key<Leg>("startIdy"), 2u);
    EXPECT_EQ(match_key<Leg>("LegNo"), 2u);
    EXPECT_EQ(match_key<Leg>(""), 2u);
    EXPECT_EQ(match_key<Leg>("legNo "), 2u);
}

TEST(ContractTextTest, BytesEntryChecksDecodedStrings) {
    // The bad byte is reported at the closing quote (column 8), once the whole string has been
    // read.
    EXPECT_EQ(decode_bytes<One>("{\"a\":\"\xff\"}").error().text(), "invalid unicode code point at line 1 column 8");
    // Keys are checked too, including a key that the record does not know.
    EXPECT_EQ(decode_bytes<One>("{\"\xff\":1,\"a\":\"x\"}").error().text(), "invalid unicode code point at line 1 column 4");
    // The bad byte is inside a skipped value, which is never decoded into a string, so the record
    // is still accepted.
    EXPECT_TRUE(decode_bytes<One>("{\"z\":[\"\xff\"],\"a\":\"x\"}"));
    EXPECT_TRUE(decode_bytes<One>("{\"a\":\"\xc3\xa9\"}"));
    // `message` is the bare reason; text(), used above, adds the line and column.
    EXPECT_EQ(decode_bytes<model::FleetRole>("\"\xff\"").error().message, "invalid unicode code point");
    // The text entry takes its input as valid text.
    auto text = decode_text<One>("{\"a\":\"\xff\"}");
    ASSERT_TRUE(text);
    // The byte arrives unchanged, so whoever calls this entry has to make sure that the input is
    // valid UTF-8.
    EXPECT_EQ(text->a, "\xff");
}

// ---- value trees ----------------------------------------------------------------------------------

TEST(ContractValueTest, ObjectAndArrayForms) {
    // A tree knows its array length up front, so a long array is reported as "invalid length 3"
    // where text reports trailing characters. The number kind survives parsing: 2.0 stays floating
    // point and is refused for u64 although it is whole.
    expect_value_outcomes<LeanLogRevisions>({
        {"[]", "invalid length 0, expected struct LeanLogRevisions with 2 elements"},
        {"[1]", "invalid length 1, expected struct LeanLogRevisions with 2 elements"},
        {"[1,2,3]", "invalid length 3, expected fewer elements in array"},
        {"[1,null]", "invalid type: null, expected u64"},
        {"[1,2]", "ok"},
        {"{\"model\":2.5,\"value\":1}", "invalid type: floating point `2.5`, expected u64"},
        {"{\"model\":2.0,\"value\":1}", "invalid type: floating point `2.0`, expected u64"},
        {"{\"model\":-1,\"value\":1}", "invalid value: integer `-1`, expected u64"},
        {"{\"model\":1}", "missing field `value`"},
        {"{\"Model\":1,\"value\":1}", "missing field `model`"},
        {"{\"comment\":{\"x\":[1,2,{}]},\"model\":1,\"value\":1}", "ok"},
        {"\"x\"", "invalid type: string \"x\", expected struct LeanLogRevisions"},
        {"3", "invalid type: integer `3`, expected struct LeanLogRevisions"},
        {"null", "invalid type: null, expected struct LeanLogRevisions"},
    });
    expect_value_outcomes<TU32>({
        {"{\"a\":4294967296,\"b\":1}", "invalid value: integer `4294967296`, expected u32"},
        // Members are visited in sorted key order: `a` is reported although it comes later.
        {"{\"b\":\"x\",\"a\":\"y\"}", "invalid type: string \"y\", expected u32"},
        // A member's error comes before a missing field.
        {"{\"b\":true}", "invalid type: boolean `true`, expected f64"},
    });
    // The default of `b` covers a short array just as in text, but an empty one still lacks `a`,
    // and a third element is refused.
    expect_value_outcomes<TOptDef>({{"[]", "invalid length 0, expected struct T with 2 elements"}, {"[1]", "ok"},
                                 {"[1,null,3]", "invalid length 3, expected fewer elements in array"}});
    expect_value_outcomes<TDefReq>({{"{\"a\":null,\"b\":1}", "invalid type: null, expected f64"}, {"[]", "invalid length 1, expected struct T with 2 elements"}});
    // With a default on both fields, the empty object and the empty array are both complete.
    expect_value_outcomes<TDefBoth>({{"{}", "ok"}, {"[]", "ok"}});
    // A container of the wrong kind is named in the error: an object is "map" and a vector expects
    // "a sequence".
    expect_value_outcomes<Sizes>({{"{\"count\":1,\"lengths\":{}}", "invalid type: map, expected a sequence"}});

    // A key the text repeats keeps its last value in the tree: no duplicate field there.
    EXPECT_EQ(text_outcome<T2>("{\"a\":1,\"a\":2,\"b\":3}"), "duplicate field `a` at line 1 column 10");
    auto tree = parse("{\"a\":1,\"a\":2,\"b\":3}");
    ASSERT_TRUE(tree);
    // Decoding takes the tree by move; `tree` is not read again after this.
    auto last = decode_value<T2>(std::move(*tree));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->a, 2.0);
    EXPECT_EQ(last->b, 3.0);
    // ... while a buffered copy keeps both occurrences.
    EXPECT_EQ(buffered_outcome<T2>("{\"a\":1,\"a\":2,\"b\":3}"), "duplicate field `a`");
}

// ---- unit enums -------------------------------------------------------------------------------------

TEST(ContractEnumTest, TextForms) {
    using analyses::AutoDerivedMode;
    using analyses::AutoDerivedScope;
    using model::MetricAggregateMode;
    using windows::TrackWindowSourceRangeScope;
    // The accepted spelling comes from the contract, not from the enumerator: `full_log` is
    // written "full-log", and both other spellings below are refused.
    EXPECT_EQ(*decode_text<TrackWindowSourceRangeScope>("\"full-log\""), TrackWindowSourceRangeScope::full_log);
    EXPECT_EQ(text_outcome<TrackWindowSourceRangeScope>("\"fullLog\""),
              "unknown variant `fullLog`, expected `filtered` or `full-log` at line 1 column 9");
    EXPECT_EQ(text_outcome<TrackWindowSourceRangeScope>("\"full_log\""),
              "unknown variant `full_log`, expected `filtered` or `full-log` at line 1 column 10");
    // This enum uses an underscore in its spelling where the one above uses a hyphen, so one
    // cannot be worked out from the other.
    EXPECT_EQ(*decode_text<AutoDerivedScope>("\"wind_dependent\""), AutoDerivedScope::wind_dependent);
    EXPECT_EQ(text_outcome<AutoDerivedScope>("\"windDependent\""),
              "unknown variant `windDependent`, expected `all` or `wind_dependent` at line 1 column 15");
    // A unit variant may also be written as an object with one key and a null value.
    EXPECT_EQ(*decode_text<model::FleetRole>("{\"focus\":null}"), model::FleetRole::focus);
    EXPECT_EQ(*decode_text<model::FleetRole>(" { \"focus\" : null } "), model::FleetRole::focus);
    // The name is accepted first, then the payload is refused, so the error is at the end of
    // `true` in column 13.
    EXPECT_EQ(text_outcome<model::FleetRole>("{\"focus\":true}"), "invalid type: boolean `true`, expected unit at line 1 column 13");
    EXPECT_EQ(text_outcome<model::FleetRole>("{}"), "expected value at line 1 column 2");
    // In text a second member is met as unexpected syntax after the first payload. The tree form
    // instead counts the keys and reports a map without a single key.
    EXPECT_EQ(text_outcome<model::FleetRole>("{\"focus\":null,\"watch\":null}"), "expected value at line 1 column 13");
    EXPECT_EQ(text_outcome<model::FleetRole>("{1:null}"), "key must be a string at line 1 column 2");
    EXPECT_EQ(text_outcome<model::FleetRole>("{\"focus\":null"), "EOF while parsing an object at line 1 column 13");
    EXPECT_EQ(text_outcome<model::FleetRole>("null"), "expected value at line 1 column 1");
    // With four names the message lists "one of"; with two, as above, it joins them with "or".
    EXPECT_EQ(text_outcome<model::MetricAggregateMode>("\"Avg\""),
              "unknown variant `Avg`, expected one of `avg`, `median`, `mode`, `stdev` at line 1 column 5");
    EXPECT_EQ(text_outcome<model::MetricAggregateMode>("\"average\""),
              "unknown variant `average`, expected one of `avg`, `median`, `mode`, `stdev` at line 1 column 9");
    EXPECT_EQ(*decode_text<model::MetricAggregateMode>("\"median\""), model::MetricAggregateMode::median);
    // A number cannot start an enum in text, so this is a syntax-style error with no mention of
    // the type; the tree form gives a type error instead.
    EXPECT_EQ(text_outcome<AutoDerivedMode>("2"), "expected value at line 1 column 1");
    EXPECT_EQ(*decode_text<AutoDerivedMode>("\"rate\""), AutoDerivedMode::rate);
    // The optional handles null before the enum is tried; a bare FleetRole refuses the same input
    // a few lines above.
    EXPECT_FALSE(decode_text<std::optional<model::FleetRole>>("null")->has_value());
}

TEST(ContractEnumTest, DistributionWindowNames) {
    using windows::DistributionLayoutMode;
    using windows::DistributionResolutionMode;
    using windows::DistributionSeriesMode;
    EXPECT_EQ(*decode_text<DistributionSeriesMode>("\"fleetCombined\""), DistributionSeriesMode::fleet_combined);
    EXPECT_EQ(*decode_text<DistributionLayoutMode>("\"portStarboard\""), DistributionLayoutMode::port_starboard);
    // `auto` is a C++ keyword and cannot name an enumerator, so the wire name and `automatic`
    // differ here.
    EXPECT_EQ(*decode_text<DistributionResolutionMode>("{\"auto\":null}"), DistributionResolutionMode::automatic);
    EXPECT_EQ(text_outcome<DistributionResolutionMode>("\"Auto\""),
              "unknown variant `Auto`, expected `auto` or `manual` at line 1 column 6");
    EXPECT_EQ(text_outcome<DistributionResolutionMode>("{\"auto\":1}"),
              "invalid type: integer `1`, expected unit at line 1 column 9");
    // Both writers must give the same name, one straight to text and one through a value tree.
    EXPECT_EQ(encode_text(DistributionSeriesMode::by_boat), "\"byBoat\"");
    EXPECT_EQ(to_text(encode_value(DistributionLayoutMode::standard)), "\"standard\"");
}

TEST(ContractEnumTest, ValueAndBufferedForms) {
    // Holds separate expectations for the tree and the buffered form, because the two disagree on
    // one input.
    struct EnumCase {
        std::string_view input;
        std::string_view tree;
        std::string_view buffered;
    };
    // The forms differ on {"watch":{}}: a buffered value takes an empty object as a unit payload,
    // a tree does not. The number of keys is checked before the names, and the name before the
    // payload, so {"nope":1} reports the unknown name and not the 1.
    const EnumCase cases[] = {
        {"\"watch\"", "ok", "ok"},
        {"{\"watch\":null}", "ok", "ok"},
        {"{\"watch\":{}}", "invalid type: map, expected unit", "ok"},
        {"{\"watch\":1}", "invalid type: integer `1`, expected unit", "invalid type: integer `1`, expected unit"},
        {"{\"watch\":{\"x\":1}}", "invalid type: map, expected unit", "invalid type: map, expected unit"},
        {"{\"watch\":null,\"focus\":null}", "invalid value: map, expected map with a single key",
         "invalid value: map, expected map with a single key"},
        {"{}", "invalid value: map, expected map with a single key", "invalid value: map, expected map with a single key"},
        {"{\"nope\":1}", "unknown variant `nope`, expected one of `normal`, `watch`, `focus`, `hidden`",
         "unknown variant `nope`, expected one of `normal`, `watch`, `focus`, `hidden`"},
        {"\"Normal\"", "unknown variant `Normal`, expected one of `normal`, `watch`, `focus`, `hidden`",
         "unknown variant `Normal`, expected one of `normal`, `watch`, `focus`, `hidden`"},
        {"3", "invalid type: integer `3`, expected string or map", "invalid type: integer `3`, expected string or map"},
        {"null", "invalid type: null, expected string or map", "invalid type: null, expected string or map"},
        {"[\"watch\"]", "invalid type: sequence, expected string or map", "invalid type: sequence, expected string or map"},
    };
    // Each input runs through both forms, with the input attached so that a failing row can be
    // identified.
    for (const EnumCase& c : cases) {
        EXPECT_EQ(value_outcome<model::FleetRole>(c.input), c.tree) << c.input;
        EXPECT_EQ(buffered_outcome<model::FleetRole>(c.input), c.buffered) << c.input;
    }
    // Matches a bare name with no JSON around it; the comparison is exact, so "Hidden" fails.
    EXPECT_EQ(*match_variant<model::FleetRole>("hidden"), model::FleetRole::hidden);
    EXPECT_EQ(match_variant<model::FleetRole>("Hidden").error().message,
              "unknown variant `Hidden`, expected one of `normal`, `watch`, `focus`, `hidden`");
    // Returns the variant together with its payload, unjudged: the 1 would be refused as a unit
    // payload when decoding, but here it is handed back for the caller to deal with.
    auto tag = read_variant_tag<model::FleetRole>("focus", Value::unsigned_integer(1));
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag->first, model::FleetRole::focus);
    EXPECT_EQ(tag->second, std::optional<Value>(Value::unsigned_integer(1)));
    EXPECT_EQ(variant_name(model::FleetRole::watch), "watch");
}

// ---- internally tagged variants and flattened records -------------------------------------------

struct Point {
    double x = 0;
    double y = 0;
};
// Payload with a string, an enum and an optional record, so nested decoding can be checked once
// the variant has been chosen.
struct OpenLog {
    std::string log_id;
    model::FleetRole role = model::FleetRole::normal;
    std::optional<Point> at;
};
struct CloseLog {
    std::string log_id;
};
// Has no payload fields, so a command of this kind is complete with the tag alone.
struct Ping {};
using HostCommand = std::variant<OpenLog, CloseLog, Ping>;

// Shared members that VisualRequest takes in by flattening; in JSON they sit beside the outer
// record's keys.
struct Common {
    std::string log_id;
    uint32_t level = 0;
};
struct VisualRequest {
    std::string contract_name;
    Common common;
};
// Flattens a variant instead of a record, so the tag and the chosen payload's members sit beside
// `id`.
struct Envelope {
    uint64_t id = 0;
    HostCommand command;
};

}  // namespace

template <>
struct RecordContract<Point> {
    static constexpr std::string_view name = "Point";
    static constexpr auto fields = std::make_tuple(field("x", &Point::x), field("y", &Point::y));
};
template <>
struct RecordContract<OpenLog> {
    static constexpr std::string_view name = "OpenLog";
    static constexpr auto fields =
        std::make_tuple(field("logId", &OpenLog::log_id), field("role", &OpenLog::role), field("at", &OpenLog::at));
};
template <>
struct RecordContract<CloseLog> {
    static constexpr std::string_view name = "CloseLog";
    static constexpr auto fields = std::make_tuple(field("logId", &CloseLog::log_id));
};
template <>
struct RecordContract<Ping> {
    static constexpr std::string_view name = "Ping";
    static constexpr auto fields = std::make_tuple();
};
template <>
struct TaggedContract<HostCommand> {
    // Messages use this name, not the C++ alias. With no `tag` member in the contract, the tag key
    // is "type".
    static constexpr std::string_view name = "HostApplicationCommandKind";
    // Listed in the order of the variant's alternatives: "close-log" is entry 1 and selects
    // CloseLog, index 1.
    static constexpr std::string_view names[] = {"open-log", "close-log", "ping"};
};
template <>
struct RecordContract<Common> {
    static constexpr std::string_view name = "Common";
    static constexpr auto fields = std::make_tuple(field("logId", &Common::log_id), field("level", &Common::level).defaulted());
};
template <>
struct RecordContract<VisualRequest> {
    static constexpr std::string_view name = "VisualRequest";
    // A flattened member has no key of its own; the keys of Common are read and written at this
    // level.
    static constexpr auto fields =
        std::make_tuple(field("contractName", &VisualRequest::contract_name), flatten(&VisualRequest::common));
};
template <>
struct RecordContract<Envelope> {
    static constexpr std::string_view name = "Envelope";
    // When writing, the tag and payload follow `id`, in the place where the flattened member is
    // listed.
    static constexpr auto fields = std::make_tuple(field("id", &Envelope::id), flatten(&Envelope::command));
};

namespace {

TEST(ContractTaggedTest, TagAnywhere) {
    // Here the payload comes before the tag. Its members have to be kept until the tag says which
    // alternative they belong to.
    auto late = decode_text<HostCommand>("{\"logId\":\"a\",\"role\":\"watch\",\"type\":\"open-log\"}");
    auto early = decode_text<HostCommand>("{\"type\":\"open-log\",\"logId\":\"a\",\"role\":\"watch\"}");
    ASSERT_TRUE(late);
    ASSERT_TRUE(early);
    ASSERT_EQ(late->index(), 0u);
    EXPECT_EQ(std::get<OpenLog>(*late).log_id, "a");
    EXPECT_EQ(std::get<OpenLog>(*late).role, model::FleetRole::watch);
    // Equal output shows that the position of the tag in the input leaves no trace in the decoded
    // value.
    EXPECT_EQ(encode_text(*late), encode_text(*early));
    // Text output puts the tag first, then the fields in declaration order, and writes the absent
    // `at` as null.
    EXPECT_EQ(encode_text(*late), "{\"type\":\"open-log\",\"logId\":\"a\",\"role\":\"watch\",\"at\":null}");
    // In the value tree the tag is an ordinary key, so sorting moves it to the end here.
    EXPECT_EQ(to_text(encode_value(*late)), "{\"at\":null,\"logId\":\"a\",\"role\":\"watch\",\"type\":\"open-log\"}");
    // Unknown members are skipped in a variant's payload too, even when the alternative has no
    // fields.
    EXPECT_EQ(decode_text<HostCommand>("{\"type\":\"ping\",\"extra\":[1]}")->index(), 2u);
    EXPECT_EQ(encode_text(HostCommand(Ping{})), "{\"type\":\"ping\"}");
}

TEST(ContractTaggedTest, Failures) {
    // Two kinds of position show up. Problems with the tag are reported where they are read: the
    // second "type" ends at column 21. Problems in the payload are found after the whole object
    // has been collected, so they carry the closing brace's column, such as 44 for the repeated
    // `logId`. Payload arrays follow the length wording of buffered values. Unknown members are
    // collected too, so [1,] is a trailing comma here, where T2's skipping reports "expected
    // value".
    expect_text_outcomes<HostCommand>({
        {"{\"logId\":\"a\"}", "missing field `type` at line 1 column 13"},
        {"{\"type\":\"ping\",\"type\":\"ping\"}", "duplicate field `type` at line 1 column 21"},
        {"{\"type\":\"nope\",\"logId\":\"a\"}", "unknown variant `nope`, expected one of `open-log`, `close-log`, `ping` at line 1 column 14"},
        {"{\"type\":1}", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
        {"{\"type\":\"close-log\",\"logId\":\"a\",\"logId\":\"b\"}", "duplicate field `logId` at line 1 column 44"},
        {"{\"type\":\"close-log\"}", "missing field `logId` at line 1 column 20"},
        {"{\"type\":\"open-log\",\"logId\":\"a\",\"role\":\"Watch\"}",
         "unknown variant `Watch`, expected one of `normal`, `watch`, `focus`, `hidden` at line 1 column 46"},
        // Buffered payloads take an empty object as a unit variant's payload.
        {"{\"type\":\"open-log\",\"logId\":\"a\",\"role\":{\"focus\":{}}}", "ok"},
        {"{\"type\":\"open-log\",\"logId\":\"a\",\"role\":\"focus\",\"at\":[1]}",
         "invalid length 1, expected struct Point with 2 elements at line 1 column 55"},
        {"{\"type\":\"open-log\",\"logId\":\"a\",\"role\":\"focus\",\"at\":[1,2,3]}",
         "invalid length 3, expected fewer elements in array at line 1 column 59"},
        {"{\"type\":\"open-log\",\"logId\":\"a\",\"role\":\"focus\",\"at\":{\"x\":1,\"x\":1,\"y\":2}}",
         "duplicate field `x` at line 1 column 71"},
        {"[\"ping\"]", "invalid type: sequence, expected internally tagged enum HostApplicationCommandKind at line 1 column 0"},
        {"\"ping\"", "invalid type: string \"ping\", expected internally tagged enum HostApplicationCommandKind at line 1 column 6"},
        {"{\"type\":\"ping\",\"x\":[1,]}", "trailing comma at line 1 column 23"},
    });
    // The text used after "expected" in type errors, as in the array and string cases above.
    EXPECT_EQ(expectation<HostCommand>(), "internally tagged enum HostApplicationCommandKind");
    // The tree form gives the same reasons without positions, and the tag can again stand after
    // the payload.
    expect_value_outcomes<HostCommand>({
        {"{\"logId\":\"a\",\"type\":\"close-log\"}", "ok"},
        {"{\"logId\":\"a\"}", "missing field `type`"},
        {"{\"type\":\"nope\"}", "unknown variant `nope`, expected one of `open-log`, `close-log`, `ping`"},
        {"{\"type\":null}", "invalid type: null, expected variant identifier"},
        {"[]", "invalid type: sequence, expected internally tagged enum HostApplicationCommandKind"},
    });
    // A buffered copy keeps both tags, so the repeat is seen; a value tree would have kept one.
    EXPECT_EQ(buffered_outcome<HostCommand>("{\"type\":\"ping\",\"type\":\"ping\"}"), "duplicate field `type`");
}

TEST(ContractFlattenTest, RecordAndTaggedFlattening) {
    // The record's own keys are checked as they are read, so a second `contractName` fails at
    // column 34, the end of that key. Keys of the flattened part are collected and decoded at the
    // end, so its duplicate and range errors point at the closing brace. When both parts lack a
    // field, the outer one is reported. An array is refused, since flattened members have no fixed
    // place in it.
    expect_text_outcomes<VisualRequest>({
        {"{\"contractName\":\"c\",\"logId\":\"l\",\"level\":2,\"extra\":{\"deep\":[1]}}", "ok"},
        {"{\"logId\":\"l\"}", "missing field `contractName` at line 1 column 13"},
        {"{\"contractName\":\"c\"}", "missing field `logId` at line 1 column 20"},
        {"{\"contractName\":\"c\",\"logId\":\"a\",\"logId\":\"b\"}", "duplicate field `logId` at line 1 column 44"},
        {"{\"contractName\":\"c\",\"contractName\":\"c\"}", "duplicate field `contractName` at line 1 column 34"},
        {"{\"contractName\":\"c\",\"logId\":\"l\",\"level\":-1}", "invalid value: integer `-1`, expected u32 at line 1 column 43"},
        {"[\"c\",\"l\"]", "invalid type: sequence, expected struct VisualRequest at line 1 column 0"},
    });
    // A flattened key comes before and after the record's own key, so the two parts may be mixed
    // freely.
    auto r = decode_text<VisualRequest>("{\"level\":2,\"contractName\":\"c\",\"logId\":\"l\"}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->common.log_id, "l");
    EXPECT_EQ(r->common.level, 2u);
    // Text keeps the contract's order, with the flattened fields standing where flatten() is
    // listed.
    EXPECT_EQ(encode_text(*r), "{\"contractName\":\"c\",\"logId\":\"l\",\"level\":2}");
    // The tree sorts the merged members together, so `level` moves ahead of `logId`.
    EXPECT_EQ(to_text(encode_value(*r)), "{\"contractName\":\"c\",\"level\":2,\"logId\":\"l\"}");
    // `level` may be missing because its default still applies inside a flattened record.
    expect_value_outcomes<VisualRequest>({{"{\"contractName\":\"c\",\"logId\":\"l\"}", "ok"}, {"{\"contractName\":\"c\"}", "missing field `logId`"}});

    // The payload member, the outer `id` and the tag arrive in that order; `logId` has to wait for
    // the tag before it can be placed.
    auto e = decode_text<Envelope>("{\"logId\":\"x\",\"id\":7,\"type\":\"close-log\"}");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->id, 7u);
    EXPECT_EQ(std::get<CloseLog>(e->command).log_id, "x");
    // Writing restores the fixed order: the outer field, then the tag, then the payload.
    EXPECT_EQ(encode_text(*e), "{\"id\":7,\"type\":\"close-log\",\"logId\":\"x\"}");
    EXPECT_EQ(text_outcome<Envelope>("{\"id\":7}"), "missing field `type` at line 1 column 8");
    EXPECT_EQ(value_outcome<Envelope>("{\"id\":7,\"type\":\"ping\"}"), "ok");
}

// ---- encoders and round trips -----------------------------------------------------------------------

struct Revisions {
    uint64_t model = 0;
    uint64_t selection = 0;
};
// Covers the member kinds in one record: nested records, lists, maps, sets, a fixed array, an
// enum, a free-form value and optionals.
struct Sample {
    std::string contract_name;
    uint32_t contract_version = 0;
    Revisions revisions;
    std::vector<Point> points;
    std::map<std::string, uint64_t> pivots;
    std::optional<double> wind;
    std::optional<Point> origin;
    std::set<std::string> tags;
    // The fixed size is part of the contract: two elements exactly, in text and in trees.
    std::array<double, 2> range{};
    model::FleetRole role = model::FleetRole::normal;
    Value extra;
    // In JSON this is a plain array of numbers, each checked against the range 0 to 255.
    std::vector<uint8_t> bytes;
    int32_t offset = 0;
    // A float, not a double, so its printed form must be the shortest for 32 bits.
    float gain = 0;
    std::vector<std::vector<Point>> hulls;
    std::optional<model::FleetRole> alt_role;
};
// Pairs each omission rule with a member it applies to. `kept` and `value` have no rule and show
// what is written otherwise.
struct Omissions {
    std::optional<double> first;
    std::vector<uint32_t> list;
    std::optional<double> kept;
    double value = 0;
    std::string note;
    std::optional<std::string> last;
};
// Predicate for omit_if; it sees the member's value and returns true to leave the key out.
bool is_blank(const std::string& s) { return s.empty(); }
// Declared log id, revisions, contract name: the value tree sorts them the other way round.
struct Doc {
    std::string log_id;
    Revisions revisions;
    std::string contract_name;
};
// Records the system writes and reads back itself: non-finite floats come back as NaN.
struct Meta {
    double finite = 0;
    // The one double here without null_as_nan(), so a null in its place must still fail.
    double strict = 0;
    std::vector<double> series;
    std::optional<double> maybe;
};

}  // namespace

template <>
struct RecordContract<Revisions> {
    static constexpr std::string_view name = "Revisions";
    static constexpr auto fields = std::make_tuple(field("model", &Revisions::model), field("selection", &Revisions::selection));
};
template <>
struct RecordContract<Sample> {
    static constexpr std::string_view name = "Sample";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &Sample::contract_name), field("contractVersion", &Sample::contract_version),
        field("revisions", &Sample::revisions), field("points", &Sample::points), field("pivots", &Sample::pivots),
        field("wind", &Sample::wind), field("origin", &Sample::origin), field("tags", &Sample::tags),
        field("range", &Sample::range), field("role", &Sample::role), field("extra", &Sample::extra),
        field("bytes", &Sample::bytes), field("offset", &Sample::offset), field("gain", &Sample::gain),
        field("hulls", &Sample::hulls), field("altRole", &Sample::alt_role));
};
template <>
struct RecordContract<Omissions> {
    static constexpr std::string_view name = "Omissions";
    static constexpr auto fields = std::make_tuple(
        field("first", &Omissions::first).omit_when_absent(), field("list", &Omissions::list).omit_if_empty(),
        field("kept", &Omissions::kept), field("value", &Omissions::value), field("note", &Omissions::note).omit_if(&is_blank),
        field("last", &Omissions::last).omit_if_empty());
};
template <>
struct RecordContract<Doc> {
    static constexpr std::string_view name = "Doc";
    static constexpr auto fields = std::make_tuple(field("logId", &Doc::log_id), field("revisions", &Doc::revisions),
                                                   field("contractName", &Doc::contract_name));
};
template <>
struct RecordContract<Meta> {
    static constexpr std::string_view name = "Meta";
    // On `series` the null rule applies to the elements. On `maybe` a null still means absent,
    // because the optional takes it first.
    static constexpr auto fields =
        std::make_tuple(field("finite", &Meta::finite).null_as_nan(), field("strict", &Meta::strict),
                        field("series", &Meta::series).null_as_nan().defaulted(), field("maybe", &Meta::maybe).null_as_nan());
};

namespace {

TEST(ContractEncodeTest, TextRoundTrips) {
    // These texts are already in the writer's own form: fields in contract order, map and set
    // entries sorted, a decimal point on whole doubles, 1e+16 for large ones. Decoding and
    // encoding must therefore give back the same characters. The first fills the optionals; the
    // second leaves them null and the containers empty.
    const std::string_view documents[] = {
        "{\"contractName\":\"TillerwiseSample\",\"contractVersion\":3,\"revisions\":{\"model\":18446744073709551615,"
        "\"selection\":2},\"points\":[{\"x\":1.5,\"y\":-0.0},{\"x\":1e+16,\"y\":0.00001}],\"pivots\":{\"A\":1,\"a\":2},"
        "\"wind\":271.25,\"origin\":{\"x\":0.1,\"y\":100.0},\"tags\":[\"alpha\",\"beta\"],\"range\":[-1.0,2.5],"
        "\"role\":\"focus\",\"extra\":{\"k\":[null,true,\"s\"]},\"bytes\":[0,127,255],\"offset\":-3,\"gain\":0.375,"
        "\"hulls\":[[],[{\"x\":1.0,\"y\":2.0}]],\"altRole\":\"hidden\"}",
        "{\"contractName\":\"\",\"contractVersion\":0,\"revisions\":{\"model\":0,\"selection\":0},\"points\":[],"
        "\"pivots\":{},\"wind\":null,\"origin\":null,\"tags\":[],\"range\":[0.0,0.0],\"role\":\"normal\","
        "\"extra\":null,\"bytes\":[],\"offset\":0,\"gain\":0.0,\"hulls\":[],\"altRole\":null}",
    };
    for (std::string_view doc : documents) {
        auto r = decode_text<Sample>(doc);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(encode_text(*r), doc);
        // The value tree holds the same document with sorted keys.
        auto tree = parse(doc);
        ASSERT_TRUE(tree);
        // This comparison has to come before the tree is moved into decode_value below.
        EXPECT_EQ(encode_value(*r), *tree);
        auto from_tree = decode_value<Sample>(std::move(*tree));
        ASSERT_TRUE(from_tree);
        EXPECT_EQ(encode_text(*from_tree), doc);
        // The byte entry also checks that strings are valid, but for good input it must give the
        // same record as the text entry.
        auto from_bytes = decode_bytes<Sample>(doc);
        ASSERT_TRUE(from_bytes);
        EXPECT_EQ(encode_text(*from_bytes), doc);
    }
    // Sets collapse duplicates and come out sorted; map keys repeated in text keep the last value.
    auto r = decode_text<Sample>(
        "{\"contractName\":\"x\",\"contractVersion\":1,\"revisions\":[1,2],\"points\":[[1,2]],\"pivots\":{\"b\":1,\"b\":5},"
        "\"tags\":[\"z\",\"a\",\"z\"],\"range\":[1,2],\"role\":{\"watch\":null},\"extra\":[],\"bytes\":[],\"offset\":1,"
        "\"gain\":1e39,\"hulls\":[]}");
    ASSERT_TRUE(r) << r.error().text();
    // `revisions` was given as [1,2], so the second element fills the second field.
    EXPECT_EQ(r->revisions.selection, 2u);
    EXPECT_EQ(r->points[0].y, 2.0);
    // A repeated key in a map overwrites, whereas a repeated field of a record is an error.
    EXPECT_EQ(r->pivots.at("b"), 5u);
    EXPECT_EQ(encode_text(r->tags), "[\"a\",\"z\"]");
    // 1e39 is a valid double but is beyond the largest float, about 3.4e38. The conversion gives
    // infinity and no error.
    EXPECT_TRUE(std::isinf(r->gain));
    Sample tenth;
    tenth.gain = 0.1f;
    // Printing 0.1f as a double would show extra digits, such as 0.10000000149. The comma in the
    // searched text makes sure that nothing follows the 0.1.
    EXPECT_NE(encode_text(tenth).find("\"gain\":0.1,"), std::string::npos);
    EXPECT_FALSE(r->wind.has_value());
}

TEST(ContractEncodeTest, FieldErrorsInsideContainers) {
    // Every field but `range`, `bytes`, `hulls` and `pivots`; the tail completes the record.
    const std::string head = "{\"contractName\":\"x\",\"contractVersion\":1,\"revisions\":[1,2],\"points\":[],"
                             "\"tags\":[],\"role\":\"watch\",\"extra\":1,\"offset\":1,\"gain\":1";
    // Supplies the remaining required members as empty containers and closes the record, so a case
    // can put its own input in between.
    const std::string rest = ",\"bytes\":[],\"hulls\":[],\"pivots\":{}}";
    // Turns a column counted from the end of `head` into a full position, so editing `head` does
    // not mean recounting each case.
    auto at = [&](std::size_t column) { return " at line 1 column " + std::to_string(head.size() + column); };
    // One tail with its expected result in both forms. The text column is kept apart because tree
    // messages have no position.
    struct TailCase {
        std::string tail;
        std::string text;   // message; its column is counted from the end of `head`
        std::size_t column;
        std::string tree;
    };
    // The column marks where reading stopped: for ,"range":[1] the closing bracket is character
    // 12. The forms disagree on a repeated `tags`: text refuses the second key at once, while in
    // the tree the later [1] has replaced the first list, so its number fails as a string element.
    const TailCase cases[] = {
        {",\"range\":[1]" + rest, "invalid length 1, expected an array of length 2", 12,
         "invalid length 1, expected an array of length 2"},
        {",\"range\":[1,2,3]" + rest, "trailing characters", 15, "invalid length 3, expected fewer elements in array"},
        {",\"range\":5" + rest, "invalid type: integer `5`, expected an array of length 2", 10,
         "invalid type: integer `5`, expected an array of length 2"},
        {rest, "missing field `range`", rest.size(), "missing field `range`"},
        {",\"range\":[1,2],\"bytes\":[1,256],\"hulls\":[],\"pivots\":{}}", "invalid value: integer `256`, expected u8", 29,
         "invalid value: integer `256`, expected u8"},
        {",\"range\":[1,2],\"bytes\":[],\"hulls\":[[{\"x\":1}]],\"pivots\":{}}", "missing field `y`", 43, "missing field `y`"},
        {",\"range\":[1,2],\"bytes\":[],\"hulls\":[],\"pivots\":{\"a\":1,\"b\":-1}}",
         "invalid value: integer `-1`, expected u64", 59, "invalid value: integer `-1`, expected u64"},
        {",\"range\":[1,2],\"bytes\":[],\"hulls\":[],\"pivots\":{\"a\":1,}}", "trailing comma", 54, "parse: trailing comma"},
        {",\"range\":[1,2],\"tags\":[1]" + rest, "duplicate field `tags`", 21, "invalid type: integer `1`, expected a string"},
    };
    for (const TailCase& c : cases) {
        const std::string doc = head + c.tail;
        EXPECT_EQ(text_outcome<Sample>(doc), c.text + at(c.column)) << doc;
        std::string tree = value_outcome<Sample>(doc);
        // Invalid syntax never gets as far as the tree decoder; the outcome then starts with
        // "parse: ". Its position is cut off so that the row can hold the reason alone.
        if (tree.rfind("parse: ", 0) == 0) tree = tree.substr(0, tree.find(" at line"));
        EXPECT_EQ(tree, c.tree) << doc;
    }
    // Control case: the same head and rest with a valid `range` are accepted, so the failures
    // above come from the changed part.
    EXPECT_EQ(value_outcome<Sample>(head + ",\"range\":[1,2]" + rest), "ok");
}

TEST(ContractEncodeTest, OmissionAndNullRules) {
    Omissions empty;
    // A NaN is present but has no JSON form, so the key stays and its value becomes null.
    empty.value = std::numeric_limits<double>::quiet_NaN();
    // Four of the six members disappear under their rules. `kept` is absent as well but has no
    // rule, so it is written as null.
    EXPECT_EQ(encode_text(empty), "{\"kept\":null,\"value\":null}");
    EXPECT_EQ(to_text(encode_value(empty)), "{\"kept\":null,\"value\":null}");
    Omissions full;
    // The optional holds a value, so omit_when_absent keeps the key, even though infinity is then
    // written as null.
    full.first = std::numeric_limits<double>::infinity();
    full.list = {1, 2};
    full.kept = 100.0;
    full.value = 1e16;
    full.note = "a\"b\\c\td\x01";
    // Present but empty text, to tell an absent optional from one holding "".
    full.last = "";
    EXPECT_EQ(encode_text(full),
              "{\"first\":null,\"list\":[1,2],\"kept\":100.0,\"value\":1e+16,\"note\":\"a\\\"b\\\\c\\td\\u0001\",\"last\":\"\"}");
    // Sorting changes the order of the members, not the omission rules or the number forms.
    EXPECT_EQ(to_text(encode_value(full)),
              "{\"first\":null,\"kept\":100.0,\"last\":\"\",\"list\":[1,2],\"note\":\"a\\\"b\\\\c\\td\\u0001\",\"value\":1e+16}");

    // The declared order is the reverse of the sorted order for the first and last keys, so the
    // two outputs below cannot match by accident.
    Doc doc{"log-1", {4, 5}, "TillerwiseDoc"};
    EXPECT_EQ(encode_text(doc), "{\"logId\":\"log-1\",\"revisions\":{\"model\":4,\"selection\":5},\"contractName\":\"TillerwiseDoc\"}");
    EXPECT_EQ(to_text(encode_value(doc)), "{\"contractName\":\"TillerwiseDoc\",\"logId\":\"log-1\",\"revisions\":{\"model\":4,\"selection\":5}}");
}

TEST(ContractEncodeTest, NullReadsBackAsNanOnlyWhereEnabled) {
    Meta meta;
    meta.finite = std::numeric_limits<double>::quiet_NaN();
    meta.strict = 1.0;
    // The infinity goes out as null and comes back as NaN, so its sign and kind are lost in the
    // round trip.
    meta.series = {1.0, -std::numeric_limits<double>::infinity()};
    const std::string text = encode_text(meta);
    EXPECT_EQ(text, "{\"finite\":null,\"strict\":1.0,\"series\":[1.0,null],\"maybe\":null}");
    auto back = decode_text<Meta>(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_TRUE(std::isnan(back->finite));
    EXPECT_TRUE(std::isnan(back->series[1]));
    // `maybe` allows null as NaN, yet the null it was written as reads back as absent.
    EXPECT_FALSE(back->maybe.has_value());
    // Repeats the round trip without text, so the null rule is shown to hold in the tree decoder
    // as well.
    auto tree = decode_value<Meta>(encode_value(meta));
    ASSERT_TRUE(tree);
    EXPECT_TRUE(std::isnan(tree->finite));
    EXPECT_TRUE(std::isnan(tree->series[1]));
    // The error is at column 25, the end of the null given to `strict`; `finite` was read without
    // trouble.
    EXPECT_EQ(text_outcome<Meta>("{\"finite\":1,\"strict\":null}"), "invalid type: null, expected f64 at line 1 column 25");
    // The rule covers the JSON literal null and no other spelling. After the `n`, reading fails at
    // the `a` in column 12.
    EXPECT_EQ(text_outcome<Meta>("{\"finite\":nan,\"strict\":1}"), "expected ident at line 1 column 12");
    EXPECT_EQ(value_outcome<Meta>("{\"finite\":1,\"strict\":null}"), "invalid type: null, expected f64");
    EXPECT_EQ(text_outcome<T2>("{\"a\":null,\"b\":1}"), "invalid type: null, expected f64 at line 1 column 9");
}

TEST(ContractEncodeTest, MemberWriters) {
    text::TextBuffer out;
    // Writes into `out` as members are added, so `out` has to outlive it.
    ObjectWriter object(out);
    write_member(object, "revisions", Revisions{1, 2});
    write_member(object, "passages", std::vector<Point>{});
    // Called directly, an empty optional writes null; leaving a key out is a rule of record
    // fields, and none applies here.
    write_member(object, "sessionInfo", std::optional<Revisions>{});
    // The std::map orders its keys by byte value, so "B" comes before "a" and "b" whatever the
    // order given.
    write_member(object, "pivots", std::map<std::string, uint64_t>{{"b", 2}, {"B", 1}, {"a", 3}});
    write_member(object, "role", model::FleetRole::hidden);
    write_member(object, "command", HostCommand(CloseLog{"x"}));
    // Ends the object with its closing brace, so it has to come before the text is looked at.
    object.close();
    EXPECT_EQ(out.view(),
              "{\"revisions\":{\"model\":1,\"selection\":2},\"passages\":[],\"sessionInfo\":null,"
              "\"pivots\":{\"B\":1,\"a\":3,\"b\":2},\"role\":\"hidden\",\"command\":{\"type\":\"close-log\",\"logId\":\"x\"}}");
}

TEST(ContractEncodeTest, ExpectationTexts) {
    EXPECT_EQ(expectation<T2>(), "struct T");
    EXPECT_EQ(expectation<Sample>(), "struct Sample");
    // The count comes from the contract's field list, so adding a field to Sample changes this
    // text and the count below.
    EXPECT_EQ(array_form_expectation<Sample>(), "struct Sample with 16 elements");
    EXPECT_EQ(array_form_expectation<One>(), "struct WorkspaceProfileState with 1 element");
    EXPECT_EQ(field_count<Sample>(), 16u);
    EXPECT_EQ(expectation<std::vector<Point>>(), "a sequence");
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's arguments.
    EXPECT_EQ((expectation<std::map<std::string, int>>()), "a map");
    EXPECT_EQ((expectation<std::array<double, 2>>()), "an array of length 2");
    // An optional is described by the type it holds, which is why errors on such a field never
    // mention null as a choice.
    EXPECT_EQ(expectation<std::optional<uint32_t>>(), "u32");
    EXPECT_EQ(expectation<float>(), "f32");
    EXPECT_EQ(expectation<int64_t>(), "i64");
    EXPECT_EQ(type_name<Sample>(), "Sample");
    EXPECT_EQ(type_name<model::FleetRole>(), "FleetRole");
    // For a variant the name comes from its TaggedContract, for a record or an enum from its own
    // contract.
    EXPECT_EQ(type_name<HostCommand>(), "HostApplicationCommandKind");
}

// Keys of equal length are told apart by their bytes.
struct RaceLines {
    std::optional<std::string> contract_name, start_port, start_starboard, finish_port, finish_starboard;
    std::optional<uint32_t> contract_version;
    std::optional<double> race_start_time, start_time, saved_at_ms;
    std::optional<bool> start_complete, finish_complete;
};

}  // namespace

template <>
struct RecordContract<RaceLines> {
    static constexpr std::string_view name = "RaceLines";
    // The order here sets the indexes that match_key returns, so the key list in the test below
    // has to follow it.
    static constexpr auto fields = std::make_tuple(
        field("contractName", &RaceLines::contract_name), field("contractVersion", &RaceLines::contract_version),
        field("raceStartTime", &RaceLines::race_start_time), field("startPort", &RaceLines::start_port),
        field("startStarboard", &RaceLines::start_starboard), field("startTime", &RaceLines::start_time),
        field("finishPort", &RaceLines::finish_port), field("finishStarboard", &RaceLines::finish_starboard),
        field("startComplete", &RaceLines::start_complete), field("finishComplete", &RaceLines::finish_complete),
        field("savedAtMs", &RaceLines::saved_at_ms));
};

namespace {

TEST(ContractKeyTest, RaceLinesMatcher) {
    // Must list the keys in contract order, because each position is compared with the index
    // returned.
    const std::string_view keys[] = {"contractName", "contractVersion", "raceStartTime", "startPort",
                                     "startStarboard", "startTime", "finishPort", "finishStarboard",
                                     "startComplete", "finishComplete", "savedAtMs"};
    for (std::size_t i = 0; i < std::size(keys); ++i) EXPECT_EQ(match_key<RaceLines>(keys[i]), i) << keys[i];
    // Near misses in case, in length by one character either way, and the empty key. Each must
    // give 11, the field count, meaning no match.
    for (std::string_view other : {"StartTime", "startTim", "startTimes", "", "savedAtMS", "contractname"}) {
        EXPECT_EQ(match_key<RaceLines>(other), 11u) << other;
    }
    EXPECT_EQ(value_outcome<RaceLines>("null"), "invalid type: null, expected struct RaceLines");
    // The fields are optional but have no defaults, so an array still needs all 11 places, while
    // an object may leave keys out, as below.
    EXPECT_EQ(value_outcome<RaceLines>("[]"), "invalid length 0, expected struct RaceLines with 11 elements");
    // The two keys have equal length and share their first five characters, and the values must
    // still land in the right fields.
    auto r = decode_text<RaceLines>("{\"startTime\":5,\"startPort\":\"p\"}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->start_time, std::optional<double>(5.0));
    EXPECT_EQ(r->start_port, std::optional<std::string>("p"));
}

// ---- shell command arguments ------------------------------------------------------------------------

enum class Compression : uint8_t { raw, lz4 };
// Only `path` lacks a default in the contract; a request may consist of that one key.
struct EncodeRequest {
    std::string path;
    bool verify = false;
    std::vector<uint8_t> payload;
    std::set<std::string> keep_keys;
    Compression compression = Compression::raw;
};

}  // namespace

template <>
struct EnumContract<Compression> {
    static constexpr std::string_view name = "Compression";
    static constexpr std::string_view names[] = {"raw", "lz4"};
};
template <>
struct RecordContract<EncodeRequest> {
    // Messages show this name, not the C++ type's, as in "expected struct
    // Sw2EncodeColumnarRequest".
    static constexpr std::string_view name = "Sw2EncodeColumnarRequest";
    static constexpr auto fields = std::make_tuple(
        field("path", &EncodeRequest::path), field("verify", &EncodeRequest::verify).defaulted(),
        field("payload", &EncodeRequest::payload).defaulted(), field("keepKeys", &EncodeRequest::keep_keys).defaulted(),
        field("compression", &EncodeRequest::compression).defaulted());
};

namespace {

// Parses the text into the arguments object of a fixed command, whose name the expected errors
// repeat. If the text is not valid JSON, the expectation records it and a null value is used.
CommandArguments arguments(std::string_view text) {
    auto tree = parse(text);
    EXPECT_TRUE(tree) << text;
    return CommandArguments("encode_sw2_v4_columnar_bytes", tree ? std::move(*tree) : Value());
}

TEST(ContractArgumentsTest, ReadsArgumentsByKey) {
    // Holds one argument per situation: a full record, a number, a null, and a record with a wrong
    // member type.
    auto args = arguments("{\"request\":{\"path\":\"a\",\"payload\":[1,2,255],\"keepKeys\":[\"b\",\"a\",\"b\"],"
                          "\"compression\":{\"lz4\":null}},\"limit\":5,\"policy\":null,\"request2\":{\"path\":1}}");
    auto request = args.required<EncodeRequest>("request");
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->payload, (std::vector<uint8_t>{1, 2, 255}));
    // The repeated "b" collapses in the set, as it does for records read from text.
    EXPECT_EQ(request->keep_keys, (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(request->compression, Compression::lz4);
    EXPECT_FALSE(request->verify);
    EXPECT_EQ(*args.required<uint32_t>("limit"), 5u);
    // For an optional argument, null and a missing key both succeed with no value.
    EXPECT_FALSE(args.optional<uint32_t>("policy")->has_value());
    EXPECT_FALSE(args.optional<uint32_t>("absent")->has_value());
    // A missing required key has its own reason, which names the command a second time inside the
    // common prefix.
    EXPECT_EQ(args.required<uint32_t>("deadlineMs").error(),
              "invalid args `deadlineMs` for command `encode_sw2_v4_columnar_bytes`: "
              "command encode_sw2_v4_columnar_bytes missing required key deadlineMs");
    // The prefix names the argument asked for; the failing member inside it, `path`, is not
    // mentioned.
    EXPECT_EQ(args.required<EncodeRequest>("request2").error(),
              "invalid args `request2` for command `encode_sw2_v4_columnar_bytes`: invalid type: integer `1`, expected a string");
    // The key is there but null, so this is a type error, not the missing-key error above.
    EXPECT_EQ(args.required<std::string>("policy").error(),
              "invalid args `policy` for command `encode_sw2_v4_columnar_bytes`: invalid type: null, expected a string");

    // Holds just the part of the message after the common prefix; an empty reason means that the
    // request must be accepted.
    struct ReasonCase {
        std::string_view request;
        std::string_view reason;
    };
    // A null does not trigger the default of `verify`. An empty array fails at length 0 because
    // `path` has no default, and six elements are one more than the record has. In the last row
    // the repeated `path` is accepted, since the parsed tree keeps the later value.
    const ReasonCase cases[] = {
        {"\"x\"", "invalid type: string \"x\", expected struct Sw2EncodeColumnarRequest"},
        {"{\"path\":\"a\",\"verify\":null}", "invalid type: null, expected a boolean"},
        {"{\"path\":\"a\",\"payload\":[256]}", "invalid value: integer `256`, expected u8"},
        {"{\"path\":\"a\",\"compression\":\"LZ4\"}", "unknown variant `LZ4`, expected `raw` or `lz4`"},
        {"{\"path\":\"a\",\"compression\":{\"raw\":null,\"lz4\":null}}", "invalid value: map, expected map with a single key"},
        {"{\"path\":\"a\",\"compression\":5.5}", "invalid type: floating point `5.5`, expected string or map"},
        {"[]", "invalid length 0, expected struct Sw2EncodeColumnarRequest with 5 elements"},
        {"[\"a\",true,[],[],\"raw\",1]", "invalid length 6, expected fewer elements in array"},
        {"{\"path\":\"a\",\"path\":\"b\",\"extra\":1}", ""},
    };
    for (const ReasonCase& c : cases) {
        // Wraps the case as the single argument `request`, so it takes the same route as a real
        // call's arguments.
        auto one = arguments("{\"request\":" + std::string(c.request) + "}");
        auto r = one.required<EncodeRequest>("request");
        if (c.reason.empty()) {
            ASSERT_TRUE(r) << c.request;
            // "b" is the second of the two values given, which shows that the last one won.
            EXPECT_EQ(r->path, "b");
        } else {
            ASSERT_FALSE(r) << c.request;
            EXPECT_EQ(r.error(), "invalid args `request` for command `encode_sw2_v4_columnar_bytes`: " + std::string(c.reason));
        }
    }
}

}  // namespace
}  // namespace tillerwise::core::json
