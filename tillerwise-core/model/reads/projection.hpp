/*
 * Defines plain value records that carry copies of session state, so a projection can be kept or
 * encoded apart from the session. In the incremental exchange the caller sends a
 * KnownAuxiliaryState per log it holds, and each log comes back with transfer variants that either
 * carry data or name a revision to reuse. The two log descriptors deliberately repeat most member
 * names, because one template in projection.cpp fills both. In the JSON half, field names,
 * defaults and omission rules sit beside the records, and the variants are told apart by a "mode"
 * tag.
 */
#pragma once
// Projection reads: the description of every resident log that the page copies (metadata,
// metric sources with their storage, multiscale levels, derived groups, auxiliary state), in the
// full form of version 1 and the incremental form of version 2, with the records of both and
// their JSON contracts, and the reads themselves; buffers are fetched apart
// (projection_source.hpp).

#include "base/result.hpp"
#include "calculation_timing/calculation_timing.hpp"
#include "diagnostics/diagnostics.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "log_metadata/log_metadata.hpp"
#include "model/reads/maneuver_dataset.hpp"
#include "portable_state/snapshot.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tillerwise::core::model {

class CoreSession;
struct ResidentLeanLog;

inline constexpr std::string_view kSessionReadProjectionContract = "TillerwiseCoreSessionReadProjection";
inline constexpr std::string_view kLogReadDescriptorContract = "TillerwiseCoreLogReadDescriptor";
// Together with version 2 this is matched exactly by read_incremental_projection; any other name
// or version is refused.
inline constexpr std::string_view kIncrementalReadProjectionRequestContract =
    "TillerwiseCoreSessionIncrementalReadProjectionRequest";
inline constexpr std::string_view kIncrementalSessionReadProjectionContract =
    "TillerwiseCoreSessionIncrementalReadProjection";
inline constexpr std::string_view kIncrementalLogReadDescriptorContract = "TillerwiseCoreIncrementalLogReadDescriptor";

// The finite time span of a log's ts column, ms since the epoch.
struct LogCoverage {
    // The two ends come from the ts column's finite range. The zeros are mere initial values: a
    // log without such a range has no LogCoverage at all.
    double start_ts = 0;
    double end_ts = 0;
    friend bool operator==(const LogCoverage&, const LogCoverage&) = default;
};

// Describes one column of a log without its values, so its size does not grow with the number of
// rows.
struct MetricSourceReadDescriptor {
    std::string key;
    std::string source_kind;   // "core", "value", "derived", "subset"
    std::string storage_mode;  // "dense", "piecewise_constant"
    // A snapshot taken at the time of the read. The same column can be "deferred" in one
    // projection and "resident" in a later one, since read_metrics decodes the deferred columns
    // its queries need.
    std::string residency;     // "resident", "deferred"
    uint64_t row_count = 0;
    // Kept apart from row_count, since a piecewise_constant column need not store a sample for
    // each row. Don't size a row buffer from it.
    uint64_t sample_count = 0;
    std::optional<json::Value> metadata;
    friend bool operator==(const MetricSourceReadDescriptor&, const MetricSourceReadDescriptor&) = default;
};

// One entry of a value's level list. It gives the level's id and shape but none of its data.
struct MultiscaleLevelReadDescriptor {
    std::string level_id;
    uint64_t stride = 0;
    uint64_t length = 0;
    std::string source;
    std::optional<double> created_at_ms;
    friend bool operator==(const MultiscaleLevelReadDescriptor&, const MultiscaleLevelReadDescriptor&) = default;
};

struct MultiscaleValueReadDescriptor {
    std::string key;
    std::optional<double> updated_at_ms;
    // Listed in the order the log holds them. The list can be empty while the key is still
    // reported.
    std::vector<MultiscaleLevelReadDescriptor> levels;
    friend bool operator==(const MultiscaleValueReadDescriptor&, const MultiscaleValueReadDescriptor&) = default;
};

