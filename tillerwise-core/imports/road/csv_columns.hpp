#pragma once
// Header texts of CSV logs as canonical column keys: the core columns (time, latitude,
// longitude), speed and course over ground derived from look-alike columns, speed unit scales
// and the true or magnetic reference of every bearing column.

#include "json/value.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::imports {

// The field key of a header with units in brackets dropped, a boat prefix ("b1_", "b12_")
// removed and the shared aliases applied ("ISODateTimeUTC" -> "timestamp", "Lat [deg]" ->
// "latitude", "Apparent Wind Speed" -> "aws_kn").
std::string canonical_core_column_key(std::string_view header);

std::vector<std::string> collect_canonical_column_keys(const std::vector<std::string>& fields);

// "timestamp", "latitude" or "lat", and "longitude", "lon" or "lng" among the keys (exact).
bool find_core_csv_columns(const std::vector<std::string>& keys);

// The key the canonical CSV reader uses: "e1-racing-csv" keeps a "trim" column as "trim".
std::string canonical_key_for_provider(std::string_view provider_id, std::string_view header);

// The key the declarative CSV engine uses: the provider's own aliases first.
std::string map_declarative_core_columns(std::string_view provider_id, std::string_view header);

// A value column read from another column: "sog" or "cog", the source column and its scale.
struct DerivedColumn {
    std::string name;
    std::size_t column_index = 0;
    float scale = 1.0f;
    friend bool operator==(const DerivedColumn&, const DerivedColumn&) = default;
};

// "sog" from the first speed-like column when no "sog" key exists (km/h and "boat speed"
// columns scaled to knots unless `knots`), then "cog" from the first heading-like column when
// no "cog" key exists.
std::vector<DerivedColumn> derive_sog_cog_columns(const std::vector<std::string>& keys,
                                                  const std::vector<std::string>& fields, bool knots);

// The factor that turns a speed column into knots (1.0 for other columns).
float infer_speed_unit_scale(std::string_view provider_id, std::string_view header, std::string_view key);

// Bearing source metadata of the bearing columns ("cog", "heading", "twd", ...): "true",
// "magnetic" or "unknown" per key, sorted by key; null when there is none.
json::Value csv_heading_reference_metadata(const std::vector<std::string>& fields,
                                           const std::vector<std::string>& keys);

}  // namespace tillerwise::core::imports
