#pragma once
// Value codecs of the contract engine: how one field value of each supported kind is read
// from text, read from a value tree, written as text and turned into a value tree.
//
// A codec is a specialisation of Codec<X> with these static members (F = value flags of
// json/contract.hpp, which the containers pass on to their elements):
//   template <unsigned F> static constexpr std::string_view expectation();
//   template <unsigned F> static Status<Error> read_text(TextReader&, X&);
//   template <unsigned F> static Status<Error> read_value(Value&&, X&, ValueMode);
//   template <unsigned F> static void write_text(TextBuffer&, const X&);
//   template <unsigned F> static Value to_value(const X&);
//   template <unsigned F> static void write_binary(BinaryWriter&, const X&);  // optional
//   static bool is_empty(const X&);  // for omit_if_empty
// Text errors carry their position; value errors carry none. A type the engine does not
// know gets its own specialisation (the extension point for unusual field types). The binary
// writer gives the portable binary form of to_value's tree without building it; a codec
// without one is written through its tree.

#include "base/result.hpp"
#include "json/binary_writer.hpp"
#include "json/contract.hpp"
#include "json/error.hpp"
#include "json/text_reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "text/text_buffer.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tillerwise::core::json {

// How a value tree is read. `tree`: a value the JSON reader built (sorted objects).
// `buffered`: a buffered copy of a command payload (document order, duplicate keys kept);
// there the payload of a unit variant may also be an empty object. `flattened`: buffered, the
// members a request set aside for its flattened record, where a record's array form that runs
// past its fields says "N elements in sequence".
enum class ValueMode : uint8_t { tree, buffered, flattened };

template <typename X>
struct Codec;  // undefined: the engine does not support X

template <typename X>
concept Supported = requires { sizeof(Codec<X>); };

using BinaryWriter = json::portable_binary::Writer;

namespace detail {
// The portable binary form of one value: the codec's own writer, or its value tree.
template <typename X, unsigned F>
void write_binary_of(BinaryWriter& out, const X& v) {
    if constexpr (requires { Codec<X>::template write_binary<F>(out, v); }) {
        Codec<X>::template write_binary<F>(out, v);
    } else {
        out.value(Codec<X>::template to_value<F>(v));
    }
}
}  // namespace detail

namespace detail {

inline Err<Error> fail_with(std::string message) { return Err<Error>{Error{std::move(message), 0, 0}}; }
template <typename R>
Err<Error> fail(R& result) {
    return Err<Error>{std::move(result).error()};
}
inline Err<Error> invalid_type(const Value& found, std::string_view expected) {
    return fail_with(messages::invalid_type(found.unexpected(), expected));
}

// Closing checks after an error inside a container of text: the first error wins, and an
// error without position gets the cursor position after the check.
Error finish_object_error(TextReader& reader, Error error);
Error finish_array_error(TextReader& reader, Error error);

// Opens "[" for a codec with its own expectation text, or fails the way the reader does.
Status<Error> begin_array(TextReader& reader, std::string_view expected);

// The nearest float, with magnitudes beyond the float range giving infinity.
float to_f32(double value);
double quiet_nan();

// Buffered values turned into the tree form that `any JSON value` fields hold (sorted
// objects, the last of duplicate keys kept), at every depth.
Value to_tree(Value&& value);

template <typename X>
struct IsStdArray : std::false_type {};
template <typename X, std::size_t N>
struct IsStdArray<std::array<X, N>> : std::true_type {};

// "an array of length N"
template <std::size_t N>
struct ArrayLengthText {
    static constexpr std::size_t kDigits = [] {
        std::size_t d = 1;
        for (std::size_t v = N; v >= 10; v /= 10) ++d;
        return d;
    }();
    static constexpr std::string_view kPrefix = "an array of length ";
    static constexpr auto kChars = [] {
        std::array<char, kPrefix.size() + kDigits> out{};
        for (std::size_t i = 0; i < kPrefix.size(); ++i) out[i] = kPrefix[i];
        std::size_t v = N;
        for (std::size_t i = 0; i < kDigits; ++i) {
            out[out.size() - 1 - i] = static_cast<char>('0' + v % 10);
            v /= 10;
        }
        return out;
    }();
    static constexpr std::string_view value{kChars.data(), kChars.size()};
};

}  // namespace detail

