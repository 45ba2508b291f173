/*
 * Turns a session and one track window request into the scene context that a track map is drawn
 * from. build_track_window_scene_context drives the work: it refreshes the lines, loads the
 * columns it will read, resolves labels and projection, then walks the logs in handle order to
 * build each one's display series, podium measures, maneuvers and overlays. Row data stays indexed
 * by source row throughout, with NaN for rows that have no value, so series, ranges and phase
 * spans line up. Series that share a metric key share one buffer. Map overlays come last, because
 * they need the projection and the reach start needs the finished start line.
 */
#include "windows/track_window/scene_context.hpp"

#include "base/bit_cast.hpp"
#include "calculation_timing/calculation_timing.hpp"
#include "model/hydration.hpp"
#include "model/metric_display.hpp"
#include "model/metric_keys.hpp"
#include "model/reads/table_metric_aggregate.hpp"
#include "sailing_class/sailing_class.hpp"
#include "session/lines/requests.hpp"
#include "text/ascii.hpp"
#include "text/number_text.hpp"
#include "text/unicode.hpp"
#include "windows/reach_start.hpp"
#include "windows/start_line.hpp"
#include "windows/track_window/board_movements.hpp"
#include "windows/track_window/column_rows.hpp"
#include "windows/track_window/feature_settings.hpp"
#include "windows/track_window/leg_segments.hpp"
#include "windows/track_window/scene_overlays.hpp"
#include "windows/window_shared.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <type_traits>

namespace tillerwise::core::windows {

using namespace diagnostics;
using namespace model;

namespace tw = track::window;
using calculation_timing::report_operation_progress;

namespace {

constexpr float kSceneNaN = std::numeric_limits<float>::quiet_NaN();

// Writes the bit pattern of the number, not its decimal form, so values that differ in the last
// bit stay apart where std::to_string would keep six decimals. 1.0 becomes "4607182418800017408;".
// It also tells -0.0 from 0.0.
void add_number(tw::TrackSeriesInputs& inputs, double value) {
    inputs.add_text(std::to_string(bit_cast<uint64_t>(value)));
    inputs.add_text(";");
}

// A missing column leaves its own mark, "-;", so that it can't be confused with a present one and
// the columns after it keep their place. A dense column "vmg" with 100 rows and 100 samples starts
// as "vmg:d:100:100;", followed by its four buffers.
void add_column(tw::TrackSeriesInputs& inputs, const ResidentMetricColumn* column) {
    if (column == nullptr) {
        inputs.add_text("-;");
        return;
    }
    inputs.add_text(column->key);
    inputs.add_text(column->storage_mode == StorageMode::dense ? ":d:" : ":p:");
    inputs.add_text(std::to_string(column->row_count) + ":" + std::to_string(column->sample_count) + ";");
    inputs.add_buffer(column->values);
    inputs.add_buffer(column->indexes);
    inputs.add_buffer(column->timestamps);
    inputs.add_buffer(column->deferred);
}

// What a log's smoothed colour values are made of: the colour series' column and conversion
// (and the leg columns that sign a VMG), the track's rows, time, sequence and position that the
// smoothing reads (the rotation too, which decides which points are drawable), its filter
// ranges and the smoothing. Empty for a bearing, whose conversion may warn as the series is built.
tw::TrackSeriesInputs color_inputs(const ResidentLeanLog& log, const tw::TrackWindowRequest& request,
                                   const portable_state::ValueDefinition& definition,
                                   const ResidentMetricColumn* leg_kind, const ResidentMetricColumn* upwind,
                                   std::span<const uint32_t> filter_ranges) {
    tw::TrackSeriesInputs inputs;
    const MetricDisplayContext display =
        prepare_metric_display_context(log, request.colorMetricKey, definition, request.speedUnit, request.bearingReference);
    // The empty result is a signal: the scene builder tests it and builds a bearing's colour
    // series at once, so that its warnings still reach the context.
    if (display.bearing) return inputs;
    const bool vmg = is_vmg_key(request.colorMetricKey);
    inputs.add_text(log.log_id);
    inputs.add_text("|" + std::to_string(log.length) + "|");
    inputs.add_text(request.colorMetricKey);
    inputs.add_text(vmg ? "|vmg|" : "|");
    // "none;" keeps a metric without a speed conversion apart from one whose factor happens to be
    // 1.0.
    display.speed_factor ? add_number(inputs, *display.speed_factor) : inputs.add_text("none;");
    add_number(inputs, request.windAngleDeg);
    inputs.add_text(std::to_string(request.settings.percentileSmoothing) + "|");
    inputs.add_text(text::trimmed_lower_ascii(request.sourceRangeScope) + "|");
    for (uint32_t bound : filter_ranges) inputs.add_text(std::to_string(bound) + ",");
    inputs.add_text("|");
    add_column(inputs, log.metric_by_key(request.colorMetricKey));
    // For other metrics the leg columns go in as missing, since they don't affect the values; a
    // change in them then leaves the inputs the same.
    add_column(inputs, vmg ? leg_kind : nullptr);
    add_column(inputs, vmg ? upwind : nullptr);
    for (const char* core : {"x", "y", "ts", "seq"}) add_column(inputs, log.metric_entry(SourceKind::core, core));
    return inputs;
}

// Halves go away from zero on both sides: 2.5 gives 3 and -2.5 gives -3. A NaN passes through as
// NaN.
double scene_round_half_away(double v) { return v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5); }

// std::fmod keeps the sign of its input, so -30 stays -30 and needs the added turn to become 330.
double scene_reduce_360(double angle) {
    double r = std::fmod(angle, 360.0);
    if (r < 0) r += 360.0;
    return r;
}

// Reduces first and rounds after: -10.4 becomes 349.6 and then "350" plus the suffix. The result
// is cast to an integer, so the angle has to be finite.
std::string scene_whole_degrees_label(double angle, std::string_view suffix) {
    const double rounded = scene_round_half_away(scene_reduce_360(angle));
    return std::to_string(static_cast<int64_t>(rounded)) + std::string(suffix);
}

// Separators are dropped and letters lowered before the comparison, so "km/h", "KM-H" and "kmh"
// all match the one entry "kmh". The list therefore holds compact lower-case forms.
bool scene_is_speed_units(std::string_view units) {
    std::string compact;
    for (char c : units) {
        if (c == ' ' || c == '-' || c == '/' || c == '_' || c == '\t') continue;
        compact.push_back(text::to_lower_ascii(c));
    }
    for (std::string_view known : {"kn", "kt", "ms", "kts", "kmh", "kph", "mps", "knot", "knots"}) {
        if (compact == known) return true;
    }
    return false;
}

std::string scene_trimmed(std::string_view text) { return std::string(text::trim_unicode_whitespace(text)); }

// Takes a JSON number or a string that parses as one, and gives nothing for a missing, unreadable
// or non-finite value. Callers can use the result without a check of their own. scene_json_number
// below is stricter about the type but lets non-finite numbers through.
std::optional<double> scene_number(const json::Value* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_number()) {
        const double v = value->to_double();
        return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
    }
    if (value->is_string()) {
        std::optional<double> v = text::parse_double(scene_trimmed(value->as_string()));
        if (v && std::isfinite(*v)) return v;
    }
    return std::nullopt;
}