struct LogReadDescriptor {
    // Absent when the log has no finite time range. Coverage belongs to this full form alone:
    // IncrementalLogReadDescriptor has no such member, and the shared fill step leaves it to
    // log_read_descriptor.
    std::optional<LogCoverage> coverage;
    std::string contract_name{kLogReadDescriptorContract};
    uint32_t contract_version = 1;
    uint64_t log_handle = 0;
    std::string log_id;
    uint64_t length = 0;
    log_metadata::LogMetadata metadata;
    portable_state::LeanLogRevisions revisions;
    std::optional<double> created_at_ms;
    std::vector<std::string> value_keys;
    std::vector<MetricSourceReadDescriptor> metric_sources;  // column order: kind, then key
    std::vector<MultiscaleValueReadDescriptor> multiscale;
    std::vector<portable_state::DerivedGroup> derived_groups;
    // The complete snapshot, copied on each full read whether or not the caller already has it.
    // The incremental form puts maneuver_summary and auxiliary_transfer in its place.
    portable_state::AuxiliaryState auxiliary_state;
    friend bool operator==(const LogReadDescriptor&, const LogReadDescriptor&) = default;
};

struct SessionReadProjection {
    std::string contract_name{kSessionReadProjectionContract};
    uint32_t contract_version = 1;
    std::optional<portable_state::CommonOrigin> common_origin;
    portable_state::RevisionSnapshot revisions;
    // Holds the handles that resolve to a log, so it may be shorter than the session's handle
    // list.
    std::vector<LogReadDescriptor> logs;  // handle order
    friend bool operator==(const SessionReadProjection&, const SessionReadProjection&) = default;
};

// ---- incremental read --------------------------------------------------------------------------

// What the page holds for one log.
struct KnownAuxiliaryState {
    // Must not be blank and must be unique within a request, as a repeated id fails the whole
    // read.
    std::string log_id;
    // 0 is refused, so the default has to be overwritten.
    uint64_t log_handle = 0;
    // Compared with the log's handle_text. Id, handle and this identity must all match before
    // either revision below is looked at; otherwise the log is treated as one the page holds
    // nothing for.
    std::string resident_identity;
    // Compared for equality with the log's current revision, independently of annotation_revision.
    // If the page holds maneuver 5 and annotations 2 while the log is at 5 and 3, the summary is
    // reused and the annotations are sent.
    uint64_t maneuver_revision = 0;
    uint64_t annotation_revision = 0;
    friend bool operator==(const KnownAuxiliaryState&, const KnownAuxiliaryState&) = default;
};

// A default-constructed request is refused: its name is empty and its version is 0, where the read
// wants the contract name above and version 2.
struct IncrementalReadProjectionRequest {
    std::string contract_name;
    uint32_t contract_version = 0;
    // May be empty, which is how a first read asks for everything in full. Entries for logs that
    // are no longer resident have no effect on the answer.
    std::vector<KnownAuxiliaryState> known_auxiliary;
    // Has to agree with the defaulted(true) in the JSON contract, so that a request built in code
    // and one parsed without the field behave alike.
    bool include_source_fingerprints = true;
    friend bool operator==(const IncrementalReadProjectionRequest&, const IncrementalReadProjectionRequest&) = default;
};

// The page already holds this revision ("reuse").
struct TransferReuse {
    // The log's current revision, which in this case equals the one the page reported. It serves
    // both transfer variants, so the field it sits in tells which component is meant.
    uint64_t revision = 0;
    friend bool operator==(const TransferReuse&, const TransferReuse&) = default;
};

// The summary sent whole: the page holds none for the log ("full") or another revision of it
// ("summary").
struct ManeuverSummaryFull {
    uint64_t revision = 0;
    ManeuverDetectionSummary data;
    friend bool operator==(const ManeuverSummaryFull&, const ManeuverSummaryFull&) = default;
};
// Has the same members as ManeuverSummaryFull but is a separate type, so the variant's active
// alternative alone records which case applies and selects the "mode" name.
struct ManeuverSummaryChanged {
    uint64_t revision = 0;
    ManeuverDetectionSummary data;
    friend bool operator==(const ManeuverSummaryChanged&, const ManeuverSummaryChanged&) = default;
};
using ManeuverSummaryTransfer = std::variant<ManeuverSummaryFull, ManeuverSummaryChanged, TransferReuse>;

struct AuxiliaryComponentFull {
    uint64_t revision = 0;
    // The annotations already encoded as a JSON list of key and value pairs. A log without
    // annotations gives an empty list here, not a missing component.
    json::Value data;
    friend bool operator==(const AuxiliaryComponentFull&, const AuxiliaryComponentFull&) = default;
};
using AuxiliaryComponentTransfer = std::variant<AuxiliaryComponentFull, TransferReuse>;

