// The boat window payload: per-log means over the selection and the chart preparation.

#include "windows/boat_window/boat_window.hpp"

#include "model/metric_display.hpp"
#include "model/metric_keys.hpp"
#include "model/numeric_presentation.hpp"
#include "model/reads/table_metric_aggregate.hpp"
#include "model/resident_log.hpp"
#include "text/unicode.hpp"
#include "windows/axis_ticks.hpp"
#include "windows/table_window/vmg_progress.hpp"
#include "windows/window_shared.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <numbers>

namespace tillerwise::core::windows {

using namespace diagnostics;
using namespace model;

namespace {

#include "windows/boat_window/boat_policy_document.inc"

// The way out for faults in data fixed at build time or in a text this code has just formatted:
// the caller gets no error value, the process ends. Being noreturn, it lets the callers use the
// checked pointer or value straight after the test.
[[noreturn]] void boat_policy_stop(const char* message) {
    std::fputs(message, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

// A number member of the policy along a path of keys.
double policy_number(std::initializer_list<std::string_view> path) {
    const json::Value* v = &boat_policy();
    for (std::string_view key : path) {
        // A step into something that is not an object counts as a missing key, so a wrong path
        // ends here and never reaches a null dereference.
        v = v->is_object() ? v->find(key) : nullptr;
        if (v == nullptr) boat_policy_stop("Boat numeric policy");
    }
    if (!v->is_number()) boat_policy_stop("Boat numeric policy");
    return v->to_double();
}

struct BoatPoint2 {
    double x = 0.0;
    double y = 0.0;
};

// The result is ordered x minimum, x maximum, y minimum, y maximum, and prepare_boat_chart stores
// it unchanged in pitch_bounds and heel_bounds. Without points it gives a square of side 2 around
// the origin.
std::array<double, 4> padded_bounds(const std::vector<BoatPoint2>& points, double fraction) {
    if (points.empty()) return {-1.0, 1.0, -1.0, 1.0};
    double x0 = points[0].x, x1 = points[0].x, y0 = points[0].y, y1 = points[0].y;
    for (const BoatPoint2& p : points) {
        x0 = std::min(x0, p.x);
        x1 = std::max(x1, p.x);
        y0 = std::min(y0, p.y);
        y1 = std::max(y1, p.y);
    }
    // With a fraction of 0.1, a width of 2 gets 0.2 on both sides. The floor of 0.02 leaves a
    // single point with a box 0.04 wide instead of one with no area.
    const double pad_x = std::max(fraction * (x1 - x0), 0.02), pad_y = std::max(fraction * (y1 - y0), 0.02);
    return {x0 - pad_x, x1 + pad_x, y0 - pad_y, y1 + pad_y};
}

double radians(double deg) { return deg * std::numbers::pi / 180.0; }

// The mean of the first key of the list whose column the log has; none without one.
std::optional<double> boat_metric_mean(const CoreSession& session, const ResidentLeanLog& log,
                                       std::initializer_list<std::string_view> keys,
                                       const std::vector<RowRange>& ranges, const ResidentMetricColumn* ts) {
    for (std::string_view key : keys) {
        const portable_state::ValueDefinition& def = definition_or_default(session, key);
        const std::optional<ResolvedWindowMetric> resolved = resolve_window_metric_variant(log, key, def.point_mode);
        if (!resolved || resolved->column == nullptr) continue;
        const model::MetricAggregateOutcome outcome = model::aggregate_metric_values(
            model::AggregateValueSource::of_column(*resolved->column, ts), ranges, log.length,
            MetricAggregateMode::avg, std::nullopt, false, def.is_360_degrees);
        // The first key with a column decides. If its mean is missing or not finite, the answer is
        // none, and a later key such as roll is not tried in place of heel.
        if (outcome.value && std::isfinite(*outcome.value)) return outcome.value;
        return std::nullopt;
    }
    return std::nullopt;
}

// Mean velocity made good along the wind axis over the ranges (no mark targets, no tack
// split), knots.
std::optional<double> boat_vmg_knots(const ResidentLeanLog& log, const std::vector<RowRange>& ranges,
                                     double wind_angle_deg) {
    return measure_vmg_progress(log, ranges, {}, false, wind_angle_deg).vmg_knots;
}

}  // namespace

std::string_view boat_policy_document() { return std::string_view(kBoatPolicyDocument, kBoatPolicyDocumentSize); }

const json::Value& boat_policy() {
    // A function-local static is built on the first call, once even if threads race for it, and
    // later calls return the same object.
    static const json::Value parsed = [] {
        auto value = json::parse(boat_policy_document());
        if (!value || !value->is_object()) boat_policy_stop("generated Boat policy");
        return std::move(*value);
    }();
    return parsed;
}

// Works in two halves that share just the rows and the fit padding: pitch gives bounds and ticks,
// heel gives a guide range and bounds. The policy numbers are read before the rows are looked at,
// so a missing member ends the process even for an empty list.
BoatChartPreparation prepare_boat_chart(const std::vector<BoatWindowRow>& rows) {
    const double fit = policy_number({"viewport", "fitPaddingFraction"});
    const double bd = policy_number({"rendering", "pitch", "boatDistance"});
    const double gd = policy_number({"rendering", "pitch", "guideDistance"});
    const double hw = policy_number({"rendering", "pitch", "hullHalfWidth"});
    const double hh = policy_number({"rendering", "pitch", "hullHalfHeight"});
    const double min_range = policy_number({"rendering", "pitch", "minimumRangeDeg"});
    const double camera_pad = policy_number({"rendering", "pitch", "cameraPaddingDeg"});
    const double hull_bound = policy_number({"rendering", "heel", "hullBound"});
    const double windward = policy_number({"rendering", "heel", "windwardLimitDeg"});
    const double leeward = policy_number({"rendering", "heel", "leewardLimitDeg"});
    const double normal_mast = policy_number({"rendering", "heel", "normalMastFactor"});
    const double focus_mast = policy_number({"rendering", "heel", "focusMastFactor"});
    const double inner_label = policy_number({"rendering", "heel", "innerLabelFactor"});
    const double outer_label = policy_number({"rendering", "heel", "outerLabelFactor"});
    const double step = policy_number({"rendering", "heel", "guideStepDeg"});

    BoatChartPreparation out;
    std::vector<double> pitches;
    for (const BoatWindowRow& r : rows) {
        if (r.avg_pitch_deg && std::isfinite(*r.avg_pitch_deg)) pitches.push_back(*r.avg_pitch_deg);
    }
    std::vector<BoatPoint2> pitch_points;
    for (double p : pitches) {
        const double s = std::sin(radians(p)), c = std::cos(radians(p));
        // Two opposite corners of a hull box centred at distance bd from the origin. The box
        // itself is not turned: at pitch 0 the corners are (-bd - hw, -hh) and (-bd + hw, hh).
        pitch_points.push_back({-bd * c - hw, -bd * s - hh});
        pitch_points.push_back({-bd * c + hw, -bd * s + hh});
        pitch_points.push_back({-gd * c, -bd * s});
    }
    out.pitch_bounds = padded_bounds(pitch_points, fit);
    if (!pitches.empty()) {
        double lo = *std::min_element(pitches.begin(), pitches.end()) - camera_pad;
        double hi = *std::max_element(pitches.begin(), pitches.end()) + camera_pad;
        // A narrow spread is widened around its middle. With a padding of 1 and a minimum range of
        // 10, pitches 2 and 3 give 1 to 4, then -2.5 to 7.5.
        if (hi - lo < min_range) {
            const double mid = (lo + hi) / 2.0;
            lo = mid - min_range / 2.0;
            hi = mid + min_range / 2.0;
        }
        for (double tick : nice_axis_ticks(lo, hi, 7)) {
            const double unscaled = std::round(tick / 1.0 * 1e12) / 1e12;
            if (!std::isfinite(unscaled)) continue;
            const std::string text = format_numeric_text(1, false, unscaled);
            char* end = nullptr;
            // The tick is read back from its display text, so that the number stored is the one
            // the text shows. Ticks that read alike after formatting are kept once.
            const double back = std::strtod(text.c_str(), &end);
            if (end == text.c_str() || *end != '\0' || !std::isfinite(back)) boat_policy_stop("finite pitch tick");
            if (std::find(out.pitch_ticks.begin(), out.pitch_ticks.end(), back) == out.pitch_ticks.end()) {
                out.pitch_ticks.push_back(back);
            }
        }
    }

    // The policy limits are the starting range, and the rows can widen it but not narrow it.
    double lo = windward, hi = leeward;
    bool any_focus = false;
    for (const BoatWindowRow& r : rows) {
        if (!r.avg_heel_deg || !std::isfinite(*r.avg_heel_deg)) continue;
        lo = std::min(lo, *r.avg_heel_deg);
        hi = std::max(hi, *r.avg_heel_deg);
        any_focus = any_focus || r.fleet_role == FleetRole::focus;
    }
    // Both ends move outward to a multiple of step. With a step of 10, a range of -12 to 34
    // becomes -20 to 40.
    out.heel_minimum_deg = step * std::floor(lo / step);
    out.heel_maximum_deg = step * std::ceil(hi / step);
    out.heel_guide_step_deg = step;
    // Opposite corners of the hull square, so the bounds take it in whatever the rows hold.
    std::vector<BoatPoint2> heel_points = {{-hull_bound, -hull_bound}, {hull_bound, hull_bound}};
    const double f = any_focus ? outer_label : inner_label;
    // The angle is computed from i, not summed up, so no rounding error builds up. The loop adds
    // at most 73 points, whatever the step.
    for (int i = 0; i <= 72; ++i) {
        const double a = out.heel_minimum_deg + step * i;
        if (a > out.heel_maximum_deg) break;
        heel_points.push_back({f * std::sin(radians(a)), -f * std::cos(radians(a))});
    }
    for (const BoatWindowRow& r : rows) {
        if (!r.avg_heel_deg || !std::isfinite(*r.avg_heel_deg)) continue;
        const double m = r.fleet_role == FleetRole::focus ? focus_mast : normal_mast;
        heel_points.push_back({m * std::sin(radians(*r.avg_heel_deg)), -m * std::cos(radians(*r.avg_heel_deg))});
    }
    out.heel_bounds = padded_bounds(heel_points, fit);
    return out;
}

// Collects request errors first, loads the columns, then builds rows in the session's handle order
// and prepares the chart from the finished rows. The order matters: the rows look up columns that
// the hydration step provides, and the chart needs the extremes over all rows.
Result<BoatWindowPayload, SessionDiagnostics> prepare_boat_window_payload(CoreSession& session,
                                                                          const BoatWindowRequest& request) {
    SessionDiagnostics d;
    check_request_contract(d, "boat_window_request_contract_name", "boat_window_request_contract_version",
                           kBoatWindowRequestContractName, "Boat request", request.contract_name,
                           request.contract_version);
    if (!std::isfinite(request.wind_angle_deg)) {
        d.push_back(SessionDiagnostic::error("boat_window_wind_angle", "Boat windAngleDeg must be finite"));
    }
    if (auto scope = request.fleet_role_scope.validate(); !scope) {
        d.push_back(SessionDiagnostic::error("boat_window_fleet_role_scope", scope.error()));
    }
    const std::optional<SpeedUnit> unit = parse_speed_unit_alias(request.speed_unit);
    if (!unit) d.push_back(SessionDiagnostic::error("boat_window_speed_unit", "Speed unit must be kn, kmh, or ms"));
    // The checks above add to d without returning, so the caller gets the failures together. Past
    // this line unit holds a value, which the label near the end relies on.
    if (!d.empty()) return Err{std::move(d)};

    const double speed_factor = speed_display_factor("kn", request.speed_unit).value_or(1.0);
    // The list covers the keys that boat_metric_mean is asked for below. A key added there belongs
    // here too, or its column may not be loaded when the rows are built.
    if (auto hydrated = hydrate_window_metric_keys(
            session, {"heel", "heel_deg", "roll", "roll_deg", "pitch", "pitch_deg", "atw", "sog", "vmg", "seq", "leg", "leg_kind"});
        !hydrated) {
        return Err{std::move(hydrated).error()};
    }

    BoatWindowPayload p;
    p.model_revision = session.revisions().model_revision;
    p.selection_revision = session.revisions().selection_revision;
    p.fleet_role_revision = request.fleet_role_scope.revision;
    p.wind_angle_deg = request.wind_angle_deg;
    const FleetRoleScope& scope = request.fleet_role_scope;
    for (uint64_t handle : session.handle_order()) {
        const ResidentLeanLog* entry = session.log(handle);
        if (entry == nullptr) continue;
        const ResidentLeanLog& log = *entry;
        const FleetRole role = scope.role_for(log.log_id);
        if (role == FleetRole::hidden || log.length == 0) continue;
        const std::vector<RowRange> ranges = session.selected_row_ranges(handle, log.length);
        const ResidentMetricColumn* ts = log.metric_by_key("ts");
        // A log without a ts column gets no row at all, not a row with empty means.
        if (ts == nullptr) continue;

        BoatWindowRow row;
        row.log_id = log.log_id;
        row.log_handle = log.log_handle;
        // Trimming serves the blank test alone; a name that is not blank keeps its outer spaces.
        row.title = text::trim_unicode_whitespace(log.metadata.log_name).empty() ? std::string("Unnamed")
                                                                                 : log.metadata.log_name;
        row.team_name = display_name_or_unnamed(log.metadata.team_name);
        row.boat_number = log.metadata.boat_number;
        row.sailing_class = log.metadata.sailing_class;
        row.fleet_role = role;
        row.fleet_role_order = scope.painter_order_for(log.log_id);
        // The product is tested, not the raw value, so a speed that overflows in the conversion
        // stays unset.
        if (const std::optional<double> vmg = boat_vmg_knots(log, ranges, request.wind_angle_deg);
            vmg && std::isfinite(*vmg * speed_factor)) {
            // Holds the requested unit despite the field's name: 10 knots at a factor of 1.852 is
            // stored as 18.52.
            row.avg_vmg_kn = *vmg * speed_factor;
        }
        row.avg_heel_deg = boat_metric_mean(session, log, {"heel", "heel_deg", "roll", "roll_deg"}, ranges, ts);
        row.avg_pitch_deg = boat_metric_mean(session, log, {"pitch", "pitch_deg"}, ranges, ts);
        row.avg_atw_deg = boat_metric_mean(session, log, {"atw"}, ranges, ts);
        if (const std::optional<double> sog = boat_metric_mean(session, log, {"sog"}, ranges, ts)) {
            row.avg_sog_kn = *sog * speed_factor;
        }
        p.rows.push_back(std::move(row));
    }
    p.speed_units = *unit == SpeedUnit::ms ? "m/s" : (*unit == SpeedUnit::kmh ? "km/h" : "kn");
    p.chart_preparation = prepare_boat_chart(p.rows);
    return p;
}

}  // namespace tillerwise::core::windows

// The compiled codecs of the records of boat_window.hpp.
namespace tillerwise::core::json {
// These must match the extern declarations in the header: the request is read from text, the
// payload written to it.
TW_JSON_CODECS(windows::BoatWindowRequest, read_text);
TW_JSON_CODECS(windows::BoatWindowPayload, write_text);
}  // namespace tillerwise::core::json