// The tack and gybe markers of the log's maneuver dataset, by time.
std::vector<tw::TrackManeuverMarker> collect_maneuver_events_for_track(const ResidentLeanLog& log) {
    std::vector<tw::TrackManeuverMarker> markers;
    if (!log.maneuver_data) return markers;
    const json::Value* events = log.maneuver_data->find("events");
    if (events == nullptr || !events->is_array()) return markers;
    std::set<std::pair<std::string, double>> seen;
    for (const json::Value& event : events->as_array()) {
        if (!event.is_object()) continue;
        const json::Value* type = event.find("type");
        if (type == nullptr || !type->is_string()) continue;
        std::string kind = text::trimmed_lower_ascii(type->as_string());
        if (kind != "tack" && kind != "gybe") continue;
        std::optional<double> time = scene_number(event.find("eventTs"));
        // htwTs stands in whenever eventTs is missing or unreadable; an event with neither time
        // can't be placed on the track and is dropped.
        if (!time) time = scene_number(event.find("htwTs"));
        if (!time) continue;
        // Two events of the same kind that round to the same whole timestamp count as one, and the
        // first in the dataset wins. Tacks at 1000.2 and 1000.4 collapse; tacks at 1000.2 and
        // 1000.6 do not. The marker itself keeps the unrounded time.
        if (!seen.insert({kind, scene_round_half_away(*time)}).second) continue;
        tw::TrackManeuverMarker marker;
        marker.timestampMs = *time;
        marker.maneuverType = std::move(kind);
        if (const json::Value* values = event.find("values"); values != nullptr && values->is_object()) {
            // Labels are whole numbers, so 12.5 shows as 13. When the value is missing or
            // unreadable the label keeps its initial state, and the marker is still added.
            if (auto v = scene_number(values->find("updistm"))) marker.updistLabel = static_cast<int64_t>(scene_round_half_away(*v));
            if (auto v = scene_number(values->find("lossm"))) marker.lossLabel = static_cast<int64_t>(scene_round_half_away(*v));
        }
        markers.push_back(std::move(marker));
    }
    // The dataset need not be in time order. A stable sort keeps a tack and a gybe with equal
    // times in dataset order, so the result is the same from run to run.
    std::stable_sort(markers.begin(), markers.end(), [](const tw::TrackManeuverMarker& a, const tw::TrackManeuverMarker& b) {
        return a.timestampMs < b.timestampMs;
    });
    return markers;
}

std::vector<tw::TrackWindowRoundingCutMarker> rounding_cut_markers(
    const std::vector<model::SelectionRoundingCutPosition>& cuts) {
    std::vector<tw::TrackWindowRoundingCutMarker> markers;
    for (const model::SelectionRoundingCutPosition& cut : cuts) {
        const std::string_view label = cut.kind == "windward" ? "WW" : cut.kind == "leeward" ? "LW" : "Overall";
        markers.push_back({cut.entry_y, cut.kind, std::string(label) + " rounding entry cut"});
        // A cut whose exit lies at the same height as its entry, within 1e-6, gets a single
        // marker, which avoids two labels on top of each other.
        if (std::fabs(cut.exit_y - cut.entry_y) > 1e-6) {
            markers.push_back({cut.exit_y, cut.kind, std::string(label) + " rounding exit cut"});
        }
    }
    return markers;
}

tw::TrackWindowLogIdentity scene_log_identity(const ResidentLeanLog& log, std::size_t position) {
    tw::TrackWindowLogIdentity identity;
    identity.logId = log.log_id;
    identity.title = display_name_or_unnamed(log.metadata.log_name);
    identity.teamName = display_name_or_unnamed(log.metadata.team_name);
    identity.boatNumber = log.metadata.boat_number;
    identity.sailingClass = trimmed_text_or(log.metadata.sailing_class, "Unknown");
    Result<sailing_class::SailingClassResolution> resolved =
        sailing_class::resolve_sailing_class(identity.sailingClass, log.metadata.gps_device_offset_from_bow_m, false);
    // The geometry is filled in just for a class that resolved and is known. Otherwise
    // classGeometry keeps its defaults while the names and the class text are still set, so a log
    // with no usable class still has an identity.
    if (resolved && resolved->known) {
        tw::TrackWindowClassGeometry& geometry = identity.classGeometry;
        geometry.gpsDevicePoint = resolved->gps_device_point;
        geometry.canonicalClassId = resolved->canonical_class_id;
        geometry.lengthM = resolved->length_m;
        geometry.beamM = resolved->beam_m;
        geometry.hullPolygonsMeters = resolved->hull_polygons_meters;
        geometry.appendagePolygonsMeters = resolved->appendage_polygons_meters;
    }
    const std::optional<int32_t> number = log.metadata.boat_number;
    // Colours follow the boat number where there is one, so a boat keeps its slot when the order
    // of logs changes. Boat 1 gets slot 0, boat 20 slot 19, and boat 21 wraps to 0. A missing
    // number or one below 1 uses the log's position instead.
    identity.colorSlot = number && *number >= 1 ? static_cast<uint32_t>((*number - 1) % 20)
                                                : static_cast<uint32_t>(position % 20);
    return identity;
}

// Rows [start, end) of a flat list of pairs, clamped to the row count.
std::vector<RowRange> scene_pairs_to_ranges(std::span<const int32_t> values, uint64_t row_count) {
    // With 100 rows, {-5, 10, 8, 20, 90, 150} first becomes [0, 10), [8, 20) and [90, 100), and
    // then merges to [0, 20) and [90, 100). An odd last value is ignored.
    std::vector<RowRange> ranges;
    for (std::size_t i = 0; i + 1 < values.size(); i += 2) {
        // Negative bounds are raised to 0 before the cast, since a negative number would turn into
        // a huge unsigned row.
        const uint64_t start = static_cast<uint64_t>(std::max<int32_t>(values[i], 0));
        const uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(std::max<int32_t>(values[i + 1], 0)), row_count);
        // Drops empty and reversed pairs, and also pairs that start past the last row, because
        // their end was clamped below their start.
        if (start < end) ranges.push_back({start, end});
    }
    // The merge below looks back at the last range alone, so the ranges have to be in order of
    // start.
    std::sort(ranges.begin(), ranges.end(), [](const RowRange& a, const RowRange& b) { return a.start < b.start; });
    std::vector<RowRange> merged;
    for (const RowRange& r : ranges) {
        // The test includes equality, so ranges that merely touch are joined: [0, 10) and [10, 20)
        // become [0, 20). The larger end is kept because a later range may lie inside the earlier
        // one.
        if (!merged.empty() && r.start <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, r.end);
        } else {
            merged.push_back(r);
        }
    }
    return merged;
}