struct AuxiliaryStateTransfer {
    // The log's current handle_text. The page sends it back as
    // KnownAuxiliaryState.resident_identity in its next request, and without a match nothing can
    // be reused.
    std::string resident_identity;
    // Starts as an AuxiliaryComponentFull with revision 0, because that is the variant's first
    // alternative. The read assigns it in both branches, so the initial value is not sent.
    AuxiliaryComponentTransfer annotations;
    friend bool operator==(const AuxiliaryStateTransfer&, const AuxiliaryStateTransfer&) = default;
};

struct IncrementalLogReadDescriptor {
    std::string contract_name{kIncrementalLogReadDescriptorContract};
    uint32_t contract_version = 2;
    uint64_t log_handle = 0;
    std::string log_id;
    // Absent when the request turned fingerprints off, or when the computation returned none for
    // this log's id.
    std::optional<std::string> source_fingerprint;
    uint64_t length = 0;
    log_metadata::LogMetadata metadata;
    portable_state::LeanLogRevisions revisions;
    std::optional<double> created_at_ms;
    std::vector<std::string> value_keys;
    std::vector<MetricSourceReadDescriptor> metric_sources;
    std::vector<MultiscaleValueReadDescriptor> multiscale;
    std::vector<portable_state::DerivedGroup> derived_groups;
    std::optional<ManeuverSummaryTransfer> maneuver_summary;  // none: the log has no summary
    AuxiliaryStateTransfer auxiliary_transfer;
    friend bool operator==(const IncrementalLogReadDescriptor&, const IncrementalLogReadDescriptor&) = default;
};

struct IncrementalSessionReadProjection {
    std::string contract_name{kIncrementalSessionReadProjectionContract};
    uint32_t contract_version = 2;
    std::optional<portable_state::CommonOrigin> common_origin;
    portable_state::RevisionSnapshot revisions;
    std::vector<IncrementalLogReadDescriptor> logs;
    // Holds the timing profile when fingerprints were requested and stays empty otherwise.
    diagnostics::SessionDiagnostics diagnostics;
    friend bool operator==(const IncrementalSessionReadProjection&, const IncrementalSessionReadProjection&) = default;
};

// The source fingerprints an incremental read attaches, with the timing profile diagnostic of
// their computation.
struct IncrementalSourceFingerprints {
    // Keyed by log id rather than handle, since the read looks up each descriptor's fingerprint by
    // its log's id.
    std::map<std::string, std::string> by_log_id;  // "sha256:" and 64 hex digits
    // Moved into the timing diagnostic at the end of the incremental read, while the map is used
    // earlier, log by log.
    std::vector<calculation_timing::OperationTimingStage> stages;
};

// The fingerprint step of the incremental read, over every resident log in handle order, or the
// first fingerprint's error.
Result<std::optional<IncrementalSourceFingerprints>> incremental_source_fingerprints(const CoreSession& session);

// The descriptor of one resident log as the full read gives it.
LogReadDescriptor log_read_descriptor(const ResidentLeanLog& log);

// The descriptor of every resident log, in handle order.
SessionReadProjection read_projection(const CoreSession& session);
// The same in version 2, with "reuse" for the auxiliary state the page already holds; fails
// with one message.
Result<IncrementalSessionReadProjection> read_incremental_projection(const CoreSession& session,
                                                                     const IncrementalReadProjectionRequest& request);

// Readers of the request records from a parsed JSON value (the host decodes the request's
// portable binary bytes first); the error is the reader's message.
Result<IncrementalReadProjectionRequest, json::Error> deserialize_incremental_read_projection_request_value(
    json::Value value);
// Reads a single entry of known_auxiliary on its own, without the duplicate and blank checks that
// the incremental read makes on a whole request.
Result<KnownAuxiliaryState, json::Error> deserialize_known_auxiliary_state_value(json::Value value);

}  // namespace tillerwise::core::model

