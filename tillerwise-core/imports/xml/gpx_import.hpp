#pragma once
// The GPX track reader (provider "gpx"): track points of every track segment, speed and course
// derived from neighbours where a point has none, points in time order.

#include "base/result.hpp"
#include "imports/road/csv_import_result.hpp"
#include "json/value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::imports {

// The race-tracking service whose GPX files give speeds in knots, by the host of the creator
// URL (with or without "www.").
inline constexpr std::string_view kGpxKnotsCreatorHost = "tractrac.com";

// The speed unit a creator text selects: true for knots.
bool gpx_creator_uses_knots(std::string_view creator, std::string_view knots_host = kGpxKnotsCreatorHost);

// Fails with "GPX import bytes are empty.", "Invalid GPX root element." or "GPX has no valid
// track points: source points=<n>, invalid core points=<n>.".
Result<NativeImportParseResult> parse_gpx_import(const std::vector<uint8_t>& bytes, std::string_view file_name,
                                                 std::optional<json::Value> metadata_patch);
// The same, consuming the bytes: what has been read is released while the rest is read.
Result<NativeImportParseResult> parse_gpx_import(std::vector<uint8_t>&& bytes, std::string_view file_name,
                                                 std::optional<json::Value> metadata_patch);

}  // namespace tillerwise::core::imports