// The pointer refers into the log's own annotations, so it is good only while that map entry
// exists.
const json::Value* scene_annotation(const ResidentLeanLog& log, std::string_view key) {
    auto it = log.annotations.find(std::string(key));
    return it == log.annotations.end() ? nullptr : &it->second;
}

std::optional<double> scene_json_number(const json::Value* value) {
    if (value == nullptr || !value->is_number()) return std::nullopt;
    return value->to_double();
}

// The gate lines of a log's gate detection; ids already seen (across logs) are skipped.
void collect_gate_overlays(const ResidentLeanLog& log, std::set<std::string>& seen,
                           std::vector<tw::TrackWindowLineOverlay>& lines) {
    const json::Value* detection = scene_annotation(log, "gateDetection");
    if (detection == nullptr) return;
    const json::Value* events = detection->find("events");
    if (events == nullptr || !events->is_array()) return;
    const json::Array& items = events->as_array();
    for (std::size_t i = 0; i < items.size(); ++i) {
        const json::Value& event = items[i];
        if (!event.is_object()) continue;
        // A mark counts only with finite numeric x and y. An event that lacks either mark is
        // skipped, since one point doesn't make a gate line.
        auto mark = [&](std::string_view key) -> std::optional<std::pair<double, double>> {
            const json::Value* m = event.find(key);
            if (m == nullptr || !m->is_object()) return std::nullopt;
            const std::optional<double> x = scene_json_number(m->find("x")), y = scene_json_number(m->find("y"));
            if (!x || !y || !std::isfinite(*x) || !std::isfinite(*y)) return std::nullopt;
            return std::make_pair(*x, *y);
        };
        const auto port = mark("portMark"), starboard = mark("starboardMark");
        if (!port || !starboard) continue;
        const json::Value* id_value = event.find("eventId");
        // An event without a usable id is named by log and position in the array, such as "A:2"
        // for the third event of log A. The position counts skipped events too, so it doesn't
        // shift when an earlier event is incomplete.
        const std::string id = id_value != nullptr && id_value->is_string() && !scene_trimmed(id_value->as_string()).empty()
                                   ? id_value->as_string()
                                   : log.log_id + ":" + std::to_string(i);
        // The id is recorded after both marks were found, so an incomplete event in one log
        // doesn't hide a complete one with the same id in a later log.
        if (!seen.insert("gate:" + id).second) continue;
        lines.push_back({"gate", "Gate bias", port->first, port->second, starboard->first, starboard->second,
                         scene_json_number(event.find("clusterTs")), scene_json_number(event.find("biasMeters"))});
    }
}

// Gives the mark together with its nearest point on the first line of kind "start", as a list of
// one or none. It depends on the start line already being in the list, which is why the scene
// builder calls it after the lines were pushed.
std::vector<tw::TrackWindowReachStart> project_onto_start_line(const std::vector<tw::TrackWindowLineOverlay>& lines,
                                                               const std::optional<ReachStartMark>& mark) {
    if (!mark) return {};
    for (const tw::TrackWindowLineOverlay& line : lines) {
        if (line.kind != "start") continue;
        const double dx = line.bX - line.aX, dy = line.bY - line.aY;
        const double length2 = dx * dx + dy * dy;
        // A line shorter than about 0.00003 in length has no usable direction, and the division
        // below would blow up.
        if (!std::isfinite(length2) || !(length2 > 1e-9)) return {};
        // The clamp keeps the point between the two ends. For a line from (0, 0) to (10, 0) and a
        // mark at (12, 3), t is 1.2, is cut to 1, and the projected point is (10, 0).
        const double t = std::clamp(((mark->x - line.aX) * dx + (mark->y - line.aY) * dy) / length2, 0.0, 1.0);
        return {{mark->source, mark->manual, mark->x, mark->y, line.aX + t * dx, line.aY + t * dy}};
    }
    return {};
}

// The leg and leg-kind column keys of the session's last selection for the log, if it named any.
const SelectionActiveLeg* scene_active_leg(const CoreSession& session, uint64_t log_handle) {
    // The returned pointer refers into the session's selection. The scene builder also takes
    // string views of its keys, so the selection must not be replaced while they are in use.
    const std::map<uint64_t, SelectionActiveLeg>& legs = session.selection().active_legs_by_log;
    auto it = legs.find(log_handle);
    return it == legs.end() ? nullptr : &it->second;
}

}  // namespace

// Board movements are limited to settled draws and interactive time changes. The same answer
// decides both whether the two daggerboard columns are loaded and whether the series is built, so
// the series doesn't run on columns that were not requested.
bool settled_feature_toggle_a(const tw::TrackWindowRequest& request) {
    const std::string purpose = text::trimmed_lower_ascii(request.purpose);
    return request.developerOverlay.boardMovementsEnabled && (purpose == "settled" || purpose == "interactive-time");
}

// The same purposes as above but the general developer flag; it controls the collection of offset
// mark episodes.
bool settled_feature_toggle_b(const tw::TrackWindowRequest& request) {
    const std::string purpose = text::trimmed_lower_ascii(request.purpose);
    return request.developerOverlay.enabled && (purpose == "settled" || purpose == "interactive-time");
}

// Ignores surrounding whitespace and ASCII case, so " VMG " matches, while a longer key such as
// "vmg_avg" does not. The answer decides whether the leg columns set the sign of a series.
bool is_vmg_key(std::string_view key) { return text::equals_ascii_ignoring_case(scene_trimmed(key), "vmg"); }

