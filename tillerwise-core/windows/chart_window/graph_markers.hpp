#pragma once
// The graph's vertical markers: leg changes, tacks and gybes per log and the session's start
// and finish line events (chart mode), and the analysis markers of chosen logs (marker mode).

#include "base/result.hpp"
#include "json/value.hpp"
#include "model/core_session.hpp"
#include "windows/chart_window/graph_payload.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::windows {

// The text at `key` trimmed of Unicode white space; empty when absent or not a text.
std::string json_text_field(const json::Value& value, std::string_view key);
// The first key whose value is a finite number or a text that parses entirely as one.
std::optional<double> json_first_finite_number(const json::Value& value, std::initializer_list<std::string_view> keys);
// The same with texts trimmed first.
std::optional<double> json_first_finite_number_trimmed(const json::Value& value,
                                                       std::initializer_list<std::string_view> keys);
// null 0, booleans 0/1, numbers and trimmed numeric texts (empty 0) as floor(x + 0.5).
std::optional<int64_t> json_rounded_integer(const json::Value& value);

// Times of the log's leg changes within [from, to]: from its "legList" (deduplicated on whole
// milliseconds), else from its "leg" column (at least 150 ms apart).
std::vector<GraphLegChangeMarker> detect_leg_change_markers(const model::ResidentLeanLog& log, uint64_t log_index,
                                                            double from, double to);
// Tacks and gybes of the log's maneuver data within [from, to].
std::vector<GraphManeuverMarker> collect_maneuver_markers(const model::ResidentLeanLog& log, uint64_t log_index,
                                                          double from, double to);

// One line event of the session.
struct ResidentLineEvent {
    std::string id;
    std::string kind;
    std::optional<std::string> side;
    double timestamp_ms = 0;
    bool active = false;
};
// The session's line observations, in the session's order; active when a selection slot uses it.
std::vector<ResidentLineEvent> resident_line_events(const model::CoreSession& session);

// The start and finish line events within [from, to], sorted by time, type and id.
std::vector<GraphStartEventMarker> collect_start_event_markers(const model::CoreSession& session, double from,
                                                               double to);

// The analysis-marker mode, after the request passed validation: one error diagnostic, or a
// payload with the markers and no points.
Result<GraphWindowResult, diagnostics::SessionDiagnostics> prepare_graph_analysis_markers(
    model::CoreSession& session, const GraphWindowRequest& request);

}  // namespace tillerwise::core::windows
