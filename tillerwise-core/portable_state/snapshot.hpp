/*
 * Pairs plain value records with the contracts that tie their members to JSON names. The root
 * snapshot owns the logs and the value registry, and each log owns its buffers, which metric
 * sources and multiscale levels name by id instead of by pointer. The records hold whatever text
 * and numbers they are given, so unknown kinds or mismatched lengths can survive reading and be
 * reported by validation. The buffer decoders work without a prior validation, but they check only
 * the scalar type and the hex text, not the declared lengths.
 */
#pragma once
// The portable state snapshot from which a session is restored: its records, their JSON
// contracts (one description each; every decoder, array form, key matcher and writer comes
// from it), the packed buffer decoders and the whole-snapshot validation.

#include "base/result.hpp"
#include "json/codec.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "log_metadata/log_metadata.hpp"
#include "portable_state/hex_data.hpp"
#include "portable_state/typed_buffer.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::portable_state {

// These texts serve twice: as the initial contract names of new records and as the names
// validation expects. Changing one makes validation refuse snapshots stored under the old name.
inline constexpr std::string_view kCoreStateSnapshotContract = "TillerwiseCoreStateSnapshot";
inline constexpr std::string_view kLeanLogSnapshotContract = "TillerwiseLeanLogSnapshot";
inline constexpr std::string_view kMetricSourceDescriptorContract = "TillerwiseMetricSourceDescriptor";
inline constexpr std::string_view kPackedBufferContract = "TillerwisePackedBuffer";
inline constexpr std::string_view kValueRegistrySnapshotContract = "TillerwiseValueRegistrySnapshot";
// Validation compares this text exactly and has no list of alternatives.
inline constexpr std::string_view kKeyNormalization = "clean_csv_header_v1";
inline constexpr std::string_view kDefaultDefinitionKey = "defaultvalues";

// Validation asks only that both numbers be finite. Comparison is by member, so an origin holding
// NaN is unequal even to its own copy, and so is a snapshot that contains it.
struct CommonOrigin {
    double lat = 0;
    double lon = 0;
    friend bool operator==(const CommonOrigin&, const CommonOrigin&) = default;
};

// Revision numbers of the whole state. Validation does not read them, so no value is refused there
// and nothing ties them to the revisions kept in each log.
struct RevisionSnapshot {
    uint64_t model_revision = 0;
    uint64_t metadata_revision = 0;
    uint64_t value_revision = 0;
    uint64_t derived_revision = 0;
    uint64_t subset_revision = 0;
    uint64_t multiscale_revision = 0;
    uint64_t maneuver_revision = 0;
    uint64_t selection_revision = 0;
    uint64_t projection_revision = 0;
    friend bool operator==(const RevisionSnapshot&, const RevisionSnapshot&) = default;
};

// Revision numbers of a single log. They share two names with RevisionSnapshot but are separate
// values that validation does not compare.
struct LeanLogRevisions {
    uint64_t derived_revision = 0;
    uint64_t projection_revision = 0;
    friend bool operator==(const LeanLogRevisions&, const LeanLogRevisions&) = default;
};

// Ids of buffers in the same log. Values is needed for every source; indexes and timestamps are
// needed only when the storage mode is piecewise_constant, and validation does not resolve them
// for a dense source.
struct MetricBufferReferences {
    std::string values;
    std::optional<std::string> indexes;
    std::optional<std::string> timestamps;
    friend bool operator==(const MetricBufferReferences&, const MetricBufferReferences&) = default;
};

// Says how one series of a log is stored. A dense series in a log of 1000 rows has row count 1000
// and sample count 1000; a piecewise_constant one with 12 stored samples has 1000 and 12, and its
// three buffers hold 12 elements each.
struct MetricSourceDescriptor {
    std::string contract_name{kMetricSourceDescriptorContract};
    uint32_t contract_version = 1;
    std::string key;
    // Kind and storage mode are kept as text, not as enumerations, so an unknown word can be read,
    // compared and then reported by validation.
    std::string source_kind;
    std::string storage_mode;
    uint64_t row_count = 0;
    uint64_t sample_count = 0;
    MetricBufferReferences buffers;
    // Free-form JSON that validation does not inspect.
    std::optional<json::Value> metadata;
    friend bool operator==(const MetricSourceDescriptor&, const MetricSourceDescriptor&) = default;
};

