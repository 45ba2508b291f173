/*
 * Works out which values, positions and neighbouring sample times a set of logs has at the
 * requested moments. inspect_graph_times validates the request, hydrates the columns, picks the
 * logs and compares a key with the session's single cache entry; only on a mismatch are rows
 * turned into converted, gap-split and optionally smoothed segments. Each timestamp is then looked
 * up in those segments by binary search, which relies on ascending times. Video requests hold the
 * last sample, others interpolate. Preparation reads the columns directly, so hydration has to
 * come first.
 */
#include "windows/chart_window/graph_inspection.hpp"

#include "windows/window_shared.hpp"

#include "bearing_reference/bearing_conversion.hpp"
#include "model/graph_window.hpp"
#include "model/metric_display.hpp"
#include "model/metric_keys.hpp"
#include "model/numeric_presentation.hpp"
#include "model/reads/table_metric_aggregate.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace tillerwise::core::windows {

using namespace diagnostics;
using namespace model;

namespace {

// Used both when segments are split and when a lookup checks two neighbours, so the two steps
// agree on what counts as a gap.
constexpr double kInspectionMaxGapMs = 10000.0;

// True when a sample cannot follow the previous one in the same segment: its time does not
// advance, or the step is over the limit. A step of exactly 10000 ms stays joined. Closing on a
// repeated or backward time keeps each segment strictly ascending, which the binary searches and
// the divisions by a time difference need. Without a previous sample nothing closes.
bool inspection_closes(const std::optional<double>& previous, double time) {
    return previous && (*previous >= time || time - *previous > kInspectionMaxGapMs);
}

// Builds the display-ready series of one metric in one log: scale, then bearing conversion or
// absolute value, then splitting, then smoothing. Returns none when the log lacks the time column
// or the resolved column, and the metric is then left out of the log's map. A series may also come
// back with no segments when no row is usable.
std::optional<InspectionMetricSeries> prepare_inspection_metric_series(const CoreSession& session,
                                                                       const ResidentLeanLog& log,
                                                                       const std::vector<RowRange>& spans,
                                                                       const std::string& key,
                                                                       const GraphInspectionRequest& request,
                                                                       const std::string& speed_unit) {
    const portable_state::ValueDefinition& def = definition_or_default(session, key);
    const std::string resolved = resolve_metric_variant_column(log, key, def.point_mode);
    const ResidentMetricColumn* ts = log.metric_by_key("ts");
    const ResidentMetricColumn* column = log.metric_by_key(resolved);
    if (ts == nullptr || column == nullptr) return std::nullopt;
    // Both factors multiply: the speed unit conversion, or 1 where there is none, and the
    // request's own scale. The scale is looked up by the requested key, not by the resolved column
    // name.
    double factor = speed_display_factor(def.units, speed_unit).value_or(1.0);
    if (auto it = request.metric_display_scales.find(key); it != request.metric_display_scales.end()) factor *= it->second;

    bearing_reference::BearingConversionRequest conversion;
    const ResidentMetricColumn* declination = nullptr;
    const ResidentMetricColumn* lat = nullptr;
    const ResidentMetricColumn* lon = nullptr;
    // The source reference comes from the bearing source found for the column; only without one is
    // it classified from the names. Declination is looked up only if that source names a column
    // for it, and it stays null otherwise.
    if (def.is_360_degrees) {
        if (auto source = bearing_source_for_metric(log, resolved, key)) {
            conversion.source_reference = source->reference;
            if (source->declination_key) declination = log.metric_by_key(*source->declination_key);
        } else {
            conversion.source_reference = std::string(classify_bearing_metric(resolved, key));
        }
        conversion.target_reference = request.bearing_reference;
        lat = log.metric_by_key("lat");
        lon = log.metric_by_key("lon");
    }

    InspectionMetricSeries series;
    series.circular = metric_is_circular(session, key);
    series.digits = def.digits_show;
    for (const RowRange& span : spans) {
        // Segment and previous time start afresh for each span, so no segment runs across two
        // selected ranges.
        GraphPointSeries segment;
        std::optional<double> previous;
        for (uint64_t r = span.start; r < span.end; ++r) {
            const auto time = ts->has_finite_value_at(r);
            const auto raw = column->has_finite_value_at(r);
            // A row without a value is skipped without closing the segment. Samples at 0 and 8000
            // ms with empty rows between them stay joined, and a lookup at 4000 ms interpolates
            // across them.
            if (!time || !raw) continue;
            double v = factor * *raw;
            // Scaling can overflow a finite value to infinity, so the product is tested again.
            if (!std::isfinite(v)) continue;
            if (def.is_360_degrees) {
                conversion.value_deg = v;
                conversion.timestamp_ms = *time;
                // Position and declination are taken from the same row as the bearing; a missing
                // column or cell is passed on as none.
                conversion.latitude_deg = lat ? lat->has_finite_value_at(r) : std::nullopt;
                conversion.longitude_deg = lon ? lon->has_finite_value_at(r) : std::nullopt;
                conversion.declination_deg = declination ? declination->has_finite_value_at(r) : std::nullopt;
                const auto converted = bearing_reference::convert_bearing(conversion);
                // A bearing that cannot be converted is dropped like a missing sample, rather than
                // shown in the wrong reference.
                if (!converted.value_deg || !std::isfinite(*converted.value_deg)) continue;
                v = *converted.value_deg;
            } else if (def.absolute) {
                // Reached only for metrics that are not 360-degree ones.
                v = std::fabs(v);
            }
            if (inspection_closes(previous, *time) && !segment.empty()) {
                series.segments.push_back(std::move(segment));
                // The vector was moved from, so it is replaced before it is filled again.
                segment = GraphPointSeries();
            }
            segment.emplace_back(*time, v);
            previous = *time;
        }
        if (!segment.empty()) series.segments.push_back(std::move(segment));
        // The range covers the whole span, including its ends where the metric itself has no
        // value; held_value_at_time uses it as the limit for carrying a sample forward. The test
        // also keeps span.end - 1 from wrapping on an empty span. A span whose first or last row
        // has no finite time adds no range.
        if (span.end > span.start) {
            const auto first = ts->has_finite_value_at(span.start);
            const auto last = ts->has_finite_value_at(span.end - 1);
            if (first && last) series.time_ranges.emplace_back(*first, *last);
        }
    }
    // Smoothing runs last, on converted values, and is told whether the metric is circular. A
    // window of 0 leaves the samples as they are.
    const double w = request.smoothing.window_seconds;
    if (w > 0) series.segments = smooth_graph_series(series.segments, w, series.circular);
    return series;
}

// Builds the boat's track as pieces without holes. Time, x and y are required, and without one of
// those columns the track is empty; latitude and longitude are carried along where present. It
// works on the same spans as the metrics but splits more strictly.
std::vector<InspectionTrackSegment> inspection_track_segments(const ResidentLeanLog& log,
                                                              const std::vector<RowRange>& spans) {
    std::vector<InspectionTrackSegment> out;
    const ResidentMetricColumn* ts = log.metric_by_key("ts");
    const ResidentMetricColumn* x = log.metric_by_key("x");
    const ResidentMetricColumn* y = log.metric_by_key("y");
    if (ts == nullptr || x == nullptr || y == nullptr) return out;
    const ResidentMetricColumn* lat = log.metric_by_key("lat");
    const ResidentMetricColumn* lon = log.metric_by_key("lon");
    for (const RowRange& span : spans) {
        InspectionTrackSegment segment;
        // Stores the current piece if it has points and starts a new one. Empty pieces are never
        // stored, so calling it on several bad rows in a row does no harm.
        auto close = [&] {
            if (!segment.empty()) out.push_back(std::move(segment));
            segment = InspectionTrackSegment();
        };
        for (uint64_t r = span.start; r < span.end; ++r) {
            const auto t = ts->has_finite_value_at(r);
            const auto px = x->has_finite_value_at(r);
            const auto py = y->has_finite_value_at(r);
            // Unlike a metric, a single incomplete row ends the piece, so positions are not
            // interpolated across it.
            if (!t || !px || !py) {
                close();
                continue;
            }
            if (!segment.empty() && inspection_closes(segment.back().time, *t)) close();
            segment.push_back({*t, lat ? lat->has_finite_value_at(r) : std::nullopt,
                               lon ? lon->has_finite_value_at(r) : std::nullopt, *px, *py});
        }
        close();
    }
    return out;
}

// Merges the times of all metric samples and track points of one log into one ascending list for
// stepping to the previous or next sample. It reads in.metrics and in.track, so both must be
// filled before it is called.
std::vector<double> inspection_valid_times(const InspectionLogInputs& in) {
    std::vector<double> all;
    for (const auto& [key, series] : in.metrics) {
        for (const auto& segment : series.segments) {
            for (const auto& p : segment) all.push_back(p.first);
        }
    }
    for (const auto& segment : in.track) {
        for (const auto& p : segment) all.push_back(p.time);
    }
    std::sort(all.begin(), all.end());
    std::vector<double> out;
    for (double t : all) {
        // Each time is compared with the last one kept: of 1000, 1000.0004 and 1000.002 the first
        // and third remain. The same instant coming from several metrics therefore counts as one
        // step.
        if (out.empty() || std::fabs(t - out.back()) >= 0.001) out.push_back(t);
    }
    return out;
}

InspectionLogInputs prepare_inspection_log(const CoreSession& session, uint64_t handle, const ResidentLeanLog& log,
                                           const std::vector<std::string>& keys,
                                           const GraphInspectionRequest& request, const std::string& speed_unit) {
    InspectionLogInputs in;
    in.log_id = log.log_id;
    const std::vector<RowRange> spans = session.selected_row_ranges(handle, log.length);
    for (const std::string& key : keys) {
        // A metric the log does not have gets no entry; the result loop later shows it as "-".
        if (auto series = prepare_inspection_metric_series(session, log, spans, key, request, speed_unit))
            in.metrics.emplace(key, std::move(*series));
    }
    in.track = inspection_track_segments(log, spans);
    in.valid_times = inspection_valid_times(in);
    return in;
}

// The segment covering t and the neighbours of t in it: (segment, index of the first point at
// or after t). Segments whose neighbours are more than 10 s apart are passed over.
template <typename Segment, typename TimeOf>
std::optional<std::pair<const Segment*, std::size_t>> covering_point(const std::vector<Segment>& segments, double t,
                                                                     TimeOf time_of) {
    for (const Segment& s : segments) {
        // After this test t lies between the first and last times of the segment, so the search
        // below finds a point and s[i] exists.
        if (s.empty() || time_of(s.front()) > t || time_of(s.back()) < t) continue;
        const auto it = std::lower_bound(s.begin(), s.end(), t,
                                         [&](const auto& p, double value) { return time_of(p) < value; });
        const std::size_t i = static_cast<std::size_t>(it - s.begin());
        // An exact hit counts whatever the distance to its neighbours. Otherwise s[i - 1] is
        // before t and s[i] after it, so callers may read i - 1 whenever the time at i differs
        // from t. The returned pointer refers into the caller's vector.
        if (time_of(s[i]) == t) return std::make_pair(&s, i);
        if (i == 0) continue;
        if (time_of(s[i]) - time_of(s[i - 1]) > kInspectionMaxGapMs) continue;
        return std::make_pair(&s, i);
    }
    return std::nullopt;
}

std::string inspection_formatted(const std::optional<double>& value, uint8_t digits) {
    if (!value || !std::isfinite(*value)) return "-";
    return format_numeric_text(digits, false, *value);
}

// Collects what the prepared series depend on. Timestamps, request id and focus log are left out
// because they are applied after preparation, so moving the cursor reuses the entry. An input
// newly read during preparation has to be added here, or stale series would be served.
GraphInspectionCacheKey inspection_cache_key(const CoreSession& session, const GraphInspectionRequest& request,
                                             const std::vector<std::string>& log_ids,
                                             const std::vector<std::string>& keys, const std::string& speed_unit) {
    GraphInspectionCacheKey key;
    const auto& r = session.revisions();
    key.model_revision = r.model_revision;
    key.value_revision = r.value_revision;
    key.derived_revision = r.derived_revision;
    key.selection_revision = r.selection_revision;
    key.fleet_role_revision = request.fleet_role_scope.revision;
    key.smoothing_seconds = request.smoothing.window_seconds;
    key.log_ids = log_ids;
    key.metric_keys = keys;
    // Only scales of requested metrics enter the key, so changing the scale of another metric does
    // not force a new preparation.
    for (const std::string& k : keys) {
        if (auto it = request.metric_display_scales.find(k); it != request.metric_display_scales.end())
            key.display_scales.emplace_back(k, it->second);
    }
    key.speed_unit = speed_unit;
    key.bearing_reference = request.bearing_reference;
    return key;
}

}  // namespace

