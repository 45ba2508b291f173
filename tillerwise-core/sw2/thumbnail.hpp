#pragma once
// The library thumbnail of a log: a small outline of its track ("movement_lod_v1") in a
// 100 x 60 view box, the payload the log library draws, and the thumbnail keys that the
// encoder stores in a file's metadata so the outline can be reused without the telemetry.

#include "json/record.hpp"
#include "json/value.hpp"
#include "sw2/meta_only.hpp"
#include "sw2/parsed_columnar.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tillerwise::core::sw2 {

inline constexpr std::string_view kLibraryThumbnailContractName = "TillerwiseLibraryThumbnailPayload";
inline constexpr uint32_t kLibraryThumbnailContractVersion = 1;
inline constexpr uint32_t kThumbnailSchemaVersion = 1;
inline constexpr std::string_view kThumbnailAlgorithm = "movement_lod_v1";
inline constexpr uint64_t kMinThumbnailPoints = 12;
inline constexpr double kThumbnailViewBoxWidth = 100.0;
inline constexpr double kThumbnailViewBoxHeight = 60.0;

// Empty reasons and sources.
inline constexpr std::string_view kThumbnailMissingOrObsolete = "missing_or_obsolete_metadata";
inline constexpr std::string_view kThumbnailInsufficientPoints = "insufficient_location_points";
inline constexpr std::string_view kThumbnailInvalidPoints = "invalid_normalized_points";
inline constexpr std::string_view kThumbnailSourceEmbedded = "embedded";
inline constexpr std::string_view kThumbnailSourceRebuilt = "rebuilt";
inline constexpr std::string_view kThumbnailSourceEmpty = "empty";

// The outline as view-box points ("90.4,14.7 90.9,17.1") and as positions with seven
// decimals ("54.1234567,10.1234567 ..."); both empty when fewer than two points can be drawn.
struct Sw2ThumbData {
    std::string points;
    std::string lat_lon;
    friend bool operator==(const Sw2ThumbData&, const Sw2ThumbData&) = default;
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
    std::optional<std::string> empty_reason;  // left out of the JSON when absent
    std::string source;
    friend bool operator==(const LibraryThumbnailPayload&, const LibraryThumbnailPayload&) = default;
};

// The "movement_lod_v1" outline of the core columns with at most max(max_points, 12) points.
Sw2ThumbData build_sw2_thumb_data_from_core(const Sw2ParsedColumnar& columnar, uint64_t max_points);

// The outline of the core columns as a payload ("rebuilt").
LibraryThumbnailPayload build_library_thumbnail_payload_from_core(const Sw2ParsedColumnar& columnar, uint64_t max_points);

// The payload of a points text (trimmed): its points when it holds at least two valid ones,
// otherwise empty with "invalid_normalized_points" or "insufficient_location_points".
LibraryThumbnailPayload library_thumbnail_payload_from_points(std::string_view points, uint64_t max_points);

// The thumbnail stored in a file's metadata ("embedded"), when it was made by this algorithm
// for the same maximum and its points check out; nothing otherwise (the caller rebuilds).
std::optional<LibraryThumbnailPayload> library_thumbnail_payload_from_meta(const Sw2MetaOnly& meta,
                                                                           uint64_t max_points);

LibraryThumbnailPayload empty_library_thumbnail_payload(uint64_t max_points, std::string_view empty_reason,
                                                        std::string_view source);

// Whether every blank-separated piece is "x,y" with 0 <= x <= 100 and 0 <= y <= 60, and how
// many pieces there are.
struct ThumbnailPointsCheck {
    bool valid = false;
    std::size_t count = 0;
};
ThumbnailPointsCheck check_thumbnail_points_text(std::string_view points);

// Writes the thumbnail keys of `payload` into a metadata object: schema version, algorithm,
// maximum and count, and the points and positions texts (removed when the payload is empty).
// A value that is not an object is left alone.
void write_thumbnail_metadata_keys(json::Value& metadata, const LibraryThumbnailPayload& payload,
                                   std::string_view lat_lon);

// The payload as a value tree (10 keys, 11 with `emptyReason`).
json::Value serialize_library_thumbnail_payload_value(const LibraryThumbnailPayload& payload);

}  // namespace tillerwise::core::sw2

namespace tillerwise::core::json {

template <>
struct RecordContract<sw2::LibraryThumbnailPayload> {
    using T = sw2::LibraryThumbnailPayload;
    static constexpr std::string_view name = "LibraryThumbnailPayload";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("schemaVersion", &T::schema_version), field("algorithm", &T::algorithm),
        field("maxPoints", &T::max_points), field("pointCount", &T::point_count),
        field("viewBoxWidth", &T::view_box_width), field("viewBoxHeight", &T::view_box_height),
        field("points", &T::points), field("emptyReason", &T::empty_reason).omit_when_absent(),
        field("source", &T::source));
};
TW_JSON_CODECS_EXTERN(sw2::LibraryThumbnailPayload, write_text);

}  // namespace tillerwise::core::json