// Ids of buffers in the same log. All three are required, unlike the references of a metric
// source, and an id that resolves to nothing is reported as a missing buffer.
struct MultiscaleBufferReferences {
    std::string timestamps;
    std::string values;
    std::string row_indexes;
    friend bool operator==(const MultiscaleBufferReferences&, const MultiscaleBufferReferences&) = default;
};

// One reduced or full resolution of a value is described by three buffers of equal length.
struct MultiscaleLevel {
    std::string level_id;
    // Validation does not relate the stride to the length or to the row indexes; only the length
    // is compared with the buffers.
    uint64_t stride = 0;
    uint64_t length = 0;
    std::string source;
    std::optional<double> created_at_ms;
    MultiscaleBufferReferences buffers;
    friend bool operator==(const MultiscaleLevel&, const MultiscaleLevel&) = default;
};

// Levels must be sorted by level id as text, not as numbers: "10" comes before "2". Values are
// likewise sorted by key within the log.
struct MultiscaleValue {
    std::string key;
    std::optional<double> updated_at_ms;
    std::vector<MultiscaleLevel> levels;
    friend bool operator==(const MultiscaleValue&, const MultiscaleValue&) = default;
};

// Validation asks for groups sorted by name and keys sorted within the group, both without
// repeats. It does not look the keys up among the metric sources.
struct DerivedGroup {
    std::string group;
    std::vector<std::string> keys;
    friend bool operator==(const DerivedGroup&, const DerivedGroup&) = default;
};

// The value is not optional, so a JSON null is held as a value of its own and not as an absent
// one.
struct PortableAnnotation {
    std::string key;
    json::Value value;  // null is a value here
    friend bool operator==(const PortableAnnotation&, const PortableAnnotation&) = default;
};

// Carried along with the log without any validation rule: neither the order of the annotations nor
// repeated keys are checked. Maneuver data, unlike an annotation's value, can be absent.
struct AuxiliaryState {
    std::optional<json::Value> maneuver_data;
    std::vector<PortableAnnotation> annotations;
    friend bool operator==(const AuxiliaryState&, const AuxiliaryState&) = default;
};

// Holds an array in three measures that have to agree: elements, bytes and hex characters. Three
// f32 values mean length 3, byte length 12 and 24 characters. Setting the members by hand can
// break that agreement, which validation reports but the decoders do not notice.
struct PackedBuffer {
    std::string contract_name{kPackedBufferContract};
    uint32_t contract_version = 1;
    std::string id;
    std::string scalar_type;
    std::string byte_order = "little";
    uint64_t length = 0;
    uint64_t byte_length = 0;
    std::string ownership = "owned_copy";
    std::string encoding = "hex";
    HexData data_hex;

    // A buffer of `values` with consistent lengths.
    template <typename T>
    static PackedBuffer of(std::string id, const std::vector<T>& values) {
        // The bytes are taken as they lie in memory while the byte order stays "little", so the
        // result is right only on a little-endian host. Two doubles give length 2 and byte length
        // 16.
        PackedBuffer out;
        out.id = std::move(id);
        out.scalar_type = std::string(scalar_type_name(scalar_type_of<T>()));
        out.length = values.size();
        out.byte_length = values.size() * sizeof(T);
        // An empty vector gives a span of size zero, whatever its data pointer is, and so a buffer
        // with empty text.
        out.data_hex = HexData::from_bytes(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(values.data()), values.size() * sizeof(T)));
        return out;
    }

    // "buffer {} has invalid lowercase hex"
    Result<SharedBytes> decode_bytes() const;
    // "buffer {} is not f32" (f64, i32); a trailing partial element is ignored.
    Result<TypedBuffer> decode_f32() const;
    // The typed decoders do not convert: a buffer of f32 has to be read with decode_f32, and the
    // other two return an error for it.
    Result<TypedBuffer> decode_f64() const;
    Result<TypedBuffer> decode_i32() const;

    friend bool operator==(const PackedBuffer&, const PackedBuffer&) = default;
};

