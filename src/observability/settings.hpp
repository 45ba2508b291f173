#pragma once
// The diagnostics' build settings after trimming, with their fallbacks.

#include <cstdint>
#include <string>
#include <string_view>

namespace tillerwise::shell::observability {

inline constexpr std::string_view kFallbackRelease = "tillerwise-beta@1.0.39+dev";
inline constexpr std::string_view kFallbackEnvironment = "development";
inline constexpr std::string_view kFallbackDistribution = "desktop";
inline constexpr int64_t kDefaultStallThresholdMs = 60000;
inline constexpr int64_t kMinimumStallThresholdMs = 15000;

// The trimmed setting, or the fallback when nothing is left.
std::string setting_or(std::string_view setting, std::string_view fallback);
std::string build_release();
std::string build_environment();
std::string build_distribution();
// The trimmed reporting endpoint (empty: not configured).
std::string build_reporting_endpoint();
std::string_view build_architecture();
// A signed decimal with an optional sign, raised to at least 15,000; 60,000 when unreadable.
int64_t stall_threshold_ms(std::string_view setting);
int64_t build_stall_threshold_ms();

}  // namespace tillerwise::shell::observability