namespace tillerwise::core::json {

template <>
struct RecordContract<model::LogCoverage> {
    using T = model::LogCoverage;
    static constexpr std::string_view name = "LogCoverage";
    static constexpr auto fields = std::make_tuple(field("startTs", &T::start_ts), field("endTs", &T::end_ts));
};
// Has to name the same codec kinds as the matching TW_JSON_CODECS line in projection.cpp, as do
// the other extern lines below.
TW_JSON_CODECS_EXTERN(model::LogCoverage, read_text, write_text, to_value);

template <>
struct RecordContract<model::MetricSourceReadDescriptor> {
    using T = model::MetricSourceReadDescriptor;
    static constexpr std::string_view name = "MetricSourceReadDescriptor";
    static constexpr auto fields = std::make_tuple(
        field("key", &T::key), field("sourceKind", &T::source_kind), field("storageMode", &T::storage_mode),
        field("residency", &T::residency), field("rowCount", &T::row_count), field("sampleCount", &T::sample_count),
        field("metadata", &T::metadata));
};

template <>
struct RecordContract<model::MultiscaleLevelReadDescriptor> {
    using T = model::MultiscaleLevelReadDescriptor;
    static constexpr std::string_view name = "MultiscaleLevelReadDescriptor";
    static constexpr auto fields =
        std::make_tuple(field("levelId", &T::level_id), field("stride", &T::stride), field("length", &T::length),
                        field("source", &T::source), field("createdAtMs", &T::created_at_ms));
};
TW_JSON_CODECS_EXTERN(model::MultiscaleLevelReadDescriptor, to_value);

template <>
struct RecordContract<model::MultiscaleValueReadDescriptor> {
    using T = model::MultiscaleValueReadDescriptor;
    static constexpr std::string_view name = "MultiscaleValueReadDescriptor";
    static constexpr auto fields = std::make_tuple(field("key", &T::key), field("updatedAtMs", &T::updated_at_ms),
                                                   field("levels", &T::levels));
};

template <>
struct RecordContract<model::LogReadDescriptor> {
    using T = model::LogReadDescriptor;
    static constexpr std::string_view name = "LogReadDescriptor";
    // coverage leads here as it does in the struct, ahead of the contract name, so a reader can't
    // count on the contract name being the first field.
    static constexpr auto fields = std::make_tuple(
        field("coverage", &T::coverage), field("contractName", &T::contract_name),
        field("contractVersion", &T::contract_version), field("logHandle", &T::log_handle), field("logId", &T::log_id),
        field("length", &T::length), field("metadata", &T::metadata), field("revisions", &T::revisions),
        field("createdAtMs", &T::created_at_ms), field("valueKeys", &T::value_keys),
        field("metricSources", &T::metric_sources), field("multiscale", &T::multiscale),
        field("derivedGroups", &T::derived_groups), field("auxiliaryState", &T::auxiliary_state));
};

template <>
struct RecordContract<model::SessionReadProjection> {
    using T = model::SessionReadProjection;
    static constexpr std::string_view name = "SessionReadProjection";
    static constexpr auto fields =
        std::make_tuple(field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
                        field("commonOrigin", &T::common_origin), field("revisions", &T::revisions),
                        field("logs", &T::logs));
};
TW_JSON_CODECS_EXTERN(model::SessionReadProjection, write_text, to_value, binary);

template <>
struct RecordContract<model::KnownAuxiliaryState> {
    using T = model::KnownAuxiliaryState;
    static constexpr std::string_view name = "KnownAuxiliaryState";
    static constexpr auto fields = std::make_tuple(
        field("logId", &T::log_id), field("logHandle", &T::log_handle), field("residentIdentity", &T::resident_identity),
        field("maneuverRevision", &T::maneuver_revision), field("annotationRevision", &T::annotation_revision));
};
// Read only: this record and the request travel towards the session, so they have no writer among
// their codecs, while the projections have no reader.
TW_JSON_CODECS_EXTERN(model::KnownAuxiliaryState, read_value);

template <>
struct RecordContract<model::IncrementalReadProjectionRequest> {
    using T = model::IncrementalReadProjectionRequest;
    static constexpr std::string_view name = "IncrementalReadProjectionRequest";
    // includeSourceFingerprints is the one field with a default. Leaving it out asks for
    // fingerprints, so a caller that wants to skip that work must send false.
    static constexpr auto fields =
        std::make_tuple(field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
                        field("knownAuxiliary", &T::known_auxiliary),
                        field("includeSourceFingerprints", &T::include_source_fingerprints).defaulted(true));
};
TW_JSON_CODECS_EXTERN(model::IncrementalReadProjectionRequest, read_value);

template <>
struct RecordContract<model::TransferReuse> {
    using T = model::TransferReuse;
    static constexpr std::string_view name = "TransferReuse";
    // Carries the revision without data, so a page that no longer has that revision can't rebuild
    // the component from this answer.
    static constexpr auto fields = std::make_tuple(field("revision", &T::revision));
};

template <>
struct RecordContract<model::ManeuverSummaryFull> {
    using T = model::ManeuverSummaryFull;
    static constexpr std::string_view name = "ManeuverSummaryFull";
    static constexpr auto fields = std::make_tuple(field("revision", &T::revision), field("data", &T::data));
};

template <>
struct RecordContract<model::ManeuverSummaryChanged> {
    using T = model::ManeuverSummaryChanged;
    static constexpr std::string_view name = "ManeuverSummaryChanged";
    static constexpr auto fields = std::make_tuple(field("revision", &T::revision), field("data", &T::data));
};

template <>
struct TaggedContract<model::ManeuverSummaryTransfer> {
    static constexpr std::string_view name = "ManeuverSummaryTransfer";
    static constexpr std::string_view tag = "mode";
    // Matched by position with the alternatives of ManeuverSummaryTransfer: index 0 is
    // ManeuverSummaryFull, 1 is ManeuverSummaryChanged, sent as "summary", and 2 is TransferReuse.
    // Reordering one list without the other would label data with the wrong mode.
    static constexpr std::string_view names[] = {"full", "summary", "reuse"};
};

template <>
struct RecordContract<model::AuxiliaryComponentFull> {
    using T = model::AuxiliaryComponentFull;
    static constexpr std::string_view name = "AuxiliaryComponentFull";
    static constexpr auto fields = std::make_tuple(field("revision", &T::revision), field("data", &T::data));
};

template <>
struct TaggedContract<model::AuxiliaryComponentTransfer> {
    static constexpr std::string_view name = "AuxiliaryComponentTransfer";
    static constexpr std::string_view tag = "mode";
    // Two names for two alternatives, again by position. TransferReuse is index 1 here but index 2
    // in the summary variant, so code should go by type or mode name and not by index.
    static constexpr std::string_view names[] = {"full", "reuse"};
};

template <>
struct RecordContract<model::AuxiliaryStateTransfer> {
    using T = model::AuxiliaryStateTransfer;
    static constexpr std::string_view name = "AuxiliaryStateTransfer";
    static constexpr auto fields =
        std::make_tuple(field("residentIdentity", &T::resident_identity), field("annotations", &T::annotations));
};
TW_JSON_CODECS_EXTERN(model::AuxiliaryStateTransfer, to_value);

template <>
struct RecordContract<model::IncrementalLogReadDescriptor> {
    using T = model::IncrementalLogReadDescriptor;
    static constexpr std::string_view name = "IncrementalLogReadDescriptor";
    // sourceFingerprint and maneuverSummary disappear from the output when absent, so a reader
    // must test for the key. createdAtMs is optional too but is not marked for omission.
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("logHandle", &T::log_handle), field("logId", &T::log_id),
        field("sourceFingerprint", &T::source_fingerprint).omit_when_absent(), field("length", &T::length),
        field("metadata", &T::metadata), field("revisions", &T::revisions), field("createdAtMs", &T::created_at_ms),
        field("valueKeys", &T::value_keys), field("metricSources", &T::metric_sources),
        field("multiscale", &T::multiscale), field("derivedGroups", &T::derived_groups),
        field("maneuverSummary", &T::maneuver_summary).omit_when_absent(),
        field("auxiliaryTransfer", &T::auxiliary_transfer));
};

template <>
struct RecordContract<model::IncrementalSessionReadProjection> {
    using T = model::IncrementalSessionReadProjection;
    static constexpr std::string_view name = "IncrementalSessionReadProjection";
    // With no diagnostics the key is left out altogether, which is the case for a read that did
    // not ask for fingerprints.
    static constexpr auto fields =
        std::make_tuple(field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
                        field("commonOrigin", &T::common_origin), field("revisions", &T::revisions),
                        field("logs", &T::logs), field("diagnostics", &T::diagnostics).omit_if_empty());
};
TW_JSON_CODECS_EXTERN(model::IncrementalSessionReadProjection, to_value, binary);

}  // namespace tillerwise::core::json