// One log with all the data it refers to. Ids of buffers are resolved only within the log, so two
// logs may use the same buffer id for different data.
struct LeanLogSnapshot {
    std::string contract_name{kLeanLogSnapshotContract};
    uint32_t contract_version = 1;
    // Must be non-empty and equal to the log id inside the metadata, and must be unique among the
    // logs of a snapshot.
    std::string log_id;
    // Rows of the log. Each metric source repeats this as its row count, a dense one also as its
    // sample count, and the change indexes of a piecewise source must stay below it. A change here
    // has to be carried to the sources.
    uint64_t length = 0;
    log_metadata::LogMetadata metadata;
    LeanLogRevisions revisions;
    std::optional<double> created_at_ms;
    // Must be sorted without repeats; validation does not compare them with the keys of the metric
    // sources.
    std::vector<std::string> value_keys;
    // Has to be in the order of canonical_source_less. It must also provide the core columns ts,
    // lat, lon, x, y and seq with their fixed scalar types, so a log without sources is not valid.
    std::vector<MetricSourceDescriptor> metric_sources;
    std::vector<MultiscaleValue> multiscale;
    std::vector<DerivedGroup> derived_groups;
    AuxiliaryState auxiliary_state;
    // Must be sorted by id without repeats. If an id does repeat, validation resolves references
    // to its first buffer.
    std::vector<PackedBuffer> buffers;
    friend bool operator==(const LeanLogSnapshot&, const LeanLogSnapshot&) = default;
};

// An extra named setting kept as text. Some code gives a meaning to particular names, as
// is_circular_locked does.
struct ValueExtensionField {
    std::string name;
    std::string value;
    friend bool operator==(const ValueExtensionField&, const ValueExtensionField&) = default;
};

struct ValueDefinition {
    std::string key;
    std::string show_name;
    std::string abbreviation;
    std::string units;
    std::string point_mode = "normal";
    std::string compare_mode = "higher";
    // Validation accepts 0 to 8.
    uint8_t digits_show = 0;
    // This and the next two numbers must be finite. The JSON form has null for a number that is
    // not.
    double add_gain = 1;
    double change_min_peak = 1;
    double change_min_time_ms = 1000;
    bool calc_travel = false;
    bool calc_changes = false;
    bool calc_rate = false;
    bool wind_recalc = false;
    // Must be true when an extension field locks the value as circular; it may also be true
    // without one.
    bool is_360_degrees = false;
    bool absolute = false;
    bool change_only = false;
    bool windward = false;
    bool legwise = false;
    bool fast_tree_base = false;
    // Must be sorted by name without repeats, with case taken into account.
    std::vector<ValueExtensionField> extension_fields;

    // An extension field named circularlocked (any ASCII case) whose trimmed value is true
    // (any ASCII case).
    bool is_circular_locked() const;

    friend bool operator==(const ValueDefinition&, const ValueDefinition&) = default;
};

// The registry's default entry as the front end leaves it: key "defaultvalues", defaults elsewhere.
inline ValueDefinition default_value_definition() {
    // Supplies the initial default definition of a new registry, which would otherwise have an
    // empty key and be refused by validation.
    ValueDefinition d;
    d.key = std::string(kDefaultDefinitionKey);
    return d;
}

// The default definition is kept apart from the rows, which must be sorted by key without repeats.
struct ValueRegistrySnapshot {
    std::string contract_name{kValueRegistrySnapshotContract};
    uint32_t contract_version = 1;
    std::string key_normalization{kKeyNormalization};
    ValueDefinition default_definition = default_value_definition();
    std::vector<ValueDefinition> rows;
    friend bool operator==(const ValueRegistrySnapshot&, const ValueRegistrySnapshot&) = default;
};

