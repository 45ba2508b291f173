/*
 * Defines the data that asks for a tuning operation and the field tables that map it to JSON.
 * Defaults are stated twice, as member initialisers for requests built in C++ and in the field
 * tables for requests read from JSON, so a changed default must be changed in both. The types
 * themselves do not check values or combinations; prepare_tuning_runs and build_preview do that.
 */
#pragma once
// The request of the tuning-run operations (detection, inventory and preview) and its JSON form.

#include "json/record.hpp"
#include "portable_state/snapshot.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::analyses::tuning_runs {

// A request is refused unless contract_name equals this text and contract_version is 1. The
// default version of 0 therefore fails until it is set.
inline constexpr std::string_view kTuningRequestName = "TillerwiseTuningRequest";
inline constexpr std::string_view kTuningResultName = "TillerwiseTuningResult";

std::string default_wind();   // "set"
std::string default_scope();  // "time-selection"

// The interval a preview looks at, and optionally the interval whose wind evidence it reuses.
struct TuningPreview {
    std::string partner_log_id;
    double start_ms = 0;
    double end_ms = 0;
    // Give both bounds or neither; build_preview rejects one alone. Together they must contain the
    // preview interval.
    std::optional<double> wind_encounter_start_ms;
    std::optional<double> wind_encounter_end_ms;
    friend bool operator==(const TuningPreview&, const TuningPreview&) = default;
};

struct TuningRequest {
    std::string contract_name;
    uint32_t contract_version = 0;
    std::string focus_log_id;
    std::vector<std::string> partner_log_ids;
    // Held as text because "all" is accepted beside a number. In a preview, an absent value and
    // "all" both mean no race filter.
    std::optional<std::string> selected_race;
    bool source_inventory_only = false;
    // Both bounds must be finite and in order when range_scope is "time-selection". For
    // "whole-logs", pair_scope ignores them.
    std::optional<double> from_ts_ms;
    std::optional<double> to_ts_ms;
    std::string range_scope = default_scope();
    std::string wind_mode = default_wind();
    std::optional<double> wind_angle_deg;
    std::string wind_source;
    double sensitivity = 0.5;
    // Used when the focus boat's class is unknown, and must then lie between 0.5 and 100 metres.
    std::optional<double> reference_length_m;
    // When present, it must equal the session's revisions or the request is refused as out of
    // date.
    std::optional<portable_state::RevisionSnapshot> expected_revisions;
    // Its presence switches prepare_tuning_runs from scanning for candidates to previewing one
    // interval.
    std::optional<TuningPreview> preview;
    friend bool operator==(const TuningRequest&, const TuningRequest&) = default;
};

}  // namespace tillerwise::core::analyses::tuning_runs

namespace tillerwise::core::json {

template <>
struct RecordContract<analyses::tuning_runs::TuningPreview> {
    using T = analyses::tuning_runs::TuningPreview;
    static constexpr std::string_view name = "TuningPreview";
    static constexpr auto fields = std::make_tuple(
        field("partnerLogId", &T::partner_log_id), field("startMs", &T::start_ms), field("endMs", &T::end_ms),
        field("windEncounterStartMs", &T::wind_encounter_start_ms).defaulted(),
        field("windEncounterEndMs", &T::wind_encounter_end_ms).defaulted());
};
TW_JSON_CODECS_EXTERN(analyses::tuning_runs::TuningPreview, read_text);

template <>
struct RecordContract<analyses::tuning_runs::TuningRequest> {
    using T = analyses::tuning_runs::TuningRequest;
    static constexpr std::string_view name = "TuningRequest";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("focusLogId", &T::focus_log_id), field("partnerLogIds", &T::partner_log_ids),
        field("selectedRace", &T::selected_race).defaulted(),
        field("sourceInventoryOnly", &T::source_inventory_only).defaulted(),
        field("fromTsMs", &T::from_ts_ms).defaulted(), field("toTsMs", &T::to_ts_ms).defaulted(),
        field("rangeScope", &T::range_scope).defaulted_by(&analyses::tuning_runs::default_scope),
        field("windMode", &T::wind_mode).defaulted_by(&analyses::tuning_runs::default_wind),
        field("windAngleDeg", &T::wind_angle_deg).defaulted(), field("windSource", &T::wind_source).defaulted(),
        field("sensitivity", &T::sensitivity).defaulted(0.5),
        field("referenceLengthM", &T::reference_length_m).defaulted(),
        field("expectedRevisions", &T::expected_revisions).defaulted(), field("preview", &T::preview).defaulted());
};
TW_JSON_CODECS_EXTERN(analyses::tuning_runs::TuningRequest, read_text, to_value);

}  // namespace tillerwise::core::json
