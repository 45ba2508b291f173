#pragma once
// Unit enums described by EnumContract<E> (json/contract.hpp): the string form and the
// single-key object form with a null (or, buffered, empty-object) payload; written as the
// variant name. The enumerators are 0..N-1 in the order of `names`.

#include "json/codec.hpp"

#include <cstring>
#include <iterator>

namespace tillerwise::core::json {

template <typename E>
concept DescribedEnum = std::is_enum_v<E> && requires {
    EnumContract<E>::name;
    EnumContract<E>::names;
};

template <DescribedEnum E>
constexpr std::string_view type_name() {
    return EnumContract<E>::name;
}

template <DescribedEnum E>
constexpr std::size_t variant_count() {
    return std::size(EnumContract<E>::names);
}

// The names in declaration order, for messages and the text reader.
template <DescribedEnum E>
const std::vector<std::string_view>& variant_names() {
    static const std::vector<std::string_view> names(std::begin(EnumContract<E>::names),
                                                     std::end(EnumContract<E>::names));
    return names;
}

template <DescribedEnum E>
constexpr std::string_view variant_name(E value) {
    const auto index = static_cast<std::size_t>(value);
    return index < variant_count<E>() ? EnumContract<E>::names[index] : std::string_view();
}

// Index of `name` (same length, same bytes), or variant_count<E>().
template <DescribedEnum E>
std::size_t match_variant_index(std::string_view name) {
    constexpr std::size_t n = variant_count<E>();
    for (std::size_t i = 0; i < n; ++i) {
        const std::string_view candidate = EnumContract<E>::names[i];
        if (candidate.size() == name.size() &&
            (name.empty() || std::memcmp(candidate.data(), name.data(), name.size()) == 0)) {
            return i;
        }
    }
    return n;
}

// The name matcher: the variant, or "unknown variant `x`, expected ...".
template <DescribedEnum E>
Result<E, Error> match_variant(std::string_view name) {
    const std::size_t index = match_variant_index<E>(name);
    if (index == variant_count<E>()) return detail::fail_with(messages::unknown_variant(name, variant_names<E>()));
    return static_cast<E>(index);
}

namespace detail {
// Payload of a unit variant in object form: null, or (buffered) an empty object.
Status<Error> check_unit_payload(const Value& payload, ValueMode mode);
}  // namespace detail

// Tag reader of a buffered enum member: the name (string form, or the key of the single
// member) and its payload (absent for the string form). Returns the variant with the payload,
// or the unknown-variant error; the payload check is the caller's (read_buffered_enum).
template <DescribedEnum E>
Result<std::pair<E, std::optional<Value>>, Error> read_variant_tag(std::string name, std::optional<Value> payload) {
    auto variant = match_variant<E>(name);
    if (!variant) return detail::fail(variant);
    return std::pair<E, std::optional<Value>>(*variant, std::move(payload));
}

template <DescribedEnum E>
struct Codec<E> {
    template <unsigned F>
    static constexpr std::string_view expectation() { return messages::kStringOrMap; }
    template <unsigned F>
    static Status<Error> read_text(TextReader& reader, E& out) {
        auto index = reader.read_enum(variant_names<E>());
        if (!index) return detail::fail(index);
        out = static_cast<E>(*index);
        return unit;
    }
    // A string names the variant; an object must hold exactly one member, whose key names the
    // variant and whose value is the unit payload. Several members fail before the name is
    // looked at, an unknown name before the payload.
    template <unsigned F>
    static Status<Error> read_value(Value&& value, E& out, ValueMode mode) {
        if (value.is_string()) {
            auto variant = match_variant<E>(value.as_string());
            if (!variant) return detail::fail(variant);
            out = *variant;
            return unit;
        }
        if (value.is_object()) {
            const Members& members = value.members();
            if (members.size() != 1) {
                return detail::fail_with(messages::invalid_value(Unexpected::map(), messages::kMapWithSingleKey));
            }
            auto variant = match_variant<E>(members.front().first);
            if (!variant) return detail::fail(variant);
            auto payload = detail::check_unit_payload(members.front().second, mode);
            if (!payload) return payload;
            out = *variant;
            return unit;
        }
        return detail::invalid_type(value, messages::kStringOrMap);
    }
    template <unsigned F>
    static void write_text(text::TextBuffer& out, E value) { write_string(out, variant_name(value)); }
    template <unsigned F>
    static Value to_value(E value) { return Value::string(std::string(variant_name(value))); }
    template <unsigned F>
    static void write_binary(BinaryWriter& out, E value) { out.string(variant_name(value)); }
};

// A unit enum member read from a buffered value (string, or single-member object whose value
// is null or an empty object).
template <DescribedEnum E>
Result<E, Error> read_buffered_enum(Value value) {
    E out{};
    auto s = Codec<E>::template read_value<0>(std::move(value), out, ValueMode::buffered);
    if (!s) return Err<Error>{std::move(s).error()};
    return out;
}

}  // namespace tillerwise::core::json