// A newly constructed snapshot is already valid: names and versions have their expected values,
// the origin is absent, there are no logs, and the registry has its default definition.
struct CoreStateSnapshot {
    std::string contract_name{kCoreStateSnapshotContract};
    uint32_t contract_version = 1;
    // May be absent. When present, both of its coordinates must be finite.
    std::optional<CommonOrigin> common_origin;
    RevisionSnapshot revisions;
    std::vector<LeanLogSnapshot> logs;
    ValueRegistrySnapshot value_registry;

    // Every rule checked, every violation reported as a message with its path, in order.
    Status<std::vector<std::string>> validate() const;

    friend bool operator==(const CoreStateSnapshot&, const CoreStateSnapshot&) = default;
};

// The rules of one log of a snapshot under `path` (for example "log"), every violation as a
// message with its path, in order; empty when the log is valid.
std::vector<std::string> validate_lean_log_snapshot(const LeanLogSnapshot& log, std::string_view path);

// Canonical source order: kind (core, value, derived, subset, then anything else), core keys
// in the order ts, lat, lon, x, y, seq (other core keys after them), then key bytes.
int source_kind_rank(std::string_view kind);
// A strict order: a source is never less than an equal one. Validation passes the current source
// first and its predecessor second, so true there means that the two are out of order.
bool canonical_source_less(const MetricSourceDescriptor& a, const MetricSourceDescriptor& b);

}  // namespace tillerwise::core::portable_state

namespace tillerwise::core::json {

// Each contract below is the link between JSON names and members. Validation messages spell the
// JSON names out as literals, so renaming a field here calls for the same change there.
template <>
struct RecordContract<portable_state::CommonOrigin> {
    using T = portable_state::CommonOrigin;
    static constexpr std::string_view name = "CommonOrigin";
    // Reading null as NaN lets a null coordinate get through decoding, so that validation can
    // report it by path together with other violations.
    static constexpr auto fields = std::make_tuple(field("lat", &T::lat).null_as_nan(), field("lon", &T::lon).null_as_nan());
};
// Names the forms compiled in snapshot.cpp, and the list there has to stay the same. Types differ
// in their lists.
TW_JSON_CODECS_EXTERN(portable_state::CommonOrigin, write_text, to_value);

template <>
struct RecordContract<portable_state::RevisionSnapshot> {
    using T = portable_state::RevisionSnapshot;
    static constexpr std::string_view name = "RevisionSnapshot";
    static constexpr auto fields = std::make_tuple(
        field("modelRevision", &T::model_revision), field("metadataRevision", &T::metadata_revision),
        field("valueRevision", &T::value_revision), field("derivedRevision", &T::derived_revision),
        field("subsetRevision", &T::subset_revision), field("multiscaleRevision", &T::multiscale_revision),
        field("maneuverRevision", &T::maneuver_revision), field("selectionRevision", &T::selection_revision),
        field("projectionRevision", &T::projection_revision));
};
TW_JSON_CODECS_EXTERN(portable_state::RevisionSnapshot, read_text, read_value, write_text, to_value);

template <>
struct RecordContract<portable_state::LeanLogRevisions> {
    using T = portable_state::LeanLogRevisions;
    static constexpr std::string_view name = "LeanLogRevisions";
    static constexpr auto fields = std::make_tuple(field("derivedRevision", &T::derived_revision),
                                                   field("projectionRevision", &T::projection_revision));
};
TW_JSON_CODECS_EXTERN(portable_state::LeanLogRevisions, read_text, read_value, to_value);

template <>
struct RecordContract<portable_state::MetricBufferReferences> {
    using T = portable_state::MetricBufferReferences;
    static constexpr std::string_view name = "MetricBufferReferences";
    // Only the two optional ids are marked as defaulted, which matches their use: a dense source
    // needs values alone.
    static constexpr auto fields = std::make_tuple(field("values", &T::values),
                                                   field("indexes", &T::indexes).defaulted(),
                                                   field("timestamps", &T::timestamps).defaulted());
};
TW_JSON_CODECS_EXTERN(portable_state::MetricBufferReferences, read_text, read_value);

template <>
struct RecordContract<portable_state::MetricSourceDescriptor> {
    using T = portable_state::MetricSourceDescriptor;
    static constexpr std::string_view name = "MetricSourceDescriptor";
    // Metadata is optional in the struct but not marked as defaulted here, unlike the optional ids
    // of MetricBufferReferences.
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("key", &T::key), field("sourceKind", &T::source_kind), field("storageMode", &T::storage_mode),
        field("rowCount", &T::row_count).usize(), field("sampleCount", &T::sample_count).usize(),
        field("buffers", &T::buffers), field("metadata", &T::metadata));
};
TW_JSON_CODECS_EXTERN(portable_state::MetricSourceDescriptor, read_text, read_value);

