/*
 * Builds the graph payload: log and pane descriptors, markers, and a buffer of time and value
 * pairs cut to a point budget. One shared visitor walks the stored columns twice, first to count
 * runs of connected points, then to smooth, measure and pack them. Both walks must yield the same
 * runs in the same order, because the budget is handed out by run position. Columns are hydrated
 * before pointers to them are collected, and axes follow packing, once the extents are known. A
 * log's position among the visible logs is the index that segments and markers refer to.
 */
#include "windows/chart_window/graph_budget.hpp"
#include "windows/chart_window/graph_markers.hpp"
#include "windows/chart_window/graph_payload.hpp"
#include "windows/window_shared.hpp"

#include "bearing_reference/bearing_conversion.hpp"
#include "model/column_helpers.hpp"
#include "model/graph_window.hpp"
#include "model/metric_display.hpp"
#include "model/metric_keys.hpp"
#include "windows/axis_ticks.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace tillerwise::core::windows {

using namespace diagnostics;
using namespace model;

namespace {

// Only a larger step splits a run: points exactly 10000 ms apart stay connected, while 10001 ms
// apart they do not.
constexpr double kGraphMaxGapMs = 10000.0;
// Rows of the time and metric columns read at once (NaN where a row has no finite value).
constexpr uint64_t kGraphReadBlockRows = 4096;

// One visible log with the columns the series read.
struct GraphLogInput {
    // The log and column pointers are borrowed from the session, not owned. A null time or metric
    // column means the log adds no points to a pane; a null position column merely leaves the
    // position out of the bearing conversion.
    const ResidentLeanLog* log = nullptr;
    std::vector<RowRange> spans;
    const ResidentMetricColumn* ts = nullptr;
    const ResidentMetricColumn* lat = nullptr;
    const ResidentMetricColumn* lon = nullptr;
};

// Each handle must belong to a log the session still holds, as the log is dereferenced without a
// test; the caller filters the handles for this. The result keeps their order, so an input's index
// equals its log's index in the payload.
std::vector<GraphLogInput> graph_visible_log_inputs(const CoreSession& session, const std::vector<uint64_t>& handles,
                                                    bool positions) {
    std::vector<GraphLogInput> out;
    out.reserve(handles.size());
    for (uint64_t handle : handles) {
        const ResidentLeanLog* log = session.log(handle);
        GraphLogInput in;
        in.log = log;
        in.spans = session.selected_row_ranges(handle, log->length);
        in.ts = log->metric_by_key("ts");
        if (positions) {
            in.lat = log->metric_by_key("lat");
            in.lon = log->metric_by_key("lon");
        }
        out.push_back(std::move(in));
    }
    return out;
}

GraphPaneDescriptor graph_pane_descriptor(const std::string& key, const portable_state::ValueDefinition& def,
                                          const std::string& speed_unit) {
    GraphPaneDescriptor pane;
    fill_metric_pane_presentation(pane, key, def, speed_unit);
    return pane;
}

// Narrows to a 32-bit float and appends its bytes in the machine's own order. Two calls, time and
// then value, make one packed point.
void append_graph_f32(std::vector<uint8_t>& out, double value) {
    const float f = static_cast<float>(value);
    uint8_t bytes[4];
    std::memcpy(bytes, &f, 4);
    out.insert(out.end(), bytes, bytes + 4);
}

// Starts inverted, so the first value sets both ends. A minimum that is still infinite afterwards
// means the pane had no value, which graph_pane_axis tests for.
struct GraphPaneExtent {
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();
};

// Calls `point(time, shown)` for each point of the pane's series, in log, span and row order, and
// `end_run(log_index)` where a run may end (a missing value, a gap, a step back in time, a span's
// or a log's end); the same rows give the same calls on every pass.
template <class Point, class EndRun>
void for_each_graph_pane_point(const CoreSession& session, const ValidatedGraphRequest& v, GraphPaneDescriptor& pane,
                               const portable_state::ValueDefinition& def, const std::vector<GraphLogInput>& inputs,
                               Point&& point, EndRun&& end_run) {
    // Units without a speed conversion get factor 1 and keep their stored values.
    const double factor = speed_display_factor(def.units, v.speed_unit).value_or(1.0);
    std::vector<double> times, raws;
    for (uint64_t j = 0; j < inputs.size(); ++j) {
        const GraphLogInput& in = inputs[j];
        // Logs can resolve the same pane key to different columns, so the pane collects each
        // distinct name once. The second pass finds the names already there and adds nothing.
        std::string resolved = resolve_metric_variant_column(*in.log, pane.metric_key, def.point_mode);
        if (std::find(pane.resolved_metric_keys.begin(), pane.resolved_metric_keys.end(), resolved) ==
            pane.resolved_metric_keys.end()) {
            pane.resolved_metric_keys.push_back(resolved);
        }
        const ResidentMetricColumn* column = in.log->metric_by_key(resolved);
        // Skipping a log here leaves no run open, since each span of the logs before it closed its
        // own.
        if (in.ts == nullptr || column == nullptr) continue;
        std::string source_reference;
        const ResidentMetricColumn* declination = nullptr;
        // The conversion needs to know what the stored angle refers to. The log's own bearing
        // source is preferred, and a classification by metric name is used when there is none.
        if (pane.is_bearing) {
            if (auto source = bearing_source_for_metric(*in.log, resolved, pane.metric_key)) {
                source_reference = source->reference;
                if (source->declination_key) declination = in.log->metric_by_key(*source->declination_key);
            } else {
                source_reference = std::string(classify_bearing_metric(resolved, pane.metric_key));
            }
        }
        bearing_reference::BearingConversionRequest conversion;
        conversion.source_reference = source_reference;
        conversion.target_reference = v.bearing_reference;
        for (const RowRange& span : in.spans) {
            // Reset for each span, so the gap test never compares rows across a break in the
            // selection.
            std::optional<double> previous;
            uint64_t block_start = span.start;
            for (uint64_t r = span.start; r < span.end; ++r) {
                // Reads the next block when the current one is used up. For a span of rows 100 to
                // 5000 the reads start at 100 and 4196, the second taking the remaining 804 rows,
                // so no read goes past the span's end.
                if (r == span.start || r - block_start == kGraphReadBlockRows) {
                    block_start = r;
                    const auto rows = static_cast<std::size_t>(std::min<uint64_t>(kGraphReadBlockRows, span.end - r));
                    times.resize(rows);
                    raws.resize(rows);
                    read_column_values_or_nan(*in.ts, r, times);
                    read_column_values_or_nan(*column, r, raws);
                }
                const double time_value = times[static_cast<std::size_t>(r - block_start)];
                const double raw_value = raws[static_cast<std::size_t>(r - block_start)];
                const std::optional<double> time =
                    std::isnan(time_value) ? std::nullopt : std::optional<double>(time_value);
                std::optional<double> shown;
                if (time && !std::isnan(raw_value)) {
                    const double value = raw_value * factor;
                    // Tested after scaling, because the multiplication itself can overflow to
                    // infinity.
                    if (std::isfinite(value)) {
                        if (!pane.is_bearing) {
                            shown = pane.absolute ? std::fabs(value) : value;
                        } else {
                            // The request object is reused across rows, so each field that varies
                            // by row is written again, including an empty one where this row has
                            // no position or declination.
                            conversion.value_deg = value;
                            conversion.timestamp_ms = *time;
                            conversion.latitude_deg = in.lat ? in.lat->has_finite_value_at(r) : std::nullopt;
                            conversion.longitude_deg = in.lon ? in.lon->has_finite_value_at(r) : std::nullopt;
                            conversion.declination_deg =
                                declination ? declination->has_finite_value_at(r) : std::nullopt;
                            const auto converted = bearing_reference::convert_bearing(conversion);
                            // A bearing that cannot be converted counts as missing and breaks the
                            // run, so angles of different references are not joined in one line.
                            if (converted.available && converted.value_deg && std::isfinite(*converted.value_deg))
                                shown = *converted.value_deg;
                        }
                    }
                }
                // Resetting the previous time lets the next good row begin a run without a gap
                // test against a point before the hole.
                if (!time || !shown) {
                    end_run(j);
                    previous.reset();
                    continue;
                }
                // The run is closed before the point is delivered, so the point opens the next
                // run. With times 0, 5000, 15000 and 25001 the first three form one run and the
                // last starts another. A repeated time also splits.
                if (previous && (*time <= *previous || *time - *previous > kGraphMaxGapMs)) end_run(j);
                point(*time, *shown);
                previous = *time;
            }
            // This may follow a row that already ended the run, so callers have to accept an end
            // with no points collected.
            end_run(j);
        }
    }
}

// The runs of every pane, counted: their lengths (empty runs left out) and the time range.
struct GraphRunCounts {
    // Ordered by pane, then log, then row. The position in this list is what ties a run to its
    // allocation in the packing pass.
    std::vector<uint64_t> lengths;
    double time_min = std::numeric_limits<double>::infinity();
    double time_max = -std::numeric_limits<double>::infinity();
    uint64_t source_points = 0;
};

// The runs of every pane in turn, smoothed, measured and cut to their allocations, packed as they end.
struct GraphPackingPass {
    // Keeps references to both lists and the result, so all three must outlive the pass and the
    // lists must not change while it runs.
    GraphPackingPass(const std::vector<uint64_t>& run_lengths, const std::vector<uint64_t>& run_allocations,
                     double time_origin, GraphWindowResult& out)
        : lengths(run_lengths), allocations(run_allocations), origin(time_origin), result(out) {}

