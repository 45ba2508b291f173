#pragma once
// The sailing-class registry: the boat classes the system knows (dimensions, outlines, GPS
// device position, heel policy of the wind estimate), loaded once from the embedded document,
// and the resolution of free class texts (a log's class, a typed name, a log name) to a class.

#include "base/result.hpp"
#include "json/record.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace tillerwise::core::sailing_class {

inline constexpr std::string_view kRegistryContractName = "TillerwiseSailingClassRegistry";
inline constexpr std::string_view kResolveRequestContractName = "TillerwiseSailingClassResolveBatchRequest";
inline constexpr std::string_view kResolveResultContractName = "TillerwiseSailingClassResolveBatchResult";
inline constexpr uint32_t kContractVersion = 1;

struct SailingClassPoint {
    double x = 0.0;
    double y = 0.0;
    friend bool operator==(const SailingClassPoint&, const SailingClassPoint&) = default;
};

// Metres; the GPS device at its default position is the origin, y points to the bow.
using SailingClassPolygon = std::vector<SailingClassPoint>;

struct SailingClassDefinition {
    std::string id;
    std::string display_name;
    uint32_t display_order = 0;
    double length_m = 0.0;
    double beam_m = 0.0;
    double max_width_position = 0.0;
    std::string hull_family;
    std::string swd_heel_policy;  // "leeward", "windward" or "unknown"
    std::string top_view_shape_id;
    std::string side_view_profile_id;
    std::string stern_view_profile_id;
    // x: fraction of the beam (0.5 is the centre line); y: fraction of the length from the bow.
    SailingClassPoint default_gps_device_location;
    bool has_class_gps_device_location = false;
    double maneuver_reference_length_m = 0.0;
    std::vector<SailingClassPolygon> hull_polygons_meters;
    std::vector<SailingClassPolygon> appendage_polygons_meters;
    friend bool operator==(const SailingClassDefinition&, const SailingClassDefinition&) = default;
};

// One inference candidate: a class id or alias key, plain and compact.
struct InferenceCandidate {
    std::string lower_id;  // empty for an alias
    std::string compact;
    std::size_t position = 0;
};

struct SailingClassRegistry {
    std::string contract_name;
    uint32_t contract_version = 0;
    std::string unknown_class_id;
    std::string registry_hash;  // "fnv1a64:" and 16 hex digits of the document bytes
    std::map<std::string, std::string> aliases;  // compact lower-case key to class id
    std::vector<SailingClassDefinition> classes;

    // Built at load; not part of the JSON form.
    std::map<std::string, std::size_t> id_index;        // exact id
    std::map<std::string, std::size_t> lower_id_index;  // lower-cased id
    std::map<std::string, std::size_t> compact_id_index;
    std::size_t unknown_position = 0;
    std::vector<InferenceCandidate> inference_candidates;  // longest first
};

struct SailingClassResolveRowRequest {
    std::string request_id;
    std::string sailing_class;
    std::optional<double> gps_device_offset_from_bow_m;
    bool infer_from_text = false;
    friend bool operator==(const SailingClassResolveRowRequest&, const SailingClassResolveRowRequest&) = default;
};

struct SailingClassResolveBatchRequest {
    std::string contract_name;
    uint32_t contract_version = 0;
    std::vector<SailingClassResolveRowRequest> rows;
    friend bool operator==(const SailingClassResolveBatchRequest&, const SailingClassResolveBatchRequest&) = default;
};

struct SailingClassResolution {
    std::string request_id;
    std::string source_text;  // trimmed
    std::string canonical_class_id;
    std::string display_name;
    bool known = false;
    double length_m = 0.0;
    double beam_m = 0.0;
    std::string hull_family;
    std::string top_view_shape_id;
    std::string side_view_profile_id;
    std::string stern_view_profile_id;
    // The origin when the device position is known (a custom offset or a class position).
    std::optional<SailingClassPoint> gps_device_point;
    SailingClassPoint effective_gps_device_location;
    double gps_device_offset_from_bow_m = 0.0;
    std::string gps_source;  // "custom", "class-default" or "midpoint-default"
    bool invalid_override = false;
    double maneuver_reference_length_m = 0.0;
    std::vector<SailingClassPolygon> hull_polygons_meters;  // moved along y by the GPS rule
    std::vector<SailingClassPolygon> appendage_polygons_meters;
    friend bool operator==(const SailingClassResolution&, const SailingClassResolution&) = default;
};

