#pragma once
// FIT activity import: one timed row per record message, with position, speed, altitude, course
// over ground and a float32 column for every numeric value, and the lossless source archive in
// the log's metadata under extensions -> "org.tillerwise.fit.v1".

#include "base/result.hpp"
#include "imports/fit/fit_archive.hpp"
#include "imports/road/native_import.hpp"
#include "json/value.hpp"

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::imports::fit {

Result<NativeParsedImport> parse_fit_import(std::vector<uint8_t> bytes, std::string_view file_name,
                                            std::optional<json::Value> metadata_patch);

// The developer data index of a developer field; nothing for a standard field.
std::optional<uint8_t> is_fit_developer_field(const FitDecodedField& field);

// Degrees of the first standard field of that name with a usable number (semicircles
// converted); nothing when there is none.
std::optional<double> fit_position_degrees(const std::vector<FitDecodedField>& fields, std::string_view name);

// {"key": key, "patch": {...}} for a FIT column first seen in `field`.
json::Value fit_value_registry_patch(const std::string& key, const FitDecodedField& field);

struct FitCogCounts {
    int32_t source = 0;
    int32_t derived = 0;
};

// Course over ground of sorted rows: the source COG where a record carried one, else the
// bearing between neighbouring distinct fixes of a regular chain. Fills "cog" and
// "fit_cog_derived" and adds the flag column's patch to the registry when a row got a COG.
FitCogCounts derive_fit_course_over_ground(std::vector<FitActivityRow>& rows,
                                           std::map<std::string, json::Value>& registry);

// A sorted row as the course over ground reads it.
struct FitCogRow {
    double time = 0;  // ms since the Unix epoch
    double latitude = 0;
    double longitude = 0;
    double source_cog = NAN;  // NaN: none
    uint32_t segment = 0;
};

// The same per row, without touching the rows: `cog` and `derived_flag` get one value per row
// (NaN where the row has no COG; the flag 0 for a source COG, 1 for a derived one).
FitCogCounts fit_course_over_ground_values(const std::vector<FitCogRow>& rows, std::vector<float>& cog,
                                           std::vector<float>& derived_flag);
// The registry patch of the "fit_cog_derived" column.
json::Value fit_cog_derived_patch();

// The initial great-circle bearing in degrees [0, 360); nothing when undefined.
std::optional<double> fit_bearing_degrees(double lat1, double lon1, double lat2, double lon2);

}  // namespace tillerwise::core::imports::fit
