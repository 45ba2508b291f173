/*
 * Models one session command as a flat record that serves all commands: `command` picks the
 * operation, `key` is a plain string, and the other arguments sit in optional members. An argument
 * left out therefore stays distinct from one set to zero or to an empty list. The RecordContract
 * specializations tie each JSON name to a C++ member through a member pointer. Validation works on
 * the typed request and returns its findings as diagnostics, so the record has to be built or
 * decoded before it can be checked.
 */
#pragma once
// The mutation request of the session (`CoreSessionMutationRequest`), its nested records, the
// command list and the field policy check that every request passes before a handler runs.

#include "diagnostics/diagnostics.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "portable_state/snapshot.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::model {

// The request's contract members default to this name and the version below, so a request built in
// code carries both without setting them.
inline constexpr std::string_view kMutationRequestContract = "TillerwiseCoreSessionMutationRequest";
inline constexpr uint32_t kMutationRequestContractVersion = 1;

// The 23 commands, exact and case-sensitive.
inline constexpr std::array<std::string_view, 23> kMutationCommands = {
    "upsertLog",          "removeLog",           "clearLogs",           "closeLog",
    "updateMeta",         "setValueColumn",      "deleteValueColumn",   "setDerivedColumn",
    "deleteDerivedColumn", "setSubsetSeries",    "deleteSubsetSeries",  "setMultiscaleLevel",
    "deleteMultiscaleLevel", "setManeuverData",  "setWindAnnotations",  "shiftLogTime",
    "applyLocationCleanup", "recomputeCommonOrigin", "reprojectLogs",   "finalizeOpenProjection",
    "reconcileProjection", "transformValue",     "editValueDefinition",
};
bool is_mutation_command(std::string_view command);

// The wind annotation keys that "setWindAnnotations" accepts.
inline constexpr std::array<std::string_view, 7> kWindAnnotationKeys = {
    "legList", "reachStartM1", "gateDetection", "reachStartDebug", "offsetLegOverlay", "reachStartFirstLeg",
    "windwardArrangement",
};

// Each time is optional on its own, so 0.0 is a real time and differs from a time that is not set.
struct ShiftLogTimeMetadataSnapshot {
    std::optional<double> race_start_time;
    std::optional<double> start_ts;
    std::optional<double> end_ts;
    friend bool operator==(const ShiftLogTimeMetadataSnapshot&, const ShiftLogTimeMetadataSnapshot&) = default;
};

// The record does not tie `length` to the sizes of the three vectors, so code that indexes them
// together must first check that they agree. `stride` and `length` start at 0, which means a
// default payload has no usable stride.
struct MultiscaleLevelMutationPayload {
    uint64_t stride = 0;
    uint64_t length = 0;
    std::string source;
    std::optional<double> created_at_ms;
    std::vector<double> timestamps;
    std::vector<float> values;  // null as NaN
    std::vector<int32_t> row_indexes;
    // Compares floats by value, and NaN equals nothing: a payload with `values` {1, NaN} is
    // unequal even to its own copy. Do not use this to detect repeats when elements may be null.
    friend bool operator==(const MultiscaleLevelMutationPayload&, const MultiscaleLevelMutationPayload&) = default;
};

