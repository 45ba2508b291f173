#pragma once

// Elementary functions from exact IEEE operations only (+, -, *, /, sqrt, ldexp, nearbyint), so the
// native build and the WebAssembly module give the same bits: the C libraries of the two roads
// (glibc and the emscripten libc) differ in the last places of exp, atan and their kin, and the
// track window payload must be byte-identical on both roads. Accurate to a few ulps over the
// arguments the payload uses (angles of a few turns, |x| <= 40 for exp).

#include "base/portable_math.hpp"

#include <cmath>
#include <limits>

namespace tillerwise::core::track::window::portable {

inline constexpr double kPi = 3.14159265358979323846;
inline constexpr double kHalfPi = 1.57079632679489661923;

inline double exp(double x) {
    if (std::isnan(x)) return x;
    if (x > 709.0) return std::numeric_limits<double>::infinity();
    if (x < -745.0) return 0.0;
    const auto [k, r] = ::tillerwise::core::portable::detail::reduce_by_ln2(x);
    double term = 1.0, sum = 1.0;
    for (int n = 1; n <= 22; ++n) {
        term = term * r / n;
        sum += term;
    }
    return ::tillerwise::core::portable::detail::scale_by_power_of_two(sum, static_cast<int>(k));
}

inline double atan(double x) {
    if (std::isnan(x)) return x;
    const bool negative = x < 0.0;
    double a = negative ? -x : x;
    double offset = 0.0, sign = 1.0;
    if (a > 1.0) {
        if (std::isinf(a)) return negative ? -kHalfPi : kHalfPi;
        a = 1.0 / a;
        offset = kHalfPi;
        sign = -1.0;
    }
    // Two halvings (atan x = 2 atan(x / (1 + sqrt(1 + x^2)))) bring |a| under tan(pi/16).
    a = a / (1.0 + std::sqrt(1.0 + a * a));
    a = a / (1.0 + std::sqrt(1.0 + a * a));
    const double a2 = a * a;
    double power = a, sum = 0.0;
    for (int n = 0; n <= 18; ++n) {
        const double term = power / (2 * n + 1);
        sum += (n % 2 == 0) ? term : -term;
        power *= a2;
    }
    const double result = offset + sign * 4.0 * sum;
    return negative ? -result : result;
}

inline double atan2(double y, double x) {
    if (std::isnan(x) || std::isnan(y)) return std::numeric_limits<double>::quiet_NaN();
    if (x > 0.0) return atan(y / x);
    if (x < 0.0) return y >= 0.0 ? atan(y / x) + kPi : atan(y / x) - kPi;
    if (y > 0.0) return kHalfPi;
    if (y < 0.0) return -kHalfPi;
    return 0.0;
}

namespace detail {
// sin and cos of |r| <= pi/4 by their series.
inline void sin_cos_reduced(double r, double& s, double& c) {
    const double r2 = r * r;
    double term = r;
    s = r;
    for (int n = 1; n <= 12; ++n) {
        term = -term * r2 / ((2 * n) * (2 * n + 1));
        s += term;
    }
    term = 1.0;
    c = 1.0;
    for (int n = 1; n <= 12; ++n) {
        term = -term * r2 / ((2 * n - 1) * (2 * n));
        c += term;
    }
}
}  // namespace detail

// Both at once, for |x| up to a few thousand radians.
inline void sin_cos(double x, double& s, double& c) {
    if (!std::isfinite(x)) {
        s = c = std::numeric_limits<double>::quiet_NaN();
        return;
    }
    const auto [k, r] = ::tillerwise::core::portable::detail::reduce_by_half_pi(x);
    double rs = 0.0, rc = 0.0;
    detail::sin_cos_reduced(r, rs, rc);
    ::tillerwise::core::portable::detail::quarter_turns(k, rs, rc, s, c);
}

}  // namespace tillerwise::core::track::window::portable