template <typename X>
concept UnsignedKind = std::is_integral_v<X> && std::is_unsigned_v<X> && !std::is_same_v<X, bool> &&
                       !std::is_same_v<X, char> && !std::is_same_v<X, char8_t> && !std::is_same_v<X, char16_t> &&
                       !std::is_same_v<X, char32_t> && !std::is_same_v<X, wchar_t>;
template <typename X>
concept SignedKind = std::is_integral_v<X> && std::is_signed_v<X> && !std::is_same_v<X, char> &&
                     !std::is_same_v<X, wchar_t>;

// ---- scalars ------------------------------------------------------------------------------

template <>
struct Codec<bool> {
    template <unsigned F>
    static constexpr std::string_view expectation() { return "a boolean"; }
    template <unsigned F>
    static Status<Error> read_text(TextReader& reader, bool& out) {
        auto v = reader.read_bool();
        if (!v) return detail::fail(v);
        out = *v;
        return unit;
    }
    template <unsigned F>
    static Status<Error> read_value(Value&& value, bool& out, ValueMode) {
        if (!value.is_bool()) return detail::invalid_type(value, "a boolean");
        out = value.as_bool();
        return unit;
    }
    template <unsigned F>
    static void write_text(text::TextBuffer& out, bool v) { write_bool(out, v); }
    template <unsigned F>
    static Value to_value(bool v) { return Value::boolean(v); }
    template <unsigned F>
    static void write_binary(BinaryWriter& out, bool v) { out.boolean(v); }
};

template <UnsignedKind X>
struct Codec<X> {
    static constexpr uint64_t kMax = std::numeric_limits<X>::max();
    template <unsigned F>
    static constexpr std::string_view expectation() {
        if constexpr ((F & kUsize) != 0) return "usize";
        else if constexpr (sizeof(X) == 1) return "u8";
        else if constexpr (sizeof(X) == 2) return "u16";
        else if constexpr (sizeof(X) == 4) return "u32";
        else return "u64";
    }
    template <unsigned F>
    static Status<Error> read_text(TextReader& reader, X& out) {
        auto v = reader.read_unsigned(kMax, expectation<F>());
        if (!v) return detail::fail(v);
        out = static_cast<X>(*v);
        return unit;
    }
    template <unsigned F>
    static Status<Error> read_value(Value&& value, X& out, ValueMode) {
        switch (value.kind()) {
            case Value::Kind::unsigned_integer:
                if (value.as_unsigned() > kMax) break;
                out = static_cast<X>(value.as_unsigned());
                return unit;
            case Value::Kind::signed_integer: break;
            default: return detail::invalid_type(value, expectation<F>());
        }
        return detail::fail_with(messages::invalid_value(value.unexpected(), expectation<F>()));
    }
    template <unsigned F>
    static void write_text(text::TextBuffer& out, X v) { write_u64(out, v); }
    template <unsigned F>
    static Value to_value(X v) { return Value::unsigned_integer(v); }
    template <unsigned F>
    static void write_binary(BinaryWriter& out, X v) { out.unsigned_integer(v); }
};