// Metres per degree at latitude phi, which is in degrees, from fitted polynomials. The pair is
// latitude first, then longitude, though longitude is computed first. At the equator it is about
// 110579 and 111302; at 60 degrees the longitude scale falls to about 55807.
std::optional<std::pair<double, double>> local_metric_scales(double phi) {
    const double per_lon = 111301.967182595 + 5.5485277537 * phi - 17.2385140059 * phi * phi +
                           0.0101182384 * phi * phi * phi + 0.0003121092 * phi * phi * phi * phi;
    const double per_lat = 110579.25662316 - 1.4558127346 * phi + 0.4601181791 * phi * phi -
                           0.0033668574 * phi * phi * phi - 0.000000487305676 * phi * phi * phi * phi;
    // A zero scale would fold distinct points onto one line and a non-finite one would spoil each
    // projected point, so the caller gets nothing and leaves out the projection.
    if (!std::isfinite(per_lat) || !std::isfinite(per_lon) || std::fabs(per_lat) <= 1e-12 || std::fabs(per_lon) <= 1e-12) {
        return std::nullopt;
    }
    return std::make_pair(per_lat, per_lon);
}

tw::TrackWindowMetricFormatting track_speed_display(const CoreSession& session, std::string_view metric_key,
                                                   std::string_view speed_unit) {
    const std::string lookup = text::trimmed_lower_ascii(metric_key);
    const portable_state::ValueDefinition& definition = definition_or_default(session, lookup);
    tw::TrackWindowMetricFormatting f;
    // An empty key is reported as "sog". The definition was already looked up with the empty key,
    // so the label and units come from whatever definition that lookup returned.
    f.key = lookup.empty() ? "sog" : lookup;
    f.label = trimmed_text_or(definition.show_name, definition.key);
    f.abbreviation = trimmed_text_or(definition.abbreviation, definition.key);
    // Speed metrics show the unit the user chose, not the one in their definition. A unit text
    // that is not recognised ends up as "kn". Other metrics keep their own units.
    if (scene_is_speed_units(definition.units)) {
        const std::optional<SpeedUnit> unit = parse_speed_unit_alias(speed_unit);
        f.units = unit == SpeedUnit::ms ? "m/s" : unit == SpeedUnit::kmh ? "km/h" : "kn";
    } else {
        f.units = definition.units;
    }
    f.digits = definition.digits_show;
    f.absolute = definition.absolute;
    f.compareMode = definition.compare_mode;
    return f;
}

tw::TrackWindowDisplaySeries build_display_value_series(const ResidentLeanLog& log, std::string_view key,
                                                        const portable_state::ValueDefinition& definition,
                                                        std::string_view speed_unit, std::string_view bearing_reference,
                                                        SessionDiagnostics& diagnostics,
                                                        const ResidentMetricColumn* leg_kind,
                                                        const ResidentMetricColumn* upwind_leg) {
    const std::size_t n = static_cast<std::size_t>(log.length);
    // Rows start as NaN and are overwritten only when they have a value, so the series has one
    // entry per row of the log. A metric that the log lacks gives the same length of NaN, and
    // callers can index by row without a special case.
    auto values = std::make_shared<std::vector<float>>(n, kSceneNaN);
    const ResidentMetricColumn* column = log.metric_by_key(key);
    if (column == nullptr) return values;
    const MetricDisplayContext context = prepare_metric_display_context(log, key, definition, speed_unit, bearing_reference);
    const bool vmg = is_vmg_key(key);
    const TrackColumnRows raw(column, log.length);
    // Leg columns are passed on just for VMG. The loop reads them only in its signed form, so
    // other metrics don't touch them.
    const TrackColumnRows kinds(vmg ? leg_kind : nullptr, log.length);
    const TrackColumnRows upwind(vmg ? upwind_leg : nullptr, log.length);
    const double factor = context.speed_factor.value_or(1.0);
    float* out = values->data();
    // The row loop, with the bearing conversion and the VMG sign chosen once per series.
    auto fill = [&](auto bearing, auto signed_by_leg) {
        for (std::size_t r = 0; r < n; ++r) {
            const double value = raw[r];
            if (!std::isfinite(value)) continue;
            double v = value * factor;
            // For a bearing the display conversion replaces the scaled number. It is given the raw
            // value and a span of just this row, and a row it can't convert stays NaN.
            if constexpr (decltype(bearing)::value) {
                const RowRange span{r, r + 1};
                const std::optional<double> shown =
                    display_metric_value(context, value, std::span<const RowRange>(&span, 1), diagnostics);
                if (!shown) continue;
                v = *shown;
            }
            if constexpr (decltype(signed_by_leg)::value) {
                bool negate = false;
                const double kind = kinds[r];
                // The leg kind decides the sign first. Code -1 negates and codes 0 to 3 keep the
                // sign; for a missing or other code the upwindleg column decides, and a negative
                // value there negates. So a VMG of 6.2 with kind -0.9 rounds to code -1 and
                // becomes -6.2.
                const double code = std::isfinite(kind) ? scene_round_half_away(kind) : std::numeric_limits<double>::quiet_NaN();
                if (code == -1.0) {
                    negate = true;
                } else if (!(code == 0.0 || code == 1.0 || code == 2.0 || code == 3.0)) {
                    const double up = upwind[r];
                    negate = std::isfinite(up) && up < 0;
                }
                if (negate) v = -v;
            }
            out[r] = static_cast<float>(v);
        }
    };
    // The four combinations are separate instances of the loop, so a row pays no test for work its
    // metric doesn't need.
    if (context.bearing) {
        vmg ? fill(std::true_type{}, std::true_type{}) : fill(std::true_type{}, std::false_type{});
    } else {
        vmg ? fill(std::false_type{}, std::true_type{}) : fill(std::false_type{}, std::false_type{});
    }
    return values;
}

