/*
 * Converts JSON values to and from a compact binary form in which a tag byte is followed by the
 * payload that the tag calls for. Arrays and objects carry a 32-bit count and then their children,
 * so both directions recurse and pass the depth along. The encoder appends to one shared buffer,
 * and the decoder moves one cursor through the input. Both apply the same depth, count and string
 * limits, so a change to a tag or limit has to be made on both sides.
 */
#include "sw2_v4/interim/portable_binary.hpp"

#include "text/utf8.hpp"

#include <cmath>
#include <cstring>

namespace tillerwise::core::sw2_v4::interim {

namespace {

// The root has depth 0 and the test is `depth > kMaxDepth`, so a scalar inside 64 nested arrays
// passes and one inside 65 is refused. This bounds the recursion in both directions.
constexpr std::size_t kMaxDepth = 64;
// Applies to each array or object by itself, not to the total over a nested value.
constexpr uint64_t kMaxItems = 1000000;
// Counted in bytes. Like the item limit it lies well below the 32-bit maximum, so the casts to
// uint32_t after these checks lose nothing.
constexpr uint64_t kMaxString = 268435456;

// Shifting puts the low byte first whatever the host's byte order: 258 is written as 2, 1, 0, 0.
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// An error part way leaves the bytes written so far in `out`; `encode_canonical_value` drops that
// buffer and returns just the message.
Status<std::string> encode(const json::Value& v, std::size_t depth, std::vector<uint8_t>& out) {
    using K = json::Value::Kind;
    if (depth > kMaxDepth) return err("Portable binary value exceeds maximum depth");
    switch (v.kind()) {
        case K::null: out.push_back(0); return unit;
        // The truth value is in the tag itself, 1 for false and 2 for true, with no payload.
        case K::boolean: out.push_back(v.as_bool() ? 2 : 1); return unit;
        case K::unsigned_integer: out.push_back(5); put_u64(out, v.as_unsigned()); return unit;
        // The cast keeps the two's complement bits, so -1 is written as eight 0xFF bytes. The
        // separate tag tells the decoder to read them as signed and not as a huge unsigned number.
        case K::signed_integer: out.push_back(4); put_u64(out, static_cast<uint64_t>(v.as_signed())); return unit;
        case K::floating: {
            const double d = v.as_float();
            if (!std::isfinite(d)) return err("Portable binary number must be finite");
            uint64_t bits;
            std::memcpy(&bits, &d, 8);
            out.push_back(3);
            put_u64(out, bits);
            return unit;
        }
        case K::string:
            if (v.as_string().size() > kMaxString) return err("Portable binary string is too large");
            out.push_back(6);
            // The text "hi" becomes 6, then 2, 0, 0, 0, then its two bytes.
            put_u32(out, static_cast<uint32_t>(v.as_string().size()));
            out.insert(out.end(), v.as_string().begin(), v.as_string().end());
            return unit;
        case K::array:
            if (v.as_array().size() > kMaxItems) return err("Portable binary array is too large");
            out.push_back(7);
            put_u32(out, static_cast<uint32_t>(v.as_array().size()));
            for (const auto& item : v.as_array()) {
                if (auto s = encode(item, depth + 1, out); !s) return s;
            }
            return unit;
        case K::object:
        case K::ordered_object: {
            // An ordered object is copied and sorted, so the order in which its keys were inserted
            // does not affect the bytes. The sorted copy needs a name because `members` refers
            // into it for the rest of the case; a plain object is read in place.
            const json::Value sorted = v.kind() == K::object ? json::Value() : json::Value(v).to_sorted_object();
            const json::Members& members = v.kind() == K::object ? v.members() : sorted.members();
            if (members.size() > kMaxItems) return err("Portable binary object is too large");
            out.push_back(8);
            put_u32(out, static_cast<uint32_t>(members.size()));
            for (const auto& [key, value] : members) {
                if (key.size() > kMaxString) return err("Portable binary object key is too large");
                // Keys carry a length but no tag, since a key can be nothing but a string.
                put_u32(out, static_cast<uint32_t>(key.size()));
                out.insert(out.end(), key.begin(), key.end());
                if (auto s = encode(value, depth + 1, out); !s) return s;
            }
            return unit;
        }
    }
    return unit;
}

struct Decoder {
    std::span<const uint8_t> bytes;
    std::size_t pos = 0;