// Summarises one metric across logs at one time. The metric argument is a position in each
// sample's values, so every sample must list its metrics in the same order. Logs without a value
// are ignored, and the caller fills in metric_key.
std::optional<GraphInspectionMetricSummary> inspection_metric_summary(const std::vector<GraphInspectionLogSample>& logs,
                                                                      std::size_t metric, bool circular) {
    std::vector<double> values;
    for (const GraphInspectionLogSample& sample : logs) {
        if (const std::optional<double>& v = sample.values[metric].value) values.push_back(*v);
    }
    if (values.size() < 2) return std::nullopt;
    GraphInspectionMetricSummary out;
    if (circular) {
        // The mean on the circle; the ends of the smallest arc that holds every value.
        const std::optional<double> mean = model::circular_mean_deg(values);
        if (!mean) return std::nullopt;
        std::vector<double> sorted = model::normalize_finite_angles(values);
        std::sort(sorted.begin(), sorted.end());
        const std::size_t before_gap = model::widest_circular_gap(sorted);
        // For 350, 10 and 20 the sorted list is 10, 20, 350 and the widest gap follows 20. The arc
        // starts after the gap, at 350, and ends before it, at 20, so minimum can be larger than
        // maximum. The modulo covers a gap that follows the last value and wraps to the first.
        out.minimum = sorted[(before_gap + 1) % sorted.size()];
        out.average = *mean;
        out.maximum = sorted[before_gap];
        return out;
    }
    out.minimum = *std::min_element(values.begin(), values.end());
    out.maximum = *std::max_element(values.begin(), values.end());
    double sum = 0;
    for (const double v : values) sum += v;
    out.average = sum / static_cast<double>(values.size());
    return out;
}

