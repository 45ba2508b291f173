// The contract engine's portable binary writer: the bytes of append_binary against the generic
// encoder over encode_value's tree, and its failures.

#include "json/portable_binary/portable_binary.hpp"
#include "json/record.hpp"
#include "portable_state/hex_data.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace tillerwise::core::json::binary_writer_test {

// The enumerator order has to match `names` in EnumContract<bw::Shade>, since a name is tied to
// its enumerator by position: `dark` is 1 and names[1] is "dark".
enum class Shade : uint8_t { light, dark };

// Declared zeta then alpha, so sorted output has to swap the two.
struct Inner {
    double zeta = 0;
    std::optional<int32_t> alpha;
};

struct Tack {
    uint64_t at = 0;
    std::string side;
};
// Sorting puts `aa` ahead of `zz`, and an absent `zz` is dropped, so the map holds the tag plus
// one or two members depending on the value.
struct Gybe {
    std::optional<float> zz;
    Shade aa = Shade::light;
};
// With no fields of its own, this alternative leaves just the tag in the output.
struct Empty {};
using Move = std::variant<Tack, Gybe, Empty>;

// Keys whose sorted order differs from declaration order, every codec kind and every omission.
struct Wide {
    std::string zulu;
    int64_t yankee = 0;
    uint8_t x_ray = 0;
    bool whiskey = false;
    float victor = 0;
    double uniform = 0;
    std::optional<std::string> tango;
    std::optional<double> sierra;
    std::vector<Inner> romeo;
    std::set<std::string> quebec;
    std::map<std::string, Inner> papa;
    // Value-initialised, so a default Wide has two defined zeros here for both encoders to read.
    std::array<double, 2> oscar{};
    Value november;
    Shade mike = Shade::light;
    Move lima;
    std::vector<std::string> kilo;
    std::vector<uint8_t> juliett;
    portable_state::HexData india;
    std::optional<Inner> hotel;
    // Its key is "Golf" in the contract. In byte order 'G' (0x47) comes before the lower-case
    // letters, so the member declared last is written first.
    std::string golf;
};

// A record whose members merge with a flattened tagged value's.
struct Flat {
    std::string name;
    Move move;
};

// Passed by address to omit_if, so its parameter type has to fit the uint64_t member it tests.
inline bool is_zero(const uint64_t& v) { return v == 0; }
// Both members can vanish: {0, absent} gives an empty map, {0, 2} gives just `a`, and {1, 2} gives
// `a` before `b`. The entry count therefore has to follow the value, not the contract.
struct Omitting {
    uint64_t b = 0;
    std::optional<uint64_t> a;
};

}  // namespace tillerwise::core::json::binary_writer_test

