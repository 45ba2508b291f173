/*
 * Compares two values of one type by recursing through their structure at compile-time-chosen
 * rules. written_alike hands each pair to detail::WrittenAlike, whose specialisations take
 * containers apart and call written_alike again on the parts, until the primary template compares
 * a leaf or walks a record's described fields. The first difference ends the comparison.
 */
#pragma once
// Whether two values of a type the contract engine writes give the same text: their contract
// fields compared member by member, floating-point numbers by their bits (0.0 and -0.0
// differ), value trees with `identical`. Lets a writer keep the text of a value that did not
// change.

#include "base/bit_cast.hpp"
#include "json/identical.hpp"
#include "json/record.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tillerwise::core::json {

// Declared ahead because the specialisations below call it. For a double or a std::string,
// argument-dependent lookup would not search this namespace at instantiation.
template <typename X>
bool written_alike(const X& a, const X& b);

namespace detail {

template <typename X>
struct WrittenAlike {
    static bool same(const X& a, const X& b) {
        if constexpr (std::is_same_v<X, double>) {
            // Equality with == would call 0.0 and -0.0 the same although their texts can differ,
            // and would call a NaN different from itself. By bits, two NaNs with different
            // payloads count as different.
            return core::bit_cast<uint64_t>(a) == core::bit_cast<uint64_t>(b);
        } else if constexpr (std::is_same_v<X, float>) {
            return core::bit_cast<uint32_t>(a) == core::bit_cast<uint32_t>(b);
        } else if constexpr (std::is_same_v<X, Value>) {
            return identical(a, b);
        } else if constexpr (DescribedRecord<X>) {
            // Expands to one comparison per entry of fields, joined with && so that later fields
            // are skipped after a difference. A member absent from fields has no influence, and a
            // record with no fields compares equal.
            return std::apply(
                [&](const auto&... f) { return (written_alike(a.*(f.member), b.*(f.member)) && ...); },
                RecordContract<X>::fields);
        } else {
            // Stops the build for a type without a rule, such as a raw pointer, instead of falling
            // back on its ==. A new container type needs its own specialisation.
            static_assert(std::is_integral_v<X> || std::is_enum_v<X> || std::is_same_v<X, std::string>,
                          "written_alike: a member type without a rule");
            return a == b;
        }
    }
};

template <typename X>
struct WrittenAlike<std::optional<X>> {
    static bool same(const std::optional<X>& a, const std::optional<X>& b) {
        // Once both sides agree on has_value(), an empty a means both are empty, so neither is
        // dereferenced.
        return a.has_value() == b.has_value() && (!a || written_alike(*a, *b));
    }
};

template <typename X, typename A>
struct WrittenAlike<std::vector<X, A>> {
    static bool same(const std::vector<X, A>& a, const std::vector<X, A>& b) {
        // The four-iterator form also returns false for different lengths; with three, a shorter b
        // would be read past its end.
        return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                          [](const X& x, const X& y) { return written_alike(x, y); });
    }
};

template <typename X, std::size_t N>
struct WrittenAlike<std::array<X, N>> {
    static bool same(const std::array<X, N>& a, const std::array<X, N>& b) {
        return std::equal(a.begin(), a.end(), b.begin(), [](const X& x, const X& y) { return written_alike(x, y); });
    }
};

template <typename K, typename X, typename C, typename A>
struct WrittenAlike<std::map<K, X, C, A>> {
    static bool same(const std::map<K, X, C, A>& a, const std::map<K, X, C, A>& b) {
        // Pairs entries by position, which works because maps iterate in key order: a key present
        // on one side only shows up as a mismatch or a length difference.
        return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
            return x.first == y.first && written_alike(x.second, y.second);
        });
    }
};

template <typename... Xs>
struct WrittenAlike<std::variant<Xs...>> {
    static bool same(const std::variant<Xs...>& a, const std::variant<Xs...>& b) {
        // Has to precede std::get, which throws when b holds another alternative.
        if (a.index() != b.index()) return false;
        return std::visit(
            [&](const auto& x) {
                using V = std::decay_t<decltype(x)>;
                // Getting by type requires each alternative type to occur once in the variant; a
                // repeated one does not compile.
                return written_alike(x, std::get<V>(b));
            },
            a);
    }
};

}  // namespace detail

template <typename X>
bool written_alike(const X& a, const X& b) {
    return detail::WrittenAlike<X>::same(a, b);
}

}  // namespace tillerwise::core::json
