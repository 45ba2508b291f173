// The portable binary value form: golden bytes, both encoders, decode errors and limits.

#include "json/portable_binary/portable_binary.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tillerwise::core::json::portable_binary {
namespace {

using json::Value;

Bytes hex(std::string_view text) {
    Bytes out;
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (std::size_t i = 0; i + 1 < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(nibble(text[i]) * 16 + nibble(text[i + 1])));
        i += 2;
    }
    return out;
}

Value parsed(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : Value();
}

// The decoder's answer; the check without a tree and the member reader must give the same.
std::string decode_error(const Bytes& bytes) {
    auto r = decode_value(std::span<const uint8_t>(bytes));
    const std::string answer = r ? std::string("ok") : r.error();
    const auto checked = validate_value(bytes);
    EXPECT_EQ(checked ? std::string("ok") : checked.error(), answer);
    const auto members = object_member_spans(bytes);
    EXPECT_EQ(members ? std::string("ok") : members.error(), answer);
    return answer;
}

std::string encode_error(const Value& value) {
    auto r = encode_value(value);
    return r ? std::string("ok") : r.error();
}

void append_u32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// `levels` arrays nested inside each other, the innermost empty.
Value nested_arrays(std::size_t levels) {
    Value v = Value::array();
    for (std::size_t i = 1; i < levels; ++i) {
        json::Array items;
        items.push_back(std::move(v));
        v = Value::array(std::move(items));
    }
    return v;
}

TEST(PortableBinaryTest, GoldenObjectFromBothEncoders) {
    const Value value = parsed(R"({"b": 1, "a": [true, null]})");
    const Bytes golden = hex("08 02000000 01000000 61 07 02000000 02 00 01000000 62 05 0100000000000000");
    ASSERT_EQ(golden.size(), 31u);
    EXPECT_EQ(*encode_value(value), golden);
    EXPECT_EQ(*encode_canonical_value(value), golden);
    EXPECT_EQ(*decode_value(std::span<const uint8_t>(golden)), value);
}

TEST(PortableBinaryTest, ScalarBytes) {
    struct Case {
        Value value;
        std::string_view bytes;
    };
    const Case cases[] = {
        {Value(), "00"},
        {Value::boolean(false), "01"},
        {Value::boolean(true), "02"},
        {Value::signed_integer(-1), "04 FFFFFFFFFFFFFFFF"},
        {Value::unsigned_integer(std::numeric_limits<uint64_t>::max()), "05 FFFFFFFFFFFFFFFF"},
        {Value::floating(1.5), "03 000000000000F83F"},
        {Value::floating(-0.0), "03 0000000000000080"},
        {Value::floating(1.0), "03 000000000000F03F"},  // the kind decides: a float stays tag 3
        {Value::string("h\xC3\xA9"), "06 03000000 68C3A9"},
        {Value::object(), "08 00000000"},
    };
    for (const Case& c : cases) {
        const Bytes expected = hex(c.bytes);
        EXPECT_EQ(*encode_value(c.value), expected) << c.bytes;
        auto back = decode_value(std::span<const uint8_t>(expected));
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, c.value) << c.bytes;
    }
    // A non-negative i64 decodes as the unsigned integer and encodes back as tag 5.
    const Bytes i64_five = hex("04 0500000000000000");
    auto five = decode_value(std::span<const uint8_t>(i64_five));
    ASSERT_TRUE(five);
    EXPECT_EQ(five->kind(), Value::Kind::unsigned_integer);
    EXPECT_EQ(five->as_unsigned(), 5u);
    EXPECT_EQ(*encode_value(*five), hex("05 0500000000000000"));
}

