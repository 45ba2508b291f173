#pragma once
// Stand-in for the library thumbnail of sw2/thumbnail.hpp (see README.md in this folder): the
// same signatures, with an outline that is always empty, so that files carry the thumbnail
// keys of an empty thumbnail until the real builder is merged.

#include "json/value.hpp"
#include "sw2/parsed_columnar.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tillerwise::core::sw2_v4::interim {

struct Sw2ThumbData {
    std::string points;
    std::string lat_lon;
};

struct LibraryThumbnailPayload {
    std::string contract_name;
    uint32_t contract_version = 0;
    uint32_t schema_version = 0;
    std::string algorithm;
    uint64_t max_points = 0;
    uint64_t point_count = 0;
    double view_box_width = 0.0;
    double view_box_height = 0.0;
    std::string points;
    std::optional<std::string> empty_reason;
    std::string source;
};

Sw2ThumbData build_sw2_thumb_data_from_core(const sw2::Sw2ParsedColumnar& columnar, uint64_t max_points);
LibraryThumbnailPayload library_thumbnail_payload_from_points(std::string_view points, uint64_t max_points);
void write_thumbnail_metadata_keys(json::Value& metadata, const LibraryThumbnailPayload& payload,
                                   std::string_view lat_lon);

}  // namespace tillerwise::core::sw2_v4::interim