// Decides what the selected rows of a log amount to, such as a complete leg, a complete race, a
// partial stretch or prestart alone, and measures their mean VMG and elapsed time. It first
// reduces all the filters to one flag per row, then compares those flags with the phase spans.
// vmg_values has to hold one value per row of the log.
tw::TrackLegPodiumScope track_leg_podium(const ResidentLeanLog& log, const tw::TrackWindowRequest& request,
                                        std::span<const uint32_t> row_ranges,
                                        std::span<const tw::TrackPhaseSpan> phase_spans,
                                        std::span<const float> vmg_values) {
    // Spans and pairs use 32-bit signed rows, so the row count is capped at the largest value they
    // can hold.
    const uint64_t rows = std::min<uint64_t>(log.length, 2147483647u);
    const std::size_t n = static_cast<std::size_t>(rows);
    std::vector<int32_t> base;
    if (text::trimmed_lower_ascii(request.sourceRangeScope) == "full-log") {
        base = {0, static_cast<int32_t>(rows)};
    } else {
        for (uint32_t v : row_ranges) base.push_back(static_cast<int32_t>(std::min<uint32_t>(v, 2147483647u)));
    }
    std::vector<uint8_t> mask(n, 0);
    // Sets one bit on the rows of each pair, clamped to the log. Using a bit per source makes the
    // intersection below a test for 3: base rows 0 to 99 and selected rows 50 to 149 leave rows 50
    // to 99.
    auto mark = [&](std::span<const int32_t> pairs, uint8_t bit) {
        for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
            const std::size_t s = static_cast<std::size_t>(std::max<int32_t>(pairs[i], 0));
            const std::size_t e = std::min<std::size_t>(static_cast<std::size_t>(std::max<int32_t>(pairs[i + 1], 0)), n);
            for (std::size_t r = s; r < e; ++r) mask[r] |= bit;
        }
    };
    mark(base, 1);
    auto entry = request.selectionSourceRangesByLog.find(log.log_id);
    // A log without its own selection uses the base ranges a second time, so the intersection
    // changes nothing. An entry that exists but is empty selects no rows.
    mark(entry != request.selectionSourceRangesByLog.end() ? std::span<const int32_t>(entry->second)
                                                           : std::span<const int32_t>(base),
         2);
    const ResidentMetricColumn* ts_column = log.metric_by_key("ts");
    const TrackColumnRows ts(ts_column, rows);
    for (std::size_t r = 0; r < n; ++r) {
        bool selected = mask[r] == 3;
        if (selected && request.timeWindow) {
            const double t = ts[r];
            // Once a time window is given, a row without a finite time drops out, even if neither
            // bound is set.
            selected = std::isfinite(t) && (!request.timeWindow->fromTsMs || t >= *request.timeWindow->fromTsMs) &&
                       (!request.timeWindow->toTsMs || t <= *request.timeWindow->toTsMs);
        }
        // From here on the mask holds 1 for a selected row and 0 for the rest; the code below
        // relies on it being a plain flag.
        mask[r] = selected ? 1 : 0;
    }
    // Rows inside prestart stretches leave the measures.
    std::vector<uint8_t> prestart(n, 0);
    for (const tw::TrackPhaseSpan& span : phase_spans) {
        if (span.legKind != "prestart") continue;
        const std::size_t s = static_cast<std::size_t>(std::max<int32_t>(span.sourceStart, 0));
        const std::size_t e = std::min<std::size_t>(static_cast<std::size_t>(std::max<int32_t>(span.sourceEnd, 0)), n);
        for (std::size_t r = s; r < e; ++r) prestart[r] = 1;
    }
    tw::TrackLegPodiumScope scope;
    bool any = false, all_prestart = true;
    std::vector<RowRange> runs;  // maximal runs of selected rows outside prestart stretches
    for (std::size_t r = 0; r < n; ++r) {
        if (!mask[r]) continue;
        any = true;
        if (prestart[r]) continue;
        all_prestart = false;
        // Joins a row to the last run only when it follows directly. Selected rows 3, 4, 5 and 8
        // give [3, 6) and [8, 9), so the mean doesn't bridge the gap.
        if (!runs.empty() && runs.back().end == r) {
            ++runs.back().end;
        } else {
            runs.push_back({r, r + 1});
        }
    }
    // Requires at least one selected row; an empty selection goes on and ends as "partial" with a
    // phase count of 0.
    if (any && all_prestart) {
        scope.selectionKind = "prestart";
        scope.unavailableReason = "prestart_only";
        return scope;
    }
    // The time-weighted mean: the last row of each run carries no weight.
    if (ts_column) {
        const model::MetricAggregateOutcome vmg = model::aggregate_metric_values(
            model::AggregateValueSource::of_f32_slice(vmg_values, ts_column), std::move(runs), rows,
            MetricAggregateMode::avg, std::nullopt, false, false);
        if (vmg.value && std::isfinite(*vmg.value)) scope.averageVmg = vmg.value;
    }
    // Clips the span to the log, so a span that partly lies outside can still count as touched.
    // selected_all below does the opposite and rejects such a span, because rows that don't exist
    // can't prove a complete leg.
    auto selected_any = [&](const tw::TrackPhaseSpan& span) {
        for (int64_t r = std::max<int32_t>(span.sourceStart, 0); r < span.sourceEnd && r < static_cast<int64_t>(n); ++r) {
            if (mask[static_cast<std::size_t>(r)]) return true;
        }
        return false;
    };
    auto selected_all = [&](const tw::TrackPhaseSpan& span) {
        if (span.sourceStart < 0 || span.sourceEnd > static_cast<int64_t>(n) || span.sourceStart >= span.sourceEnd) return false;
        for (int32_t r = span.sourceStart; r < span.sourceEnd; ++r) {
            if (!mask[static_cast<std::size_t>(r)]) return false;
        }
        return true;
    };
    std::vector<const tw::TrackPhaseSpan*> selected;
    for (const tw::TrackPhaseSpan& span : phase_spans) {
        if (span.legKind != "prestart" && selected_any(span)) selected.push_back(&span);
    }
    scope.phaseCount = selected.size();
    // Both the race lines and the metadata have to carry a finite start time for this to count.
    const bool race_line_evidence = log.metadata.race_lines && std::isfinite(log.metadata.race_lines->race_start_time) &&
                                    log.metadata.race_start_time && std::isfinite(*log.metadata.race_start_time);
    // A stretch that reaches the last row may have been cut off by the end of the log, so it needs
    // the race line evidence to count as ended. In a log of 1000 rows, a span ending at 900 passes
    // by itself and one ending at 1000 does not.
    auto ends_in_time = [&](const tw::TrackPhaseSpan& span) {
        return static_cast<uint64_t>(std::max<int32_t>(span.sourceEnd, 0)) < rows || race_line_evidence;
    };
    if (selected.size() == 1) {
        const tw::TrackPhaseSpan& span = *selected.front();
        // One leg counts as complete when its rows are all selected, it ended within the log and
        // both of its times are known. If a condition fails, or the elapsed time is not positive,
        // the result falls through to "partial".
        if (selected_all(span) && ends_in_time(span) && span.startTsMs && span.endTsMs) {
            const double elapsed = *span.endTsMs - *span.startTsMs;
            if (std::isfinite(elapsed) && elapsed > 0) {
                scope.selectionKind = "complete_leg";
                scope.elapsedMs = elapsed;
                scope.raceId = span.raceId;
                scope.legId = span.legId;
                scope.phaseCount = 1;
                return scope;
            }
        }
    } else if (selected.size() > 1) {
        const std::string& race = selected.front()->raceId;
        const bool one_race = std::all_of(selected.begin(), selected.end(),
                                          [&](const tw::TrackPhaseSpan* s) { return s->raceId == race; });
        std::vector<const tw::TrackPhaseSpan*> race_spans;
        for (const tw::TrackPhaseSpan& span : phase_spans) {
            if (span.legKind != "prestart" && span.raceId == race) race_spans.push_back(&span);
        }
        // Both lists hold pointers into phase_spans in the same order, so equality means that no
        // racing stretch of this race was left unselected. A selection across two races or with
        // partly chosen legs fails here and ends as "partial".
        if (one_race && race_spans == selected &&
            std::all_of(selected.begin(), selected.end(), [&](const tw::TrackPhaseSpan* s) { return selected_all(*s); })) {
            std::optional<double> elapsed;
            // Race time runs from the gun, not from the first selected row, so a late crossing of
            // the line counts toward the elapsed time.
            const std::optional<double> gun = selected.front()->raceStartTimeMs;
            if (gun && std::isfinite(*gun) && ts_column && ends_in_time(*race_spans.back())) {
                // The last selected row that lies in a non-prestart stretch.
                std::optional<double> last_time;
                // Walks the stretches and their rows backward and stops at the first selected row.
                // If that row's time is not finite, no earlier row is tried and the race is
                // reported as incomplete.
                for (auto it = selected.rbegin(); it != selected.rend() && !last_time; ++it) {
                    for (int32_t r = (*it)->sourceEnd - 1; r >= (*it)->sourceStart; --r) {
                        if (!mask[static_cast<std::size_t>(r)]) continue;
                        last_time = ts[static_cast<uint64_t>(r)];
                        break;
                    }
                }
                if (last_time && std::isfinite(*last_time) && std::isfinite(*last_time - *gun) && *last_time - *gun > 0) {
                    elapsed = *last_time - *gun;
                }
            }
            scope.raceId = race;
            if (elapsed) {
                scope.selectionKind = "complete_race";
                scope.elapsedMs = elapsed;
            } else {
                // All the legs are selected here but the finish time couldn't be established,
                // which is kept apart from "partial". averageVmg may still be set.
                scope.selectionKind = "incomplete_race";
                scope.unavailableReason = "race_finish_coverage_unavailable";
            }
            return scope;
        }
    }
    scope.selectionKind = "partial";
    // A reason is given only when the mean is missing too; a partial selection with a mean VMG is
    // a normal result.
    if (!scope.averageVmg) scope.unavailableReason = "vmg_unavailable";
    return scope;
}