TEST(PortableBinaryTest, DecodeErrors) {
    Bytes big_array = hex("07");
    append_u32(big_array, 268'435'457);
    Bytes big_object = hex("08");
    append_u32(big_object, 268'435'457);
    Bytes long_string = hex("06");
    append_u32(long_string, 268'435'457);
    const struct {
        Bytes bytes;
        std::string_view error;
    } cases[] = {
        {{}, "Portable binary tag is truncated"},
        {hex("00 00"), "Portable binary value has trailing bytes"},
        {hex("03 000000000000F87F"), "Portable binary f64 must be finite"},  // NaN
        {hex("03 000000000000F0FF"), "Portable binary f64 must be finite"},  // -infinity
        {hex("03 000000"), "Portable binary f64 is truncated"},
        {hex("04 01"), "Portable binary i64 is truncated"},
        {hex("05"), "Portable binary u64 is truncated"},
        {big_array, "Portable binary array is too large"},
        {big_object, "Portable binary object is too large"},
        {hex("07 0100"), "Portable binary array count is truncated"},
        {hex("08 02000000 01000000 78 00 01000000 78 01"), "Portable binary object repeats key x"},
        {hex("08 03000000 01000000 62 00 01000000 61 00 01000000 62 00"), "Portable binary object repeats key b"},
        {hex("07 01000000 08 03000000 01000000 62 00 01000000 61 00 01000000 62 00"), "Portable binary object repeats key b"},
        {hex("08 02000000 01000000 61 08 01000000 01000000 63 00 01000000 61 00"), "Portable binary object repeats key a"},
        {hex("09"), "Portable binary tag 9 is unsupported"},
        {hex("FF"), "Portable binary tag 255 is unsupported"},
        {hex("06 0A000000 61626364"), "Portable binary string is truncated"},
        {hex("06 0A00"), "Portable binary string length is truncated"},
        {long_string, "Portable binary string is too large"},
        {hex("08 01000000 0100"), "Portable binary object key length is truncated"},
        {hex("07 02000000 00"), "Portable binary tag is truncated"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_error(c.bytes), c.error);

    EXPECT_EQ(decode_error(hex("08 01000000 02000000 C328 00")).rfind("Portable binary object key is not UTF-8: ", 0), 0u);
    EXPECT_EQ(decode_error(hex("06 01000000 80")).rfind("Portable binary string is not UTF-8: ", 0), 0u);
    // A count above the limit fails before any element is read, however many follow.
    Bytes followed = big_array;
    followed.resize(followed.size() + 64, 0);
    EXPECT_EQ(decode_error(followed), "Portable binary array is too large");
}

TEST(PortableBinaryTest, ItemLimitIsInclusive) {
    // A count at the limit is read: the elements that should follow are missing.
    Bytes at_limit = hex("07");
    append_u32(at_limit, 268'435'456);
    EXPECT_EQ(decode_error(at_limit), "Portable binary tag is truncated");
    Bytes object_at_limit = hex("08");
    append_u32(object_at_limit, 268'435'456);
    EXPECT_EQ(decode_error(object_at_limit), "Portable binary object key length is truncated");

    // The writer takes a container of the limit's size and refuses one more.
    const auto begin = [](std::size_t count, bool array) {
        Bytes out = {9};
        Writer w(out);
        array ? w.begin_array(count) : w.begin_object(count);
        w.end_container();
        const auto s = w.finish();
        return std::make_pair(s ? std::string() : s.error(), out);
    };
    Bytes expected = {9, 7};
    append_u32(expected, 268'435'456);
    EXPECT_EQ(begin(kMaxContainerItems, true), std::make_pair(std::string(), expected));
    EXPECT_EQ(begin(kMaxContainerItems + 1, true), std::make_pair(std::string("Portable binary array is too large"), Bytes{9}));
    EXPECT_EQ(begin(kMaxContainerItems + 1, false).first, "Portable binary object is too large");
}

TEST(PortableBinaryTest, DepthLimitBothWays) {
    const Value deepest = nested_arrays(65);  // innermost at depth 64
    auto bytes = encode_value(deepest);
    ASSERT_TRUE(bytes) << bytes.error();
    auto back = decode_value(std::span<const uint8_t>(*bytes));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, deepest);

    EXPECT_EQ(encode_error(nested_arrays(66)), "Portable binary value exceeds maximum depth");
    Bytes too_deep;
    for (int i = 0; i < 65; ++i) {
        too_deep.push_back(7);
        append_u32(too_deep, 1);
    }
    too_deep.push_back(0);
    EXPECT_EQ(decode_error(too_deep), "Portable binary value exceeds maximum depth");
    // The check comes before the tag: a missing value at depth 65 is still a depth failure.
    too_deep.pop_back();
    EXPECT_EQ(decode_error(too_deep), "Portable binary value exceeds maximum depth");
}

