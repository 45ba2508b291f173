// The start window payload: the start reference in force, each boat at the gun, the row order
// and the packed paths and hulls.

#include "windows/start_window/start_window.hpp"

#include "boat_geometry/boat_geometry.hpp"
#include "model/metric_display.hpp"
#include "model/metric_keys.hpp"
#include "model/resident_log.hpp"
#include "sailing_class/sailing_class.hpp"
#include "session/lines/requests.hpp"
#include "text/ascii.hpp"
#include "text/unicode.hpp"
#include "windows/start_line.hpp"
#include "windows/team_labels.hpp"
#include "windows/window_shared.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tillerwise::core::windows {

using namespace diagnostics;
using namespace model;

namespace {

using start_window::LocalPoint;
using start_window::StartSample;

// An empty optional counts as not finite, so callers can test a missing reading and a NaN or
// infinite one in a single call.
bool finite(const std::optional<double>& v) { return v && std::isfinite(*v); }

std::optional<double> finite_or_none(std::optional<double> v) { return finite(v) ? v : std::nullopt; }

// Dense values of an optional column (NaN where it has no finite value).
std::vector<double> column_values(const ResidentMetricColumn* column, uint64_t rows) {
    // A missing column gives an empty vector. `at` then answers none for each row, so a log
    // without that metric still yields samples.
    if (column == nullptr) return {};
    return column->dense_f64_values(rows);
}

// Turns the dense form back into an optional: a row beyond the end, a NaN or an infinity becomes
// none.
std::optional<double> at(const std::vector<double>& values, uint64_t row) {
    if (row >= values.size() || !std::isfinite(values[row])) return std::nullopt;
    return values[row];
}

// The rows of a log with finite time and position, sorted by time (stable).
std::vector<StartSample> start_samples(const ResidentLeanLog& log, const ResidentMetricColumn& ts,
                                       const ResidentMetricColumn& lat, const ResidentMetricColumn& lon,
                                       std::string_view value_key) {
    const uint64_t rows = log.length;
    const std::vector<double> t = ts.dense_f64_values(rows), la = lat.dense_f64_values(rows),
                              lo = lon.dense_f64_values(rows);
    const ResidentMetricColumn* sog_column = log.metric_by_key("sog");
    const ResidentMetricColumn* value_column = log.metric_by_key(value_key);
    const std::vector<double> sog = column_values(sog_column, rows);
    const std::vector<double> cog = column_values(log.metric_by_key("cog"), rows);
    const std::vector<double> heading = column_values(log.metric_by_key("heading"), rows);
    const std::vector<double> dtl = column_values(log.metric_by_key("dtl"), rows);
    // The value metric is often the speed itself: read once.
    const std::vector<double> value = value_column == sog_column ? std::vector<double>{} : column_values(value_column, rows);
    // Bound by reference to avoid a copy. If both columns are missing, the two null pointers also
    // compare equal, and `sog` is then the empty vector, which `at` reads as no value.
    const std::vector<double>& values = value_column == sog_column ? sog : value;
    std::vector<StartSample> samples;
    // Time and position are indexed directly, so the loop stops at the shortest of the three
    // vectors. The optional columns go through `at`, which checks the row itself.
    for (uint64_t r = 0; r < rows && r < t.size() && r < la.size() && r < lo.size(); ++r) {
        if (!std::isfinite(t[r]) || !std::isfinite(la[r]) || !std::isfinite(lo[r])) continue;
        // Drops finite positions outside the range of latitude and longitude, which would
        // otherwise become far-off local points in the path and the distances.
        if (std::fabs(lo[r]) > 180.0 || std::fabs(la[r]) > 90.0) continue;
        StartSample s;
        s.time_ms = t[r];
        s.lat = la[r];
        s.lon = lo[r];
        s.sog = at(sog, r);
        s.cog = at(cog, r);
        s.heading = at(heading, r);
        s.distance_to_leader = at(dtl, r);
        s.value = at(values, r);
        samples.push_back(s);
    }
    // The binary searches on these samples need ascending time. A log already in order skips the
    // sort, and the stable sort keeps rows with equal times in log order.
    if (!std::is_sorted(samples.begin(), samples.end(),
                        [](const StartSample& a, const StartSample& b) { return a.time_ms < b.time_ms; })) {
        std::stable_sort(samples.begin(), samples.end(),
                         [](const StartSample& a, const StartSample& b) { return a.time_ms < b.time_ms; });
    }
    return samples;
}

// The first sample at or after `from_ms` with a finite distance to the leader.
void distance_to_leader_from(const std::vector<StartSample>& samples, double gun_ms, double from_ms,
                             std::optional<double>& distance, std::optional<double>& offset_sec) {
    // Needs samples sorted by time, as `start_samples` returns them. Both outputs stay untouched
    // when no finite distance follows.
    auto it = std::lower_bound(samples.begin(), samples.end(), from_ms,
                               [](const StartSample& s, double t) { return s.time_ms < t; });
    for (; it != samples.end(); ++it) {
        if (!finite(it->distance_to_leader)) continue;
        distance = it->distance_to_leader;
        // The offset is that of the sample found, not of the time asked for: if the first finite
        // distance after gun + 30 s lies at gun + 32.5 s, this stores 32.5.
        offset_sec = (it->time_ms - gun_ms) / 1000.0;
        return;
    }
}

double angle_difference(double a, double b) { return start_window::wrap_degrees(a - b); }

// The shared local frame in metres. The line is built from points that went through `projection`,
// so boat positions must use the same projection before they are compared with it.
struct StartFrame {
    start_window::StartProjection projection;
    start_window::StartLineLocal line;
};

}  // namespace