template <SignedKind X>
struct Codec<X> {
    static constexpr int64_t kMin = std::numeric_limits<X>::min();
    static constexpr int64_t kMax = std::numeric_limits<X>::max();
    template <unsigned F>
    static constexpr std::string_view expectation() {
        if constexpr (sizeof(X) == 1) return "i8";
        else if constexpr (sizeof(X) == 2) return "i16";
        else if constexpr (sizeof(X) == 4) return "i32";
        else return "i64";
    }
    template <unsigned F>
    static Status<Error> read_text(TextReader& reader, X& out) {
        auto v = reader.read_signed(kMin, kMax, expectation<F>());
        if (!v) return detail::fail(v);
        out = static_cast<X>(*v);
        return unit;
    }
    template <unsigned F>
    static Status<Error> read_value(Value&& value, X& out, ValueMode) {
        switch (value.kind()) {
            case Value::Kind::unsigned_integer:
                if (value.as_unsigned() > static_cast<uint64_t>(kMax)) break;
                out = static_cast<X>(value.as_unsigned());
                return unit;
            case Value::Kind::signed_integer:
                if (value.as_signed() < kMin || value.as_signed() > kMax) break;
                out = static_cast<X>(value.as_signed());
                return unit;
            default: return detail::invalid_type(value, expectation<F>());
        }
        return detail::fail_with(messages::invalid_value(value.unexpected(), expectation<F>()));
    }
    template <unsigned F>
    static void write_text(text::TextBuffer& out, X v) { write_i64(out, v); }
    template <unsigned F>
    static Value to_value(X v) { return Value::signed_integer(v); }
    template <unsigned F>
    static void write_binary(BinaryWriter& out, X v) { out.signed_integer(v); }
};

template <>
struct Codec<double> {
    template <unsigned F>
    static constexpr std::string_view expectation() { return "f64"; }
    template <unsigned F>
    static Status<Error> read_text(TextReader& reader, double& out) {
        if constexpr ((F & kNullAsNan) != 0) {
            auto null = reader.consume_null();
            if (!null) return detail::fail(null);
            if (*null) {
                out = detail::quiet_nan();
                return unit;
            }
        }
        auto v = reader.read_f64();
        if (!v) return detail::fail(v);
        out = *v;
        return unit;
    }
    template <unsigned F>
    static Status<Error> read_value(Value&& value, double& out, ValueMode) {
        if (value.is_number()) {
            out = value.to_double();
            return unit;
        }
        if ((F & kNullAsNan) != 0 && value.is_null()) {
            out = detail::quiet_nan();
            return unit;
        }
        return detail::invalid_type(value, "f64");
    }
    template <unsigned F>
    static void write_text(text::TextBuffer& out, double v) { write_f64(out, v); }
    template <unsigned F>
    static Value to_value(double v) { return v - v == 0.0 ? Value::floating(v) : Value(); }
    template <unsigned F>
    static void write_binary(BinaryWriter& out, double v) {
        if (v - v == 0.0) {
            out.floating(v);
        } else {
            out.null();
        }
    }
};

template <>
struct Codec<float> {
    template <unsigned F>
    static constexpr std::string_view expectation() { return "f32"; }
    template <unsigned F>
    static Status<Error> read_text(TextReader& reader, float& out) {
        if constexpr ((F & kNullAsNan) != 0) {
            auto null = reader.consume_null();
            if (!null) return detail::fail(null);
            if (*null) {
                out = static_cast<float>(detail::quiet_nan());
                return unit;
            }
        }
        auto v = reader.read_f32();
        if (!v) return detail::fail(v);
        out = *v;
        return unit;
    }
    template <unsigned F>
    static Status<Error> read_value(Value&& value, float& out, ValueMode) {
        if (value.is_number()) {
            out = detail::to_f32(value.to_double());
            return unit;
        }
        if ((F & kNullAsNan) != 0 && value.is_null()) {
            out = static_cast<float>(detail::quiet_nan());
            return unit;
        }
        return detail::invalid_type(value, "f32");
    }
    template <unsigned F>
    static void write_text(text::TextBuffer& out, float v) { write_f32(out, v); }
    template <unsigned F>
    static Value to_value(float v) { return v - v == 0.0f ? Value::floating(static_cast<double>(v)) : Value(); }
    template <unsigned F>
    static void write_binary(BinaryWriter& out, float v) {
        if (v - v == 0.0f) {
            out.floating(static_cast<double>(v));
        } else {
            out.null();
        }
    }
};

