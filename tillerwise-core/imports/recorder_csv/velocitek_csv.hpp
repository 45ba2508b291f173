#pragma once
// Velocitek CSV: the eleven-column telemetry export (Unix seconds plus logger uptime, GNSS fix
// type) read by its own reader with continuity checks; every other Velocitek CSV goes to the
// declarative engine's Velocitek profile.

#include "base/result.hpp"
#include "imports/road/csv_import_result.hpp"
#include "json/value.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tillerwise::core::imports {

// One accepted telemetry line.
struct VelocitekTelemetryRow {
    std::optional<float> fix;  // 1.0 to 4.0
    uint64_t order = 0;        // rows accepted before this one
    int64_t time = 0;          // ms since the Unix epoch
    double latitude = 0.0;
    double longitude = 0.0;
    float sog = 0.0f, cog = 0.0f, heading = 0.0f, heel = 0.0f, pitch = 0.0f;  // NaN when not available
    uint32_t uptime = 0;
};

struct VelocitekContinuityReport {
    uint32_t gaps_over_one_second = 0;
    uint64_t largest_gap_ms = 0;
    std::vector<json::Value> gap_events;  // at most 100
    uint32_t large_position_discontinuities = 0;
    double largest_position_discontinuity_m = 0.0;
    std::vector<json::Value> discontinuity_events;  // at most 100
    double largest_implied_speed_kn = 0.0;
};

// Gaps over one second and jumps over 500 m within 10 s between consecutive rows (sorted by time).
VelocitekContinuityReport check_velocitek_continuity(const std::vector<VelocitekTelemetryRow>& rows);

// A whole number 0 to 4294967295 (within 0.000001 of one); nothing otherwise.
std::optional<uint32_t> parse_whole_u32_text(std::string_view text);
// "AUTONOMOUS" 1, "DIFFERENTIAL" 2, "RTK_FLOAT" 3, "RTK" 4 (trimmed, any letter case).
std::optional<uint8_t> parse_fix_state(std::string_view text);

// Fails with "Velocitek CSV header row not found.", the telemetry reader's "Velocitek CSV has no
// valid rows: ..." or the declarative engine's messages.
Result<NativeImportParseResult> parse_velocitek_csv_import(const std::vector<uint8_t>& bytes,
                                                           std::string_view file_name,
                                                           std::optional<json::Value> caller_metadata_patch);

// The telemetry reader alone (the header must be the eleven telemetry columns).
Result<NativeImportParseResult> parse_velocitek_telemetry_csv(const std::vector<uint8_t>& bytes,
                                                              std::string_view file_name,
                                                              std::optional<json::Value> caller_metadata_patch);

}  // namespace tillerwise::core::imports