// Gives an error for an invalid request, failed lines or hydration, or an unusable projection; a
// status payload when the gun or a usable line is missing; otherwise a full payload, "ready" or
// "empty". Boats are computed one by one, hidden ones included, then the visible ones are packed,
// all are ranked, and the hidden rows are removed last.
Result<PreparedStartWindowPayload, SessionDiagnostics> prepare_start_window_payload(CoreSession& session,
                                                                                    const StartWindowRequest& request) {
    if (std::optional<SessionDiagnostics> invalid = validate_start_window_request(request)) return Err{std::move(*invalid)};
    // Both revisions are read once, before the refresh and hydration below, so all payloads
    // returned from here carry the pair that was current on entry.
    const uint64_t model_revision = session.revisions().model_revision;
    const uint64_t selection_revision = session.revisions().selection_revision;

    if (auto refreshed = session::refresh_resident_lines(session); !refreshed) {
        std::string message = "Lines operation failed";
        // The message of the first error-level diagnostic replaces this text; warnings and later
        // errors are not passed on.
        for (const SessionDiagnostic& d : refreshed.error()) {
            if (d.level == DiagnosticLevel::error) {
                message = d.message;
                break;
            }
        }
        return Err{SessionDiagnostics{
            SessionDiagnostic::error_owned("lines_open_context_initialization_failed", std::move(message))}};
    }

    // Normalised once, since the same text serves hydration, the definition, the formatting and
    // the column lookup: " SOG " becomes "sog" and so finds the speed column.
    const std::string value_key = text::trimmed_lower_ascii(request.value_metric_key);
    if (auto hydrated = hydrate_window_metric_keys(
            session, {"ts", "lat", "lon", "sog", "cog", "heading", "dtl", "swd", "declination_deg", "declination", value_key,
                      "sailgp_race", "race", "trk_race_num_unk", "trk_race_num"});
        !hydrated) {
        return Err{std::move(hydrated).error()};
    }
    const portable_state::ValueDefinition& value_def = definition_or_default(session, value_key);
    const portable_state::ValueDefinition& cog_def = definition_or_default(session, "cog");
    const portable_state::ValueDefinition& heading_def = definition_or_default(session, "heading");
    // Moved into whichever payload is returned. Each early exit returns straight after its move,
    // so the object is still intact on the path that goes on.
    StartMetricFormatting formatting = start_metric_formatting(session, value_key, request.speed_unit);

    SessionDiagnostics warnings;
    const std::optional<ResolvedRaceLine> resolved = resolve_start_line_at(session, {}, request.fallback_start_time_ms);
    // A line without a finite gun time is treated like no line at all, because the times, paths
    // and interpolated samples below are measured from the gun.
    if (!resolved || !resolved->gun_ms || !std::isfinite(*resolved->gun_ms)) {
        return PreparedStartWindowPayload{
            start_window_status_payload(request, model_revision, selection_revision, std::move(formatting),
                                        "missing_start_reference", std::string(kStartMissingReferenceMessage), {}),
            {}};
    }
    // A conflict does not stop the work: the resolved line is used and the warning goes along,
    // also with the invalid-line status below.
    if (resolved->conflict) warnings.push_back(SessionDiagnostic::warning("start_reference_conflict", *resolved->conflict));
    // Whole milliseconds from here on: 1000.4 becomes 1000. The reported start time is this same
    // rounded value, so the offsets in the rows agree with it.
    const double gun_ms = std::round(*resolved->gun_ms);

    StartFrame frame;
    {
        const auto& origin = session.common_origin();
        // The midpoint of the line is the fallback origin. A finite common origin of the session
        // replaces both coordinates together, never just one.
        double olat = (resolved->a.lat + resolved->b.lat) / 2.0, olon = (resolved->a.lon + resolved->b.lon) / 2.0;
        if (origin && std::isfinite(origin->lat) && std::isfinite(origin->lon)) {
            olat = origin->lat;
            olon = origin->lon;
        }
        const auto [lat_scale, lon_scale] = start_window::metres_per_degree_at(olat);
        // Scales that are not finite or practically zero would make local points meaningless or
        // flatten an axis, so this is an error and not a status.
        if (!std::isfinite(lat_scale) || !std::isfinite(lon_scale) || std::fabs(lat_scale) <= 1e-12 ||
            std::fabs(lon_scale) <= 1e-12) {
            return Err{SessionDiagnostics{SessionDiagnostic::error(
                "start_projection_invalid", "The shared Start projection could not be created.")}};
        }
        // The longitude scale goes in before the latitude scale, the reverse of the pair's order
        // above. Both are doubles, so a swap would compile without complaint.
        frame.projection = {olat, olon, lon_scale, lat_scale};
    }
    // `a` is the port end and `b` the starboard end; the along-line fraction further down runs
    // from P to S.
    const LocalPoint P = frame.projection.local(resolved->a.lat, resolved->a.lon);
    const LocalPoint S = frame.projection.local(resolved->b.lat, resolved->b.lon);
    // Written as a negated comparison so that a NaN length is rejected too; `length <= 1e-6` would
    // let it through.
    if (!(std::hypot(P.x - S.x, P.y - S.y) > 1e-6)) {
        return PreparedStartWindowPayload{
            start_window_status_payload(request, model_revision, selection_revision, std::move(formatting),
                                        "invalid_start_line", std::string(kStartInvalidLineMessage), std::move(warnings)),
            {}};
    }
    frame.line = start_window::StartLineLocal::between(P, S);

    // May be none. The rows then keep no bias used and no speed normal to the line, while
    // distances and times are still computed.
    const std::optional<start_window::StartBias> bias = start_window::start_line_bias(
        resolved->a.lat, resolved->a.lon, resolved->b.lat, resolved->b.lon, request.wind_angle_deg);
    std::optional<StartWindowBias> bias_record;
    if (bias) {
        bias_record = StartWindowBias{bias->lineLengthM, bias->lineBearingDeg, bias->biasAngleDeg,
                                      bias->lineBiasDistanceM,
                                      start_window::start_bias_triangle(P, S, request.wind_angle_deg)};
    }
    const std::optional<start_window::StartReachReference> reach = start_window::resolve_reach_start_reference(session);
    const portable_state::ValueDefinition& swd_def = definition_or_default(session, "swd");
    const bool true_bearings = request.bearing_reference == "true";
    // With true bearings the label comes from the request alone. Otherwise it stays empty here and
    // the boat loop fills it.
    std::optional<std::string> wind_label;
    if (true_bearings) wind_label = true_wind_label(request.wind_angle_deg);

    const std::map<std::string, std::string> labels = team_labels(session, 6);
    // Factor from knots to the requested speed unit, or 1 when there is none, which leaves speeds
    // in knots.
    const double speed_factor = speed_display_factor("kn", request.speed_unit).value_or(1.0);
    const FleetRoleScope& scope = request.fleet_role_scope;
    const double line_length_sq = (S.x - P.x) * (S.x - P.x) + (S.y - P.y) * (S.y - P.y);
    // Square to the line, turned clockwise: a line bearing of 300 gives 390, reduced to 30. The
    // NaN without a bias is not read, since its one use below also tests `bias`.
    const double gun_normal_bearing =
        bias ? start_window::reduce_degrees(bias->lineBearingDeg + 90.0) : std::numeric_limits<double>::quiet_NaN();

    SessionDiagnostics display_diagnostics;
    std::vector<ComputedStartRow> computed;
    const std::vector<uint64_t>& order = session.handle_order();
    // `i` counts places in the handle order, skipped logs included, so a fallback colour does not
    // shift when an earlier log has no usable data.
    for (std::size_t i = 0; i < order.size(); ++i) {
        const ResidentLeanLog* log_ptr = session.log(order[i]);
        if (log_ptr == nullptr) continue;
        const ResidentLeanLog& log = *log_ptr;
        const ResidentMetricColumn* ts = log.metric_by_key("ts");
        const ResidentMetricColumn* lat = log.metric_by_key("lat");
        const ResidentMetricColumn* lon = log.metric_by_key("lon");
        if (ts == nullptr || lat == nullptr || lon == nullptr) continue;
        const std::vector<StartSample> samples = start_samples(log, *ts, *lat, *lon, value_key);
        // A single sample cannot bracket the gun, so such a boat gets no row.
        if (samples.size() < 2) continue;
        const auto gun_at = start_window::interpolate_start_sample(samples, gun_ms);
        if (!gun_at) continue;
        const StartSample& gun = gun_at->first;
        // The index goes with the sorted samples and is where the searches for the nearest finite
        // reading start when the gun sample lacks one.
        const std::size_t gun_index = gun_at->second;

        // The first boat that is not hidden and yields a value sets the label; later boats skip
        // this. It runs before the class is resolved, so a boat dropped below can still supply it.
        if (!wind_label && !true_bearings && !scope.is_hidden(log.log_id)) {
            // Searches the log's own rows, not the sorted samples, because the display call needs
            // a row number of the log. The value shown is the request's wind angle.
            if (const std::optional<uint64_t> row = nearest_time_row(*ts, 0, log.length, gun_ms)) {
                const RowRange span{*row, *row + 1};
                const std::optional<double> shown =
                    display_value_at_row(log, "swd", swd_def, request.speed_unit, request.bearing_reference,
                                         request.wind_angle_deg, std::span<const RowRange>(&span, 1), display_diagnostics);
                if (shown) wind_label = magnetic_wind_label(*shown);
            }
        }

        auto resolution = sailing_class::resolve_sailing_class(text::trim_unicode_whitespace(log.metadata.sailing_class),
                                                               log.metadata.gps_device_offset_from_bow_m, false);
        // One unresolved class costs that boat its row and adds a warning with its log id; the
        // other boats go on.
        if (!resolution) {
            warnings.push_back(SessionDiagnostic::warning_owned("start_sailing_class_resolution_failed",
                                                                log.log_id + ": " + resolution.error()));
            continue;
        }

        // The reading at the gun wins, and the nearest finite one stands in if it is missing.
        // Course, speed and value follow the same rule, so each may come from a different moment.
        std::optional<double> heading = finite(gun.heading) ? gun.heading : start_window::nearest_finite_heading(samples, gun_index);
        std::optional<double> cog = finite(gun.cog) ? gun.cog : start_window::nearest_finite_cog(samples, gun_index);
        if (heading) heading = start_window::reduce_degrees(*heading);
        if (cog) cog = start_window::reduce_degrees(*cog);
        const std::optional<double> sog = finite(gun.sog) ? gun.sog : start_window::nearest_finite_speed(samples, gun_index);
        const std::optional<double> value =
            finite(gun.value) ? gun.value : start_window::nearest_finite_value(samples, gun_index);

        ComputedStartRow c;
        c.hulls = start_window::local_hull_polygons(resolution->hull_polygons_meters);
        const LocalPoint gun_point = frame.projection.local(gun.lat, gun.lon);
        // `row` refers into `c`, as `s` does below, so both must be complete before `c` is moved
        // into `computed`.
        StartWindowRow& row = c.row;
        if (heading) {
            row.line_dist_at_gun_hdg =
                start_window::hull_line_distance_extreme(c.hulls, frame.line, gun_point.x, gun_point.y, *heading);
        }
        if (cog) {
            row.line_dist_at_gun_cog =
                start_window::hull_line_distance_extreme(c.hulls, frame.line, gun_point.x, gun_point.y, *cog);
        }
        if (row.line_dist_at_gun_hdg || row.line_dist_at_gun_cog) {
            // The hull placed by heading is preferred to the one placed by course over ground.
            // Both distances stay in the row.
            row.line_dist_at_gun = row.line_dist_at_gun_hdg ? *row.line_dist_at_gun_hdg : *row.line_dist_at_gun_cog;
            row.distance_basis = "hull";
            row.distance_basis_label = "Hull";
        } else {
            // Without a heading or course, or when neither gives a hull distance, the logged
            // position itself is measured. If that is not finite either, the boat is dropped.
            row.line_dist_at_gun = frame.line.signed_distance(gun_point);
            row.distance_basis = "device";
            row.distance_basis_label = "Device";
            if (!std::isfinite(row.line_dist_at_gun)) continue;
        }

        // Gets the basis chosen above, so the crossing is sought with the same kind of distance
        // that the row reports at the gun.
        const std::optional<start_window::StartLineCrossing> crossing =
            start_window::find_start_line_crossing(samples, gun, frame.projection, frame.line, c.hulls, row.distance_basis,
                                                   gun_ms, start_window::start_crossing_span(log, *ts, gun_ms));
        // Negative before the gun, positive after it, and left empty without a crossing.
        if (crossing) row.line_time_sec = (crossing->time_ms - gun_ms) / 1000.0;
        const LocalPoint q = crossing ? frame.projection.local(crossing->lat, crossing->lon) : gun_point;
        // Fraction along the line, 0 at port and 1 at starboard. With P (0, 0), S (100, 0) and q
        // (25, -8) it is 2500 / 10000 = 0.25.
        double t = line_length_sq > 0 ? ((q.x - P.x) * (S.x - P.x) + (q.y - P.y) * (S.y - P.y)) / line_length_sq : 0.0;
        // A point beyond either end counts as that end: 1.2 becomes 1.
        t = std::isfinite(t) ? std::clamp(t, 0.0, 1.0) : 0.0;
        // This is a squared length, so lines up to a millimetre long get no bias used although
        // they passed the earlier length test.
        if (line_length_sq > 1e-6) {
            if (reach && bias) {
                row.bias_used_m = start_window::reach_offset_along_line(reach, P, S, bias, t);
            } else if (bias) {
                // The result is not negative and grows away from one end. With t = 0.25, a bias of
                // 8 m gives 2 m, and a bias of -8 m gives 8 * 0.75 = 6 m.
                const double b = bias->lineBiasDistanceM;
                row.bias_used_m = b >= 0 ? b * t : std::fabs(b) * (1.0 - t);
            }
        }
        if (bias && cog && sog) {
            // The part of the speed along the line's normal: 20 at 60 degrees off gives 10, and
            // more than 90 degrees off gives a negative value.
            row.vmg_at_gun = *sog * std::cos(angle_difference(*cog, gun_normal_bearing) * std::numbers::pi / 180.0);
        }
        if (reach && cog && sog) {
            // `atan2` takes x before y here, so the angle is a compass bearing: 0 along +y and 90
            // along +x. It is taken from the gun position, not from the crossing.
            const double to_m1 = start_window::reduce_degrees(
                std::atan2(reach->m1Local.x - gun_point.x, reach->m1Local.y - gun_point.y) * 180.0 / std::numbers::pi);
            row.vmc_at_gun = *sog * std::cos(angle_difference(*cog, to_m1) * std::numbers::pi / 180.0);
        }
        // Unit conversion comes last. The two products above used the unconverted `sog`, so each
        // speed is multiplied by the factor exactly once.
        if (sog) row.sog_at_gun = *sog * speed_factor;
        if (row.vmg_at_gun) *row.vmg_at_gun *= speed_factor;
        if (row.vmc_at_gun) *row.vmc_at_gun *= speed_factor;

        const RowRange whole{0, log.length};
        const std::span<const RowRange> whole_span(&whole, 1);
        // Converts one gun value for display. A value that is not finite is not passed on, and a
        // result that is not finite becomes none.
        auto shown = [&](std::string_view key, const portable_state::ValueDefinition& def, std::optional<double> v) {
            if (!finite(v)) return std::optional<double>{};
            return finite_or_none(display_value_at_row(log, key, def, request.speed_unit, request.bearing_reference, v,
                                                       whole_span, display_diagnostics));
        };
        row.cog_at_gun = shown("cog", cog_def, cog);
        row.heading_at_gun = shown("heading", heading_def, heading);
        row.value_at_gun = shown(value_key, value_def, value);

        // Three looks at the same column: from the gun, 30 s later and 60 s later. With sparse
        // data they may find the same sample.
        distance_to_leader_from(samples, gun_ms, gun_ms, row.dtl_at0, row.dtl_at0_time_sec);
        distance_to_leader_from(samples, gun_ms, gun_ms + 30000.0, row.dtl_at30s, row.dtl_at30s_time_sec);
        distance_to_leader_from(samples, gun_ms, gun_ms + 60000.0, row.dtl_at60s, row.dtl_at60s_time_sec);

        const double from_ms = gun_ms + request.path_from_gun_seconds * 1000.0;
        const double to_ms = gun_ms + request.path_to_gun_seconds * 1000.0;
        // Both ends are included: -60 and 30 take the samples from 60 s before the gun to 30 s
        // after it. The path is empty if none fall inside.
        for (auto it = std::lower_bound(samples.begin(), samples.end(), from_ms,
                                        [](const StartSample& s, double v) { return s.time_ms < v; });
             it != samples.end() && it->time_ms <= to_ms; ++it) {
            c.path.push_back(frame.projection.local(it->lat, it->lon));
        }

        // The test for at least 1 keeps the subtraction below from going negative before the
        // unsigned cast. Boats 1 and 21 both get slot 0.
        const bool numbered = log.metadata.boat_number && *log.metadata.boat_number >= 1;
        row.color_slot = numbered ? static_cast<uint64_t>(*log.metadata.boat_number - 1) % 20 : i % 20;
        row.log_id = log.log_id;
        row.team_name = display_name_or_unnamed(log.metadata.team_name);
        const auto label = labels.find(row.team_name);
        row.short_label = label != labels.end() ? label->second : row.team_name;
        row.boat_number = log.metadata.boat_number;
        row.fleet_role = scope.role_for(log.log_id);

        std::vector<boat_geometry::BoatPolygon> boat_hulls;
        for (const std::vector<LocalPoint>& polygon : c.hulls) {
            boat_geometry::BoatPolygon hull;
            for (const LocalPoint& p : polygon) hull.push_back({p.x, p.y});
            boat_hulls.push_back(std::move(hull));
        }
        row.boat_geometry = boat_geometry::scene_geometry(boat_hulls, {gun_point.x, gun_point.y}, cog, heading, true,
                                                          boat_geometry::BoatLineSegment{P.x, P.y, S.x, S.y});
        row.gun_point_local = gun_point;
        row.reach_start = reach.has_value();

        // Copies the team name, number, colour and role from the row, so those must be set first.
        StartWindowSeries& s = c.series;
        s.log_id = log.log_id;
        s.log_handle = log.log_handle;
        s.title = trimmed_or(log.metadata.log_name, "Unnamed");
        s.team_name = row.team_name;
        s.boat_number = row.boat_number;
        s.sailing_class = trimmed_or(log.metadata.sailing_class, "Unknown");
        s.canonical_class_id = resolution->canonical_class_id;
        s.color_slot = row.color_slot;
        s.fleet_role = row.fleet_role;
        s.fleet_role_order = scope.painter_order_for(log.log_id);
        computed.push_back(std::move(c));
    }

    // Pointers into `computed`, which must not grow or shrink until the packing is done.
    std::vector<const ComputedStartRow*> visible;
    uint64_t path_points = 0;
    for (const ComputedStartRow& c : computed) {
        if (c.row.fleet_role == FleetRole::hidden) continue;
        visible.push_back(&c);
        path_points += c.path.size();
    }
    uint64_t step = 1;
    // Division rounded up, which needs a non-zero maximum: 2500 points with a limit of 1000 give
    // 3499 / 1000 = 3. Hidden boats do not count towards the total.
    if (!computed.empty()) step = std::max<uint64_t>(1, (path_points + request.max_path_points - 1) / request.max_path_points);
    auto [series, packed] = pack_start_series(visible, step);

    std::vector<StartWindowRow> rows;
    rows.reserve(computed.size());
    // Leaves the rows in `computed` moved from, so this has to follow the packing, which reads
    // those records.
    for (ComputedStartRow& c : computed) rows.push_back(std::move(c.row));
    sort_start_rows(rows, request.sort_key, request.sort_direction);
    // Ranks are given while hidden boats are still in the list. If the second of three is hidden,
    // the others show 1 and 3.
    for (std::size_t r = 0; r < rows.size(); ++r) rows[r].rank = r + 1;
    std::erase_if(rows, [](const StartWindowRow& row) { return row.fleet_role == FleetRole::hidden; });

    PreparedStartWindowPayload out;
    StartWindowPayload& p = out.payload;
    p.model_revision = model_revision;
    p.selection_revision = selection_revision;
    p.fleet_role_revision = scope.revision;
    // Decided after hidden rows are removed, so a fleet with all boats hidden is "empty". The
    // reference and bias are still filled in, unlike in the status payloads above.
    p.status = rows.empty() ? "empty" : "ready";
    p.empty_message = rows.empty() ? std::string(kStartEmptyMessage) : std::string();
    p.wind_angle_deg = request.wind_angle_deg;
    p.wind_label = wind_label ? *wind_label : std::string(wind_label_placeholder);
    p.value_formatting = std::move(formatting);
    StartReference reference;
    reference.source = resolved->source;
    reference.start_time_ms = gun_ms;
    reference.origin = {frame.projection.origin_lat, frame.projection.origin_lon};
    reference.port = {resolved->a.lat, resolved->a.lon};
    reference.starboard = {resolved->b.lat, resolved->b.lon};
    reference.port_local = P;
    reference.starboard_local = S;
    reference.contributing_log_ids = resolved->contributing_log_ids;
    reference.available_log_ids = resolved->available_log_ids;
    p.reference = std::move(reference);
    p.reach_start = reach;
    p.bias = bias_record;
    p.rows = std::move(rows);
    p.series = std::move(series);
    // The size must be read before `packed` is moved into the result below.
    p.packed_byte_length = packed.size();
    p.path_from_gun_seconds = request.path_from_gun_seconds;
    p.path_to_gun_seconds = request.path_to_gun_seconds;
    p.render_sample_step = step;
    // Warnings on the reference and boat classes come first, then those gathered while values were
    // converted for display.
    p.diagnostics = std::move(warnings);
    p.diagnostics.insert(p.diagnostics.end(), std::make_move_iterator(display_diagnostics.begin()),
                         std::make_move_iterator(display_diagnostics.end()));
    out.packed = std::move(packed);
    return out;
}

}  // namespace tillerwise::core::windows