    const std::vector<uint64_t>& lengths;
    const std::vector<uint64_t>& allocations;
    double origin = 0;
    GraphWindowResult& result;
    // Advances once for each non-empty run, just as the counting pass recorded them. It carries on
    // across panes and must not be reset between them.
    std::size_t next_run = 0;
    uint64_t packed_points = 0;
    GraphPointSeries run;
    GraphPointSeries smoothed;

    // Finishes the run collected so far. Extents and angles are taken from the smoothed points
    // before thinning, so the axis also covers points that the budget drops.
    void pack_run(uint64_t pane_index, uint64_t log_index, double window_seconds, bool circular,
                  GraphPaneExtent& extent, std::vector<double>* angles) {
        // Returns without advancing next_run, because the counting pass records no empty run
        // either. Counting one here would shift the later allocations by one.
        if (run.empty()) return;
        const uint64_t n = run.size();
        const GraphPointSeries* points = &run;
        // The window comes in seconds while point times are in milliseconds. A single point has
        // nothing to be averaged with.
        if (window_seconds > 0 && n > 1) {
            smoothed = smooth_series_window(run, window_seconds * 1000.0, circular);
            points = &smoothed;
        }
        for (const GraphPoint& pt : *points) {
            if (std::isnan(pt.second)) continue;
            extent.min = std::min(extent.min, pt.second);
            extent.max = std::max(extent.max, pt.second);
        }
        if (angles != nullptr) append_axis_angles(*points, *angles);
        // A run beyond the list gets nothing, and an allocation is never taken as more than the
        // run's length.
        const uint64_t kept = next_run < allocations.size() ? std::min(allocations[next_run], n) : 0;
        ++next_run;
        if (kept > 0) {
            // Written before packed_points advances, so it holds the segment's first point. If the
            // first segment keeps 300 points, the second starts at 300; the offset counts points,
            // not bytes.
            result.payload.segments.push_back({pane_index, log_index, packed_points, kept, n});
            packed_points += kept;
            for_each_graph_kept_point(*points, kept, [&](const GraphPoint& pt) {
                // Times are stored as seconds from the origin: with origin 1000000 ms, a point at
                // 1002500 ms becomes 2.5. The subtraction is done in double, because a 32-bit
                // float has too few digits to hold a large millisecond timestamp exactly.
                append_graph_f32(result.packed, (pt.first - origin) / 1000.0);
                append_graph_f32(result.packed, pt.second);
            });
        }
        run.clear();
    }
};

// Sets the pane's availability, limits and ticks from what was measured. Bearing panes take the
// range worked out on the circle, since a plain minimum and maximum would span nearly the whole
// circle for headings around north.
void graph_pane_axis(GraphPaneDescriptor& pane, const GraphPaneExtent& e, const GraphWindowRequest& request,
                     uint64_t tick_count, const std::optional<CircularAxisRange>& circular) {
    if (!std::isfinite(e.min)) {
        pane.available = false;
        pane.unavailable_reason = "metric_unavailable";
        return;
    }
    pane.available = true;
    if (pane.is_bearing) {
        if (circular) {
            pane.minimum = circular->min;
            pane.maximum = circular->max;
            pane.ticks = circular->ticks;
        }
        return;
    }
    const auto scale_it = request.metric_display_scales.find(pane.metric_key);
    const double scale = scale_it != request.metric_display_scales.end() ? scale_it->second : 1.0;
    const double span = std::fabs(e.max - e.min);
    // A range of 10 to 20 is padded by 0.35 on each side. A flat series at 8 has no span to scale,
    // so it gets 0.9 and runs from 7.1 to 8.9; the fixed 0.5 keeps a series of zeros from having
    // an axis of no height.
    const double pad = span >= 1e-9 ? span * 0.035 : std::fabs(e.min) * 0.05 + 0.5;
    pane.ticks = scaled_axis_ticks(e.min - pad, e.max + pad, tick_count, scale);
    // With ticks present the limits are the outer ticks, so the axis begins and ends on a labelled
    // value; otherwise the padded range is used.
    if (pane.ticks.empty()) {
        pane.minimum = e.min - pad;
        pane.maximum = e.max + pad;
    } else {
        pane.minimum = pane.ticks.front();
        pane.maximum = pane.ticks.back();
    }
}

}  // namespace

