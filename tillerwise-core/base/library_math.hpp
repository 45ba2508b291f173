#pragma once
// The C library's own results by a cheaper road, bit for bit (the native build's glibc and the
// WebAssembly module's musl alike; a signalling NaN may come back unquieted): sin and cos of one
// angle in one call, and round without the call.

#include <cmath>
#include <cstdint>

namespace tillerwise::core {

// std::sin(x) and std::cos(x). Both libraries' sincos runs the reduction and the kernels of
// their sin and cos, once for the two.
inline void library_sin_cos(double x, double& s, double& c) {
    ::sincos(x, &s, &c);
}

// std::round(v): halves away from zero, the sign of a zero result kept, NaN and infinities as
// they are. Below 2^52 in magnitude v - trunc(v) is exact; beyond it every double is whole.
inline double round_half_away(double v) {
    if (!(std::fabs(v) < 0x1p52)) return v;
    const double t = static_cast<double>(static_cast<int64_t>(v));
    const double d = v - t;
    if (d >= 0.5) return t + 1.0;
    if (d <= -0.5) return t - 1.0;
    return t == 0.0 ? std::copysign(0.0, v) : t;
}

}  // namespace tillerwise::core