TEST(PortableBinaryTest, EncodeFailuresLeaveNoBytes) {
    Value doc = parsed(R"({"a": [1, 2, {"b": 3}]})");
    doc.find("a")->as_array()[2].set("c", Value::floating(std::numeric_limits<double>::infinity()));
    EXPECT_EQ(encode_error(doc), "Portable binary number must be finite");
    Bytes out = {0xAA, 0xBB};
    EXPECT_FALSE(append_value(doc, out));
    EXPECT_EQ(out, (Bytes{0xAA, 0xBB}));
    EXPECT_TRUE(append_value(Value::boolean(true), out));
    EXPECT_EQ(out, (Bytes{0xAA, 0xBB, 0x02}));
}

TEST(PortableBinaryTest, MemberOrder) {
    // Members arriving out of order decode into the sorted object.
    const Bytes unordered = hex("08 02000000 01000000 62 00 01000000 61 02");
    auto decoded = decode_value(std::span<const uint8_t>(unordered));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(json::to_text(*decoded), R"({"a":true,"b":null})");

    // A key that is a prefix of another comes first.
    EXPECT_EQ(*encode_value(parsed(R"({"ab": 0, "a": 1})")),
              hex("08 02000000 01000000 61 05 0100000000000000 02000000 6162 05 0000000000000000"));

    // An ordered object keeps its order in the plain form; the canonical form sorts it and
    // keeps the last of a repeated key.
    json::Members members;
    members.emplace_back("b", Value::unsigned_integer(1));
    members.emplace_back("a", Value::unsigned_integer(2));
    members.emplace_back("b", Value::unsigned_integer(3));
    const Value ordered = Value::ordered_object(std::move(members));
    EXPECT_EQ(*encode_canonical_value(ordered), *encode_value(parsed(R"({"a": 2, "b": 3})")));
    EXPECT_EQ(encode_value(ordered)->size(), 1u + 4u + 3u * (4u + 1u + 9u));
}

TEST(PortableBinaryTest, RoundTripOfADocument) {
    const Value doc = parsed(R"({"contractName":"TillerwiseCoreSessionReadProjection","contractVersion":1,
        "logs":[{"logHandle":1,"length":18446744073709551615,"offset":-9223372036854775808,
        "ratio":-2.5e-300,"nested":{"":[],"z":{"y":[null,false,"\u00e9\u4e2d"]}}}],"empty":""})");
    auto bytes = encode_canonical_value(doc);
    ASSERT_TRUE(bytes);
    auto back = decode_value(std::span<const uint8_t>(*bytes));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, doc);
    EXPECT_EQ(*encode_value(*back), *bytes);
}

TEST(PortableBinaryTest, MembersHeldAsTheirEncoding) {
    const Value doc = parsed(R"({"archive":{"messages":[{"bytesHex":"0a\"1f","n":-3,"t":2.5e-7}],"z":[]},
        "count":7,"list":[1,{"b":null,"a":"\u00e9\n"}],"name":"x"})");
    const Bytes stored = *encode_canonical_value(doc);
    auto members = object_member_spans(stored);
    ASSERT_TRUE(members && *members);
    ASSERT_EQ((*members)->size(), 4u);
    EXPECT_EQ((*members)->front().key, "archive");

    // Containers are held as their bytes, shared with or copied from the input; written back
    // as those bytes and as the text of their tree; read as their tree.
    for (const bool copied : {false, true}) {
        auto input = std::make_shared<Bytes>(stored);
        auto spans = object_member_spans(*input);
        Value rebuilt = Value::object();
        for (const MemberSpan& m : **spans) {
            rebuilt.set(std::string(m.key), encoded_value(m, copied ? nullptr : std::shared_ptr<const void>(input)));
        }
        if (copied) std::fill(input->begin(), input->end(), uint8_t{0});
        EXPECT_EQ(same_encoded_bytes(*rebuilt.find("archive"), (**members)[0].value), std::optional<bool>(true));
        EXPECT_EQ(same_encoded_bytes(*rebuilt.find("list"), (**members)[0].value), std::optional<bool>(false));
        EXPECT_FALSE(same_encoded_bytes(*rebuilt.find("count"), (**members)[1].value).has_value());
        EXPECT_EQ(*encode_canonical_value(rebuilt), stored);
        EXPECT_EQ(json::to_text(rebuilt), json::to_text(doc));
        EXPECT_EQ(rebuilt, doc);
    }

    // A member whose bytes are not the canonical form of their value (keys out of order, an
    // i64 tag on a non-negative number) is decoded instead: its bytes would not be written back.
    const Bytes odd = hex("08 02000000 01000000 61 08 02000000 01000000 63 00 01000000 62 00"
                          "01000000 64 07 01000000 04 0500000000000000");
    auto odd_members = object_member_spans(odd);
    ASSERT_TRUE(odd_members && *odd_members);
    for (const MemberSpan& m : **odd_members) {
        EXPECT_FALSE(m.canonical) << m.key;
        const Value v = encoded_value(m, nullptr);
        EXPECT_FALSE(same_encoded_bytes(v, m.value).has_value());
        EXPECT_EQ(v, *decode_value(m.value));
    }
    EXPECT_FALSE(*object_member_spans(hex("07 00000000")));  // not an object: no members
}