// Validates, hydrates, describes logs and panes, counts, packs, then sets axes and markers.
// Validation and hydration failures come back as diagnostics, while a lack of logs or data is a
// successful result whose state says so.
Result<GraphWindowResult, SessionDiagnostics> prepare_graph_window_payload(CoreSession& session,
                                                                          const GraphWindowRequest& request) {
    ValidatedGraphRequest v = validate_graph_window_request(session, request);
    if (!v.diagnostics.empty()) return Err<SessionDiagnostics>{std::move(v.diagnostics)};
    if (request.analysis_marker_options) return prepare_graph_analysis_markers(session, request);

    std::vector<std::string> hydrate = v.metric_keys;
    // These two columns are loaded without becoming panes: the declination serves bearing
    // conversion and the leg column the leg changes. Loading has to precede the column lookups
    // below.
    hydrate.push_back("leg");
    hydrate.push_back("declination_deg");
    if (auto hydrated = hydrate_window_metric_keys(session, hydrate); !hydrated) {
        return Err<SessionDiagnostics>{std::move(hydrated).error()};
    }

    GraphWindowResult result;
    GraphWindowPayload& p = result.payload;
    const FleetRoleScope& scope = request.fleet_role_scope;
    std::vector<uint64_t> visible;
    // Hidden logs are left out here, before indices are given, so the indices in the payload have
    // no holes.
    for (uint64_t handle : session.handle_order()) {
        const ResidentLeanLog* log = session.log(handle);
        if (log == nullptr || scope.is_hidden(log->log_id)) continue;
        visible.push_back(handle);
    }
    for (std::size_t i = 0; i < visible.size(); ++i) {
        const ResidentLeanLog& log = *session.log(visible[i]);
        GraphWindowLogDescriptor d;
        d.log_id = log.log_id;
        d.log_handle = visible[i];
        d.title = trimmed_text_or(log.metadata.log_name, "Unnamed");
        d.team_name = display_name_or_unnamed(log.metadata.team_name);
        const auto boat = log.metadata.boat_number;
        if (boat && *boat >= 0) d.boat_number = static_cast<uint32_t>(*boat);
        // Boat numbers from 1 up map to 20 slots: 1 gives 0, 20 gives 19 and 21 gives 0 again. A
        // log with no number, zero or a negative one takes its slot from its place in the list.
        d.color_slot = boat && *boat > 0 ? static_cast<uint32_t>((static_cast<int64_t>(*boat) - 1) % 20)
                                         : static_cast<uint32_t>(i % 20);
        d.fleet_role = scope.role_for(log.log_id);
        d.fleet_role_order = scope.painter_order_for(log.log_id);
        p.logs.push_back(std::move(d));
    }

    // Runs parallel to the panes: definitions, extents and circular ranges are all indexed by the
    // same pane number.
    std::vector<const portable_state::ValueDefinition*> definitions;
    bool any_bearing = false;
    for (const std::string& key : v.metric_keys) {
        const portable_state::ValueDefinition& def = definition_or_default(session, key);
        definitions.push_back(&def);
        p.panes.push_back(graph_pane_descriptor(key, def, v.speed_unit));
        any_bearing = any_bearing || def.is_360_degrees;
    }
    const std::vector<GraphLogInput> inputs = graph_visible_log_inputs(session, visible, any_bearing);

    // Two passes over the stored columns: the first counts the runs, whose lengths share the point
    // budget; the second rebuilds each run, smooths it and packs its kept points, one run at a time.
    GraphRunCounts counts;
    for (uint64_t k = 0; k < p.panes.size(); ++k) {
        uint64_t run_length = 0;
        for_each_graph_pane_point(
            session, v, p.panes[k], *definitions[k], inputs,
            [&](double time, double) {
                ++run_length;
                ++counts.source_points;
                counts.time_min = std::min(counts.time_min, time);
                counts.time_max = std::max(counts.time_max, time);
            },
            [&](uint64_t) {
                // Ends with nothing collected are dropped, matching the early return in pack_run.
                if (run_length > 0) counts.lengths.push_back(run_length);
                run_length = 0;
            });
    }
    // One budget covers the runs of all panes together, and the result is read in the same order
    // as the lengths.
    const std::vector<uint64_t> allocations = graph_point_allocations(counts.lengths, v.max_points);
    uint64_t kept_points = 0;
    for (uint64_t kept : allocations) kept_points += kept;
    result.packed.reserve(static_cast<std::size_t>(kept_points * kGraphPackedPointStrideBytes));

    std::vector<GraphPaneExtent> extents(p.panes.size());
    std::vector<std::optional<CircularAxisRange>> circular(p.panes.size());
    // The earliest time over all panes is the common origin, so equal packed times mean the same
    // moment in each pane. Without any points the origin is infinite, but then nothing is packed
    // with it.
    GraphPackingPass pack(counts.lengths, allocations, counts.time_min, result);
    for (uint64_t k = 0; k < p.panes.size(); ++k) {
        const double window = request.smoothing.window_seconds;
        // Compass directions smooth on the circle: 359 and 1 average to 0, not 180.
        const bool circular_values = p.panes[k].is_bearing || metric_is_circular(session, p.panes[k].metric_key);
        std::vector<double> angles;
        std::vector<double>* pane_angles = p.panes[k].is_bearing ? &angles : nullptr;
        for_each_graph_pane_point(
            session, v, p.panes[k], *definitions[k], inputs,
            [&](double time, double shown) {
                // The first pass already knows this run's length, so the buffer can be sized
                // before its first point arrives.
                if (pack.run.empty() && pack.next_run < pack.lengths.size())
                    pack.run.reserve(static_cast<std::size_t>(pack.lengths[pack.next_run]));
                pack.run.emplace_back(time, shown);
            },
            [&](uint64_t log_index) { pack.pack_run(k, log_index, window, circular_values, extents[k], pane_angles); });
        // The angles of all logs in the pane are needed together, so the range is worked out after
        // the pane's last run.
        if (pane_angles != nullptr) circular[k] = circular_axis_range_of_angles(std::move(angles), v.tick_count);
    }
    const uint64_t packed_points = pack.packed_points;

    for (uint64_t k = 0; k < p.panes.size(); ++k) {
        graph_pane_axis(p.panes[k], extents[k], request, v.tick_count, circular[k]);
    }

    // No visible logs and logs without usable points are reported apart. When points were packed,
    // the state keeps its initial value.
    if (visible.empty()) {
        p.state = {"empty", std::string("no_logs"), std::string("Open a log to view Graph.")};
    } else if (packed_points == 0) {
        p.state = {"unavailable", std::string("no_metric_data"),
                   std::string("The selected Graph metrics are unavailable.")};
    }

    // Without a single point both bounds are still infinite, so there is no time range to search
    // for markers and their lists stay empty.
    const bool has_range = std::isfinite(counts.time_min) && std::isfinite(counts.time_max);
    if (has_range) {
        for (uint64_t i = 0; i < inputs.size(); ++i) {
            auto legs = detect_leg_change_markers(*inputs[i].log, i, counts.time_min, counts.time_max);
            p.leg_change_markers.insert(p.leg_change_markers.end(), legs.begin(), legs.end());
            auto maneuvers = collect_maneuver_markers(*inputs[i].log, i, counts.time_min, counts.time_max);
            p.maneuver_markers.insert(p.maneuver_markers.end(), maneuvers.begin(), maneuvers.end());
        }
        // Markers were gathered log by log, so they need sorting into one timeline. Equal times
        // fall back to the log index, and the stable sort keeps the collected order for full ties.
        std::stable_sort(p.leg_change_markers.begin(), p.leg_change_markers.end(), [](const auto& a, const auto& b) {
            if (a.timestamp_ms != b.timestamp_ms) return a.timestamp_ms < b.timestamp_ms;
            return a.log_index < b.log_index;
        });
        std::stable_sort(p.maneuver_markers.begin(), p.maneuver_markers.end(), [](const auto& a, const auto& b) {
            if (a.timestamp_ms != b.timestamp_ms) return a.timestamp_ms < b.timestamp_ms;
            if (a.log_index != b.log_index) return a.log_index < b.log_index;
            return a.maneuver_type < b.maneuver_type;
        });
        p.start_event_markers = collect_start_event_markers(session, counts.time_min, counts.time_max);
    }

    p.session_revision = session.revisions().model_revision;
    p.selection_revision = session.revisions().selection_revision;
    p.fleet_role_revision = scope.revision;
    // With no points the origin keeps its initial value rather than becoming infinity. The page
    // adds it back to the packed seconds to recover the time of a point.
    if (std::isfinite(counts.time_min)) p.epoch_origin_ms = counts.time_min;
    if (has_range) p.selected_time_domain = GraphTimeDomain{counts.time_min, counts.time_max};
    p.smoothing = request.smoothing;
    p.speed_unit = v.speed_unit;
    p.max_points = v.max_points;
    // Counts the usable points before thinning, over all panes, so a row shown in two panes counts
    // twice.
    p.source_point_count = counts.source_points;
    p.output_point_count = packed_points;
    p.packed_byte_length = packed_points * kGraphPackedPointStrideBytes;
    return result;
}

}  // namespace tillerwise::core::windows
