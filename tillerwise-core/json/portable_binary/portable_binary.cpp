#include "json/portable_binary/portable_binary.hpp"

#include "base/saturating.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

namespace tillerwise::core::json::portable_binary {
namespace {

using json::Value;

std::string message(std::string_view label, std::string_view what) {
    std::string out = "Portable binary ";
    out.append(label);
    out.append(what);
    return out;
}

// ---- encoding ---------------------------------------------------------------------------------

Status<std::string> append(const Value& value, Bytes& out, bool canonical) {
    Writer writer(out, canonical);
    writer.value(value);
    return writer.finish();
}

Result<Bytes> encode(const Value& value, bool canonical) {
    Bytes out;
    auto s = append(value, out, canonical);
    if (!s) return Err{std::move(s).error()};
    return out;
}

// ---- decoding ---------------------------------------------------------------------------------

class Decoder {
public:
    explicit Decoder(std::span<const uint8_t> bytes) : data_(bytes.data()), size_(bytes.size()) {}

    Result<Value> document() {
        auto value = read_value(0);
        if (!value) return value;
        if (pos_ != size_) return err("Portable binary value has trailing bytes");
        return value;
    }

private:
    // Position of `n` bytes to read under `label`, and the cursor moved past them.
    Result<uint64_t> take(uint64_t n, std::string_view label) {
        if (n > std::numeric_limits<uint64_t>::max() - pos_) return err(message(label, " range overflows"));
        if (n > size_ - pos_) return err(message(label, " is truncated"));
        const uint64_t at = pos_;
        pos_ += n;
        return at;
    }

    // A little-endian unsigned integer of sizeof(T) bytes under `label`.
    template <typename T>
    Result<T> read_le(std::string_view label) {
        auto at = take(sizeof(T), label);
        if (!at) return Err{std::move(at).error()};
        T v = 0;
        for (std::size_t i = sizeof(T); i > 0; --i) v = static_cast<T>((v << 8) | data_[*at + i - 1]);
        return v;
    }

    // A string under `label` (its length under "<label> length"): the bytes, viewed in place.
    Result<std::string_view> read_text(std::string_view label, std::string_view length_label) {
        auto length = read_le<uint32_t>(length_label);
        if (!length) return Err{std::move(length).error()};
        if (*length > kMaxStringBytes) return err(message(label, " is too large"));
        auto at = take(*length, label);
        if (!at) return Err{std::move(at).error()};
        const std::string_view text(reinterpret_cast<const char*>(data_ + *at), static_cast<std::size_t>(*length));
        const std::size_t bad = text::find_invalid_utf8(text);
        if (bad != text.size()) {
            return err(message(label, " is not UTF-8: invalid sequence at byte " + std::to_string(bad)));
        }
        return text;
    }

    Result<Value> read_value(std::size_t depth) {
        if (depth > kMaxDepth) return err("Portable binary value exceeds maximum depth");
        auto at = take(1, "tag");
        if (!at) return Err{std::move(at).error()};
        const uint8_t tag = data_[*at];
        switch (static_cast<Tag>(tag)) {
            case Tag::null: return Value();
            case Tag::false_value: return Value::boolean(false);
            case Tag::true_value: return Value::boolean(true);
            case Tag::f64: {
                auto bits = read_le<uint64_t>("f64");
                if (!bits) return Err{std::move(bits).error()};
                if ((*bits & 0x7FF0000000000000ull) == 0x7FF0000000000000ull) {
                    return err("Portable binary f64 must be finite");
                }
                double v;
                std::memcpy(&v, &*bits, 8);
                return Value::floating(v);
            }
            case Tag::i64: {
                auto bits = read_le<uint64_t>("i64");
                if (!bits) return Err{std::move(bits).error()};
                return Value::signed_integer(static_cast<int64_t>(*bits));
            }
            case Tag::u64: {
                auto bits = read_le<uint64_t>("u64");
                if (!bits) return Err{std::move(bits).error()};
                return Value::unsigned_integer(*bits);
            }
            case Tag::string: {
                auto text = read_text("string", "string length");
                if (!text) return Err{std::move(text).error()};
                return Value::string(std::string(*text));
            }
            case Tag::array: return read_array(depth);
            case Tag::object: return read_object(depth);
        }
        return err("Portable binary tag " + std::to_string(tag) + " is unsupported");
    }