template <>
struct Codec<std::string> {
    template <unsigned F>
    static constexpr std::string_view expectation() { return "a string"; }
    template <unsigned F>
    static Status<Error> read_text(TextReader& reader, std::string& out) {
        auto v = reader.read_string_value();
        if (!v) return detail::fail(v);
        out = std::move(*v);
        return unit;
    }
    template <unsigned F>
    static Status<Error> read_value(Value&& value, std::string& out, ValueMode) {
        if (!value.is_string()) return detail::invalid_type(value, "a string");
        out = std::move(value.as_string());
        return unit;
    }
    template <unsigned F>
    static void write_text(text::TextBuffer& out, const std::string& v) { write_string(out, v); }
    template <unsigned F>
    static Value to_value(const std::string& v) { return Value::string(v); }
    template <unsigned F>
    static void write_binary(BinaryWriter& out, const std::string& v) { out.string(v); }
    static bool is_empty(const std::string& v) { return v.empty(); }
};

// Any JSON value, null included, kept as it is.
template <>
struct Codec<Value> {
    template <unsigned F>
    static constexpr std::string_view expectation() { return "any JSON value"; }
    template <unsigned F>
    static Status<Error> read_text(TextReader& reader, Value& out) {
        auto v = reader.read_value();
        if (!v) return detail::fail(v);
        out = std::move(*v);
        return unit;
    }
    template <unsigned F>
    static Status<Error> read_value(Value&& value, Value& out, ValueMode mode) {
        out = mode != ValueMode::tree ? detail::to_tree(std::move(value)) : std::move(value);
        return unit;
    }
    template <unsigned F>
    static void write_text(text::TextBuffer& out, const Value& v) { write_value(out, v); }
    template <unsigned F>
    static Value to_value(const Value& v) { return v; }
    template <unsigned F>
    static void write_binary(BinaryWriter& out, const Value& v) { out.value(v); }
    static bool is_empty(const Value& v) { return v.is_null(); }
};

// ---- optional, lists, maps, sets, fixed arrays ----------------------------------------------

template <typename X>
struct Codec<std::optional<X>> {
    template <unsigned F>
    static constexpr std::string_view expectation() { return Codec<X>::template expectation<F>(); }
    template <unsigned F>
    static Status<Error> read_text(TextReader& reader, std::optional<X>& out) {
        auto null = reader.consume_null();
        if (!null) return detail::fail(null);
        if (*null) {
            out.reset();
            return unit;
        }
        X inner{};
        auto s = Codec<X>::template read_text<F>(reader, inner);
        if (!s) return s;
        out = std::move(inner);
        return unit;
    }
    template <unsigned F>
    static Status<Error> read_value(Value&& value, std::optional<X>& out, ValueMode mode) {
        if (value.is_null()) {
            out.reset();
            return unit;
        }
        X inner{};
        auto s = Codec<X>::template read_value<F>(std::move(value), inner, mode);
        if (!s) return s;
        out = std::move(inner);
        return unit;
    }
    template <unsigned F>
    static void write_text(text::TextBuffer& out, const std::optional<X>& v) {
        if (v) {
            Codec<X>::template write_text<F>(out, *v);
        } else {
            write_null(out);
        }
    }
    template <unsigned F>
    static Value to_value(const std::optional<X>& v) {
        return v ? Codec<X>::template to_value<F>(*v) : Value();
    }
    template <unsigned F>
    static void write_binary(BinaryWriter& out, const std::optional<X>& v) {
        if (v) {
            detail::write_binary_of<X, F>(out, *v);
        } else {
            out.null();
        }
    }
    static bool is_empty(const std::optional<X>& v) { return !v.has_value(); }
};

