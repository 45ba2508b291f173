/*
 * Turns a raw graph request into the normalised values the payload computation reads, together
 * with a list of what is wrong with it. The validator sends the metric keys through the
 * deduplicating helper and applies its limits to the result, so blank or repeated keys do not
 * count. Failures are gathered rather than returned at the first one, and the normalised fields
 * are filled in either way, so a caller has to look at the diagnostics before using them.
 */
#include "windows/chart_window/graph_request.hpp"

#include "model/metric_display.hpp"
#include "model/metric_keys.hpp"
#include "text/ascii.hpp"
#include "text/unicode.hpp"
#include "windows/window_shared.hpp"

#include <cmath>
#include <set>

namespace tillerwise::core::windows {

using namespace diagnostics;
using namespace model;

// The set tells whether a key was met before, while the vector keeps the order of first
// appearance, which becomes the pane order. Two spellings that normalise to the same key give one
// pane.
std::vector<std::string> normalized_unique_metric_keys(const std::vector<std::string>& keys) {
    std::vector<std::string> out;
    std::set<std::string, std::less<>> seen;
    for (const std::string& key : keys) {
        std::string k = normalize_metric_key(key);
        if (k.empty() || seen.count(k) != 0) continue;
        // The set takes its copy before k is moved into the vector; after the move k can no longer
        // be relied on to hold the key.
        seen.insert(k);
        out.push_back(std::move(k));
    }
    return out;
}

ValidatedGraphRequest validate_graph_window_request(const CoreSession& session, const GraphWindowRequest& request) {
    ValidatedGraphRequest v;
    auto& d = v.diagnostics;
    if (request.contract_name != kGraphWindowRequestContractName) {
        d.push_back(SessionDiagnostic::error_owned("graph_window_request_contract_name",
                                                   "Expected " + std::string(kGraphWindowRequestContractName) +
                                                       ", got " + request.contract_name));
    }
    if (request.contract_version != kGraphWindowRequestContractVersion) {
        d.push_back(SessionDiagnostic::error_owned("graph_window_request_contract_version",
                                                   "Expected Graph request version 1, got " +
                                                       std::to_string(request.contract_version)));
    }
    if (auto scope = request.fleet_role_scope.validate(); !scope) {
        d.push_back(SessionDiagnostic::error_owned("graph_window_fleet_role_scope", std::string(scope.error())));
    }
    v.metric_keys = normalized_unique_metric_keys(request.metric_keys);
    // A request with analysis marker options never reaches the pane code, so it may come without
    // keys.
    if (v.metric_keys.empty() && !request.analysis_marker_options) {
        d.push_back(SessionDiagnostic::error("graph_window_metric_keys", "Graph requires at least one metric key"));
    }
    if (v.metric_keys.size() > kGraphMaxPanes) {
        d.push_back(SessionDiagnostic::error("graph_window_metric_count", "Graph supports at most 16 metric panes"));
    }
    const double w = request.smoothing.window_seconds;
    // NaN fails both ordered comparisons, so finiteness needs its own test. The ends 0 and 3600
    // are accepted.
    if (!std::isfinite(w) || w < 0 || w > 3600) {
        d.push_back(SessionDiagnostic::error("graph_window_smoothing",
                                             "Graph smoothing must be between 0 and 3600 seconds"));
    }
    if (request.max_points < kGraphMinPoints || request.max_points > kGraphMaxPoints) {
        d.push_back(SessionDiagnostic::error("graph_window_max_points",
                                             "Graph max points must be between 1000 and 500000"));
    }
    if (request.axis_tick_count < 2 || request.axis_tick_count > 12) {
        d.push_back(SessionDiagnostic::error("graph_window_tick_count", "Graph axis tick count must be between 2 and 12"));
    }
    // A revision is compared only when the request carries one; without it the request is accepted
    // against the session's current state.
    if (request.session_revision && *request.session_revision != session.revisions().model_revision) {
        d.push_back(SessionDiagnostic::error("graph_window_session_revision", "Graph request session revision is stale"));
    }
    if (request.selection_revision && *request.selection_revision != session.revisions().selection_revision) {
        d.push_back(
            SessionDiagnostic::error("graph_window_selection_revision", "Graph request selection revision is stale"));
    }
    // Trimming and lowercasing come before the test, so " True " passes and the bearing conversion
    // later sees a single spelling.
    std::string reference(text::trim_unicode_whitespace(request.bearing_reference));
    for (char& c : reference) c = text::to_lower_ascii(c);
    if (reference != "true" && reference != "magnetic") {
        d.push_back(SessionDiagnostic::error("graph_window_bearing_reference",
                                             "Graph bearing reference must be true or magnetic"));
    }
    v.bearing_reference = std::move(reference);
    const auto unit = parse_speed_unit_alias(request.speed_unit);
    if (!unit) d.push_back(SessionDiagnostic::error("graph_window_speed_unit", "Speed unit must be kn, kmh, or ms"));
    // An unknown unit falls back to knots so that a name can still be formed; the diagnostic just
    // added stops the payload from being built with it.
    v.speed_unit = std::string(speed_unit_name(unit.value_or(SpeedUnit::kn)));
    v.max_points = request.max_points;
    v.tick_count = request.axis_tick_count;
    return v;
}

}  // namespace tillerwise::core::windows

// The compiled codecs of the records of graph_request.hpp.
namespace tillerwise::core {
TW_JSON_CODECS(windows::GraphWindowRequest, read_text);
}  // namespace tillerwise::core
