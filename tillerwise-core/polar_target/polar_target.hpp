#pragma once
// Built-in SailGP target polars: the catalog of CSV tables (boat speed in km/h by true wind
// angle and true wind speed), the choice of the table that applies to a log from its SailGP
// metadata, the table parser and the target speed interpolated from a table.

#include "base/result.hpp"
#include "log_metadata/log_metadata.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::polar_target {

// One catalog file, with the parts of its name.
struct PolarTargetCatalogEntry {
    std::string name;          // the file name as stored, extension included
    std::string wing;          // configuration tokens, normalised
    std::string board;
    std::string rudder;
    std::string_view content;  // the built-in CSV text
    uint32_t date = 0;         // yymm
    uint32_t version = 0;      // revision of a sixth name part "v<digits>", else 0
    uint32_t number = 0;       // polar number ("m10" gives 10)
};

struct PolarTargetRow {
    double angle = 0;                         // true wind angle, degrees
    std::vector<std::optional<double>> cells; // km/h, one per wind speed of the table
};

struct PolarTargetTable {
    std::vector<double> wind_speeds;  // km/h, in file order
    std::vector<PolarTargetRow> rows; // sorted by angle
};

struct ResolvedPolarTarget {
    PolarTargetCatalogEntry entry;
    std::string source;     // how it was chosen ("polar_number_config", ...)
    bool fallback = false;  // from the settings selection or the catalog default
    PolarTargetTable table;
};

// The ASCII digits of the text read as a decimal; 0 without digits or above 2147483647.
uint32_t parse_digits_number(std::string_view text);
// ASCII letters and digits only, upper-cased ("hsb-2" gives "HSB2").
std::string normalize_config_token(std::string_view text);

// The entry a catalog file name describes, or none when it has fewer than five parts.
std::optional<PolarTargetCatalogEntry> parse_catalog_file_name(std::string_view name, std::string_view content);

// The built-in catalog, in catalog order (rebuilt on each call).
std::vector<PolarTargetCatalogEntry> polar_target_catalog();

// The polar that applies to a log: none without a match (and for logs that are no SailGP CSV
// logs), or the parser's message when the chosen table does not parse.
Result<std::optional<ResolvedPolarTarget>, std::string> resolve_polar_target(
    const log_metadata::LogMetadata& metadata, const std::optional<std::string>& fallback_file_name);

// "Polar CSV is empty" or "Polar CSV has no numeric target surface" when nothing reads.
Result<PolarTargetTable, std::string> parse_polar_csv(std::string_view text);

// The target speed in knots at |angle| and the wind speed (km/h), interpolated between the
// bracketing rows and columns; not clamped, so it may be negative or NaN.
std::optional<double> interpolate_polar_target_speed_kn(const PolarTargetTable& table, double angle_deg,
                                                        double wind_speed_kmh);

}  // namespace tillerwise::core::polar_target
