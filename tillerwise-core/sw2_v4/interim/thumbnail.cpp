/*
 * Supplies an empty thumbnail whatever the log or points, and copies a payload's version,
 * algorithm and point figures into a log's metadata.
 */
#include "sw2_v4/interim/thumbnail.hpp"

#include <algorithm>

namespace tillerwise::core::sw2_v4::interim {

Sw2ThumbData build_sw2_thumb_data_from_core(const sw2::Sw2ParsedColumnar&, uint64_t) { return {}; }

LibraryThumbnailPayload library_thumbnail_payload_from_points(std::string_view, uint64_t max_points) {
    LibraryThumbnailPayload p;
    p.contract_name = "TillerwiseLibraryThumbnailPayload";
    p.contract_version = 1;
    p.schema_version = 1;
    p.algorithm = "movement_lod_v1";
    // A request below 12 is raised to 12, so 0 gives 12 while 200 stays 200.
    p.max_points = std::max<uint64_t>(max_points, 12);
    p.view_box_width = 100.0;
    p.view_box_height = 60.0;
    // `points` and `point_count` keep their defaults, empty and 0, in line with this reason.
    p.empty_reason = "insufficient_location_points";
    p.source = "empty";
    return p;
}

void write_thumbnail_metadata_keys(json::Value& metadata, const LibraryThumbnailPayload& payload, std::string_view) {
    // Metadata of another kind is left untouched.
    if (!metadata.is_object()) return;
    metadata.set("thumbnailSchemaVersion", json::Value::unsigned_integer(payload.schema_version));
    metadata.set("thumbnailAlgorithm", json::Value::string(payload.algorithm));
    metadata.set("thumbnailMaxPoints", json::Value::unsigned_integer(payload.max_points));
    metadata.set("thumbnailPointCount", json::Value::unsigned_integer(payload.point_count));
    json::Members& members = metadata.members();
    // Outline keys from an earlier write are removed, so that an old outline does not stay beside
    // the new point count.
    members.erase(std::remove_if(members.begin(), members.end(),
                                 [](const json::Member& m) { return m.first == "thumbnailPoints" || m.first == "thumbnailLatLon"; }),
                  members.end());
}

}  // namespace tillerwise::core::sw2_v4::interim