    // Compares against the bytes left rather than adding `n` to `pos`, so a large `n` cannot
    // overflow. `pos` never passes the end, which keeps the subtraction from wrapping, and a
    // failed take leaves it where it was. The returned pointer refers into the input.
    Result<const uint8_t*> take(std::size_t n, const std::string& label) {
        if (bytes.size() - pos < n) return err("Portable binary " + label + " is truncated");
        const uint8_t* p = bytes.data() + pos;
        pos += n;
        return p;
    }
    Result<uint32_t> u32(const std::string& label) {
        auto p = take(4, label);
        if (!p) return Err{std::move(p).error()};
        uint32_t v;
        // The pointer may be unaligned, so the bytes are copied out instead of being read through
        // a cast.
        std::memcpy(&v, *p, 4);
        return v;
    }
    Result<std::string> string(const std::string& label) {
        auto n = u32(label + " length");
        if (!n) return Err{std::move(n).error()};
        if (*n > kMaxString) return err("Portable binary " + label + " is too large");
        auto p = take(*n, label);
        if (!p) return Err{std::move(p).error()};
        std::string s(reinterpret_cast<const char*>(*p), *n);
        const std::size_t bad = text::find_invalid_utf8(s);
        // `find_invalid_utf8` gives the text's size when it finds nothing wrong.
        if (bad != s.size()) return err("Portable binary " + label + " is not UTF-8: invalid sequence at byte " + std::to_string(bad));
        return s;
    }
    Result<json::Value> value(std::size_t depth) {
        if (depth > kMaxDepth) return err("Portable binary value exceeds maximum depth");
        auto tag = take(1, "tag");
        if (!tag) return Err{std::move(tag).error()};
        const uint8_t t = **tag;
        if (t <= 2) return t == 0 ? json::Value() : json::Value::boolean(t == 2);
        if (t >= 3 && t <= 5) {
            static const char* const labels[] = {"f64", "i64", "u64"};
            // Tags 3, 4 and 5 pick labels 0, 1 and 2, so the table must keep the order of the
            // tags.
            auto p = take(8, labels[t - 3]);
            if (!p) return Err{std::move(p).error()};
            uint64_t bits;
            std::memcpy(&bits, *p, 8);
            if (t == 5) return json::Value::unsigned_integer(bits);
            if (t == 4) return json::Value::signed_integer(static_cast<int64_t>(bits));
            double d;
            std::memcpy(&d, &bits, 8);
            if (!std::isfinite(d)) return err("Portable binary f64 must be finite");
            return json::Value::floating(d);
        }
        if (t == 6) {
            auto s = string("string");
            if (!s) return Err{std::move(s).error()};
            return json::Value::string(std::move(s).value());
        }
        if (t == 7) {
            auto n = u32("array count");
            if (!n) return Err{std::move(n).error()};
            if (*n > kMaxItems) return err("Portable binary array is too large");
            json::Array items;
            // The list grows as items decode, with nothing reserved from the count: a count of
            // 1000000 with no data behind it fails at the first item's tag.
            for (uint32_t i = 0; i < *n; ++i) {
                auto item = value(depth + 1);
                if (!item) return Err{std::move(item).error()};
                items.push_back(std::move(item).value());
            }
            return json::Value::array(std::move(items));
        }
        if (t == 8) {
            auto n = u32("object count");
            if (!n) return Err{std::move(n).error()};
            if (*n > kMaxItems) return err("Portable binary object is too large");
            json::Value object = json::Value::object();
            for (uint32_t i = 0; i < *n; ++i) {
                auto key = string("object key");
                if (!key) return Err{std::move(key).error()};
                // Repeats are refused before the member's value is decoded. The order of keys is
                // not checked, so input with unsorted keys is accepted as well.
                if (object.find(*key)) return err("Portable binary object repeats key " + *key);
                auto member = value(depth + 1);
                if (!member) return Err{std::move(member).error()};
                object.set(std::move(key).value(), std::move(member).value());
            }
            return object;
        }
        return err("Portable binary tag " + std::to_string(t) + " is unsupported");
    }
};

}  // namespace

Result<std::vector<uint8_t>> encode_canonical_value(const json::Value& value) {
    std::vector<uint8_t> out;
    if (auto s = encode(value, 0, out); !s) return Err{std::move(s).error()};
    return out;
}

Result<json::Value> decode_value(std::span<const uint8_t> bytes) {
    Decoder d{bytes};
    auto v = d.value(0);
    if (!v) return v;
    // One value must fill the whole input: the bytes 0, 0 decode to null and then fail here. Empty
    // input fails earlier, when the tag is taken.
    if (d.pos != bytes.size()) return err("Portable binary value has trailing bytes");
    return v;
}

}  // namespace tillerwise::core::sw2_v4::interim