TEST(PortableBinaryTest, LargeMembersOfADocumentHeldAsTheirEncoding) {
    const Value doc = parsed(R"({"events":{"starts":[{"t":1,"side":"port"},{"t":2,"side":"stbd"}]},"small":[1],)"
                             R"("count":7,"name":"a long enough name for the limit"})");
    const Bytes whole = *encode_canonical_value(doc);
    Value held = doc;
    ASSERT_TRUE(hold_large_members_encoded(held, 24));
    for (const char* key : {"events", "small", "count", "name"}) {
        EXPECT_EQ(held.find(key)->deferred_content() != nullptr, std::string_view(key) == "events") << key;
    }
    EXPECT_EQ(held, doc);
    EXPECT_EQ(json::to_text(held), json::to_text(doc));
    EXPECT_EQ(*encode_canonical_value(held), whole);

    // Compared by their bytes with the members of a stored document.
    auto spans = object_member_spans(whole);
    ASSERT_TRUE(spans && *spans);
    const auto span_of = [&](std::string_view key) {
        return *std::find_if((*spans)->begin(), (*spans)->end(), [&](const MemberSpan& m) { return m.key == key; });
    };
    const Value stored_events = encoded_value(span_of("events"), nullptr);
    const Value stored_small = encoded_value(span_of("small"), nullptr);
    EXPECT_EQ(same_encoded_values(stored_events, *held.find("events")), std::optional<bool>(true));
    EXPECT_EQ(same_encoded_values(*held.find("events"), stored_small), std::optional<bool>(false));
    EXPECT_FALSE(same_encoded_values(stored_small, *held.find("small")).has_value());

    // Nothing large, a member nested past the encoding's depth limit, a document that is no object.
    const std::string deep = "{\"deep\":" + std::string(70, '[') + std::string(70, ']') + "}";
    const std::pair<std::string, std::size_t> kept[] = {{R"({"a":[1,2],"b":"x"})", 64}, {deep, 1}};
    for (const auto& [text, min_bytes] : kept) {
        Value v = parsed(text);
        EXPECT_FALSE(hold_large_members_encoded(v, min_bytes)) << text;
        EXPECT_EQ(v.find(v.members().front().first)->deferred_content(), nullptr) << text;
        EXPECT_EQ(v, parsed(text));
    }
    Value list = parsed(R"([{"a":[1,2,3,4,5,6,7,8,9]}])");
    EXPECT_FALSE(hold_large_members_encoded(list, 1));
    EXPECT_EQ(list.as_array()[0].find("a")->deferred_content(), nullptr);
}

// The text reader's value written straight to its canonical encoding: the bytes of the tree it
// would build, keys sorted and the last of repeated keys kept, in objects at every depth.
TEST(PortableBinaryTest, TextWrittenAsItsCanonicalEncoding) {
    const std::string deepest = std::string(65, '[') + std::string(65, ']');  // innermost at depth 64
    const std::string texts[] = {
        R"({"b": 1, "a": [true, null, false]})",
        R"( {"z":{"y":2,"x":[{"q":1,"p":2}],"y":3},"a":"\u00e9\n\"","":-0,"m":-7,"f":-2.5e-300,"big":18446744073709551615} )",
        R"([1, {"k": 1, "k": {"b": [], "a": {}}}, "s", 0.5, -9223372036854775808])",
        R"("just a string")", "12", "null", "[]", "{}", deepest,
    };
    for (const std::string& text : texts) {
        const Bytes expected = *encode_canonical_value(parsed(text));
        json::TextReader reader(text);
        Bytes out = {0xAA};
        ASSERT_TRUE(append_canonical_text_value(reader, out)) << text;
        EXPECT_EQ(Bytes(out.begin() + 1, out.end()), expected) << text;
        EXPECT_TRUE(reader.expect_end()) << text;
    }
    // Text errors and the form's limits leave the output as it was.
    const std::string refused[] = {R"({"a":1,})", R"([1 2])", "{\"a\" 1}", "tru", "[", "1e999",
                                   std::string(66, '[') + std::string(66, ']'), "{\"a\":" + deepest + "}"};
    for (const std::string& text : refused) {
        json::TextReader reader(text);
        Bytes out = {0xAA, 0xBB};
        EXPECT_FALSE(append_canonical_text_value(reader, out)) << text;
        EXPECT_EQ(out, (Bytes{0xAA, 0xBB})) << text;
    }
}