struct CoreSessionMutationRequest {
    std::string contract_name{kMutationRequestContract};
    uint32_t contract_version = kMutationRequestContractVersion;
    std::string command;
    std::optional<uint64_t> log_handle;
    std::string key;
    // Unset and present but empty are two states here: nullopt means that no column came with the
    // request, an empty vector is a column with zero elements.
    std::optional<std::vector<float>> values;  // null elements as NaN
    std::optional<std::vector<int32_t>> indexes;
    std::optional<std::vector<double>> timestamps;
    std::optional<json::Value> subset_metadata;
    std::optional<json::Value> metadata_patch;
    std::optional<portable_state::LeanLogSnapshot> log_snapshot;
    std::optional<std::string> level_id;
    std::optional<double> updated_at_ms;
    std::optional<MultiscaleLevelMutationPayload> multiscale_level;
    // The type allows three states: unset, holding a JSON null, and holding data. Code that tests
    // only the optional will take a JSON null for data.
    std::optional<json::Value> maneuver_data;
    std::optional<std::vector<portable_state::PortableAnnotation>> wind_annotations;
    std::optional<std::vector<std::string>> wind_derived_keys;
    std::optional<double> offset_ms;
    std::optional<uint64_t> expected_length;
    std::optional<ShiftLogTimeMetadataSnapshot> metadata_snapshot;
    std::optional<std::vector<uint64_t>> log_handles;
    std::optional<std::vector<int32_t>> removed_indexes;
    // Inherits the NaN rule of the payload's comparison, both through `values` and through
    // `multiscale_level`.
    friend bool operator==(const CoreSessionMutationRequest&, const CoreSessionMutationRequest&) = default;
};

// Every finding of the contract and of the command's field policy, in check order; each an
// error "mutation_request_<field>" without a query id. Empty: the request is valid.
diagnostics::SessionDiagnostics validate_mutation_request(const CoreSessionMutationRequest& request);

}  // namespace tillerwise::core::model

namespace tillerwise::core::json {

template <>
struct RecordContract<model::ShiftLogTimeMetadataSnapshot> {
    using T = model::ShiftLogTimeMetadataSnapshot;
    static constexpr std::string_view name = "ShiftLogTimeMetadataSnapshot";
    static constexpr auto fields = std::make_tuple(field("raceStartTime", &T::race_start_time),
                                                   field("startTs", &T::start_ts), field("endTs", &T::end_ts));
};

template <>
struct RecordContract<model::MultiscaleLevelMutationPayload> {
    using T = model::MultiscaleLevelMutationPayload;
    static constexpr std::string_view name = "MultiscaleLevelMutationPayload";
    // Only `values` turns null into NaN. `timestamps` and `rowIndexes` are listed without that
    // option, and an int32_t row index could not hold a NaN anyway.
    static constexpr auto fields = std::make_tuple(
        field("stride", &T::stride).usize(), field("length", &T::length).usize(), field("source", &T::source),
        field("createdAtMs", &T::created_at_ms), field("timestamps", &T::timestamps),
        field("values", &T::values).null_as_nan(), field("rowIndexes", &T::row_indexes));
};

template <>
struct RecordContract<model::CoreSessionMutationRequest> {
    using T = model::CoreSessionMutationRequest;
    static constexpr std::string_view name = "CoreSessionMutationRequest";
    // The strings are the JSON names and are independent of the member names, so renaming a member
    // leaves the JSON unchanged while editing a string changes the format. A new member needs an
    // entry here as well as in the struct.
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("command", &T::command), field("logHandle", &T::log_handle), field("key", &T::key),
        field("values", &T::values).null_as_nan(), field("indexes", &T::indexes),
        field("timestamps", &T::timestamps), field("subsetMetadata", &T::subset_metadata),
        field("metadataPatch", &T::metadata_patch), field("logSnapshot", &T::log_snapshot),
        field("levelId", &T::level_id), field("updatedAtMs", &T::updated_at_ms),
        field("multiscaleLevel", &T::multiscale_level), field("maneuverData", &T::maneuver_data),
        field("windAnnotations", &T::wind_annotations), field("windDerivedKeys", &T::wind_derived_keys),
        field("offsetMs", &T::offset_ms), field("expectedLength", &T::expected_length).usize(),
        field("metadataSnapshot", &T::metadata_snapshot), field("logHandles", &T::log_handles),
        field("removedIndexes", &T::removed_indexes));
};
// Names only the reading direction, while MutationResult names the writing ones: requests come in
// as text and results go out.
TW_JSON_CODECS_EXTERN(model::CoreSessionMutationRequest, read_text);

}  // namespace tillerwise::core::json