// Gathers the diagnostics of all checks instead of stopping at the first, so a caller sees the
// problems together. On success it returns the normalized, unique keys, and these rather than the
// raw request list are used from there on.
Result<std::vector<std::string>, SessionDiagnostics> validate_graph_inspection_request(
    const GraphInspectionRequest& request) {
    SessionDiagnostics d;
    if (request.contract_name != kGraphInspectionRequestContractName || request.contract_version != 1)
        d.push_back(SessionDiagnostic::error("graph_inspection_contract", "Unsupported Graph inspection contract"));
    // The limits also appear as plain numbers in the message texts, so a change to the constants
    // needs a change there too.
    bool times_ok = !request.timestamps_ms.empty() && request.timestamps_ms.size() <= kGraphInspectionMaxTimestamps;
    for (double t : request.timestamps_ms) times_ok = times_ok && std::isfinite(t);
    if (!times_ok)
        d.push_back(SessionDiagnostic::error("graph_inspection_timestamps",
                                             "Graph inspection requires 1 to 64 finite timestamps"));
    // The count is checked on the raw list, before duplicates are removed. An empty list is
    // accepted only with video_log_ids, for a request that wants positions alone.
    if (request.metric_keys.size() > kGraphInspectionMaxMetrics ||
        (request.metric_keys.empty() && !request.video_log_ids))
        d.push_back(SessionDiagnostic::error("graph_inspection_metrics", "Graph inspection requires 1 to 16 metrics"));
    for (const auto& [key, scale] : request.metric_display_scales) {
        if (!std::isfinite(scale) || !(scale > 0) || scale > 1e9) {
            d.push_back(SessionDiagnostic::error("graph_inspection_display_scale",
                                                 "Graph inspection display scales must be finite and positive"));
            // One diagnostic is enough, however many scales are out of range.
            break;
        }
    }
    const double w = request.smoothing.window_seconds;
    // Written as a negated range so that NaN, which fails both comparisons, is rejected as well.
    if (!(w >= 0 && w <= 600))
        d.push_back(SessionDiagnostic::error("graph_inspection_smoothing",
                                             "Graph inspection smoothing must be between 0 and 600 seconds"));
    if (!parse_speed_unit_alias(request.speed_unit))
        d.push_back(SessionDiagnostic::error("graph_inspection_speed_unit", "Unsupported Graph inspection speed unit"));
    if (request.bearing_reference != "true" && request.bearing_reference != "magnetic")
        d.push_back(SessionDiagnostic::error("graph_inspection_bearing",
                                             "Graph inspection bearing reference must be true or magnetic"));
    if (auto scope = request.fleet_role_scope.validate(); !scope)
        d.push_back(SessionDiagnostic::error_owned("graph_inspection_fleet_roles", std::string(scope.error())));
    std::vector<std::string> keys = normalized_unique_metric_keys(request.metric_keys);
    // Catches a list that has entries but no usable key after normalization; a video request with
    // no keys at all still passes.
    if (keys.empty() && !(request.metric_keys.empty() && request.video_log_ids))
        d.push_back(SessionDiagnostic::error("graph_inspection_metrics",
                                             "Graph inspection metrics must contain at least one non-empty key"));
    if (!d.empty()) return Err<SessionDiagnostics>{std::move(d)};
    return keys;
}

