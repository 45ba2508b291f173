/*
 * Declares the records that enter and leave prepare_values_window_payload, together with the
 * tables that map them to JSON. A request is decoded through its RecordContract, handed over with
 * a CoreSession, and answered with either a payload or the diagnostics found. The payload nests
 * the rows and the log options, so their contracts take part in its encoding. Struct members and
 * JSON fields are paired by hand, which means a change to a record has to be made in both places.
 */
#pragma once
// The values window: the inventory of the metric columns of the open logs (one row per key
// with its registry description, the logs that hold it, its storage, origin, size and
// residency) and the open logs' labels. It reads column metadata only and never decodes
// deferred columns.

#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "json/record.hpp"
#include "model/core_session.hpp"
#include "windows/display_units.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::windows {

// Request and payload have separate version constants. Both are 3 here, but nothing ties one to
// the other.
inline constexpr std::string_view kValuesWindowRequestContract = "TillerwiseValuesWindowRequest";
inline constexpr uint32_t kValuesWindowRequestVersion = 3;
inline constexpr std::string_view kValuesWindowPayloadContract = "TillerwiseValuesWindowPayload";
inline constexpr uint32_t kValuesWindowPayloadVersion = 3;

// A default-built request has an empty contract name and version 0, which match neither constant
// above, so a caller has to fill in both. Only the speed unit starts out with a real value.
struct ValuesWindowRequest {
    std::string contract_name;
    uint32_t contract_version = 0;
    std::string speed_unit = "kn";
    friend bool operator==(const ValuesWindowRequest&, const ValuesWindowRequest&) = default;
};

// Equality is defaulted, so a member added here is compared at once, but it reaches the JSON only
// when the RecordContract below lists it too.
struct ValuesWindowRow {
    std::vector<std::string> log_ids;
    uint64_t log_count = 0;
    std::string key;
    std::string display_name;
    std::string units;
    std::string storage;   // "dense", "change_based", "mixed"
    std::string derived;   // "yes", "no", "mixed"
    uint64_t points = 0;
    std::optional<uint64_t> stored_count;  // none when a log's column is deferred
    uint64_t memory_bytes = 0;
    std::string residency;  // "resident", "deferred", "mixed"
    std::string point_mode;
    std::vector<std::string> flags;
    bool defined = false;
    friend bool operator==(const ValuesWindowRow&, const ValuesWindowRow&) = default;
};

struct ValuesWindowLogOption {
    std::string log_id;
    std::string label;
    friend bool operator==(const ValuesWindowLogOption&, const ValuesWindowLogOption&) = default;
};

// Unlike the request, this record starts with its contract name and version filled in, so a
// default-built payload already identifies itself.
struct ValuesWindowPayload {
    std::string contract_name{kValuesWindowPayloadContract};
    uint32_t contract_version = kValuesWindowPayloadVersion;
    uint64_t model_revision = 0;
    std::vector<ValuesWindowRow> rows;  // ascending by key bytes
    std::vector<ValuesWindowLogOption> log_options;
    diagnostics::SessionDiagnostics diagnostics;
    friend bool operator==(const ValuesWindowPayload&, const ValuesWindowPayload&) = default;
};

// Every request finding (contract name, version 3, speed unit), or the inventory.
Result<ValuesWindowPayload, diagnostics::SessionDiagnostics> prepare_values_window_payload(
    const model::CoreSession& session, const ValuesWindowRequest& request);

}  // namespace tillerwise::core::windows

namespace tillerwise::core::json {

template <>
struct RecordContract<windows::ValuesWindowRequest> {
    using T = windows::ValuesWindowRequest;
    static constexpr std::string_view name = "ValuesWindowRequest";
    // The JSON names are spelled out as strings, so renaming a member does not change the wire
    // format. speedUnit is the one field given a default source here; the two contract fields have
    // none.
    static constexpr auto fields =
        std::make_tuple(field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
                        field("speedUnit", &T::speed_unit).defaulted_by(&windows::display_units::default_speed_unit));
};
// The request names read codecs and the payload write codecs, following the one direction each
// travels.
TW_JSON_CODECS_EXTERN(windows::ValuesWindowRequest, read_text, read_value);

template <>
struct RecordContract<windows::ValuesWindowRow> {
    using T = windows::ValuesWindowRow;
    static constexpr std::string_view name = "ValuesWindowRow";
    static constexpr auto fields = std::make_tuple(
        field("logIds", &T::log_ids), field("logCount", &T::log_count), field("key", &T::key),
        field("displayName", &T::display_name), field("units", &T::units), field("storage", &T::storage),
        field("derived", &T::derived), field("points", &T::points), field("storedCount", &T::stored_count),
        field("memoryBytes", &T::memory_bytes), field("residency", &T::residency), field("pointMode", &T::point_mode),
        field("flags", &T::flags), field("defined", &T::defined));
};

template <>
struct RecordContract<windows::ValuesWindowLogOption> {
    using T = windows::ValuesWindowLogOption;
    static constexpr std::string_view name = "ValuesWindowLogOption";
    static constexpr auto fields = std::make_tuple(field("logId", &T::log_id), field("label", &T::label));
};

template <>
struct RecordContract<windows::ValuesWindowPayload> {
    using T = windows::ValuesWindowPayload;
    static constexpr std::string_view name = "ValuesWindowPayload";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("modelRevision", &T::model_revision), field("rows", &T::rows), field("logOptions", &T::log_options),
        field("diagnostics", &T::diagnostics));
};
TW_JSON_CODECS_EXTERN(windows::ValuesWindowPayload, write_text, to_value);

}  // namespace tillerwise::core::json
