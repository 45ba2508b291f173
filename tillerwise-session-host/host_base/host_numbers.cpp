/*
 * Formats whole doubles without their ".0" ("100.0" becomes "100") and wraps degrees into one turn
 * (-30 becomes 330).
 */
#include "host_base/host_numbers.hpp"

#include "json/error.hpp"

#include <cmath>

namespace tillerwise::host {

std::string plain_decimal_text(double value) {
    std::string text = core::json::float_found_text(value);
    if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
    return text;
}

double normalize_degrees(double deg) {
    double w = std::fmod(deg, 360.0);
    if (w < 0) w += 360.0;
    if (w >= 360.0) w -= 360.0;
    // -0.0 == 0 holds, so negative zero leaves as 0.0.
    return w == 0 ? 0.0 : w;
}

}  // namespace tillerwise::host
