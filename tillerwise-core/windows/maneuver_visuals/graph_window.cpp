/*
 * Builds the panes, series and packed points of the graph for one request. The request is checked
 * and the metric columns are loaded before the event set is built; then each drawn metric becomes
 * one pane. Within a pane each maneuver is sampled and resampled on the common grid, may add a
 * thin series, and, if it covers the focus window, joins the group of its log, from which a
 * typical series is made afterwards. The pane's axis is fitted last, to the values gathered on the
 * way. Series of all panes share one byte buffer and point into it by ranges, while counts and
 * diagnostics build up across panes.
 */
#include "windows/maneuver_visuals/graph_window.hpp"

#include "base/saturating.hpp"
#include "model/graph_window.hpp"
#include "model/metric_display.hpp"
#include "model/metric_keys.hpp"
#include "text/ascii.hpp"
#include "text/unicode.hpp"
#include "windows/axis_ticks.hpp"
#include "windows/maneuver_visuals/event_set.hpp"
#include "windows/maneuver_visuals/graph_curves.hpp"
#include "windows/window_shared.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <set>

namespace tillerwise::core::windows {

using namespace diagnostics;
using namespace model;

namespace {

constexpr std::string_view kGraphLabel = "Maneuver Graph";

// Makes a section title from the text after a divider prefix: runs of whitespace become one space
// and each word gets a capital first letter, with the rest kept as typed. "pre_start  phase"
// becomes "Pre Start Phase", while "sog", "wt" and "fc" in any case are fully capitalised.
std::string maneuver_divider_title(std::string_view raw) {
    std::string title(raw);
    // Replaced before trimming, so that a title of underscores alone ends up empty and becomes
    // "Section".
    std::replace(title.begin(), title.end(), '_', ' ');
    const std::string trimmed(text::trim_unicode_whitespace(title));
    if (trimmed.empty()) return "Section";
    const std::string lower = text::trimmed_lower_ascii(trimmed);
    if (lower == "sog" || lower == "wt" || lower == "fc") {
        std::string upper = lower;
        for (char& c : upper) c = text::to_upper_ascii(c);
        return upper;
    }
    std::string out;
    std::size_t i = 0;
    while (i < trimmed.size()) {
        std::size_t end = i;
        while (end < trimmed.size() && !std::isspace(static_cast<unsigned char>(trimmed[end]))) ++end;
        if (end > i) {
            if (!out.empty()) out += ' ';
            std::string word = trimmed.substr(i, end - i);
            word[0] = text::to_upper_ascii(word[0]);
            out += word;
        }
        i = end + 1;
    }
    return out;
}

// The maneuvers of one log that cover the focus window for one metric. Groups are rebuilt for each
// pane, since a maneuver can be complete in one metric and not in another.
struct ManeuverTypicalGroup {
    std::string boat_identity_key;
    std::string log_id;
    std::string team_name;
    uint64_t color_slot = 0;
    FleetRole role = FleetRole::normal;
    std::set<std::string> log_ids;
    std::vector<std::vector<double>> curves;
};

// What the build accumulates over all metrics.
struct ManeuverGraphBuild {
    // Sets, because the same maneuver comes by once for each pane and must count once.
    std::set<std::string> counted_events;
    std::set<std::string> counted_logs;
    std::set<std::string> complete_events;
    // One entry for each maneuver and pane that had enough samples, so a maneuver seen in three
    // panes weighs three times in the medians.
    std::vector<double> cadences;
    std::vector<double> maximum_gaps;
};

// Gathers what collect_metric_samples needs. The references and the position columns are filled
// for bearings only. The pointers are borrowed from the log, so the result must not outlive it.
ManeuverMetricRead maneuver_metric_read_for(const ResidentLeanLog& log, const ResolvedWindowMetric& metric,
                                   std::string_view metric_key, const portable_state::ValueDefinition& def,
                                   double speed_factor, const std::string& bearing_reference) {
    ManeuverMetricRead read;
    read.column = metric.column;
    read.speed_factor = speed_factor;
    read.is_bearing = def.is_360_degrees;
    read.absolute = def.absolute;
    if (read.is_bearing) {
        read.target_reference = bearing_reference;
        read.lat = log.metric_by_key("lat");
        read.lon = log.metric_by_key("lon");
        // A source found for the log's metric decides the reference and may name a declination
        // column; only without one is the reference classified from the metric keys.
        if (auto source = bearing_source_for_metric(log, metric.key, metric_key)) {
            read.source_reference = source->reference;
            if (source->declination_key) read.declination = log.metric_by_key(*source->declination_key);
        } else {
            read.source_reference = std::string(classify_bearing_metric(metric.key, metric_key));
        }
    }
    return read;
}

// True when the event is of the travel kind, in any letter case, and its completion time is finite
// and later than the anchor. completion is written as soon as the field is a number, even if the
// answer is then false, so use it only after true.
bool is_travel_moment_completed_after(const json::Value& fields, double anchor, double& completion) {
    const json::Value* kind = fields.find("specialMomentKind");
    if (kind == nullptr || !kind->is_string() || kind->as_string().size() != 6 ||
        !text::equals_ascii_ignoring_case(kind->as_string(), "travel")) {
        return false;
    }
    const json::Value* done = fields.find("specialMomentCompletionTs");
    if (done == nullptr || !done->is_number()) return false;
    completion = done->to_double();
    return std::isfinite(completion) && completion > anchor;
}

// Sets the value range and the ticks from the values to be shown. Bearings get the full circle
// whatever their values; other metrics get the padded range of the values, widened or narrowed to
// the outermost ticks.
void apply_maneuver_pane_axis(ManeuverGraphPaneDescriptor& pane, const std::vector<double>& fit, uint64_t tick_count) {
    // An empty pane still gets the range 0 to 1, so its height is not zero for code that divides
    // by it.
    if (fit.empty()) {
        pane.available = false;
        pane.minimum = 0;
        pane.maximum = 1;
        pane.ticks.clear();
        pane.unavailable_reason = "metric_unavailable";
        return;
    }
    pane.available = true;
    if (pane.is_bearing) {
        // The tick count only selects a step that divides the circle evenly: 4 gives 0, 120, 240,
        // 360; 6 gives five ticks 90 apart; 12 gives nine ticks 45 apart.
        const double step = tick_count < 5 ? 120.0 : tick_count < 7 ? 90.0 : 45.0;
        pane.minimum = 0;
        pane.maximum = 360;
        pane.ticks.clear();
        for (double t = 0; t <= 360.0; t += step) pane.ticks.push_back(t);
        return;
    }
    const auto [lo, hi] = std::minmax_element(fit.begin(), fit.end());
    if (!std::isfinite(*lo) || !std::isfinite(*hi)) return;
    const double span = std::fabs(*hi - *lo);
    // A flat curve needs a range of its own: all values at 10 give a pad of 0.5 + 0.5 = 1, so 9 to
    // 11. Values from 0 to 20 get 3.5 percent, 0.7 on each side.
    const double pad = span < 1e-9 ? std::max(0.5 + 0.05 * std::fabs(*lo), 0.5) : 0.035 * span;
    pane.minimum = *lo - pad;
    pane.maximum = *hi + pad;
    pane.ticks = scaled_axis_ticks(pane.minimum, pane.maximum, tick_count, pane.display_scale);
    // The limits move to the first and last tick, so that the axis begins and ends on a labelled
    // value. Without ticks the padded limits stay.
    if (!pane.ticks.empty()) {
        pane.minimum = pane.ticks.front();
        pane.maximum = pane.ticks.back();
    }
}

}  // namespace

// Keeps the order of the entries. Blank entries, keys that normalize to nothing and repeated keys
// are dropped, the first of a repeated key winning; dividers may repeat.
std::vector<ManeuverGraphMetricEntry> parse_maneuver_graph_metric_entries(const std::vector<std::string>& entries) {
    std::vector<ManeuverGraphMetricEntry> out;
    std::set<std::string> seen;
    for (const std::string& entry : entries) {
        const std::string_view trimmed = text::trim_unicode_whitespace(entry);
        if (trimmed.empty()) continue;
        const std::string lower = text::trimmed_lower_ascii(trimmed);
        if (lower.rfind("divider:", 0) == 0) {
            // The prefix is matched in lower case but cut from the original text, so the title
            // keeps its capitals. The lengths 8 and 9 are those of the prefixes, colon or
            // underscore included.
            out.push_back({true, maneuver_divider_title(trimmed.substr(8))});
        } else if (lower.rfind("!divider:", 0) == 0 || lower.rfind("!divider_", 0) == 0) {
            out.push_back({true, maneuver_divider_title(trimmed.substr(9))});
        } else {
            std::string key = normalize_metric_key(trimmed);
            if (key.empty() || !seen.insert(key).second) continue;
            out.push_back({false, std::move(key)});
        }
    }
    return out;
}

// All request errors are gathered and returned together, before the session is touched by
// hydration. After that point only hydration can fail; a request that matches no maneuver still
// returns a payload with its panes and state.
Result<ManeuverGraphWindowResult, SessionDiagnostics> prepare_maneuver_graph_window_payload(
    CoreSession& session, const ManeuverGraphWindowRequest& request) {
    SessionDiagnostics errors = validate_maneuver_visual_request(session, request.common, request.contract_name,
                                                                 request.contract_version,
                                                                 kManeuverGraphWindowRequestContractName);
    if (!maneuver_smoothing_in_range(request.thin_smoothing_seconds) ||
        !maneuver_smoothing_in_range(request.typical_smoothing_seconds)) {
        errors.push_back(SessionDiagnostic::error("maneuver_graph_smoothing",
                                                  "Maneuver Graph smoothing must be between 0 and 30 seconds"));
    }
    if (request.axis_tick_count < 2 || request.axis_tick_count > 12) {
        errors.push_back(SessionDiagnostic::error("maneuver_graph_tick_count",
                                                  "Maneuver Graph axis tick count must be between 2 and 12"));
    }
    // Compared exactly after trimming, so "True" is refused.
    const std::string bearing_reference(text::trim_unicode_whitespace(request.bearing_reference));
    if (bearing_reference != "magnetic" && bearing_reference != "true") {
        errors.push_back(SessionDiagnostic::error("maneuver_graph_bearing_reference",
                                                  "Maneuver Graph bearing reference must be true or magnetic"));
    }
    const auto unit = parse_speed_unit_alias(request.speed_unit);
    if (!unit) errors.push_back(SessionDiagnostic::error("maneuver_graph_speed_unit", "Speed unit must be kn, kmh, or ms"));
    const std::vector<ManeuverGraphMetricEntry> entries = parse_maneuver_graph_metric_entries(request.metric_entries);
    std::vector<std::string> keys;
    for (const ManeuverGraphMetricEntry& e : entries) {
        if (!e.divider) keys.push_back(e.text);
    }
    // Entries made of dividers alone count as no metric.
    if (keys.empty()) {
        errors.push_back(
            SessionDiagnostic::error("maneuver_graph_metric_keys", "Maneuver Graph requires at least one metric"));
    }
    if (!errors.empty()) return Err<SessionDiagnostics>{std::move(errors)};

    std::vector<std::string> hydrate = keys;
    // Added to the requested keys: the times, the position and declination for bearing conversion,
    // the speed for the fallback pane, and the mode that the event filter reads. This must come
    // before the event set is built, which takes "ts" and "sailgpmode" as they are.
    for (const char* k : {"ts", "lat", "lon", "declination_deg", "sog", "sailgpmode"}) hydrate.emplace_back(k);
    if (auto hydrated = session.ensure_metric_keys_hydrated(hydrate); !hydrated) {
        return Err<SessionDiagnostics>{
            SessionDiagnostics{SessionDiagnostic::error_owned("sw2_v4_hydration_failed", std::string(hydrated.error()))}};
    }

    // read holds the shared set for the whole function, so the references into it stay valid even
    // if the session's cache slot is replaced.
    const ManeuverVisualEventSetRead read = build_maneuver_visual_event_set(session, request.common);
    const ManeuverVisualEventSet& set = *read.set;
    const std::string speed_unit(speed_unit_name(*unit));
    const maneuver::ManeuverDefaultWindowSec& window = set.presentation.defaultWindowSec;
    const FleetRoleScope& scope = request.common.fleet_role_scope;

    // Metrics drawn: those that some maneuver's log has, else sog.
    std::vector<std::string> drawn;
    for (const std::string& key : keys) {
        const portable_state::ValueDefinition& def = definition_or_default(session, key);
        const bool present = std::any_of(set.events.begin(), set.events.end(), [&](const ManeuverVisualEvent& e) {
            const ResidentLeanLog* log = session.log(e.log_slot);
            return log != nullptr && resolve_window_metric_variant(*log, key, def.point_mode).has_value();
        });
        if (present) drawn.push_back(key);
    }
    // At least one pane is always produced; if no log has this metric either, it is marked
    // unavailable.
    if (drawn.empty()) drawn.push_back("sog");
    std::map<std::string, std::string> titles;
    {
        // A divider's title goes to the next metric that is drawn, passing over those that are
        // not. For divider "Speed", an undrawn metric, then sog, the title lands on sog. A second
        // divider before that replaces the first.
        std::optional<std::string> pending;
        const std::set<std::string> drawn_set(drawn.begin(), drawn.end());
        for (const ManeuverGraphMetricEntry& e : entries) {
            if (e.divider) {
                pending = e.text;
            } else if (pending && drawn_set.count(e.text) != 0) {
                titles[e.text] = std::move(*pending);
                // Needed after the move: the optional would still count as filled and give the
                // next metric an empty title.
                pending.reset();
            }
        }
    }

    ManeuverGraphWindowResult result;
    ManeuverGraphWindowPayload& p = result.payload;
    ManeuverGraphBuild build;
    ManeuverVisualDiagnostics& d = p.diagnostics;
    const bool typical_enabled = request.include_typical && set.presentation.supportsTypicalTrack;
    const std::vector<std::size_t> focus = focus_grid_indices(set.grid, window.focusStart, window.focusEnd);
    // Filled on first use; an empty optional means not read yet, which differs from a read that
    // found no rows.
    std::vector<std::optional<std::vector<ManeuverSampleRow>>> event_rows(set.events.size());

    for (uint64_t pane_index = 0; pane_index < drawn.size(); ++pane_index) {
        const std::string& key = drawn[pane_index];
        const portable_state::ValueDefinition& def = definition_or_default(session, key);
        // A metric whose unit has no speed conversion keeps its values, with the factor 1.
        const double speed_factor = speed_display_factor(def.units, speed_unit).value_or(1.0);
        ManeuverGraphPaneDescriptor pane;
        fill_metric_pane_presentation(pane, key, def, speed_unit);
        if (auto title = titles.find(key); title != titles.end()) pane.section_title = title->second;
        // A missing, non-finite, zero or negative scale falls back to 1.
        const auto scale = request.metric_display_scales.find(key);
        pane.display_scale = scale != request.metric_display_scales.end() && std::isfinite(scale->second) &&
                                     scale->second > 1e-9
                                 ? scale->second
                                 : 1.0;

        // Later panes are about as large as the first: room for all of them at once.
        if (pane_index == 1) result.packed.reserve(result.packed.size() * (drawn.size() + 1));
        // Logs may hold different variants of the same metric, so one pane can list several
        // resolved keys.
        std::set<std::string> resolved_keys;
        std::vector<double> thin_fit;
        std::vector<double> typical_fit;
        std::map<std::string, ManeuverTypicalGroup> groups;
        for (const ManeuverVisualEvent& e : set.events) {
            const ResidentLeanLog* log = session.log(e.log_slot);
            if (log == nullptr) {
                saturating_increment(d.rejected_no_samples);
                continue;
            }
            const auto metric = resolve_window_metric_variant(*log, key, def.point_mode);
            // A log without the metric is passed over without being counted as a rejection, unlike
            // the cases with too few samples.
            if (!metric) continue;
            resolved_keys.insert(metric->key);
            if (log->metric_by_key("ts") == nullptr) {
                saturating_increment(d.rejected_no_samples);
                continue;
            }
            const double anchor = e.reference_ms;
            // The sample rows of a maneuver are the same for every metric: read once.
            std::optional<std::vector<ManeuverSampleRow>>& cached_rows = event_rows[&e - set.events.data()];
            if (!cached_rows) {
                // Reads 5 seconds more on each side than the window. The resampling receives these
                // extra samples, while the thin curve is cut back to the window further down.
                cached_rows = maneuver_sample_rows(*log, anchor + (window.start - 5) * 1000.0,
                                                   anchor + (window.end + 5) * 1000.0);
            }
            const std::vector<ManeuverSampleRow>& rows = *cached_rows;
            if (rows.size() < 2) {
                saturating_increment(d.rejected_no_samples);
                continue;
            }
            const std::vector<ManeuverVisualSample> samples = collect_metric_samples(
                maneuver_metric_read_for(*log, *metric, key, def, speed_factor, bearing_reference), rows);
            saturating_increment<uint64_t>(d.source_sample_count, samples.size());
            if (samples.size() < 2) {
                saturating_increment(d.rejected_no_samples);
                continue;
            }
            const auto cadence = median_of_finite_values(sample_cadences(samples));
            // The limit comes from the cadence of this maneuver's own samples, so logs with
            // different sampling rates each get a fitting one.
            const double gap = maneuver_maximum_gap_seconds(cadence);
            if (cadence) build.cadences.push_back(*cadence);
            build.maximum_gaps.push_back(gap);

            std::vector<double> resampled;
            if (pane.is_bearing) {
                // Resampling works on unwrapped bearings and the result is then reduced again:
                // midway between 350 and 10 the plain values would give 180, the unwrapped 350 and
                // 370 give 360, which is 0. It is done on a copy because the thin curve below
                // still uses the samples in [0, 360).
                std::vector<ManeuverVisualSample> unwrapped = samples;
                unwrap_angle_samples(unwrapped);
                resampled = std::move(resample_samples_to_grid(unwrapped, 1, set.grid, anchor, gap)[0]);
                for (double& v : resampled) {
                    if (std::isfinite(v)) v = reduce_degrees_360(v);
                }
            } else {
                resampled = std::move(resample_samples_to_grid(samples, 1, set.grid, anchor, gap)[0]);
            }

            const bool hidden = e.fleet_role == FleetRole::hidden;
            // Counts a maneuver as soon as one grid value exists, whether or not thin curves were
            // requested. Hidden maneuvers stay out of the maneuver and boat counts.
            if (!hidden && std::any_of(resampled.begin(), resampled.end(), [](double v) { return std::isfinite(v); })) {
                build.counted_events.insert(e.event_id);
                build.counted_logs.insert(e.log_id);
            }
            // Each grid index of the focus window needs a value; a single gap there keeps the
            // maneuver out of the typical curve. Without focus indices no maneuver is complete.
            bool complete = !focus.empty();
            for (std::size_t i = focus.empty() ? 0 : focus.front(); complete && i <= focus.back(); ++i) {
                complete = std::isfinite(resampled[i]);
            }
            if (complete) {
                build.complete_events.insert(e.event_id);
                auto [it, created] = groups.try_emplace(e.log_id);
                ManeuverTypicalGroup& g = it->second;
                // The first complete maneuver of a log sets the group's identity and colour; later
                // ones can only raise its role.
                if (created) {
                    g.boat_identity_key = e.boat_identity_key;
                    g.log_id = e.log_id;
                    g.team_name = e.team_name;
                    g.color_slot = e.color_slot;
                    g.role = e.fleet_role;
                }
                g.log_ids.insert(e.log_id);
                if (maneuver_fleet_role_rank(e.fleet_role) > maneuver_fleet_role_rank(g.role)) g.role = e.fleet_role;
                // The resampled values are not read after this point, so the group takes them
                // without a copy.
                g.curves.push_back(std::move(resampled));
            } else {
                saturating_increment(d.rejected_focus_coverage);
            }

            // Comes after the grouping, so complete maneuvers feed the typical curve even when no
            // thin curves are wanted.
            if (!request.include_thin || hidden) continue;
            double start = anchor + window.start * 1000.0;
            double end = anchor + window.end * 1000.0;
            double completion = 0;
            // A completed travel moment shows only the stretch from the anchor to its completion:
            // with a window of -10 to 20 seconds and completion 12 seconds after the anchor, 0 to
            // 12 is drawn. The clipping can only narrow the window.
            if (request.clip_travel_span && is_travel_moment_completed_after(e.fields, anchor, completion)) {
                start = std::max(start, anchor);
                end = std::min(end, completion);
            }
            std::vector<ManeuverCurvePoint> points = thin_curve_points(samples, start, end, anchor);
            if (request.thin_smoothing_seconds > 0) {
                points = smooth_thin_points(std::move(points), pane.is_bearing, request.thin_smoothing_seconds);
            }
            thin_fit.reserve(thin_fit.size() + points.size());
            for (const ManeuverCurvePoint& pt : points) thin_fit.push_back(pt.y);
            ManeuverGraphSeriesDescriptor s;
            s.ranges = pack_curve_points(result.packed, points, nullptr);
            // One point makes no line, so no series is added. Its bytes can stay in the buffer,
            // since later ranges take their start from the buffer's length.
            if (packed_range_point_total(s.ranges) < 2) continue;
            fill_maneuver_thin_series(s, e, scope);
            s.pane_index = pane_index;
            p.series.push_back(std::move(s));
        }

        if (typical_enabled) {
            for (auto& [log_id, g] : groups) {
                // Runs once all maneuvers of the pane are grouped, because the median and its
                // minimum support depend on the number of curves.
                auto typical = typical_curve(g.curves, set.grid, window.focusStart, window.focusEnd, pane.is_bearing);
                if (!typical || g.role == FleetRole::hidden) continue;
                // Smoothing follows the median and the trimming to the focus run. It leaves gaps
                // as gaps, so the support counted for each index still belongs to the value there.
                if (request.typical_smoothing_seconds > 0) {
                    typical->values = pane.is_bearing
                                          ? smooth_grid_angles(std::move(typical->values), set.grid,
                                                               request.typical_smoothing_seconds)
                                          : smooth_grid_values(std::move(typical->values), set.grid,
                                                               request.typical_smoothing_seconds);
                }
                std::vector<ManeuverCurvePoint> points;
                points.reserve(set.grid.size());
                for (std::size_t i = 0; i < set.grid.size() && i < typical->values.size(); ++i) {
                    // Gaps are pushed too: the point index must equal the grid index for the
                    // support lookup, and a gap has to split the packed range. Only finite values
                    // go into the axis fit.
                    points.push_back({set.grid[i], typical->values[i]});
                    if (std::isfinite(typical->values[i])) typical_fit.push_back(typical->values[i]);
                }
                ManeuverGraphSeriesDescriptor s;
                s.ranges = pack_curve_points(result.packed, points, &typical->support);
                if (packed_range_point_total(s.ranges) < 2) continue;
                s.series_kind = "per_boat_typical";
                s.pane_index = pane_index;
                s.key = g.boat_identity_key;
                s.log_id = g.log_id;
                s.log_ids.assign(g.log_ids.begin(), g.log_ids.end());
                s.boat_identity_key = g.boat_identity_key;
                s.team_name = g.team_name;
                s.color_slot = g.color_slot;
                s.fleet_role = g.role;
                s.fleet_role_order = largest_painter_order(scope, s.log_ids);
                // The number of maneuvers that went into the curve; the support of a single point
                // can be lower where some of them have no value.
                s.maneuver_count = g.curves.size();
                s.minimum_support = typical->minimum_support;
                p.series.push_back(std::move(s));
            }
        }

        std::vector<double> fit;
        // The axis follows the typical curves alone only when thin curves are not requested and
        // there is a typical value; otherwise it covers both kinds. If neither has values, the fit
        // is empty and the pane becomes unavailable.
        if (typical_enabled && !request.include_thin && !typical_fit.empty()) {
            pane.scale_mode = "typical";
            fit = typical_fit;
        } else {
            pane.scale_mode = "combined";
            fit = thin_fit;
            fit.insert(fit.end(), typical_fit.begin(), typical_fit.end());
        }
        pane.thin_fit_count = thin_fit.size();
        // The counts are taken from the two lists, not from fit, so they show both kinds whichever
        // scale mode was chosen.
        pane.typical_fit_count = typical_fit.size();
        apply_maneuver_pane_axis(pane, fit, request.axis_tick_count);
        pane.resolved_metric_keys.assign(resolved_keys.begin(), resolved_keys.end());
        if (!pane.section_title.empty()) p.sections.push_back({pane_index, pane.metric_key, pane.section_title});
        p.panes.push_back(std::move(pane));
    }

    fill_maneuver_visual_payload_header(p, session, scope, read);
    p.speed_unit = speed_unit;
    p.maneuver_count = build.counted_events.size();
    p.boat_count = build.counted_logs.size();
    p.packed_point_stride_bytes = kManeuverGraphPointStrideBytes;
    p.packed_byte_length = result.packed.size();
    d.prepared_event_count = set.events.size();
    d.complete_focus_event_count = build.complete_events.size();
    // All packed points of all panes, thin and typical together; the division is exact because
    // each point takes the full stride.
    d.output_point_count = result.packed.size() / kManeuverGraphPointStrideBytes;
    d.median_cadence_seconds = median_of_finite_values(std::move(build.cadences));
    d.median_maximum_gap_seconds = median_of_finite_values(std::move(build.maximum_gaps));
    // Set last, as it is decided by the maneuver count and the point count, which are complete
    // only now.
    p.state = maneuver_visual_state(p.maneuver_count, d.output_point_count, kGraphLabel);
    return result;
}

}  // namespace tillerwise::core::windows

// The compiled codecs of the records of graph_window.hpp.
namespace tillerwise::core {
// The request is read and the payload written. The packed bytes are held beside the payload in the
// result, so the JSON carries only their length, stride and ranges.
TW_JSON_CODECS(windows::ManeuverGraphWindowRequest, read_text);
TW_JSON_CODECS(windows::ManeuverGraphWindowPayload, write_text);
}  // namespace tillerwise::core