struct SailingClassResolveBatchResult {
    std::string contract_name{kResolveResultContractName};
    uint32_t contract_version = kContractVersion;
    std::string registry_hash;
    std::vector<SailingClassResolution> rows;
};

// ---- the registry -------------------------------------------------------------------------------

// The bytes of the embedded document.
std::string_view embedded_registry_document();

// Parses and checks a registry document and builds its indexes; the first failed check gives
// its message. The embedded registry is this applied once to the embedded document.
Result<SailingClassRegistry> load_sailing_class_registry(std::string_view document);

// The embedded registry, loaded on first use; the outcome (registry or load error) is kept for
// the life of the process and shared read-only.
const Result<SailingClassRegistry>& embedded_sailing_class_registry();

// "fnv1a64:" and the 16 lower-case hex digits of the 64-bit FNV-1a hash of `bytes`.
std::string fnv1a64_hash_text(std::string_view bytes);

// The ASCII letters and digits of `text`, in order.
std::string compact_class_token(std::string_view text);

// The class a text names: exact (any letter case), alias, compact id, then, with `infer`,
// the first candidate contained in the text. Nothing for empty text or no match.
std::optional<std::size_t> lookup_sailing_class(const SailingClassRegistry& registry, std::string_view text,
                                                bool infer_from_text);

// ---- resolution ---------------------------------------------------------------------------------

// The class of a text with the effective GPS device position; an unmatched text gives the
// unknown class. Fails only with the registry's load error.
Result<SailingClassResolution> resolve_sailing_class(std::string_view text, std::optional<double> gps_offset_from_bow_m,
                                                     bool infer_from_text);
SailingClassResolution resolve_in_registry(const SailingClassRegistry& registry, std::string_view text,
                                           std::optional<double> gps_offset_from_bow_m, bool infer_from_text);

Result<SailingClassResolveBatchResult> resolve_sailing_classes(const SailingClassResolveBatchRequest& request);

// The JSON text forms that the host passes through to the page.
Result<std::string> sailing_class_registry_json();
Result<std::string> resolve_sailing_classes_json(std::string_view request_text);

// Heel policy of the wind estimate for a class text (no inference): 0 unknown, 1 leeward,
// 2 windward; 0 as well for no match or a registry that failed to load.
uint8_t swd_heel_policy(std::string_view text);

}  // namespace tillerwise::core::sailing_class

namespace tillerwise::core::json {

template <>
struct RecordContract<sailing_class::SailingClassPoint> {
    using T = sailing_class::SailingClassPoint;
    static constexpr std::string_view name = "SailingClassPoint";
    static constexpr auto fields = std::make_tuple(field("x", &T::x), field("y", &T::y));
};
TW_JSON_CODECS_EXTERN(sailing_class::SailingClassPoint, read_text);

template <>
struct RecordContract<sailing_class::SailingClassDefinition> {
    using T = sailing_class::SailingClassDefinition;
    static constexpr std::string_view name = "SailingClassDefinition";
    static constexpr auto fields = std::make_tuple(
        field("id", &T::id), field("displayName", &T::display_name), field("displayOrder", &T::display_order),
        field("lengthM", &T::length_m), field("beamM", &T::beam_m), field("maxWidthPosition", &T::max_width_position),
        field("hullFamily", &T::hull_family), field("swdHeelPolicy", &T::swd_heel_policy).defaulted(),
        field("topViewShapeId", &T::top_view_shape_id), field("sideViewProfileId", &T::side_view_profile_id),
        field("sternViewProfileId", &T::stern_view_profile_id),
        field("defaultGpsDeviceLocation", &T::default_gps_device_location),
        field("hasClassGpsDeviceLocation", &T::has_class_gps_device_location),
        field("maneuverReferenceLengthM", &T::maneuver_reference_length_m),
        field("hullPolygonsMeters", &T::hull_polygons_meters),
        field("appendagePolygonsMeters", &T::appendage_polygons_meters));
};
TW_JSON_CODECS_EXTERN(sailing_class::SailingClassDefinition, read_text);

template <>
struct RecordContract<sailing_class::SailingClassRegistry> {
    using T = sailing_class::SailingClassRegistry;
    static constexpr std::string_view name = "SailingClassRegistry";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("unknownClassId", &T::unknown_class_id), field("registryHash", &T::registry_hash).defaulted(),
        field("aliases", &T::aliases), field("classes", &T::classes));
};
TW_JSON_CODECS_EXTERN(sailing_class::SailingClassRegistry, read_text);

