/*
 * Adds, subtracts, multiplies and narrows integers so that a result outside the type's range
 * becomes the nearest limit. The arithmetic functions let the overflow builtins report a wrapped
 * result, then pick the limit from the operands' signs.
 */
#pragma once
// Counters that stop at their type's limits instead of wrapping.

#include <cstdint>
#include <limits>
#include <type_traits>

namespace tillerwise::core {

template <typename T>
constexpr T saturating_add(T a, T b) {
    static_assert(std::is_integral_v<T>);
    T out{};
    if (__builtin_add_overflow(a, b, &out)) {
        if constexpr (std::is_signed_v<T>) {
            // Signed addition overflows only when both operands have the same sign, so b alone
            // tells the direction: for int8_t, 100 + 100 gives 127 and -100 + -100 gives -128.
            return b < 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
        } else {
            return std::numeric_limits<T>::max();
        }
    }
    return out;
}

template <typename T>
constexpr T saturating_sub(T a, T b) {
    static_assert(std::is_integral_v<T>);
    T out{};
    if (__builtin_sub_overflow(a, b, &out)) {
        if constexpr (std::is_signed_v<T>) {
            // Taking away a negative can overflow only upwards: for int8_t, 100 - (-100) gives
            // 127.
            return b < 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
        } else {
            return T{0};
        }
    }
    return out;
}

template <typename T>
constexpr T saturating_mul(T a, T b) {
    static_assert(std::is_integral_v<T>);
    T out{};
    if (__builtin_mul_overflow(a, b, &out)) {
        if constexpr (std::is_signed_v<T>) {
            // A zero operand cannot overflow, so differing signs here mean a negative product.
            return ((a < 0) != (b < 0)) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
        } else {
            return std::numeric_limits<T>::max();
        }
    }
    return out;
}

// Increments `counter` by `by`, stopping at the maximum.
template <typename T>
constexpr void saturating_increment(T& counter, T by = T{1}) {
    counter = saturating_add(counter, by);
}

// Narrows `value` to T, clamping to T's range.
template <typename T, typename U>
constexpr T saturating_cast(U value) {
    static_assert(std::is_integral_v<T> && std::is_integral_v<U>);
    if constexpr (std::is_signed_v<U> && !std::is_signed_v<T>) {
        if (value < 0) return T{0};
    }
    if constexpr (std::is_signed_v<U> && std::is_signed_v<T> && sizeof(U) > sizeof(T)) {
        if (value < static_cast<U>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    }
    using W = std::make_unsigned_t<std::common_type_t<T, U>>;
    // The test for a positive value keeps negatives out of the unsigned comparison, where -1 would
    // look huge and clamp to the maximum.
    if (value > 0 && static_cast<W>(value) > static_cast<W>(std::numeric_limits<T>::max())) {
        return std::numeric_limits<T>::max();
    }
    return static_cast<T>(value);
}

}  // namespace tillerwise::core
