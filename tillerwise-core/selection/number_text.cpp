#include "selection/number_text.hpp"

#include <charconv>
#include <cstdio>

namespace tillerwise::core::selection {

std::string selection_number_text(double value) {
    if (value == 0) return "0";
    if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value > 0 ? "inf" : "-inf");
    char buffer[400];
    const auto r = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed);
    return std::string(buffer, r.ptr);
}

std::string two_decimals_text(double value) {
    char buffer[400];
    const int n = std::snprintf(buffer, sizeof(buffer), "%.2f", value);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace tillerwise::core::selection