// A document read from text holds the members that hold_large_members_encoded would hold, as
// the same bytes, and builds the others; a document it cannot read so is left to the tree.
TEST(PortableBinaryTest, ADocumentReadFromTextHoldsItsLargeMembersEncoded) {
    const std::string text = R"({"events":{"starts":[{"t":1,"side":"port"},{"side":"stbd","t":2}]},"small":[1],)"
                             R"("count":7,"name":"a long enough name for the limit","list":[{"b":null,"a":"x"}]})";
    Value expected = parsed(text);
    ASSERT_TRUE(hold_large_members_encoded(expected, 24));
    json::TextReader reader(text);
    auto held = read_held_document(reader, 24);
    ASSERT_TRUE(held);
    EXPECT_TRUE(reader.expect_end());
    for (const json::Member& m : expected.members()) {
        const Value* v = held->find(m.first);
        ASSERT_NE(v, nullptr) << m.first;
        EXPECT_EQ(v->deferred_content() != nullptr, m.second.deferred_content() != nullptr) << m.first;
        EXPECT_EQ(v->kind(), m.second.kind()) << m.first;
    }
    EXPECT_EQ(held->find("events")->deferred_content() != nullptr, true);
    EXPECT_EQ(same_encoded_values(*held->find("events"), *expected.find("events")), std::optional<bool>(true));
    EXPECT_EQ(*held, parsed(text));
    EXPECT_EQ(*encode_canonical_value(*held), *encode_canonical_value(parsed(text)));

    // Another kind of value is built as the reader builds it.
    json::TextReader list(R"([{"a":[1,2,3,4,5,6,7,8,9]}])");
    auto built = read_held_document(list, 1);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->as_array()[0].find("a")->deferred_content(), nullptr);

    // A repeated member key, a member nested past the form's depth limit, a text error.
    const std::string deep = "{\"deep\":" + std::string(70, '[') + std::string(70, ']') + "}";
    for (const std::string& refused : {std::string(R"({"a":[1],"a":[2]})"), deep, std::string(R"({"a":[1,]})")}) {
        json::TextReader again(refused);
        EXPECT_FALSE(read_held_document(again, 1)) << refused;
    }
}

// A deferred object whose content is a tree it holds, written from that tree; it counts the
// trees it builds. `claimed_size`, when set, is what it says its bytes take.
class TreeContent final : public json::DeferredContent {
public:
    explicit TreeContent(Value tree, std::optional<uint64_t> claimed_size = std::nullopt)
        : tree_(std::move(tree)), bytes_(*encode_canonical_value(tree_)), claimed_(claimed_size) {}
    Value::Kind kind() const override { return tree_.kind(); }
    uint64_t encoded_size() const override { return claimed_.value_or(bytes_.size()); }
    void encode(uint8_t* out) const override { std::memcpy(out, bytes_.data(), bytes_.size()); }
    void write_text(text::TextBuffer& out) const override { json::write_value(out, tree_); }
    Value build() const override {
        ++builds;
        return tree_;
    }
    mutable int builds = 0;

private:
    Value tree_;
    Bytes bytes_;
    std::optional<uint64_t> claimed_;
};