// Interpolates between the two samples around t and returns a sample unchanged on an exact hit.
// There is no value outside the segments or across a long gap.
std::optional<double> interpolated_value_at_time(const std::vector<GraphPointSeries>& segments, bool circular,
                                                 double t) {
    auto found = covering_point(segments, t, [](const GraphPoint& p) { return p.first; });
    if (!found) return std::nullopt;
    const GraphPointSeries& s = *found->first;
    const std::size_t i = found->second;
    if (s[i].first == t) return s[i].second;
    const auto [ta, a] = s[i - 1];
    const auto [tb, b] = s[i];
    // The earlier sample is before t and the later one after it, so the divisor is above zero and
    // f lies between 0 and 1.
    const double f = (t - ta) / (tb - ta);
    if (!circular) return a + f * (b - a);
    // Takes the shorter way round. From 350 to 10 the difference is -340, plus 540 gives 200,
    // minus 180 gives d = 20, so halfway is 360 before wrapping. Adding 540 keeps the outer fmod's
    // argument positive; a difference of exactly 180 gives -180.
    const double d = std::fmod(std::fmod(b - a, 360.0) + 540.0, 360.0) - 180.0;
    return wrap_degrees_360(a + f * d);
}

// Returns the latest sample at or before t, with no limit on its age as long as it lies in the
// same time range. With a range of 0 to 60000 ms and samples at 1000 and 20000, time 15000 yields
// the sample at 1000, where interpolation finds nothing.
std::optional<double> held_value_at_time(const std::vector<GraphPointSeries>& segments,
                                         const std::vector<std::pair<double, double>>& time_ranges, double t) {
    const std::pair<double, double>* range = nullptr;
    for (const auto& r : time_ranges) {
        // Both ends count as inside; where ranges touch or overlap, the first in the list is
        // taken.
        if (r.first <= t && t <= r.second) {
            range = &r;
            break;
        }
    }
    if (range == nullptr) return std::nullopt;
    std::optional<GraphPoint> best;
    for (const GraphPointSeries& s : segments) {
        // Finds the first sample after t, so the one before it is the newest that is not in the
        // future. If there is none before it, the segment starts after t.
        const auto it = std::upper_bound(s.begin(), s.end(), t, [](double v, const GraphPoint& p) { return v < p.first; });
        if (it == s.begin()) continue;
        const GraphPoint& p = *(it - 1);
        // Keeps a sample of an earlier span from being carried into the one that holds t.
        if (p.first < range->first || p.first > range->second) continue;
        // On equal times the later segment wins.
        if (!best || p.first >= best->first) best = p;
    }
    if (!best) return std::nullopt;
    return best->second;
}