namespace detail {

// An array read into and written from a container C of X elements, in container order.
// Elements are added at the end (a set keeps the first of equal values).
template <typename C, typename X>
struct SequenceCodec {
    template <unsigned F>
    static constexpr std::string_view expectation() { return "a sequence"; }
    template <unsigned F>
    static Status<Error> read_text(TextReader& reader, C& out) {
        auto open = reader.begin_sequence();
        if (!open) return open;
        out.clear();
        for (bool first = true;; first = false) {
            auto more = reader.next_element(first);
            if (!more) return detail::fail(more);
            if (!*more) break;
            X item{};
            auto s = Codec<X>::template read_text<F>(reader, item);
            if (!s) return Err<Error>{detail::finish_array_error(reader, std::move(s).error())};
            out.insert(out.end(), std::move(item));
        }
        reader.end_array();
        return unit;
    }
    template <unsigned F>
    static Status<Error> read_value(Value&& value, C& out, ValueMode mode) {
        if (!value.is_array()) return detail::invalid_type(value, "a sequence");
        Array& items = value.as_array();
        out.clear();
        if constexpr (requires { out.reserve(items.size()); }) out.reserve(items.size());
        for (Value& item : items) {
            X element{};
            auto s = Codec<X>::template read_value<F>(std::move(item), element, mode);
            if (!s) return s;
            out.insert(out.end(), std::move(element));
        }
        return unit;
    }
    template <unsigned F>
    static void write_text(text::TextBuffer& out, const C& v) {
        out.push_back('[');
        bool first = true;
        for (const auto& item : v) {
            if (!first) out.push_back(',');
            first = false;
            Codec<X>::template write_text<F>(out, item);
        }
        out.push_back(']');
    }
    template <unsigned F>
    static Value to_value(const C& v) {
        Array items;
        items.reserve(v.size());
        for (const auto& item : v) items.push_back(Codec<X>::template to_value<F>(item));
        return Value::array(std::move(items));
    }
    template <unsigned F>
    static void write_binary(BinaryWriter& out, const C& v) {
        out.begin_array(v.size());
        for (const auto& item : v) detail::write_binary_of<X, F>(out, item);
        out.end_container();
    }
    static bool is_empty(const C& v) { return v.empty(); }
};

}  // namespace detail

// List of X; std::vector<uint8_t> is bytes as an array of 0-255 integers.
template <typename X>
struct Codec<std::vector<X>> : detail::SequenceCodec<std::vector<X>, X> {};

// Set of X: an array whose repeated values count once, written in ascending order.
template <typename X>
struct Codec<std::set<X>> : detail::SequenceCodec<std::set<X>, X> {};

// Map from text to X, ordered by key bytes; a repeated key replaces the earlier value.
template <typename X>
struct Codec<std::map<std::string, X>> {
    using Map = std::map<std::string, X>;
    template <unsigned F>
    static constexpr std::string_view expectation() { return "a map"; }
    template <unsigned F>
    static Status<Error> read_text(TextReader& reader, Map& out) {
        auto open = reader.begin_map();
        if (!open) return open;
        out.clear();
        for (bool first = true;; first = false) {
            auto key = reader.next_key(first);
            if (!key) return detail::fail(key);
            if (!key->has_value()) break;
            std::string owned(**key);
            auto colon = reader.expect_colon();
            if (!colon) return colon;
            X item{};
            auto s = Codec<X>::template read_text<F>(reader, item);
            if (!s) return Err<Error>{detail::finish_object_error(reader, std::move(s).error())};
            out.insert_or_assign(std::move(owned), std::move(item));
        }
        reader.end_object();
        return unit;
    }
    template <unsigned F>
    static Status<Error> read_value(Value&& value, Map& out, ValueMode mode) {
        if (!value.is_object()) return detail::invalid_type(value, "a map");
        out.clear();
        for (Member& member : value.members()) {
            X item{};
            auto s = Codec<X>::template read_value<F>(std::move(member.second), item, mode);
            if (!s) return s;
            out.insert_or_assign(std::move(member.first), std::move(item));
        }
        return unit;
    }
    template <unsigned F>
    static void write_text(text::TextBuffer& out, const Map& v) {
        ObjectWriter object(out);
        for (const auto& [key, item] : v) Codec<X>::template write_text<F>(object.key(key), item);
        object.close();
    }
    template <unsigned F>
    static Value to_value(const Map& v) {
        Value object = Value::object();
        for (const auto& [key, item] : v) object.set(key, Codec<X>::template to_value<F>(item));
        return object;
    }
    // A map's keys are unique and in ascending byte order, as the tree's members are.
    template <unsigned F>
    static void write_binary(BinaryWriter& out, const Map& v) {
        out.begin_object(v.size());
        for (const auto& [key, item] : v) {
            out.key(key);
            detail::write_binary_of<X, F>(out, item);
        }
        out.end_container();
    }
    static bool is_empty(const Map& v) { return v.empty(); }
};

