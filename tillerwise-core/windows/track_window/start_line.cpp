/*
 * Turns the session's effective mark selection into start and finish lines, and tests one log
 * against the start line. Both resolvers merge the context, embedded and persisted selections
 * first and give nothing unless both ends have finite coordinates. The start line also gets its
 * gun time and the logs behind it. The per-log test needs that gun time: it projects the track
 * into a flat local frame, places the boat at the gun, and searches for a crossing if its distance
 * from the line is positive.
 */
#include "windows/track_window/start_line.hpp"

#include "lines/effective.hpp"
#include "sailing_class/sailing_class.hpp"
#include "text/unicode.hpp"
#include "windows/start_window/start_line_geometry.hpp"

#include <algorithm>
#include <cmath>

namespace tillerwise::core::windows {

using namespace model;

namespace {

// Fills in the two ends and nothing else. Source, conflict, gun time and log ids keep their
// defaults until resolve_start_line_at sets them, and on a finish line they stay that way.
std::optional<ResolvedRaceLine> race_line_of(const std::optional<lines::LineSelectionEntry>& port,
                                             const std::optional<lines::LineSelectionEntry>& starboard) {
    auto end_of = [](const std::optional<lines::LineSelectionEntry>& e) -> std::optional<LineEnd> {
        // Presence is tested before each dereference, and a NaN or infinite coordinate counts as a
        // missing end.
        if (!e || !e->value.lat || !e->value.lon || !std::isfinite(*e->value.lat) || !std::isfinite(*e->value.lon)) {
            return std::nullopt;
        }
        return LineEnd{*e->value.lat, *e->value.lon};
    };
    const std::optional<LineEnd> a = end_of(port), b = end_of(starboard);
    if (!a || !b) return std::nullopt;
    ResolvedRaceLine line;
    line.a = *a;
    line.b = *b;
    return line;
}

lines::EffectiveSelection effective_lines(const CoreSession& session) {
    const ResidentLinesContext& c = session.lines_context();
    return lines::resolve_effective_selection(c.context_selection, c.embedded_race_lines, c.persisted_selection);
}

}  // namespace

std::optional<ResolvedRaceLine> resolve_start_line_at(const CoreSession& session, const std::set<std::string>& log_ids,
                                                      std::optional<double> fallback_gun_ms) {
    const lines::EffectiveSelection effective = effective_lines(session);
    std::optional<ResolvedRaceLine> line = race_line_of(effective.selection.start_port, effective.selection.start_starboard);
    if (!line) return std::nullopt;
    line->source = effective.selection_source;
    if (effective.selection_conflict) line->conflict = effective.selection_conflict->message;
    // The insert result doubles as a duplicate check, so a repeated id is listed once, in session
    // order. The same set later filters the contributing logs.
    std::set<std::string> open;
    for (const ResidentLeanLog& log : session.logs()) {
        if (log_ids.count(log.log_id) || !open.insert(log.log_id).second) continue;
        line->available_log_ids.push_back(log.log_id);
    }
    // A set, so a log that supplied both ends and the gun appears once, and the assigned list
    // comes out sorted by id.
    std::set<std::string> contributing;
    for (const auto* entry : {&effective.selection.start_port, &effective.selection.start_starboard,
                              &effective.selection.start_time}) {
        // Entries that are absent or not tied to an observation name no source log, so they add
        // nothing here.
        if (!*entry || !(*entry)->observation_id) continue;
        for (const lines::LineObservation& o : session.lines_context().observations) {
            if (o.id != *(*entry)->observation_id) continue;
            // The source id is trimmed before the lookup, since stray whitespace would stop it
            // matching an open log id.
            const std::string id(text::trim_unicode_whitespace(o.source_log_id));
            if (!id.empty() && open.count(id)) contributing.insert(id);
        }
    }
    line->contributing_log_ids.assign(contributing.begin(), contributing.end());
    const std::optional<lines::LineSelectionEntry>& gun = effective.selection.start_time;
    // A finite selected start time beats the fallback: with 1000 selected and 2000 as fallback the
    // gun is 1000, while a selected NaN gives 2000. If neither is finite the gun stays unset and
    // track_start_line_positions returns nothing for this line.
    if (gun && std::isfinite(gun->value.ts_ms)) {
        line->gun_ms = gun->value.ts_ms;
    } else if (fallback_gun_ms && std::isfinite(*fallback_gun_ms)) {
        line->gun_ms = fallback_gun_ms;
    }
    return line;
}

std::optional<ResolvedRaceLine> resolve_finish_line(const CoreSession& session) {
    const lines::EffectiveSelection effective = effective_lines(session);
    return race_line_of(effective.selection.finish_port, effective.selection.finish_starboard);
}

std::optional<double> track_start_line_positions(const std::optional<ResolvedRaceLine>& line, const ResidentLeanLog& log) {
    namespace sw = start_window;
    if (!line || !line->gun_ms || !std::isfinite(*line->gun_ms)) return std::nullopt;
    const double gun = *line->gun_ms;
    // The scales are taken at end a and reused for the whole track, which suits the short
    // distances around a start line. Near a pole a degree of longitude shrinks towards zero
    // metres, hence the check on tiny scales.
    const auto [lat_scale, lon_scale] = sw::metres_per_degree_at(line->a.lat);
    if (!std::isfinite(lat_scale) || !std::isfinite(lon_scale) || !(std::fabs(lat_scale) > 1e-12) ||
        !(std::fabs(lon_scale) > 1e-12)) {
        return std::nullopt;
    }
    const sw::StartProjection projection{line->a.lat, line->a.lon, lon_scale, lat_scale};
    const sw::LocalPoint a = projection.local(line->a.lat, line->a.lon), b = projection.local(line->b.lat, line->b.lon);
    // Ends that practically coincide give the line no direction. Writing the test as a negated
    // comparison also rejects NaN, because comparing with NaN is false.
    if (!(std::hypot(b.x - a.x, b.y - a.y) > 1e-6)) return std::nullopt;
    const sw::StartLineLocal local_line = sw::StartLineLocal::between(a, b);

    const ResidentMetricColumn* ts = log.metric_by_key("ts");
    const ResidentMetricColumn* lat = log.metric_by_key("lat");
    const ResidentMetricColumn* lon = log.metric_by_key("lon");
    if (ts == nullptr || lat == nullptr || lon == nullptr) return std::nullopt;
    const ResidentMetricColumn* cog = log.metric_by_key("cog");
    const ResidentMetricColumn* heading = log.metric_by_key("heading");
    std::vector<sw::StartSample> samples;
    for (uint64_t r = 0; r < log.length; ++r) {
        const std::optional<double> t = ts->has_finite_value_at(r), la = lat->has_finite_value_at(r),
                                    lo = lon->has_finite_value_at(r);
        // A row without time or position is dropped whole, whereas a missing cog or heading just
        // leaves that field empty.
        if (!t || !la || !lo) continue;
        sw::StartSample sample;
        sample.time_ms = *t;
        sample.lat = *la;
        sample.lon = *lo;
        if (cog != nullptr) sample.cog = cog->has_finite_value_at(r);
        if (heading != nullptr) sample.heading = heading->has_finite_value_at(r);
        samples.push_back(sample);
    }
    const auto earlier = [](const sw::StartSample& x, const sw::StartSample& y) { return x.time_ms < y.time_ms; };
    // The interpolation and the crossing search both read the samples as a time series. The stable
    // sort keeps rows with equal times in recorded order, and the check avoids sorting when the
    // log is already in order.
    if (!std::is_sorted(samples.begin(), samples.end(), earlier)) std::stable_sort(samples.begin(), samples.end(), earlier);
    const auto at_gun = sw::interpolate_start_sample(samples, gun);
    if (!at_gun) return std::nullopt;

    Result<sailing_class::SailingClassResolution> resolved =
        sailing_class::resolve_sailing_class(log.metadata.sailing_class, log.metadata.gps_device_offset_from_bow_m, false);
    // The hull outline is needed by the distance at the gun and by the crossing search, so a class
    // that fails to resolve ends the test.
    if (!resolved) return std::nullopt;
    const sw::HullPolygons hull = sw::local_hull_polygons(resolved->hull_polygons_meters);

    const sw::StartSample& gun_sample = at_gun->first;
    const sw::LocalPoint position = projection.local(gun_sample.lat, gun_sample.lon);
    std::optional<double> direction;
    // Heading is preferred because it tells where the bow points, while cog gives the direction of
    // travel and differs under leeway or current. With heading 40 and cog 48 the hull is turned to
    // 40.
    if (gun_sample.heading && std::isfinite(*gun_sample.heading)) {
        direction = gun_sample.heading;
    } else if (gun_sample.cog && std::isfinite(*gun_sample.cog)) {
        direction = gun_sample.cog;
    }
    std::optional<double> distance;
    std::string_view reference = "device";
    if (direction) {
        distance = sw::hull_line_distance_extreme(hull, local_line, position.x, position.y, *direction);
        // Switched only once a hull distance exists, so the crossing search is told which measure
        // judged the boat at the gun.
        if (distance) reference = "hull";
    }
    // Without a direction or a hull distance, the interpolated position itself is measured as a
    // single point.
    if (!distance) distance = local_line.signed_distance(position);
    if (!std::isfinite(*distance)) return std::nullopt;
    // Zero belongs to this branch: -0.4 and 0 return here, while 0.4 goes on to the crossing
    // search.
    if (*distance <= 0) return gun;
    const std::optional<sw::StartLineCrossing> crossing =
        sw::find_start_line_crossing(samples, gun_sample, projection, local_line, hull, reference, gun,
                                     sw::start_crossing_span(log, *ts, gun));
    if (crossing && crossing->time_ms >= gun) return gun;
    return std::nullopt;
}

}  // namespace tillerwise::core::windows
