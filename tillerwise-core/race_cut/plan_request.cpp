/*
 * Checks a race cut plan request and turns it into the list of logs to work on, with small helpers
 * for reading a log's columns and naming it. Validation looks at the request alone, while handle
 * resolution also needs the session. Both stop at the first problem and return it as a single
 * error diagnostic with a stable code. The option defaults come from functions that the request
 * struct and its JSON contract share, so a request built in code and one read from JSON start out
 * the same.
 */
#include "race_cut/plan_request.hpp"

#include "json/record.hpp"
#include "model/column_helpers.hpp"
#include "model/core_session.hpp"
#include "model/metric_keys.hpp"

#include <cmath>
#include <set>

namespace tillerwise::core::race_cut {

// Each default must also appear in the matching list of allowed values in
// validate_race_cut_plan_request, or a request that leaves the option out would be refused.
std::string default_start_source() { return "slider"; }
std::string default_finish_method() { return "reference_updist"; }
std::string default_line_mode() { return "nearest"; }
std::string default_line_direction() { return "any"; }
std::string default_line_geometry_mode() { return "segment_plus_extension"; }

Err<diagnostics::SessionDiagnostics> race_cut_error(std::string_view code, std::string_view message) {
    return Err<diagnostics::SessionDiagnostics>{{diagnostics::SessionDiagnostic::error(code, message)}};
}

// For messages put together at run time: the string is moved into the diagnostic, while the code
// is still passed as a view.
Err<diagnostics::SessionDiagnostics> race_cut_error_owned(std::string_view code, std::string&& message) {
    return Err<diagnostics::SessionDiagnostics>{{diagnostics::SessionDiagnostic::error_owned(code, std::move(message))}};
}

// The comparison is case-sensitive and does not trim, so "Slider" is refused where "slider" is
// allowed.
Result<Unit, diagnostics::SessionDiagnostics> check_race_cut_option(std::string_view label, std::string_view value,
                                                                std::span<const std::string_view> allowed) {
    for (const auto a : allowed) {
        if (a == value) return Unit{};
    }
    std::string message = "Unsupported Race Cut ";
    message.append(label).append(": ").append(value);
    return race_cut_error_owned("race_cut_option_invalid", std::move(message));
}

Result<Unit, diagnostics::SessionDiagnostics> validate_race_cut_plan_request(const RaceCutPlanRequest& r) {
    if (r.contract_name != kRaceCutPlanRequestName || r.contract_version != 1) {
        return race_cut_error("race_cut_contract_unsupported", "Unsupported Race Cut plan request contract.");
    }
    // The finite tests are needed besides the order test, because an infinite end would pass it.
    // Equal start and end are refused too.
    if (!std::isfinite(r.slider_start_ts) || !std::isfinite(r.slider_end_ts) || !(r.slider_end_ts > r.slider_start_ts)) {
        return race_cut_error("race_cut_time_range_invalid", "Race Cut requires a finite selected start and end time.");
    }
    // Zero is a valid window; NaN has to be caught by isfinite, since NaN < 0 is false.
    if (!std::isfinite(r.start_event_window_ms) || r.start_event_window_ms < 0) {
        return race_cut_error("race_cut_event_window_invalid",
                              "Race Cut start-event window must be finite and non-negative.");
    }
    if (!std::isfinite(r.prestart_minutes) || r.prestart_minutes < 0) {
        return race_cut_error("race_cut_prestart_invalid", "Race Cut prestart minutes must be finite and non-negative.");
    }
    static constexpr std::string_view kSources[] = {"slider", "event"};
    static constexpr std::string_view kMethods[] = {"reference_updist", "start_line", "finish_line"};
    static constexpr std::string_view kModes[] = {"nearest", "previous", "next"};
    static constexpr std::string_view kDirections[] = {"any", "starting", "opposite"};
    static constexpr std::string_view kReferenceDirections[] = {"any", "starting", "opposite", "same_reference",
                                                                "opposite_reference"};
    static constexpr std::string_view kGeometries[] = {"segment_plus_extension", "segment_only"};
    // The two reference directions are accepted only with "reference_updist". With "finish_line",
    // a direction of "same_reference" fails as "Unsupported Race Cut line direction:
    // same_reference".
    const bool reference = r.finish_method == "reference_updist";
    // All five checks run while the list is built, and the loop then reports the first failure in
    // list order. An unknown finish method is therefore named before a direction that was judged
    // against the wrong list. The loop variable is a copy because list elements are const, which
    // lets its error be moved out.
    for (auto check : {check_race_cut_option("start source", r.start_source, kSources),
                       check_race_cut_option("finish method", r.finish_method, kMethods),
                       check_race_cut_option("line mode", r.line_mode, kModes),
                       check_race_cut_option("line direction", r.line_direction,
                                             reference ? std::span<const std::string_view>(kReferenceDirections)
                                                       : std::span<const std::string_view>(kDirections)),
                       check_race_cut_option("line geometry", r.line_geometry_mode, kGeometries)}) {
        if (!check) return Err<diagnostics::SessionDiagnostics>{std::move(check).error()};
    }
    return Unit{};
}

json::Value RaceCutPlanRequest::serialize() const { return json::encode_value(*this); }

Result<std::vector<uint64_t>, diagnostics::SessionDiagnostics> resolve_race_cut_log_handles(
    const model::CoreSession& session, const RaceCutPlanRequest& request) {
    std::vector<uint64_t> handles;
    if (!request.log_handles.empty()) {
        // The set sorts and removes duplicates in one step: handles 7, 3, 7 become 3, 7.
        const std::set<uint64_t> ordered(request.log_handles.begin(), request.log_handles.end());
        handles.assign(ordered.begin(), ordered.end());
    } else {
        handles = session.handle_order();
        if (handles.empty()) return race_cut_error("race_cut_logs_empty", "Race Cut requires at least one open log.");
    }
    // Runs for both branches, so callers can look up each returned handle without a null result as
    // long as the session does not change.
    for (const uint64_t h : handles) {
        if (session.log(h) == nullptr) {
            return race_cut_error_owned("race_cut_log_handle_missing",
                                        "Race Cut log handle " + std::to_string(h) + " is not resident.");
        }
    }
    return handles;
}

// Reads from row 0 to the log's length, so an index into the result is a row number of the log. A
// missing column gives no vector at all, which callers can tell apart from a column full of NaN.
std::optional<std::vector<double>> column_values_f64(const model::ResidentLeanLog& log, std::string_view key) {
    const model::ResidentMetricColumn* column = log.metric_by_key(key);
    if (column == nullptr) return std::nullopt;
    return model::collect_column_values_or_nan(*column, 0, log.length);
}

std::string race_cut_log_label(const model::ResidentLeanLog& log) {
    return model::display_name_or_unnamed(log.metadata.team_name);
}

RaceCutSkippedLog skipped_log_entry(const model::ResidentLeanLog& log, std::string_view reason) {
    // The braces fill RaceCutSkippedLog by position. Three of its members are strings, so a
    // swapped order would still compile.
    return {log.log_handle, log.log_id, race_cut_log_label(log), std::string(reason)};
}

}  // namespace tillerwise::core::race_cut

// The compiled codecs of the records of plan_request.hpp.
namespace tillerwise::core::json {
TW_JSON_CODECS(race_cut::RaceCutPlanRequest, read_text);
}  // namespace tillerwise::core::json
