#pragma once
// Declarative descriptions of contract types: records, unit enums and internally tagged
// variants. Each type is described once by specialising one trait; the decoders, encoders,
// key matchers and expectation texts of json/record.hpp are generated from that description.
//
// Field kinds follow the member type: bool, unsigned and signed integers (8 to 64 bits), float
// ("f32"), double ("f64"), std::string, json::Value (any JSON value, null included; required
// unless defaulted), std::optional<X>, std::vector<X> (std::vector<uint8_t>: bytes as 0-255
// integers), std::map<std::string, X>, std::set<std::string>, std::array<X, N> (for example a
// pair of numbers), described records, unit enums and tagged variants. Other types get a
// json::Codec specialisation (json/codec.hpp).
//
// Record:
//   struct LeanLogRevisions { uint64_t model = 0; uint64_t value = 0; };
//   template <> struct json::RecordContract<LeanLogRevisions> {
//       static constexpr std::string_view name = "LeanLogRevisions";
//       static constexpr auto fields = std::make_tuple(
//           json::field("model", &LeanLogRevisions::model),
//           json::field("value", &LeanLogRevisions::value).defaulted());
//       // optional: static constexpr unsigned options = json::kRefuseUnknownKeys | json::kNoArrayForm;
//   };
//
// Unit enum (enumerators 0..N-1 in the order of `names`):
//   template <> struct json::EnumContract<FleetRole> {
//       static constexpr std::string_view name = "FleetRole";
//       static constexpr std::string_view names[] = {"normal", "watch", "focus", "hidden"};
//   };
//
// Internally tagged variant (every alternative a described record, `names` in alternative
// order, tag key "type" unless `tag` says otherwise):
//   template <> struct json::TaggedContract<HostCommand> {
//       static constexpr std::string_view name = "HostApplicationCommandKind";
//       static constexpr std::string_view names[] = {"open-log", "close-log"};
//   };
//
// Specialisations live at a namespace scope that encloses tillerwise::core::json (for types
// of other namespaces: `template <> struct tillerwise::core::json::RecordContract<ns::T>`).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace tillerwise::core::json {

// Primary templates: empty; a specialisation with the members above describes a type.
template <typename T>
struct RecordContract {};
template <typename E>
struct EnumContract {};
template <typename V>
struct TaggedContract {};

// Record options.
inline constexpr unsigned kRefuseUnknownKeys = 1u;  // "unknown field `k`, expected ..."
inline constexpr unsigned kNoArrayForm = 2u;        // "[" is an invalid type

// Value flags: they apply to the field's value and to the elements of its lists, maps and
// optionals.
inline constexpr unsigned kUsize = 1u;      // unsigned integers say "usize" in messages
inline constexpr unsigned kNullAsNan = 2u;  // floats read null as NaN (documents the system
                                            // wrote itself, where NaN was written as null)

enum class Presence : uint8_t {
    required,            // absent: "missing field"; null only where the type takes it
    optional,            // absent or null: none; the array form still needs the element
    defaulted,           // absent (or left out at the end of the array form): the default
    optional_defaulted,  // absent, null or left out at the end: none (or the default given)
};

// Encoder omission rules.
inline constexpr unsigned kOmitWhenAbsent = 1u;  // optional without value: no key
inline constexpr unsigned kOmitIfEmpty = 2u;     // empty text, list, map, set, or absent: no key

namespace detail {
template <typename M>
struct IsOptional : std::false_type {};
template <typename X>
struct IsOptional<std::optional<X>> : std::true_type {};

struct NoDefault {};
struct ValueInitDefault {};
}  // namespace detail

// One field of a record: key, member, presence, default, value flags, aliases, omission.
// `D` is the kind of default: none, value-initialised, a literal M is built from, or a
// function returning M.
template <typename T, typename M, typename D = detail::NoDefault>
struct Field {
    using record_type = T;
    using member_type = M;
    using default_type = D;
    static constexpr std::size_t kMaxAliases = 2;

    std::string_view key;
    M T::*member = nullptr;
    Presence presence = detail::IsOptional<M>::value ? Presence::optional : Presence::required;
    unsigned flags = 0;
    unsigned omit = 0;
    bool (*omit_if_fn)(const M&) = nullptr;
    bool flattened = false;
    std::array<std::string_view, kMaxAliases> aliases{};
    std::size_t alias_count = 0;
    D default_source{};

    // Absent (or left out at the end of the array form) gives M{} (none for optionals).
    constexpr Field<T, M, detail::ValueInitDefault> defaulted() const { return rebind(detail::ValueInitDefault{}); }
    // ... gives M(value): `.defaulted("kn")`, `.defaulted(1.0)`, `.defaulted(Mode::auto_)`.
    template <typename V>
    constexpr Field<T, M, V> defaulted(V value) const {
        static_assert(std::is_constructible_v<M, V>, "default value must build the member type");
        return rebind(value);
    }
    // ... gives fn(), evaluated once per decode where the field is absent.
    constexpr Field<T, M, M (*)()> defaulted_by(M (*fn)()) const { return rebind(fn); }
    // An optional member whose key must be present (null still gives none).
    constexpr Field required() const {
        Field f = *this;
        f.presence = Presence::required;
        return f;
    }
    // A second key for the same field; carrying both is a duplicate naming `key`. (A third
    // alias does not compile: the write falls outside `aliases` in constant evaluation.)
    constexpr Field alias(std::string_view other) const {
        Field f = *this;
        f.aliases[f.alias_count++] = other;
        return f;
    }
    constexpr Field usize() const { return with_flags(kUsize); }
    constexpr Field null_as_nan() const { return with_flags(kNullAsNan); }
    constexpr Field omit_when_absent() const {
        Field f = *this;
        f.omit |= kOmitWhenAbsent;
        return f;
    }
    constexpr Field omit_if_empty() const {
        Field f = *this;
        f.omit |= kOmitIfEmpty;
        return f;
    }
    // The encoders leave the key out when `fn(value)` is true.
    constexpr Field omit_if(bool (*fn)(const M&)) const {
        Field f = *this;
        f.omit_if_fn = fn;
        return f;
    }

    constexpr bool has_default() const { return !std::is_same_v<D, detail::NoDefault>; }
    constexpr std::size_t key_count() const { return flattened ? 0 : 1 + alias_count; }

private:
    template <typename D2>
    constexpr Field<T, M, D2> rebind(D2 source) const {
        Field<T, M, D2> f;
        f.key = key;
        f.member = member;
        f.presence = presence == Presence::optional ? Presence::optional_defaulted : Presence::defaulted;
        f.flags = flags;
        f.omit = omit;
        f.omit_if_fn = omit_if_fn;
        f.flattened = flattened;
        f.aliases = aliases;
        f.alias_count = alias_count;
        f.default_source = source;
        return f;
    }
    constexpr Field with_flags(unsigned extra) const {
        Field f = *this;
        f.flags |= extra;
        return f;
    }
};

template <typename T, typename M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
    Field<T, M> f;
    f.key = key;
    f.member = member;
    return f;
}

// A record or tagged variant whose keys stand at the top level of the enclosing object. The
// enclosing record keeps every member that is not one of its own keys and reads the
// flattened value from them; it has no array form. At most one per record.
template <typename T, typename M>
constexpr Field<T, M> flatten(M T::*member) {
    Field<T, M> f;
    f.member = member;
    f.flattened = true;
    f.presence = Presence::required;
    return f;
}

}  // namespace tillerwise::core::json
