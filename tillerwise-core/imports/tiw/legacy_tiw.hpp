#pragma once
// The system's earlier .tiw logs: a binary form (optional "TIW" magic, track preview, header
// lines, a "|"-separated column line and big-endian records) and a JSON cache form ("TWCACHE1",
// a line feed, then a JSON document).

#include "base/result.hpp"
#include "imports/road/canonical_columnar.hpp"
#include "imports/road/native_import.hpp"
#include "json/value.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::imports {

// The base name without its last extension, trimmed ("C:\logs\race3.final.tiw" gives
// "race3.final"); the title of a .tiw log that has none.
std::string tiw_name_from_file_name(std::string_view file_name);
inline std::string legacy_tiw_title_from_file_name(std::string_view file_name) {
    return tiw_name_from_file_name(file_name);
}

struct TiwCachePoint {
    double ts = 0.0;
    double lat = 0.0;
    double lon = 0.0;
    json::Members members;
};

// A point for a row object whose "ts", "lat" and "lon" are numbers; none otherwise.
std::optional<TiwCachePoint> tiw_cache_point(const json::Value& row);
// The points of a "rows" member (missing or not a list: none).
std::vector<TiwCachePoint> tiw_cache_points(const json::Value* rows);

struct TiwHeader {
    std::vector<std::string> lines;
    uint32_t version = 0;
    std::size_t end = 0;  // offset after the header
};

Result<TiwHeader> read_tiw_header(std::span<const uint8_t> bytes);
json::Value tiw_header_metadata(const std::vector<std::string>& lines);
json::Value copy_tiw_cache_metadata(const json::Value& document);
std::optional<std::string> tiw_metadata_title(const json::Value& meta);
void apply_tiw_title_defaults(json::Value& meta, std::string_view file_name);
// The values of a cache row: finite numbers other than the time and position members, under
// their normalised names.
std::vector<std::pair<std::string, float>> tiw_cache_row_values(const json::Value& row);
std::optional<ParsedTelemetryRow> parse_tiw_cache_row(const json::Value& row);

// Provider "legacy-tiw": either form into the canonical columnar log.
Result<NativeParsedImport> parse_legacy_tiw_import(const std::vector<uint8_t>& bytes, std::string_view file_name,
                                                   std::optional<json::Value> metadata_patch);

}  // namespace tillerwise::core::imports
