/*
 * Sorts two readings into mode 1, 2 or 3 by fixed thresholds, tested in order.
 */
#include "wind/sailgp_mode.hpp"

#include <cmath>
#include <limits>

namespace tillerwise::core::wind {

double sail_gp_platform_mode_value(double a, double b) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    if (!std::isfinite(a) || !std::isfinite(b)) return nan;
    if (a < 4 && b < 400) return 1;
    if (a > 4 && b < 400) return 2;
    if (a > 9) {
        if (b < 700) return 2;
        if (a > 15) return b < 900 ? 2 : 3;
        return 3;
    }
    if (b >= 400) return 3;
    // Reached only for a of exactly 4 with b below 400.
    return nan;
}

}  // namespace tillerwise::core::wind