namespace tillerwise::core::json {
namespace bw = binary_writer_test;

template <>
struct EnumContract<bw::Shade> {
    static constexpr std::string_view name = "Shade";
    static constexpr std::string_view names[] = {"light", "dark"};
};
template <>
struct RecordContract<bw::Inner> {
    static constexpr std::string_view name = "Inner";
    static constexpr auto fields = std::make_tuple(field("zeta", &bw::Inner::zeta), field("alpha", &bw::Inner::alpha));
};
template <>
struct RecordContract<bw::Tack> {
    static constexpr std::string_view name = "Tack";
    static constexpr auto fields = std::make_tuple(field("at", &bw::Tack::at), field("side", &bw::Tack::side));
};
template <>
struct RecordContract<bw::Gybe> {
    static constexpr std::string_view name = "Gybe";
    static constexpr auto fields =
        std::make_tuple(field("zz", &bw::Gybe::zz).omit_when_absent(), field("aa", &bw::Gybe::aa));
};
template <>
struct RecordContract<bw::Empty> {
    static constexpr std::string_view name = "Empty";
    static constexpr auto fields = std::make_tuple();
};
template <>
struct TaggedContract<bw::Move> {
    static constexpr std::string_view name = "Move";
    // This contract names its own tag key; it sorts among the payload keys like any other member.
    static constexpr std::string_view tag = "kind";
    // One name per alternative of Move, in the variant's order: index 1, Gybe, is "gybe".
    static constexpr std::string_view names[] = {"tack", "gybe", "empty"};
};
template <>
struct RecordContract<bw::Wide> {
    using T = bw::Wide;
    static constexpr std::string_view name = "Wide";
    static constexpr auto fields = std::make_tuple(
        field("zulu", &T::zulu), field("yankee", &T::yankee), field("xRay", &T::x_ray), field("whiskey", &T::whiskey),
        field("victor", &T::victor), field("uniform", &T::uniform), field("tango", &T::tango).omit_when_absent(),
        field("sierra", &T::sierra), field("romeo", &T::romeo), field("quebec", &T::quebec),
        field("papa", &T::papa).omit_if_empty(), field("oscar", &T::oscar), field("november", &T::november),
        field("mike", &T::mike), field("lima", &T::lima), field("kilo", &T::kilo).omit_if_empty(),
        field("juliett", &T::juliett), field("india", &T::india), field("hotel", &T::hotel),
        field("Golf", &T::golf));
};
template <>
struct RecordContract<bw::Flat> {
    static constexpr std::string_view name = "Flat";
    static constexpr auto fields = std::make_tuple(field("name", &bw::Flat::name), flatten(&bw::Flat::move));
};
template <>
struct RecordContract<bw::Omitting> {
    static constexpr std::string_view name = "Omitting";
    static constexpr auto fields = std::make_tuple(field("b", &bw::Omitting::b).omit_if(&bw::is_zero),
                                                   field("a", &bw::Omitting::a).omit_when_absent());
};

namespace binary_writer_test {
namespace {

// Reference path: the value becomes a Value tree first, then the generic encoder writes it. A
// failure is recorded without ending the test, and an empty buffer is returned so the comparison
// can still run.
template <typename T>
json::portable_binary::Bytes through_tree(const T& value) {
    auto bytes = json::portable_binary::encode_value(encode_value(value));
    EXPECT_TRUE(bytes) << bytes.error();
    return bytes ? *bytes : json::portable_binary::Bytes{};
}

// Path under test: writes straight from the typed value into a fresh buffer, with no tree built
// here.
template <typename T>
json::portable_binary::Bytes written(const T& value) {
    json::portable_binary::Bytes out;
    auto s = append_binary(value, out);
    EXPECT_TRUE(s) << s.error();
    return out;
}

// Reads JSON text into a Value that keeps repeated keys, which the tests need for `november`. If
// parsing fails, the expectation records it and a default Value is returned.
Value parsed_ordered(std::string_view text) {
    auto v = parse_ordered(text);
    EXPECT_TRUE(v);
    return v ? std::move(*v) : Value();
}

// Sets each member away from its default, so nothing is omitted for being absent or empty. Tests
// copy it and change single members.
Wide filled() {
    Wide w;
    w.zulu = "z\xC3\xA9";
    w.yankee = -5;
    w.x_ray = 200;
    w.whiskey = true;
    w.victor = 1.5f;
    // Negative zero equals 0.0 under ==, so a lost sign shows up in a byte comparison but not in a
    // comparison of doubles.
    w.uniform = -0.0;
    w.tango = "t";
    w.sierra = 2.25;
    // A NaN in a typed double is accepted by both encoders, unlike a non-finite number inside a
    // Value, which the failure test expects to be refused.
    w.romeo = {Inner{1, 2}, Inner{std::nan(""), std::nullopt}};
    w.quebec = {"b", "a"};
    // std::string compares bytes as unsigned, so the map yields "A", "a", then the two-byte key
    // starting with 0xC3, whatever the order listed here.
    w.papa = {{"\xC3\xA9", Inner{3, -4}}, {"A", Inner{}}, {"a", Inner{}}};
    w.oscar = {std::numeric_limits<double>::infinity(), 7};
    // Key "b" appears twice and the keys are unsorted at both levels, so the two encoders must
    // agree on order and on repeats inside a free-form value too.
    w.november = parsed_ordered(R"({"b":1,"a":[-1,2.5,null,"x"],"b":{"d":true,"c":false}})");
    w.mike = Shade::dark;
    w.lima = Gybe{0.25f, Shade::dark};
    w.kilo = {"k"};
    w.juliett = {0, 255};
    w.india = portable_state::HexData::from_text("00ff");
    w.hotel = Inner{9, 10};
    w.golf = "capital keys sort first";
    return w;
}

TEST(JsonBinaryWriterTest, SameBytesAsTheTree) {
    // Members left at their defaults exercise the omissions: `tango`, `papa` and `kilo` drop out,
    // while the absent `sierra` and `hotel` have no omission rule.
    Wide sparse;
    sparse.yankee = 5;
    sparse.victor = std::numeric_limits<float>::quiet_NaN();
    sparse.uniform = -std::numeric_limits<double>::infinity();
    sparse.lima = Tack{3, "port"};
    Wide empty_move = filled();
    empty_move.lima = Empty{};
    // The lowest int64_t has no positive counterpart in that type, so it is the edge case for
    // encoding negatives.
    empty_move.november = Value::signed_integer(std::numeric_limits<int64_t>::min());
    Wide gybe_without_zz = filled();
    gybe_without_zz.lima = Gybe{std::nullopt, Shade::light};

    for (const Wide& w : {filled(), Wide{}, sparse, empty_move, gybe_without_zz}) {
        EXPECT_EQ(written(w), through_tree(w));
    }
    for (const Flat& f : {Flat{"n", Tack{1, "s"}}, Flat{"n", Gybe{}}, Flat{"", Empty{}}}) {
        EXPECT_EQ(written(f), through_tree(f));
    }
    for (const Omitting& o : {Omitting{}, Omitting{1, 2}, Omitting{0, 2}}) EXPECT_EQ(written(o), through_tree(o));
    const std::vector<Move> moves = {Tack{1, "a"}, Gybe{}, Empty{}};
    EXPECT_EQ(written(moves), through_tree(moves));
    // An absent optional at the top level has no enclosing record that could omit it, so it must
    // still produce a value.
    const std::optional<Inner> none;
    EXPECT_EQ(written(none), through_tree(none));
    EXPECT_EQ(written(std::string("top")), through_tree(std::string("top")));

    // The bytes decode to the tree they stand for (without the repeated key the decoder refuses).
    Wide unique = filled();
    unique.november = Value::array({Value::floating(2.5), Value::string("x")});
    auto decoded = json::portable_binary::decode_value(written(unique));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, encode_value(unique));
}

TEST(JsonBinaryWriterTest, FailuresLeaveTheBufferAsItWas) {
    // Builds an array nested `levels` deep. The loop starts at 1 because the innermost empty array
    // already counts: nested(1) is [] and nested(3) is [[[]]].
    auto nested = [](std::size_t levels) {
        Value v = Value::array();
        for (std::size_t i = 1; i < levels; ++i) {
            Array items;
            items.push_back(std::move(v));
            v = Value::array(std::move(items));
        }
        return v;
    };
    struct Case {
        Value november;
        std::string error;  // empty: written
    };
    const Case cases[] = {
        // The record is depth 0 and its member depth 1: 64 levels of arrays fit, 65 do not.
        {nested(64), ""},
        {nested(65), "Portable binary value exceeds maximum depth"},
        {Value::floating(std::numeric_limits<double>::infinity()), "Portable binary number must be finite"},
    };
    for (const Case& c : cases) {
        Wide w = filled();
        w.november = c.november;
        // Encodes the same record through the tree, so each limit and message is checked on both
        // paths.
        const auto tree = json::portable_binary::encode_value(encode_value(w));
        // Existing content shows that the writer appends on success and puts the buffer back on
        // failure. `november` sorts after eight other keys, from "Golf" to "mike", so the failing
        // member is not the first one.
        json::portable_binary::Bytes out = {1, 2, 3};
        auto s = append_binary(w, out);
        if (c.error.empty()) {
            ASSERT_TRUE(s) << s.error();
            ASSERT_TRUE(tree);
            // Skips the three bytes that were there beforehand; what follows must equal the tree's
            // encoding.
            EXPECT_EQ(json::portable_binary::Bytes(out.begin() + 3, out.end()), *tree);
        } else {
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error(), c.error);
            ASSERT_FALSE(tree);
            EXPECT_EQ(tree.error(), c.error);
            EXPECT_EQ(out, (json::portable_binary::Bytes{1, 2, 3}));
        }
    }
}

}  // namespace
}  // namespace binary_writer_test
}  // namespace tillerwise::core::json