TEST(PortableBinaryTest, DeferredValuesWriteTheirOwnBytesAndReadAsTheirTree) {
    const Value inner = parsed(R"({"b": [1, -2, 2.5, "\u00e9"], "a": {"c": null, "d": true}})");
    const auto content = std::make_shared<TreeContent>(inner);
    Value doc = parsed(R"({"z": 1, "ext": {"m": "x"}})");
    doc.find("ext")->set("n", Value::deferred(content));
    Value plain = parsed(R"({"z": 1, "ext": {"m": "x"}})");
    plain.find("ext")->set("n", inner);

    // Written, in both forms, as the tree it stands for, without building one.
    EXPECT_EQ(*encode_canonical_value(doc), *encode_canonical_value(plain));
    EXPECT_EQ(*encode_value(doc), *encode_value(plain));
    EXPECT_EQ(encoded_size_bound(doc), encode_value(plain)->size());
    EXPECT_EQ(json::to_text(doc), json::to_text(plain));
    EXPECT_EQ(content->builds, 0);

    // Read through its tree, built once; copies share it; equal to the plain tree.
    const Value copy = doc;
    const Value& n = *copy.find("ext")->find("n");
    EXPECT_TRUE(n.is_object());
    EXPECT_EQ(n.deferred_content(), content.get());
    EXPECT_EQ(n.find("b")->as_array().size(), 4u);
    EXPECT_EQ(n.members().size(), 2u);
    EXPECT_EQ(copy, plain);
    EXPECT_EQ(content->builds, 1);

    // A change turns it into an owned copy of the tree; other holders keep the deferred value.
    Value changed = copy;
    Value* own = changed.find("ext")->find("n");
    own->set("e", Value::unsigned_integer(5));
    EXPECT_EQ(own->deferred_content(), nullptr);
    EXPECT_EQ(own->members().size(), 3u);
    EXPECT_EQ(copy.find("ext")->find("n")->deferred_content(), content.get());

    // Content that cannot be written fails the encode, which leaves nothing behind.
    Value too_large = Value::object();
    too_large.set("n", Value::deferred(std::make_shared<TreeContent>(inner, std::numeric_limits<uint64_t>::max())));
    Bytes out = {1, 2, 3};
    const auto s = append_value(too_large, out);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "Portable binary value is too large");
    EXPECT_EQ(out, (Bytes{1, 2, 3}));
}

TEST(PortableBinaryTest, WriterKeepsReservedRoomInPlace) {
    // Room reserved for what follows the writer's output is written into, not moved.
    Bytes out;
    out.reserve(1u << 20);
    const uint8_t* const data = out.data();
    const Value big = Value::deferred(std::make_shared<TreeContent>(Value::array({Value::string(std::string(600000, 'x'))})));
    Writer w(out);
    w.begin_array(3);
    w.value(big);
    for (int i = 0; i < 2; ++i) w.string(std::string(100000, 'y'));
    w.end_container();
    ASSERT_TRUE(w.finish());
    EXPECT_EQ(out.data(), data);
    EXPECT_EQ(out.size(), 5u + (5u + 5u + 600000u) + 2u * (5u + 100000u));
}

TEST(PortableBinaryTest, WritingIntoARoom) {
    // The canonical form at the front of the room, its length back; a room one byte short fails
    // without writing past it (a deferred value, a long string and a repeated key alike).
    json::Members members;
    members.emplace_back("s", Value::string(std::string(3000, 'z')));
    members.emplace_back("d", Value::deferred(std::make_shared<TreeContent>(Value::array({Value::unsigned_integer(7)}))));
    members.emplace_back("s", Value::string("last"));
    const Value doc = Value::ordered_object(std::move(members));
    const Bytes expected = *encode_canonical_value(doc);
    ASSERT_LT(expected.size(), encoded_size_bound(doc));
    Bytes room(encoded_size_bound(doc) + 16, 0xEE);
    auto n = write_canonical_value_into(doc, std::span<uint8_t>(room.data(), encoded_size_bound(doc)));
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(Bytes(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(*n)), expected);
    for (std::size_t short_by : {std::size_t{1}, expected.size() - 3, expected.size()}) {
        std::vector<uint8_t> exact(expected.size() - short_by);
        auto failed = write_canonical_value_into(doc, exact);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), "Portable binary value is larger than its room");
    }
    Value infinite = Value::object();
    infinite.set("x", Value::floating(std::numeric_limits<double>::infinity()));
    EXPECT_EQ(write_canonical_value_into(infinite, room).error(), "Portable binary number must be finite");
}

}  // namespace
}  // namespace tillerwise::core::json::portable_binary