// Interpolates x and y on the track and returns the recorded point on an exact hit. Being outside
// every piece, or in a gap, gives none.
std::optional<GraphInspectionPosition> position_at_time(const std::vector<InspectionTrackSegment>& track, double t) {
    auto found = covering_point(track, t, [](const InspectionTrackPoint& p) { return p.time; });
    if (!found) return std::nullopt;
    const InspectionTrackSegment& s = *found->first;
    const std::size_t i = found->second;
    if (s[i].time == t) return GraphInspectionPosition{s[i].x, s[i].y, s[i].latitude, s[i].longitude};
    const InspectionTrackPoint& a = s[i - 1];
    const InspectionTrackPoint& b = s[i];
    const double f = (t - a.time) / (b.time - a.time);
    GraphInspectionPosition p{a.x + f * (b.x - a.x), a.y + f * (b.y - a.y), std::nullopt, std::nullopt};
    // Latitude and longitude are each filled only if both neighbours have them, so a result can
    // have x and y without them.
    if (a.latitude && b.latitude) p.latitude = *a.latitude + f * (*b.latitude - *a.latitude);
    if (a.longitude && b.longitude) p.longitude = *a.longitude + f * (*b.longitude - *a.longitude);
    return p;
}

uint64_t graph_inspection_preparation_count(const CoreSession& session) {
    const auto& cached = session.analysis_caches().graph_inspection;
    if (!cached) return 0;
    // The cast is unchecked, so this slot must hold nothing but a GraphInspectionCache.
    return std::static_pointer_cast<const GraphInspectionCache>(cached)->preparations;
}