// Fixed-length array, for example a pair of numbers (std::array<double, 2>):
// "invalid length <n>, expected an array of length 2".
template <typename X, std::size_t N>
struct Codec<std::array<X, N>> {
    static_assert(N > 0, "fixed arrays hold at least one element");
    static constexpr std::string_view kExpected = detail::ArrayLengthText<N>::value;
    template <unsigned F>
    static constexpr std::string_view expectation() { return kExpected; }
    template <unsigned F>
    static Status<Error> read_text(TextReader& reader, std::array<X, N>& out) {
        auto open = detail::begin_array(reader, kExpected);
        if (!open) return open;
        for (std::size_t i = 0; i < N; ++i) {
            auto more = reader.next_element(i == 0);
            if (!more) return detail::fail(more);
            if (!*more) {
                reader.end_array();
                return Err<Error>{reader.positioned(Error{messages::invalid_length(i, kExpected), 0, 0})};
            }
            auto s = Codec<X>::template read_text<F>(reader, out[i]);
            if (!s) return Err<Error>{detail::finish_array_error(reader, std::move(s).error())};
        }
        return reader.end_record_array();
    }
    template <unsigned F>
    static Status<Error> read_value(Value&& value, std::array<X, N>& out, ValueMode mode) {
        if (!value.is_array()) return detail::invalid_type(value, kExpected);
        Array& items = value.as_array();
        const std::size_t present = items.size() < N ? items.size() : N;
        for (std::size_t i = 0; i < present; ++i) {
            auto s = Codec<X>::template read_value<F>(std::move(items[i]), out[i], mode);
            if (!s) return s;
        }
        if (items.size() < N) return detail::fail_with(messages::invalid_length(items.size(), kExpected));
        if (items.size() > N) {
            return detail::fail_with(messages::invalid_length(items.size(), messages::kFewerElementsInArray));
        }
        return unit;
    }
    template <unsigned F>
    static void write_text(text::TextBuffer& out, const std::array<X, N>& v) {
        out.push_back('[');
        for (std::size_t i = 0; i < N; ++i) {
            if (i != 0) out.push_back(',');
            Codec<X>::template write_text<F>(out, v[i]);
        }
        out.push_back(']');
    }
    template <unsigned F>
    static Value to_value(const std::array<X, N>& v) {
        Array items;
        items.reserve(N);
        for (const auto& item : v) items.push_back(Codec<X>::template to_value<F>(item));
        return Value::array(std::move(items));
    }
    template <unsigned F>
    static void write_binary(BinaryWriter& out, const std::array<X, N>& v) {
        out.begin_array(N);
        for (const auto& item : v) detail::write_binary_of<X, F>(out, item);
        out.end_container();
    }
};

}  // namespace tillerwise::core::json
