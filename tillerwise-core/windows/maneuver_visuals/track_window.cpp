/*
 * Answers a request for the track window with a payload and one packed point buffer. After the
 * checks, each maneuver of the event set is aligned on the shared grid and kept in `prepared`; the
 * later passes group pointers to these entries into typical paths per boat, for the fleet and for
 * the checked maneuvers. Only at the end are thin paths and then typical paths packed, while the
 * points written are collected for the bounds. `prepared` and the event set must stay unchanged
 * from the grouping on, because the groups point into them.
 */
#include "windows/maneuver_visuals/track_window.hpp"

#include "base/saturating.hpp"
#include "text/unicode.hpp"
#include "windows/maneuver_visuals/event_set.hpp"
#include "windows/maneuver_visuals/track_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace tillerwise::core::windows {

using namespace diagnostics;
using namespace model;

namespace {

constexpr std::string_view kTrackLabel = "Maneuver Track";
constexpr std::string_view kSameSideLabel = "Same side";

// One maneuver that has a usable anchor. `aligned` is the unsmoothed path from which the typicals
// are computed, and `drawn` is what the thin line shows, so thin smoothing never changes a
// typical. `event` points into the event set and owns nothing.
struct ManeuverTrackPreparedEvent {
    const ManeuverVisualEvent* event = nullptr;
    std::string direction;
    ManeuverAlignedTrack aligned;
    ManeuverAlignedTrack drawn;
    std::optional<double> cadence;
    double maximum_gap = 0;
    bool focus_covered = false;
};

// A typical path waiting to be packed, with its series fields.
struct ManeuverTrackTypicalSeries {
    ManeuverTrackSeriesDescriptor descriptor;
    ManeuverAlignedTrack track;
};

std::optional<ManeuverBounds> maneuver_track_bounds_of(const std::vector<std::pair<double, double>>& points) {
    if (points.empty()) return std::nullopt;
    // Starts at the first point and not at zero, so a path away from the origin doesn't stretch
    // the box to it. The points (2, 5) and (-1, 7) give x from -1 to 2 and y from 5 to 7.
    ManeuverBounds b{points[0].first, points[0].first, points[0].second, points[0].second};
    for (const auto& [x, y] : points) {
        b.minimum_x = std::min(b.minimum_x, x);
        b.maximum_x = std::max(b.maximum_x, x);
        b.minimum_y = std::min(b.minimum_y, y);
        b.maximum_y = std::max(b.maximum_y, y);
    }
    return b;
}

}  // namespace

