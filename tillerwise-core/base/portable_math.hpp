#pragma once
// sin and cos from exact IEEE operations only (+, -, *, /), evaluated as fixed polynomials,
// so that the native build and the WebAssembly module give the same bits (their C libraries
// differ in the last places) at a cost close to the library's; and the argument reductions
// that the other portable functions share. Within a few ulps of the library for angles of a
// few turns.

#include "base/bit_cast.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace tillerwise::core::portable {

namespace detail {
// The nearest whole number, ties to even (what nearbyint gives in the default rounding mode),
// by one addition and one subtraction of 1.5 * 2^52.
inline double round_to_even(double v) {
    if (!(std::fabs(v) < 0x1p51)) return std::nearbyint(v);
    constexpr double kShift = 6755399441055744.0;
    const double shifted = v + kShift;
    return shifted - kShift;
}

// p * 2^k, exact where the result is normal.
inline double scale_by_power_of_two(double p, int k) {
    if (k < -1021 || k > 1023) return std::ldexp(p, k);
    return p * bit_cast<double>(static_cast<uint64_t>(k + 1023) << 52);
}

struct Reduced {
    double k = 0;  // whole steps
    double r = 0;  // what remains
};

// x = k ln 2 + r, |r| <= ln 2 / 2, with ln 2 in two parts.
inline Reduced reduce_by_ln2(double x) {
    constexpr double kLn2Hi = 6.93147180369123816490e-01;
    constexpr double kLn2Lo = 1.90821492927058770002e-10;
    const double k = round_to_even(x / 0.69314718055994530942);
    return {k, (x - k * kLn2Hi) - k * kLn2Lo};
}

// x = k pi / 2 + r, |r| <= pi / 4, with pi / 2 in two parts (x up to a few thousand radians).
inline Reduced reduce_by_half_pi(double x) {
    constexpr double kPio2Hi = 1.57079632673412561417e+00;
    constexpr double kPio2Lo = 6.07710050650619224932e-11;
    const double k = round_to_even(x / 1.57079632679489661923);
    return {k, (x - k * kPio2Hi) - k * kPio2Lo};
}

// sin and cos of k pi / 2 + r from those of r.
inline void quarter_turns(double k, double rs, double rc, double& s, double& c) {
    const int64_t quadrant = std::fabs(k) < 0x1p62 ? static_cast<int64_t>(k) & 3
                                                   : static_cast<int64_t>(std::fmod(k, 4.0) + 4.0) % 4;
    // Without branches (the quadrant of successive angles is hard to predict): odd quadrants
    // swap sine and cosine, quadrants 2 and 3 negate the sine, 1 and 2 the cosine.
    const bool odd = (quadrant & 1) != 0;
    const double sine = odd ? rc : rs;
    const double cosine = odd ? rs : rc;
    s = quadrant >= 2 ? -sine : sine;
    c = quadrant == 1 || quadrant == 2 ? -cosine : cosine;
}

// sin and cos of |r| <= pi / 4: Taylor terms to r^15 and r^16, in Estrin's form (short
// chains of dependent operations).
inline void sin_cos_quarter(double r, double& s, double& c) {
    const double r2 = r * r;
    const double r4 = r2 * r2;
    const double r8 = r4 * r4;
    // sin r = r + r^3 (s0 + s1 r^2 + ... + s6 r^12)
    const double s01 = -0.16666666666666666 + r2 * 0.008333333333333333;
    const double s23 = -0.0001984126984126984 + r2 * 2.7557319223985893e-06;
    const double s45 = -2.505210838544172e-08 + r2 * 1.6059043836821613e-10;
    const double ps = (s01 + r4 * s23) + r8 * (s45 + r4 * -7.647163731819816e-13);
    s = r + r * r2 * ps;
    // cos r = 1 + r^2 (c0 + c1 r^2 + ... + c7 r^14)
    const double c01 = -0.5 + r2 * 0.041666666666666664;
    const double c23 = -0.001388888888888889 + r2 * 2.48015873015873e-05;
    const double c45 = -2.755731922398589e-07 + r2 * 2.08767569878681e-09;
    const double c67 = -1.1470745597729725e-11 + r2 * 4.779477332387385e-14;
    const double pc = (c01 + r4 * c23) + r8 * (c45 + r4 * c67);
    c = 1.0 + r2 * pc;
}
}  // namespace detail

// Both at once; NaN for a non-finite x.
inline void sin_cos(double x, double& s, double& c) {
    if (!std::isfinite(x)) {
        s = c = std::numeric_limits<double>::quiet_NaN();
        return;
    }
    const auto [k, r] = detail::reduce_by_half_pi(x);
    double rs = 0;
    double rc = 0;
    detail::sin_cos_quarter(r, rs, rc);
    detail::quarter_turns(k, rs, rc, s, c);
}

// The same for an angle in degrees, reduced by whole quarter turns exactly before the one
// rounding to radians (so 90, 180 and -270 give exact zeros and ones).
inline void sin_cos_deg(double deg, double& s, double& c) {
    if (!std::isfinite(deg) || !(std::fabs(deg) < 0x1p51)) {
        sin_cos(deg * (3.14159265358979323846 / 180.0), s, c);
        return;
    }
    // Any whole k near deg / 90 will do: the reduction below is exact for every k.
    const double k = detail::round_to_even(deg * (1.0 / 90.0));
    double rs = 0;
    double rc = 0;
    detail::sin_cos_quarter((deg - 90.0 * k) * (3.14159265358979323846 / 180.0), rs, rc);
    detail::quarter_turns(k, rs, rc, s, c);
}

inline double cos_deg(double deg) {
    double s = 0;
    double c = 0;
    sin_cos_deg(deg, s, c);
    return c;
}

}  // namespace tillerwise::core::portable
