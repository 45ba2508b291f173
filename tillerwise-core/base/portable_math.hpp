#pragma once
// exp, sin and cos from exact IEEE operations only (+, -, *, /, ldexp, nearbyint), evaluated as
// fixed polynomials, so that the native build and the WebAssembly module give the same bits
// (their C libraries differ in the last places) at a cost close to the library's. Within a few
// ulps of the library over |x| <= 700 (exp) and angles of a few turns (sin, cos).

#include <cmath>
#include <limits>

namespace tillerwise::core::portable {

inline double exp(double x) {
    if (std::isnan(x)) return x;
    if (x > 709.78) return std::numeric_limits<double>::infinity();
    if (x < -745.2) return 0.0;
    constexpr double kLn2Hi = 6.93147180369123816490e-01;
    constexpr double kLn2Lo = 1.90821492927058770002e-10;
    const double k = std::nearbyint(x * 1.4426950408889634);
    const double r = (x - k * kLn2Hi) - k * kLn2Lo;  // |r| <= 0.35
    // Taylor terms to r^13 / 13!, Horner form.
    double p = 1.6059043836821613e-10;
    p = p * r + 2.08767569878681e-09;
    p = p * r + 2.505210838544172e-08;
    p = p * r + 2.755731922398589e-07;
    p = p * r + 2.7557319223985893e-06;
    p = p * r + 2.48015873015873e-05;
    p = p * r + 0.0001984126984126984;
    p = p * r + 0.001388888888888889;
    p = p * r + 0.008333333333333333;
    p = p * r + 0.041666666666666664;
    p = p * r + 0.16666666666666666;
    p = p * r + 0.5;
    p = p * r + 1.0;
    p = p * r + 1.0;
    return std::ldexp(p, static_cast<int>(k));
}

// Both at once; NaN for a non-finite x.
inline void sin_cos(double x, double& s, double& c) {
    if (!std::isfinite(x)) {
        s = c = std::numeric_limits<double>::quiet_NaN();
        return;
    }
    constexpr double kPio2Hi = 1.57079632673412561417e+00;
    constexpr double kPio2Lo = 6.07710050650619224932e-11;
    const double k = std::nearbyint(x * 0.6366197723675814);
    const double r = (x - k * kPio2Hi) - k * kPio2Lo;  // |r| <= pi / 4
    const double r2 = r * r;
    double ps = -7.647163731819816e-13;
    ps = ps * r2 + 1.6059043836821613e-10;
    ps = ps * r2 - 2.505210838544172e-08;
    ps = ps * r2 + 2.7557319223985893e-06;
    ps = ps * r2 - 0.0001984126984126984;
    ps = ps * r2 + 0.008333333333333333;
    ps = ps * r2 - 0.16666666666666666;
    const double rs = r + r * r2 * ps;
    double pc = 4.779477332387385e-14;
    pc = pc * r2 - 1.1470745597729725e-11;
    pc = pc * r2 + 2.08767569878681e-09;
    pc = pc * r2 - 2.755731922398589e-07;
    pc = pc * r2 + 2.48015873015873e-05;
    pc = pc * r2 - 0.001388888888888889;
    pc = pc * r2 + 0.041666666666666664;
    pc = pc * r2 - 0.5;
    const double rc = 1.0 + r2 * pc;
    const long quadrant = static_cast<long>(std::fmod(k, 4.0) + 4.0) % 4;
    switch (quadrant) {
        case 0: s = rs; c = rc; break;
        case 1: s = rc; c = -rs; break;
        case 2: s = -rs; c = -rc; break;
        default: s = -rc; c = rs; break;
    }
}

inline double cos(double x) {
    double s = 0;
    double c = 0;
    sin_cos(x, s, c);
    return c;
}

}  // namespace tillerwise::core::portable