Result<ManeuverTrackWindowResult, SessionDiagnostics> prepare_maneuver_track_window_payload(
    CoreSession& session, const ManeuverTrackWindowRequest& request) {
    if (!maneuver_smoothing_in_range(request.thin_smoothing_seconds) ||
        !maneuver_smoothing_in_range(request.typical_smoothing_seconds)) {
        return Err<SessionDiagnostics>{SessionDiagnostics{SessionDiagnostic::error(
            "maneuver_track_smoothing", "Maneuver Track smoothing must be between 0 and 30 seconds")}};
    }
    if (SessionDiagnostics errors =
            validate_maneuver_visual_request(session, request.common, request.contract_name, request.contract_version,
                                             kManeuverTrackWindowRequestContractName);
        !errors.empty()) {
        return Err<SessionDiagnostics>{std::move(errors)};
    }
    // Requests the columns before any log is read, since the loop below looks up x, y and the wind
    // by key. A failure ends the request with the loader's own message.
    if (auto hydrated = session.ensure_metric_keys_hydrated({"ts", "x", "y", "twd_sgp_deg", "sailgpmode"}); !hydrated) {
        return Err<SessionDiagnostics>{
            SessionDiagnostics{SessionDiagnostic::error_owned("sw2_v4_hydration_failed", std::string(hydrated.error()))}};
    }

    const ManeuverVisualEventSetRead read = build_maneuver_visual_event_set(session, request.common);
    const ManeuverVisualEventSet& set = *read.set;
    const maneuver::ManeuverDefaultWindowSec& window = set.presentation.defaultWindowSec;
    const FleetRoleScope& scope = request.common.fleet_role_scope;
    // Mirroring needs both the request and a maneuver kind that supports it. The payload reports
    // this combined value and not the requested one.
    const bool same_side = request.same_side && set.presentation.supportsSameSideMirror;
    const bool typicals = set.presentation.supportsTypicalTrack;

    ManeuverTrackWindowResult result;
    ManeuverTrackWindowPayload& p = result.payload;
    ManeuverVisualDiagnostics& d = p.diagnostics;

    std::vector<ManeuverTrackPreparedEvent> prepared;
    prepared.reserve(set.events.size());
    for (const ManeuverVisualEvent& e : set.events) {
        const ResidentLeanLog* log = session.log(e.log_slot);
        if (log == nullptr) {
            saturating_increment(d.rejected_no_samples);
            continue;
        }
        const double t0 = e.reference_ms;
        // Reads 5 seconds more than the window at both ends, so that times near its edges can have
        // samples on either side. A window start of -20 reads from 25000 ms before the reference
        // time.
        const std::vector<ManeuverSampleRow> rows =
            maneuver_sample_rows(*log, t0 + (window.start - 5) * 1000.0, t0 + (window.end + 5) * 1000.0);
        const ResidentMetricColumn* x = log->metric_by_key("x");
        const ResidentMetricColumn* y = log->metric_by_key("y");
        if (rows.size() < 2 || x == nullptr || y == nullptr) {
            saturating_increment(d.rejected_no_samples);
            continue;
        }
        std::vector<ManeuverVisualSample> samples = collect_track_samples(rows, *x, *y);
        // Counted before the check below, so a maneuver rejected for having a single sample still
        // adds that sample to the total.
        saturating_increment<uint64_t>(d.source_sample_count, samples.size());
        if (samples.size() < 2) {
            saturating_increment(d.rejected_no_samples);
            continue;
        }
        ManeuverTrackPreparedEvent m;
        m.event = &e;
        m.cadence = median_sample_cadence(samples);
        m.maximum_gap = maneuver_maximum_gap_seconds(m.cadence);
        std::optional<double> wind;
        if (request.common.use_sail_gp_twa_crossing) {
            wind = sail_gp_wind_direction(*log, rows, set.grid, t0, m.maximum_gap, window.focusStart, window.focusEnd);
        }
        // Only maneuvers from port to starboard are flipped; the others stay as they are, which
        // lays both kinds on the same side.
        const bool mirrored = same_side && maneuver_goes_port_to_starboard(e.fields);
        // Without a SailGP wind, either not asked for or not found in this log, the path is turned
        // by the angle of the request.
        auto aligned = align_maneuver_track(std::move(samples), set.grid, t0, m.maximum_gap,
                                            wind.value_or(request.common.wind_angle_deg), mirrored);
        if (!aligned) {
            saturating_increment(d.rejected_anchor);
            continue;
        }
        m.aligned = std::move(*aligned);
        const std::vector<double>* channels[] = {&m.aligned.x, &m.aligned.y};
        m.focus_covered = focus_fully_covered(channels, set.grid, window.focusStart, window.focusEnd);
        // Counted as rejected but not dropped: the maneuver can still be drawn as a thin path and
        // is only kept out of the typicals.
        if (!m.focus_covered) saturating_increment(d.rejected_focus_coverage);
        m.drawn = request.thin_smoothing_seconds > 0
                      ? smooth_aligned_track(m.aligned, set.grid, request.thin_smoothing_seconds)
                      : m.aligned;
        // With mirroring on, all maneuvers get one label, so the groupings by direction below put
        // both turn directions into one typical.
        m.direction = same_side ? std::string(kSameSideLabel) : e.direction;
        prepared.push_back(std::move(m));
    }

    auto smoothed = [&](ManeuverAlignedTrack track) {
        return request.typical_smoothing_seconds > 0
                   ? smooth_aligned_track(track, set.grid, request.typical_smoothing_seconds)
                   : track;
    };

    // A typical path with the fields every typical series has; the others stay as they start.
    std::vector<ManeuverTrackTypicalSeries> emitted;
    // The returned reference points into `emitted` and is valid only until the next call, which
    // may move the elements. Callers fill in the remaining fields at once.
    auto emit = [&](std::string kind, std::string key, const std::string& direction, uint64_t minimum_support,
                    ManeuverAlignedTrack track, uint64_t maneuvers, uint64_t boats) -> ManeuverTrackSeriesDescriptor& {
        ManeuverTrackTypicalSeries& s = emitted.emplace_back();
        s.descriptor.series_kind = std::move(kind);
        s.descriptor.key = std::move(key);
        s.descriptor.direction = direction;
        s.descriptor.color_slot = 0;
        s.descriptor.maneuver_count = maneuvers;
        s.descriptor.boat_count = boats;
        s.descriptor.minimum_support = minimum_support;
        s.track = std::move(track);
        return s.descriptor;
    };

    // Per boat and direction; every per-boat typical also feeds the fleet typical.
    std::map<std::string, std::vector<const ManeuverTrackPreparedEvent*>> boat_groups;
    for (const ManeuverTrackPreparedEvent& m : prepared) {
        // The map is sorted, so per-boat series come out in key order, whatever the order of the
        // events. The joined key also serves as the series key.
        if (m.focus_covered) boat_groups[m.event->log_id + "|" + m.direction].push_back(&m);
    }
    struct BoatTypical {
        std::string direction;
        ManeuverAlignedTrack track;
        uint64_t maneuvers = 0;
    };
    std::vector<BoatTypical> boat_typicals;
    for (const auto& [key, group] : boat_groups) {
        std::vector<const ManeuverAlignedTrack*> tracks;
        for (const ManeuverTrackPreparedEvent* m : group) tracks.push_back(&m->aligned);
        auto typical = typical_track(tracks, set.grid, window.focusStart, window.focusEnd);
        if (!typical) continue;
        const ManeuverVisualEvent& first = *group.front()->event;
        const std::string& direction = group.front()->direction;
        FleetRole role = first.fleet_role;
        std::set<std::string> log_ids;
        for (const ManeuverTrackPreparedEvent* m : group) {
            // The series takes the highest ranking role found among its maneuvers.
            if (maneuver_fleet_role_rank(m->event->fleet_role) > maneuver_fleet_role_rank(role)) role = m->event->fleet_role;
            log_ids.insert(m->event->log_id);
        }
        // Stored before the skip below, so a boat whose own typical isn't requested, or whose role
        // is hidden, still counts in the fleet typical. The path is kept already smoothed.
        const BoatTypical& boat = boat_typicals.emplace_back(
            BoatTypical{direction, smoothed(std::move(typical->track)), group.size()});
        if (!request.include_per_boat_typical || !typicals || role == FleetRole::hidden) continue;
        // Inside this block `d` is the series descriptor and hides the diagnostics of the same
        // name.
        ManeuverTrackSeriesDescriptor& d =
            emit("per_boat_typical", key, direction, typical->minimum_support, boat.track, group.size(), 1);
        d.log_id = first.log_id;
        d.log_ids.assign(log_ids.begin(), log_ids.end());
        d.boat_identity_key = first.boat_identity_key;
        d.team_name = first.team_name;
        d.color_slot = first.color_slot;
        d.fleet_role = role;
        d.fleet_role_order = largest_painter_order(scope, d.log_ids);
    }

    if (typicals && request.include_fleet_typical) {
        std::map<std::string, std::vector<const BoatTypical*>> fleet_groups;
        // Pointers into `boat_typicals` are taken only now that it has stopped growing. Each entry
        // counts once, so a boat with ten maneuvers weighs no more than a boat with one.
        for (const BoatTypical& b : boat_typicals) fleet_groups[b.direction].push_back(&b);
        for (const auto& [direction, group] : fleet_groups) {
            std::vector<const ManeuverAlignedTrack*> tracks;
            uint64_t maneuvers = 0;
            for (const BoatTypical* b : group) {
                tracks.push_back(&b->track);
                maneuvers = saturating_add(maneuvers, b->maneuvers);
            }
            auto typical = typical_track(tracks, set.grid, window.focusStart, window.focusEnd);
            if (!typical) continue;
            // The minimum support counts boat typicals here, not maneuvers: with 5 of them, 3 must
            // have a point. The inputs were smoothed per boat and the result is smoothed once
            // more.
            emit("fleet_typical", "fleet|" + direction, direction, typical->minimum_support,
                 smoothed(std::move(typical->track)), maneuvers, group.size())
                .team_name = "Fleet";
        }
    }
    // The trimmed draw mode "selected_only" turns this series off even when it is requested.
    if (typicals && request.include_checked_typical &&
        text::trim_unicode_whitespace(request.common.selected_draw_mode) != "selected_only") {
        std::map<std::string, std::vector<const ManeuverTrackPreparedEvent*>> checked_groups;
        for (const ManeuverTrackPreparedEvent& m : prepared) {
            if (m.focus_covered && m.event->selected) checked_groups[m.direction].push_back(&m);
        }
        for (const auto& [direction, group] : checked_groups) {
            std::vector<const ManeuverAlignedTrack*> tracks;
            std::set<std::string> log_ids, boats;
            for (const ManeuverTrackPreparedEvent* m : group) {
                // Uses the maneuvers' own paths and not the boat typicals, so here each checked
                // maneuver has the same weight and a boat with more of them has more influence.
                tracks.push_back(&m->aligned);
                log_ids.insert(m->event->log_id);
                boats.insert(m->event->boat_identity_key);
            }
            auto typical = typical_track(tracks, set.grid, window.focusStart, window.focusEnd);
            if (!typical) continue;
            ManeuverTrackSeriesDescriptor& d =
                emit("checked_typical", "checked|" + direction, direction, typical->minimum_support,
                     smoothed(std::move(typical->track)), group.size(), boats.size());
            d.log_ids.assign(log_ids.begin(), log_ids.end());
            d.team_name = "Checked rows";
            d.fleet_role_order = largest_painter_order(scope, d.log_ids);
        }
    }

    std::vector<std::pair<double, double>> path_points;
    std::vector<std::pair<double, double>> typical_points;
    std::set<std::string> boats;
    std::vector<double> cadences, gaps;
    for (const ManeuverTrackPreparedEvent& m : prepared) {
        const ManeuverVisualEvent& e = *m.event;
        // The cadence, gap and focus figures are taken before the hidden check, so they describe
        // all prepared maneuvers. The maneuver and boat counts after it cover only the visible
        // ones, also when thin paths are off.
        if (m.cadence) cadences.push_back(*m.cadence);
        gaps.push_back(m.maximum_gap);
        if (m.focus_covered) ++d.complete_focus_event_count;
        if (e.fleet_role == FleetRole::hidden) continue;
        ++p.maneuver_count;
        boats.insert(e.log_id);
        if (!request.include_thin) continue;
        ManeuverTrackSeriesDescriptor s;
        s.ranges = pack_track_points(result.packed, set.grid, m.drawn, path_points);
        // A single point makes no line, so the series is left out. Its bytes stay in the buffer,
        // and later ranges remain right because they start from the buffer's size.
        if (packed_range_point_total(s.ranges) < 2) continue;
        fill_maneuver_thin_series(s, e, scope);
        // Set after the fill so that the prepared label is the one that remains, "Same side" when
        // mirroring is on.
        s.direction = m.direction;
        p.series.push_back(std::move(s));
    }
    for (ManeuverTrackTypicalSeries& t : emitted) {
        // Packed after all thin paths, so the typical series also follow them in the payload, in
        // the order they were emitted: per boat, fleet, checked.
        t.descriptor.ranges = pack_track_points(result.packed, set.grid, t.track, typical_points);
        if (packed_range_point_total(t.descriptor.ranges) >= 2) p.series.push_back(std::move(t.descriptor));
    }

    // The two boxes prefer opposite sources: the content box takes the thin paths and the fit box
    // the typicals, and each falls back to the other when its own list is empty. Without any
    // points both stay unset.
    p.content_bounds = maneuver_track_bounds_of(path_points.empty() ? typical_points : path_points);
    p.fit_bounds = maneuver_track_bounds_of(typical_points.empty() ? path_points : typical_points);
    fill_maneuver_visual_payload_header(p, session, scope, read);
    p.same_side = same_side;
    p.boat_count = boats.size();
    p.packed_point_stride_bytes = kManeuverTrackPointStrideBytes;
    // The length and the point count are read once all packing is done. At 16 bytes per point,
    // 3200 bytes are 200 points.
    p.packed_byte_length = result.packed.size();
    d.prepared_event_count = prepared.size();
    d.output_point_count = result.packed.size() / kManeuverTrackPointStrideBytes;
    d.median_cadence_seconds = median_of_finite_values(std::move(cadences));
    d.median_maximum_gap_seconds = median_of_finite_values(std::move(gaps));
    // Comes last because it needs the final maneuver and point counts.
    p.state = maneuver_visual_state(p.maneuver_count, d.output_point_count, kTrackLabel);
    return result;
}

}  // namespace tillerwise::core::windows

// The compiled codecs of the records of track_window.hpp.
namespace tillerwise::core {
// The request is given only a reader and the payload only a writer, since data passes through each
// in one direction.
TW_JSON_CODECS(windows::ManeuverTrackWindowRequest, read_text);
TW_JSON_CODECS(windows::ManeuverTrackWindowPayload, write_text);
}  // namespace tillerwise::core