// Builds the context in a fixed order, and the two steps that can fail, the line refresh and the
// loading of columns, come before any scene is assembled. Later problems with single values are
// gathered in context.diagnostics and don't stop the build. With TrackSceneColors::later, colour
// series may come back as functions to be called afterwards.
Result<tw::TrackWindowSceneContext, SessionDiagnostics> build_track_window_scene_context(
    CoreSession& session, const tw::TrackWindowRequest& request, TrackSceneColors colors) {
    if (Status<SessionDiagnostics> lines = session::refresh_resident_lines(session); !lines) {
        // Just the first diagnostic's message is kept, with a fixed text when there is none, so
        // the error is not blank.
        std::string message = !lines.error().empty() && !lines.error().front().message.empty()
                                  ? lines.error().front().message
                                  : std::string("Lines operation failed");
        return Err{SessionDiagnostics{
            SessionDiagnostic::error_owned("lines_open_context_initialization_failed", std::move(message))}};
    }
    const tw::TrackWindowFeatureSettings& settings = request.settings;
    const bool along = settings.showValuesAlongTrack;
    // An empty key means that the values along the track follow the main value metric; the two
    // then share one series further down.
    const std::string along_key =
        settings.valuesAlongTrackMetricKey.empty() ? request.valueMetricKey : settings.valuesAlongTrackMetricKey;
    const bool toggle_a = settled_feature_toggle_a(request);
    const bool toggle_b = settled_feature_toggle_b(request);
    const std::string& winner_mode = request.segmentWinnerMode;
    const bool include_gate_transitions = settings.showSegmentWinners &&
                                          (winner_mode == "leg" || winner_mode == "auto" || winner_mode == "start" ||
                                           winner_mode == "rounding");

    // Lists the columns that the loop below reads, so they are requested in one call before it
    // starts. It covers hidden logs too, because each log gets a scene. A column newly read by the
    // series or leg code should be added here.
    std::vector<MetricHydrationRef> refs;
    for (uint64_t handle : session.handle_order()) {
        std::vector<std::string> keys = {request.valueMetricKey, request.colorMetricKey, "ts", "lat", "lon",
                                         "declination_deg", "x", "y", "updistabs", "upwindleg", "vmg"};
        if (along) keys.push_back(along_key);
        for (const char* k : {"leg", "leg_kind", "sailgp_leg", "sailgp_leg_kind", "trk_leg_num_unk", "trk_leg_num",
                              "race", "sailgp_race", "trk_race_num_unk", "trk_race_num"}) {
            keys.emplace_back(k);
        }
        if (const SelectionActiveLeg* active = scene_active_leg(session, handle)) {
            keys.push_back(active->active_leg_key);
            keys.push_back(active->active_leg_kind_key);
        }
        if (toggle_a) {
            keys.emplace_back("LENGTH_DB_H_P_mm");
            keys.emplace_back("LENGTH_DB_H_S_mm");
        }
        for (std::string& key : keys) {
            // Blank keys are dropped, since an active leg may name no column. Repeated keys are
            // passed on as they are, for example when value and colour use the same metric.
            if (!scene_trimmed(key).empty()) refs.push_back({handle, std::move(key), std::nullopt});
        }
    }
    if (Status<std::string> hydrated = session.ensure_logs_hydrated(refs); !hydrated) {
        return Err{SessionDiagnostics{SessionDiagnostic::error_owned("sw2_v4_hydration_failed", std::move(hydrated).error())}};
    }

    const portable_state::ValueDefinition value_def = definition_or_default(session, request.valueMetricKey);
    const portable_state::ValueDefinition color_def = definition_or_default(session, request.colorMetricKey);
    const portable_state::ValueDefinition along_def = definition_or_default(session, along_key);
    const portable_state::ValueDefinition vmg_def = definition_or_default(session, "vmg");
    const portable_state::ValueDefinition swd_def = definition_or_default(session, "swd");

    tw::TrackWindowSceneContext context;
    std::optional<std::string> wind_label;
    std::optional<double> display_anchor;
    // With true bearings the label is the request's own wind angle. Setting it here also keeps the
    // loop from looking for a wind direction in the logs.
    if (request.bearingReference == "true") {
        wind_label = scene_whole_degrees_label(request.windAngleDeg, "°T");
        display_anchor = request.windAngleDeg;
    }

    const std::optional<ResolvedRaceLine> start_line = resolve_start_line_at(session, {}, std::nullopt);
    const std::optional<ResolvedRaceLine> finish_line = resolve_finish_line(session);
    if (start_line && start_line->gun_ms && std::isfinite(*start_line->gun_ms)) context.startTimeMs = start_line->gun_ms;

    // The projection needs a finite common origin. Without it the context has no mapProjection,
    // and everything placed by latitude and longitude is left out at the end.
    if (session.common_origin() && std::isfinite(session.common_origin()->lat) && std::isfinite(session.common_origin()->lon)) {
        if (auto scales = local_metric_scales(session.common_origin()->lat)) {
            context.mapProjection = tw::TrackWindowMapProjection{session.common_origin()->lat, session.common_origin()->lon,
                                                                 scales->first, scales->second, request.windAngleDeg};
        }
    }

    const std::set<std::string> visible(request.visibleLogIds.begin(), request.visibleLogIds.end());
    auto is_visible = [&](const std::string& id) { return visible.empty() || visible.count(id) > 0; };
    const bool preview_ranges = request.purpose == "tuning-preview" || request.purpose == "guided-race-preview";

    std::optional<ReachStartMark> reach_mark;
    std::set<std::string> gate_ids, episode_ids;
    const std::vector<model::SelectionRoundingCutPosition>& rounding_cuts = session.selection().rounding_cut_positions;
    // The rounding podium needs exactly one cut to measure against; with none or several, the leg
    // podium is used although the mode is "rounding".
    const bool rounding_scope = winner_mode == "rounding" && rounding_cuts.size() == 1;
    const std::size_t total = session.handle_order().size();
    for (std::size_t index = 0; index < total; ++index) {
        const ResidentLeanLog* entry = session.log(session.handle_order()[index]);
        // A skipped log still uses up its index, so progress and the fallback colours stay tied to
        // the session's handle order.
        if (entry == nullptr) continue;
        report_operation_progress("preparing-track-context", entry->log_id, index, total);
        const ResidentLeanLog& lg = *entry;

        std::vector<RowRange> ranges = lg.length == 0 ? std::vector<RowRange>{}
                                                      : session.selected_row_ranges(lg.log_handle, lg.length);
        // The first visible log that is not hidden by its role and has a usable direction supplies
        // the wind label; later logs don't replace it. This runs before the preview ranges are put
        // in, so it reads the session's selection.
        if (!wind_label && is_visible(lg.log_id) && !request.fleetRoleScope.is_hidden(lg.log_id) && !ranges.empty()) {
            // Range ends are exclusive: a last range ending at 500 gives row 499.
            const uint64_t last_row = ranges.back().end - 1;
            const RowRange span{last_row, last_row + 1};
            std::optional<double> shown = display_value_at_row(lg, "swd", swd_def, request.speedUnit,
                                                               request.bearingReference, request.windAngleDeg,
                                                               std::span<const RowRange>(&span, 1), context.diagnostics);
            if (shown && std::isfinite(*shown)) {
                wind_label = scene_whole_degrees_label(*shown, "°M");
                display_anchor = *shown;
            }
        }
        if (preview_ranges) {
            auto it = request.selectionSourceRangesByLog.find(lg.log_id);
            // Previews replace the session's ranges with those of the request, and a log the
            // request doesn't list gets none at all.
            ranges = it == request.selectionSourceRangesByLog.end() ? std::vector<RowRange>{}
                                                                    : scene_pairs_to_ranges(it->second, lg.length);
        }

        // Takes the mark from the first named log that has one and then stops looking. An empty
        // visible list, which elsewhere means all logs, gives no mark here.
        if (!reach_mark && !visible.empty() && visible.count(lg.log_id) && has_reaching_start_course(lg)) {
            reach_mark = read_reach_start_m1(lg);
        }
        if (toggle_b && is_visible(lg.log_id)) collect_offset_mark_episodes(lg, request, episode_ids, context.developerLines);
        tw::TrackWindowSceneLog scene;
        scene.identity = scene_log_identity(lg, index);
        scene.startDistanceCutoffMs = track_start_line_positions(start_line, lg);
        scene.rowCount = lg.length;
        for (const RowRange& r : ranges) {
            // Ranges are flattened to start, end pairs of 32 bits, so [5, 10) becomes 5, 10. Rows
            // beyond the 32-bit range are cut to its maximum and don't wrap around.
            scene.filterRanges.push_back(static_cast<uint32_t>(std::min<uint64_t>(r.start, UINT32_MAX)));
            scene.filterRanges.push_back(static_cast<uint32_t>(std::min<uint64_t>(r.end, UINT32_MAX)));
        }
        scene.selectedRanges = scene.filterRanges;
        // The active leg columns that the session's last selection named for the log, else the defaults.
        const SelectionActiveLeg* active_leg = scene_active_leg(session, lg.log_handle);
        const std::string_view leg_key = active_leg ? std::string_view(active_leg->active_leg_key) : std::string_view();
        const std::string_view leg_kind_key =
            active_leg ? std::string_view(active_leg->active_leg_kind_key) : std::string_view();
        // The flag says whether a start time exists, so the 0.0 passed in its absence is a filler
        // and not a time.
        scene.segmentWinnerContext =
            track_leg_segments(lg, leg_key, leg_kind_key, context.startTimeMs.has_value(), include_gate_transitions,
                               context.startTimeMs.value_or(0.0), request.windAngleDeg);

        // The leg kind column is chosen in order: the one named by the selection, then "leg_kind",
        // then "sailgp_leg_kind". It may still be null, and the sign of a VMG then rests on the
        // upwindleg column.
        const ResidentMetricColumn* leg_kind =
            text::trim_unicode_whitespace(leg_kind_key).empty() ? nullptr : lg.metric_by_key(leg_kind_key);
        if (leg_kind == nullptr) leg_kind = lg.metric_by_key("leg_kind");
        if (leg_kind == nullptr) leg_kind = lg.metric_by_key("sailgp_leg_kind");
        const ResidentMetricColumn* upwind = lg.metric_by_key("upwindleg");
        scene.colorInputs = color_inputs(lg, request, color_def, leg_kind, upwind, scene.filterRanges);
        // Putting off the colour series needs both the caller's wish and non-empty inputs, which
        // leaves out bearings.
        const bool color_later = colors == TrackSceneColors::later && !scene.colorInputs.empty();

        SessionDiagnostics value_diags;
        scene.valueMetric = build_display_value_series(lg, request.valueMetricKey, value_def, request.speedUnit,
                                                       request.bearingReference, value_diags, leg_kind, upwind);
        auto append = [&](const SessionDiagnostics& d) {
            context.diagnostics.insert(context.diagnostics.end(), d.begin(), d.end());
        };
        // Warnings are added once per role: if value, along-track and colour use one key, the
        // context receives the same warnings three times, just as if each series had been built.
        append(value_diags);
        SessionDiagnostics along_diags;
        if (!along) {
            scene.valuesAlongTrackMetric = std::make_shared<const std::vector<float>>();
        } else if (along_key == request.valueMetricKey) {
            // Shares the buffer and doesn't copy it, so a series must not be changed once it is in
            // the scene.
            scene.valuesAlongTrackMetric = scene.valueMetric;
            along_diags = value_diags;
            append(along_diags);
        } else {
            scene.valuesAlongTrackMetric = build_display_value_series(lg, along_key, along_def, request.speedUnit,
                                                                      request.bearingReference, along_diags, leg_kind, upwind);
            append(along_diags);
        }
        // The order matters for reuse: a finished series with the same key is taken first, and
        // putting the colour off is considered only when a new one would have to be built.
        if (request.colorMetricKey == request.valueMetricKey) {
            scene.colorMetric = scene.valueMetric;
            append(value_diags);
        } else if (along && request.colorMetricKey == along_key) {
            scene.colorMetric = scene.valuesAlongTrackMetric;
            append(along_diags);
        } else if (color_later) {
            // Not a bearing: the series warns of nothing as it is built.
            scene.colorMetricLater = [&lg, key = request.colorMetricKey, definition = color_def, unit = request.speedUnit,
                                      reference = request.bearingReference, leg_kind, upwind]() {
                // The function holds the log by reference and the two leg columns by pointer, so
                // the log and its columns have to stay in place until it has run. The key,
                // definition and units are copied.
                SessionDiagnostics none;
                return build_display_value_series(lg, key, definition, unit, reference, none, leg_kind, upwind);
            };
        } else {
            SessionDiagnostics color_diags;
            scene.colorMetric = build_display_value_series(lg, request.colorMetricKey, color_def, request.speedUnit,
                                                           request.bearingReference, color_diags, leg_kind, upwind);
            append(color_diags);
        }

        tw::TrackWindowDisplaySeries vmg;
        // Nothing is built for a rounding, so vmg stays null; it is dereferenced only in the other
        // branch of podiumEvidence.
        if (rounding_scope) {
        } else if (is_vmg_key(request.valueMetricKey)) {
            vmg = scene.valueMetric;
        } else if (is_vmg_key(request.colorMetricKey)) {
            // A colour series left for later is built for the podium alone, and let go after it.
            vmg = scene.colorMetric ? scene.colorMetric
                                    : build_display_value_series(lg, request.colorMetricKey, color_def, request.speedUnit,
                                                                 request.bearingReference, context.diagnostics, leg_kind,
                                                                 upwind);
        } else if (along && along_key == "vmg") {
            vmg = scene.valuesAlongTrackMetric;
        } else {
            // No requested series is a VMG, so one is built just for the podium. Its warnings go
            // straight to the context.
            vmg = build_display_value_series(lg, "vmg", vmg_def, request.speedUnit, request.bearingReference,
                                             context.diagnostics, leg_kind, upwind);
        }
        scene.podiumEvidence = rounding_scope ? rounding_overlays(lg, request, scene.filterRanges, rounding_cuts.front())
                                              : track_leg_podium(lg, request, scene.filterRanges,
                                                                 scene.segmentWinnerContext.phaseSpans, *vmg);
        scene.maneuvers = collect_maneuver_events_for_track(lg);
        if (toggle_a && is_visible(lg.log_id)) scene.boardMovements = daggerboard_height_series(lg);
        context.logs.push_back(std::move(scene));
        // Gate lines have local x and y already, so they are collected here and appear even when
        // there is no map projection.
        collect_gate_overlays(lg, gate_ids, context.lines);
    }

    context.roundingCuts = rounding_cut_markers(rounding_cuts);
    if (context.mapProjection) {
        const tw::TrackWindowMapProjection& p = *context.mapProjection;
        auto local = [&](double lat, double lon) {
            // Offsets from the reference point in metres, x to the east and y to the north. Near
            // the equator, a point 0.001 degrees north of the reference gets y of about 110.6. The
            // wind angle is kept in the projection and is not applied here.
            return std::make_pair((lon - p.referenceLon) * p.metersPerLon, (lat - p.referenceLat) * p.metersPerLat);
        };
        auto push_line_overlay = [&](const ResolvedRaceLine& line, const char* kind, const char* label,
                                     std::optional<double> time) {
            auto [ax, ay] = local(line.a.lat, line.a.lon);
            auto [bx, by] = local(line.b.lat, line.b.lon);
            context.lines.push_back({kind, label, ax, ay, bx, by, time, std::nullopt});
        };
        if (start_line) push_line_overlay(*start_line, "start", "Start line", start_line->gun_ms);
        if (finish_line) push_line_overlay(*finish_line, "finish", "Finish line", std::nullopt);
        for (const tw::TrackWindowXmlBoundary& boundary : request.workspaceOverlays.xmlBoundaries) {
            tw::TrackWindowBoundaryOverlay overlay{boundary.name, boundary.color, {}};
            for (const tw::TrackWindowLatLon& point : boundary.points) {
                auto [x, y] = local(point.lat, point.lon);
                overlay.points.push_back({"boundary", boundary.name, boundary.color, x, y});
            }
            context.xmlBoundaries.push_back(std::move(overlay));
        }
        for (const tw::TrackWindowXmlMark& mark : request.workspaceOverlays.xmlMarks) {
            auto [x, y] = local(mark.lat, mark.lon);
            context.xmlMarks.push_back({"mark", mark.label.empty() ? mark.name : mark.label, mark.color, x, y});
        }
    }
    // Has to follow the block above, which adds the start line. Without a projection or a start
    // line the list comes back empty even if a mark was found.
    context.reachStarts = project_onto_start_line(context.lines, reach_mark);
    if (along) context.valuesAlongTrackFormatting = track_speed_display(session, along_key, request.speedUnit);
    context.valueFormatting = track_speed_display(session, request.valueMetricKey, request.speedUnit);
    context.colorFormatting = track_speed_display(session, request.colorMetricKey, request.speedUnit);
    // "-" is shown when bearings are not true and no log gave a direction. In that case
    // display_anchor stays unset too, so the presentation below can tell a missing direction from
    // 0 degrees.
    context.windLabel = wind_label.value_or("-");
    context.windPresentation = tw::TrackWindowWindPresentation{request.bearingReference, request.windAngleDeg, display_anchor};
    context.sessionRevision = session.revisions().model_revision;
    context.selectionRevision = session.revisions().selection_revision;
    return context;
}

}  // namespace tillerwise::core::windows