// Has no codec line of its own; the record appears in JSON as the buffers field of a
// MultiscaleLevel.
template <>
struct RecordContract<portable_state::MultiscaleBufferReferences> {
    using T = portable_state::MultiscaleBufferReferences;
    static constexpr std::string_view name = "MultiscaleBufferReferences";
    static constexpr auto fields = std::make_tuple(field("timestamps", &T::timestamps), field("values", &T::values),
                                                   field("rowIndexes", &T::row_indexes));
};

template <>
struct RecordContract<portable_state::MultiscaleLevel> {
    using T = portable_state::MultiscaleLevel;
    static constexpr std::string_view name = "MultiscaleLevel";
    static constexpr auto fields =
        std::make_tuple(field("levelId", &T::level_id), field("stride", &T::stride).usize(),
                        field("length", &T::length).usize(), field("source", &T::source),
                        field("createdAtMs", &T::created_at_ms), field("buffers", &T::buffers));
};
TW_JSON_CODECS_EXTERN(portable_state::MultiscaleLevel, read_text, read_value);

template <>
struct RecordContract<portable_state::MultiscaleValue> {
    using T = portable_state::MultiscaleValue;
    static constexpr std::string_view name = "MultiscaleValue";
    static constexpr auto fields = std::make_tuple(field("key", &T::key), field("updatedAtMs", &T::updated_at_ms),
                                                   field("levels", &T::levels));
};
TW_JSON_CODECS_EXTERN(portable_state::MultiscaleValue, read_text, read_value);

template <>
struct RecordContract<portable_state::DerivedGroup> {
    using T = portable_state::DerivedGroup;
    static constexpr std::string_view name = "DerivedGroup";
    static constexpr auto fields = std::make_tuple(field("group", &T::group), field("keys", &T::keys));
};
TW_JSON_CODECS_EXTERN(portable_state::DerivedGroup, read_text, read_value);

template <>
struct RecordContract<portable_state::PortableAnnotation> {
    using T = portable_state::PortableAnnotation;
    static constexpr std::string_view name = "PortableAnnotation";
    static constexpr auto fields = std::make_tuple(field("key", &T::key), field("value", &T::value));
};
TW_JSON_CODECS_EXTERN(portable_state::PortableAnnotation, read_text);

template <>
struct RecordContract<portable_state::AuxiliaryState> {
    using T = portable_state::AuxiliaryState;
    static constexpr std::string_view name = "AuxiliaryState";
    static constexpr auto fields =
        std::make_tuple(field("maneuverData", &T::maneuver_data), field("annotations", &T::annotations));
};
TW_JSON_CODECS_EXTERN(portable_state::AuxiliaryState, read_text, read_value);

template <>
struct RecordContract<portable_state::PackedBuffer> {
    using T = portable_state::PackedBuffer;
    static constexpr std::string_view name = "PackedBuffer";
    // The dataHex field goes through the codec of HexData, which accepts any string. Bad digits
    // therefore do not fail the reading but show up in validation or when the buffer is decoded.
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version), field("id", &T::id),
        field("scalarType", &T::scalar_type), field("byteOrder", &T::byte_order), field("length", &T::length).usize(),
        field("byteLength", &T::byte_length).usize(), field("ownership", &T::ownership),
        field("encoding", &T::encoding), field("dataHex", &T::data_hex));
};
TW_JSON_CODECS_EXTERN(portable_state::PackedBuffer, read_text, read_value, write_text);