template <>
struct RecordContract<sailing_class::SailingClassResolveRowRequest> {
    using T = sailing_class::SailingClassResolveRowRequest;
    static constexpr std::string_view name = "SailingClassResolveRowRequest";
    static constexpr unsigned options = kRefuseUnknownKeys;
    static constexpr auto fields = std::make_tuple(
        field("requestId", &T::request_id), field("sailingClass", &T::sailing_class),
        field("gpsDeviceOffsetFromBowM", &T::gps_device_offset_from_bow_m).defaulted(),
        field("inferFromText", &T::infer_from_text).defaulted(false));
};
TW_JSON_CODECS_EXTERN(sailing_class::SailingClassResolveRowRequest, read_text);

template <>
struct RecordContract<sailing_class::SailingClassResolveBatchRequest> {
    using T = sailing_class::SailingClassResolveBatchRequest;
    static constexpr std::string_view name = "SailingClassResolveBatchRequest";
    static constexpr unsigned options = kRefuseUnknownKeys;
    static constexpr auto fields =
        std::make_tuple(field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
                        field("rows", &T::rows).defaulted());
};
TW_JSON_CODECS_EXTERN(sailing_class::SailingClassResolveBatchRequest, read_text);

template <>
struct RecordContract<sailing_class::SailingClassResolution> {
    using T = sailing_class::SailingClassResolution;
    static constexpr std::string_view name = "SailingClassResolution";
    static constexpr auto fields = std::make_tuple(
        field("requestId", &T::request_id), field("sourceText", &T::source_text),
        field("canonicalClassId", &T::canonical_class_id), field("displayName", &T::display_name),
        field("known", &T::known), field("lengthM", &T::length_m), field("beamM", &T::beam_m),
        field("hullFamily", &T::hull_family), field("topViewShapeId", &T::top_view_shape_id),
        field("sideViewProfileId", &T::side_view_profile_id), field("sternViewProfileId", &T::stern_view_profile_id),
        field("gpsDevicePoint", &T::gps_device_point),
        field("effectiveGpsDeviceLocation", &T::effective_gps_device_location),
        field("gpsDeviceOffsetFromBowM", &T::gps_device_offset_from_bow_m), field("gpsSource", &T::gps_source),
        field("invalidOverride", &T::invalid_override),
        field("maneuverReferenceLengthM", &T::maneuver_reference_length_m),
        field("hullPolygonsMeters", &T::hull_polygons_meters),
        field("appendagePolygonsMeters", &T::appendage_polygons_meters));
};

template <>
struct RecordContract<sailing_class::SailingClassResolveBatchResult> {
    using T = sailing_class::SailingClassResolveBatchResult;
    static constexpr std::string_view name = "SailingClassResolveBatchResult";
    static constexpr auto fields =
        std::make_tuple(field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
                        field("registryHash", &T::registry_hash), field("rows", &T::rows));
};

}  // namespace tillerwise::core::json
