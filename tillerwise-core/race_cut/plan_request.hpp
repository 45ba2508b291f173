#pragma once
// The race cut plan request: its fields and defaults, and the checks that run before any
// planning.

#include "json/record.hpp"
#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "json/value.hpp"
#include "log_metadata/finish_gap.hpp"
#include "race_cut/guided_request.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::model {
class CoreSession;
struct ResidentLeanLog;
}  // namespace tillerwise::core::model

namespace tillerwise::core::race_cut {

inline constexpr std::string_view kRaceCutPlanRequestName = "TillerwiseRaceCutPlanRequest";

std::string default_start_source();        // "slider"
std::string default_finish_method();       // "reference_updist"
std::string default_line_mode();           // "nearest"
std::string default_line_direction();      // "any"
std::string default_line_geometry_mode();  // "segment_plus_extension"

struct RaceCutPlanRequest {
    std::optional<GuidedRaceCutRequest> guided;
    std::string contract_name;
    uint32_t contract_version = 0;
    std::vector<uint64_t> log_handles;
    double slider_start_ts = 0;
    double slider_end_ts = 0;
    std::optional<double> now_ms;
    std::string start_source = default_start_source();
    double start_event_window_ms = 300000;
    bool preview_start_selection = false;
    double prestart_minutes = 2;
    std::string finish_method = default_finish_method();
    std::string line_mode = default_line_mode();
    std::string line_direction = default_line_direction();
    std::string line_geometry_mode = default_line_geometry_mode();
    std::optional<uint64_t> reference_log_handle;
    std::optional<log_metadata::RaceCutLine> start_line;
    std::optional<log_metadata::RaceCutLine> finish_line;
    std::string reason;
    std::vector<log_metadata::RaceCutGapDecision> gap_decisions;

    // All twenty keys as one JSON object, absent values as null.
    json::Value serialize() const;
};

// A log that could not be planned, and why.
struct RaceCutSkippedLog {
    uint64_t log_handle = 0;
    std::string log_id;
    std::string label;
    std::string reason;
    friend bool operator==(const RaceCutSkippedLog&, const RaceCutSkippedLog&) = default;
};

// One error diagnostic with that code and message.
Err<diagnostics::SessionDiagnostics> race_cut_error(std::string_view code, std::string_view message);
Err<diagnostics::SessionDiagnostics> race_cut_error_owned(std::string_view code, std::string&& message);

// `value` exactly one of `allowed`, else "race_cut_option_invalid", "Unsupported Race Cut {label}: {value}".
Result<Unit, diagnostics::SessionDiagnostics> check_race_cut_option(std::string_view label, std::string_view value,
                                                                std::span<const std::string_view> allowed);

// The contract, the slider range, the event window, the prestart and the five options, in
// that order; the first failure ends the check.
Result<Unit, diagnostics::SessionDiagnostics> validate_race_cut_plan_request(const RaceCutPlanRequest& request);

// The request's handles deduplicated in ascending order, or the session's open handles in
// session order; each must be resident.
Result<std::vector<uint64_t>, diagnostics::SessionDiagnostics> resolve_race_cut_log_handles(
    const model::CoreSession& session, const RaceCutPlanRequest& request);

// One f64 per row of the log, NaN where the row holds no finite value; none without the column.
std::optional<std::vector<double>> column_values_f64(const model::ResidentLeanLog& log, std::string_view key);

// The trimmed team name of the log, "Unnamed" when empty.
std::string race_cut_log_label(const model::ResidentLeanLog& log);
RaceCutSkippedLog skipped_log_entry(const model::ResidentLeanLog& log, std::string_view reason);

}  // namespace tillerwise::core::race_cut

namespace tillerwise::core::json {

template <>
struct RecordContract<race_cut::RaceCutPlanRequest> {
    using T = race_cut::RaceCutPlanRequest;
    static constexpr std::string_view name = "RaceCutPlanRequest";
    static constexpr auto fields = std::make_tuple(
        field("guided", &T::guided).defaulted(), field("contractName", &T::contract_name),
        field("contractVersion", &T::contract_version), field("logHandles", &T::log_handles).defaulted(),
        field("sliderStartTs", &T::slider_start_ts), field("sliderEndTs", &T::slider_end_ts),
        field("nowMs", &T::now_ms).defaulted(),
        field("startSource", &T::start_source).defaulted_by(&race_cut::default_start_source),
        field("startEventWindowMs", &T::start_event_window_ms).defaulted(300000.0),
        field("previewStartSelection", &T::preview_start_selection).defaulted(),
        field("prestartMinutes", &T::prestart_minutes).defaulted(2.0),
        field("finishMethod", &T::finish_method).defaulted_by(&race_cut::default_finish_method),
        field("lineMode", &T::line_mode).defaulted_by(&race_cut::default_line_mode),
        field("lineDirection", &T::line_direction).defaulted_by(&race_cut::default_line_direction),
        field("lineGeometryMode", &T::line_geometry_mode).defaulted_by(&race_cut::default_line_geometry_mode),
        field("referenceLogHandle", &T::reference_log_handle), field("startLine", &T::start_line),
        field("finishLine", &T::finish_line), field("reason", &T::reason).defaulted(),
        field("gapDecisions", &T::gap_decisions).defaulted());
};
TW_JSON_CODECS_EXTERN(race_cut::RaceCutPlanRequest, read_text);

template <>
struct RecordContract<race_cut::RaceCutSkippedLog> {
    using T = race_cut::RaceCutSkippedLog;
    static constexpr std::string_view name = "RaceCutSkippedLog";
    static constexpr auto fields = std::make_tuple(field("logHandle", &T::log_handle), field("logId", &T::log_id),
                                                   field("label", &T::label), field("reason", &T::reason));
};

}  // namespace tillerwise::core::json