template <>
struct RecordContract<portable_state::LeanLogSnapshot> {
    using T = portable_state::LeanLogSnapshot;
    static constexpr std::string_view name = "LeanLogSnapshot";
    // The nested records are described by their own contracts, so a change to one of them alters
    // the JSON of a log without a change here.
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("logId", &T::log_id), field("length", &T::length).usize(), field("metadata", &T::metadata),
        field("revisions", &T::revisions), field("createdAtMs", &T::created_at_ms), field("valueKeys", &T::value_keys),
        field("metricSources", &T::metric_sources), field("multiscale", &T::multiscale),
        field("derivedGroups", &T::derived_groups), field("auxiliaryState", &T::auxiliary_state),
        field("buffers", &T::buffers));
};
TW_JSON_CODECS_EXTERN(portable_state::LeanLogSnapshot, read_text, read_value, write_text, to_value);

// Like MultiscaleBufferReferences, this record has no codec line; it is reached through the
// extension fields of a ValueDefinition.
template <>
struct RecordContract<portable_state::ValueExtensionField> {
    using T = portable_state::ValueExtensionField;
    static constexpr std::string_view name = "ValueExtensionField";
    static constexpr auto fields = std::make_tuple(field("name", &T::name), field("value", &T::value));
};

// The three thresholds read null back as NaN: the writers put null where they are not finite,
// and validation then refuses them by name.
template <>
struct RecordContract<portable_state::ValueDefinition> {
    using T = portable_state::ValueDefinition;
    static constexpr std::string_view name = "ValueDefinition";
    static constexpr auto fields = std::make_tuple(
        field("key", &T::key), field("showName", &T::show_name), field("abbreviation", &T::abbreviation),
        field("units", &T::units), field("pointMode", &T::point_mode), field("compareMode", &T::compare_mode),
        field("digitsShow", &T::digits_show), field("addGain", &T::add_gain).null_as_nan(),
        field("changeMinPeak", &T::change_min_peak).null_as_nan(),
        field("changeMinTimeMs", &T::change_min_time_ms).null_as_nan(), field("calcTravel", &T::calc_travel),
        field("calcChanges", &T::calc_changes), field("calcRate", &T::calc_rate), field("windRecalc", &T::wind_recalc),
        field("is360Degrees", &T::is_360_degrees), field("absolute", &T::absolute),
        field("changeOnly", &T::change_only), field("windward", &T::windward), field("legwise", &T::legwise),
        field("fastTreeBase", &T::fast_tree_base), field("extensionFields", &T::extension_fields));
};
TW_JSON_CODECS_EXTERN(portable_state::ValueDefinition, read_text, read_value, write_text, to_value);

template <>
struct RecordContract<portable_state::ValueRegistrySnapshot> {
    using T = portable_state::ValueRegistrySnapshot;
    static constexpr std::string_view name = "ValueRegistrySnapshot";
    // The default definition and the rows share the contract of ValueDefinition, so null
    // thresholds are treated alike in both.
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("keyNormalization", &T::key_normalization), field("defaultDefinition", &T::default_definition),
        field("rows", &T::rows));
};
// Only the text writer is listed for the registry on its own, while the snapshot that contains it
// lists readers as well.
TW_JSON_CODECS_EXTERN(portable_state::ValueRegistrySnapshot, write_text);

template <>
struct RecordContract<portable_state::CoreStateSnapshot> {
    using T = portable_state::CoreStateSnapshot;
    static constexpr std::string_view name = "CoreStateSnapshot";
    // The root of the tree: the remaining contracts are reached from here through the origin, the
    // revisions, the logs and the registry.
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("commonOrigin", &T::common_origin), field("revisions", &T::revisions), field("logs", &T::logs),
        field("valueRegistry", &T::value_registry));
};
TW_JSON_CODECS_EXTERN(portable_state::CoreStateSnapshot, read_text, read_value, write_text, to_value);

}  // namespace tillerwise::core::json