    Result<Value> read_array(std::size_t depth) {
        auto count = read_le<uint32_t>("array count");
        if (!count) return Err{std::move(count).error()};
        if (*count > kMaxContainerItems) return err("Portable binary array is too large");
        json::Array items;  // grows as elements arrive
        for (uint32_t i = 0; i < *count; ++i) {
            auto item = read_value(depth + 1);
            if (!item) return item;
            items.push_back(std::move(*item));
        }
        return Value::array(std::move(items));
    }

    Result<Value> read_object(std::size_t depth) {
        auto count = read_le<uint32_t>("object count");
        if (!count) return Err{std::move(count).error()};
        if (*count > kMaxContainerItems) return err("Portable binary object is too large");
        json::Members members;  // grows as members arrive
        // While keys arrive in ascending order, the previous key alone proves a new one unique
        // (it is viewed in the input, which outlives the decode); from the first key out of
        // order on, every key goes into a set.
        std::string_view previous;
        std::set<std::string, std::less<>> seen;
        bool ascending = true;
        for (uint32_t i = 0; i < *count; ++i) {
            auto key = read_text("object key", "object key length");
            if (!key) return Err{std::move(key).error()};
            if (ascending && i > 0 && !(previous < *key)) {
                ascending = false;
                for (const json::Member& m : members) seen.insert(m.first);
            }
            if (ascending) {
                previous = *key;
            } else if (!seen.emplace(*key).second) {
                return err("Portable binary object repeats key " + std::string(*key));
            }
            auto value = read_value(depth + 1);
            if (!value) return value;
            members.emplace_back(std::string(*key), std::move(*value));
        }
        // Already ascending members are kept as they are; others are sorted (no key repeats).
        return Value::ordered_object(std::move(members)).to_sorted_object();
    }

    const uint8_t* data_;
    uint64_t size_;
    uint64_t pos_ = 0;
};

}  // namespace

uint64_t encoded_size_bound(const json::Value& value) {
    if (const json::DeferredContent* content = value.deferred_content()) return content->encoded_size();
    using Kind = json::Value::Kind;
    switch (value.kind()) {
        case Kind::null:
        case Kind::boolean: return 1;
        case Kind::unsigned_integer:
        case Kind::signed_integer:
        case Kind::floating: return 9;
        case Kind::string: return 5 + value.as_string().size();
        case Kind::array: {
            uint64_t n = 5;
            for (const Value& item : value.as_array()) n = saturating_add(n, encoded_size_bound(item));
            return n;
        }
        case Kind::object:
        case Kind::ordered_object: {
            uint64_t n = 5;
            for (const json::Member& m : value.members()) {
                n = saturating_add(n, saturating_add<uint64_t>(4 + m.first.size(), encoded_size_bound(m.second)));
            }
            return n;
        }
    }
    return 1;
}

Result<Bytes> encode_value(const json::Value& value) { return encode(value, false); }
Result<Bytes> encode_canonical_value(const json::Value& value) { return encode(value, true); }
Status<std::string> append_value(const json::Value& value, Bytes& out) { return append(value, out, false); }
Status<std::string> append_canonical_value(const json::Value& value, Bytes& out) { return append(value, out, true); }

Result<std::size_t> write_canonical_value_into(const json::Value& value, std::span<uint8_t> room) {
    Writer writer(room.data(), room.size(), true);
    writer.value(value);
    if (auto s = writer.finish(); !s) return Err{std::move(s).error()};
    return writer.written();
}

Result<json::Value> decode_value(std::span<const uint8_t> bytes) { return Decoder(bytes).document(); }
Result<json::Value> decode_value(std::string_view bytes) {
    return decode_value(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace tillerwise::core::json::portable_binary
