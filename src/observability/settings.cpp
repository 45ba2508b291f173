/*
 * Turns the constants of the build settings into usable values. Text goes through one
 * trim-or-fallback helper; the stall threshold has a parser of its own. The reporting endpoint
 * gets no fallback, so it stays empty when unset.
 */
#include "observability/settings.hpp"

#include "observability/build_settings.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <charconv>

namespace tillerwise::shell::observability {

std::string setting_or(std::string_view setting, std::string_view fallback) {
    std::string_view trimmed = core::text::trim_unicode_whitespace(setting);
    return std::string(trimmed.empty() ? fallback : trimmed);
}

std::string build_release() { return setting_or(build::kRelease, kFallbackRelease); }
std::string build_environment() { return setting_or(build::kEnvironment, kFallbackEnvironment); }
std::string build_distribution() { return setting_or(build::kDistribution, kFallbackDistribution); }
std::string build_reporting_endpoint() { return std::string(core::text::trim_unicode_whitespace(build::kReportingEndpoint)); }
std::string_view build_architecture() { return build::kArchitecture; }

// "90000" gives 90000, "5000" and "-20" are raised to 15000, and "90000ms" or a number too large
// for 64 bits gives the default of 60000.
int64_t stall_threshold_ms(std::string_view setting) {
    std::string_view t = core::text::trim_unicode_whitespace(setting);
    const bool plus = !t.empty() && t.front() == '+';
    // std::from_chars takes a minus but no plus, so the plus is removed first. "+-5" then fails
    // the digit check below.
    if (plus) t.remove_prefix(1);
    const std::size_t digits = !plus && !t.empty() && t.front() == '-' ? 1 : 0;
    if (t.size() <= digits || t[digits] < '0' || t[digits] > '9') return kDefaultStallThresholdMs;
    int64_t value = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (ec != std::errc() || end != t.data() + t.size()) return kDefaultStallThresholdMs;
    return std::max(value, kMinimumStallThresholdMs);
}

int64_t build_stall_threshold_ms() { return stall_threshold_ms(build::kStallThresholdMs); }

}  // namespace tillerwise::shell::observability