// Runs the whole inspection. Errors from validation or hydration return before the cache is
// touched, so an earlier entry survives a failed request.
Result<GraphInspectionResult, SessionDiagnostics> inspect_graph_times(CoreSession& session,
                                                                     const GraphInspectionRequest& request) {
    auto validated = validate_graph_inspection_request(request);
    if (!validated) return Err<SessionDiagnostics>{std::move(validated).error()};
    const std::vector<std::string> keys = std::move(*validated);
    const std::string speed_unit(speed_unit_name(parse_speed_unit_alias(request.speed_unit).value_or(SpeedUnit::kn)));

    // The track and bearing columns are requested along with the metrics, so positions are
    // available even when no metric is asked for.
    std::vector<std::string> hydrate = {"ts", "x", "y", "lat", "lon", "declination_deg"};
    hydrate.insert(hydrate.end(), keys.begin(), keys.end());
    if (auto hydrated = hydrate_window_metric_keys(session, hydrate); !hydrated) {
        return Err<SessionDiagnostics>{std::move(hydrated).error()};
    }

    std::vector<uint64_t> included;
    std::vector<std::string> included_ids;
    for (uint64_t handle : session.handle_order()) {
        const ResidentLeanLog* log = session.log(handle);
        if (log == nullptr) continue;
        // An explicit video list replaces the role scope: a log hidden by its role is still taken
        // if it is listed. Logs keep the session's handle order in either case, and the order of
        // the list has no effect.
        const bool take = request.video_log_ids
                              ? std::find(request.video_log_ids->begin(), request.video_log_ids->end(), log->log_id) !=
                                    request.video_log_ids->end()
                              : !request.fleet_role_scope.is_hidden(log->log_id);
        if (!take) continue;
        included.push_back(handle);
        included_ids.push_back(log->log_id);
    }

    GraphInspectionCacheKey key = inspection_cache_key(session, request, included_ids, keys, speed_unit);
    auto cached = std::static_pointer_cast<const GraphInspectionCache>(session.analysis_caches().graph_inspection);
    // On a match the prepared series are reused as they are. On a mismatch the entry is replaced
    // as a whole, with no reuse of single logs.
    if (!cached || !(cached->key == key)) {
        auto fresh = std::make_shared<GraphInspectionCache>();
        fresh->key = std::move(key);
        // The running count is carried over from the old entry, so it grows by one with each
        // preparation.
        fresh->preparations = (cached ? cached->preparations : 0) + 1;
        for (uint64_t handle : included) {
            fresh->logs.push_back(prepare_inspection_log(session, handle, *session.log(handle), keys, request, speed_unit));
        }
        cached = fresh;
        session.analysis_caches_mut().graph_inspection = fresh;
    }
    // The local shared pointer owns the entry, so this reference and the navigation pointer below
    // remain valid until the function returns.
    const std::vector<InspectionLogInputs>& inputs = cached->logs;

    // Labels, units and circular flags are the same for every log and time, so they are looked up
    // once per key and read by the key's index.
    std::vector<std::string> labels;
    std::vector<std::string> units;
    std::vector<bool> circular_keys;
    for (const std::string& k : keys) {
        const portable_state::ValueDefinition& def = definition_or_default(session, k);
        labels.push_back(def.abbreviation);
        units.push_back(display_unit_label(def.units, request.speed_unit));
        circular_keys.push_back(metric_is_circular(session, k));
    }
    const bool video = request.video_log_ids.has_value();
    const InspectionLogInputs* navigation = nullptr;
    for (const auto& in : inputs) {
        if (request.focus_log_id && in.log_id == *request.focus_log_id) {
            navigation = &in;
            break;
        }
    }
    // Without a focus log, or with one that is not among the included logs, the first included log
    // is used for stepping.
    if (navigation == nullptr && !inputs.empty()) navigation = &inputs.front();

    GraphInspectionResult result;
    result.request_id = request.request_id;
    result.model_revision = session.revisions().model_revision;
    result.selection_revision = session.revisions().selection_revision;
    result.fleet_role_revision = request.fleet_role_scope.revision;
    for (double t : request.timestamps_ms) {
        GraphInspectionTimestampResult out;
        out.timestamp_ms = t;
        for (const InspectionLogInputs& in : inputs) {
            GraphInspectionLogSample sample;
            sample.log_id = in.log_id;
            for (std::size_t k = 0; k < keys.size(); ++k) {
                GraphInspectionMetricValue value;
                value.metric_key = keys[k];
                value.label = labels[k];
                value.unit = units[k];
                uint8_t digits = 0;
                if (auto it = in.metrics.find(keys[k]); it != in.metrics.end()) {
                    // Video takes the last known value; otherwise the value is interpolated
                    // between samples.
                    value.value = video ? held_value_at_time(it->second.segments, it->second.time_ranges, t)
                                        : interpolated_value_at_time(it->second.segments, it->second.circular, t);
                    digits = it->second.digits;
                }
                value.formatted_value = inspection_formatted(value.value, digits);
                // Added even when there is no value, so that index k means the same metric in
                // every sample; the summary below depends on it.
                sample.values.push_back(std::move(value));
            }
            sample.position = position_at_time(in.track, t);
            out.logs.push_back(std::move(sample));
        }
        // Metrics with too few values are omitted, so entries are matched by metric_key and not by
        // position.
        for (std::size_t k = 0; k < keys.size(); ++k) {
            if (auto summary = inspection_metric_summary(out.logs, k, circular_keys[k])) {
                summary->metric_key = keys[k];
                out.summaries.push_back(std::move(*summary));
            }
        }
        if (navigation != nullptr) {
            const auto& times = navigation->valid_times;
            // With times 1000, 2000, 3000 and t = 2000, i is 1: the previous time is 1000, and
            // 2000 is then stepped over, so the next is 3000. At either end of the list the
            // matching field stays empty.
            std::size_t i = static_cast<std::size_t>(std::lower_bound(times.begin(), times.end(), t) - times.begin());
            if (i > 0) out.previous_valid_timestamp_ms = times[i - 1];
            if (i < times.size() && std::fabs(times[i] - t) <= 0.001) ++i;
            if (i < times.size()) out.next_valid_timestamp_ms = times[i];
            out.navigation_log_id = navigation->log_id;
        }
        result.timestamps.push_back(std::move(out));
    }
    return result;
}

}  // namespace tillerwise::core::windows

// The compiled codecs of the records of graph_inspection.hpp.
namespace tillerwise::core {
// The request is only read and the result only written; each line matches a TW_JSON_CODECS_EXTERN
// line in the header.
TW_JSON_CODECS(windows::GraphInspectionRequest, read_text);
TW_JSON_CODECS(windows::GraphInspectionResult, write_text);
}  // namespace tillerwise::core
