/*
 * Works out one boat's share of a race from its GPS track: where it turned along the course axis,
 * when it finished, and which span to cut. Samples are projected into metres along and across the
 * start line, thinned, and scanned for alternating windward and leeward extremes; a downwind
 * finish-line crossing counts only if the extremes before it form whole laps. build_boat_cut runs
 * that chain and collects the reasons that turn a supported cut into one needing review.
 * pool_candidate_regions runs afterwards over the finished cuts, grouping their visits by place
 * and adding evidence to those that share a region. Times are in milliseconds, and lookups by time
 * rely on the track's timestamps being in ascending order.
 */
#include "analyses/experimental_racesense/course.hpp"

#include "geo/distance.hpp"
#include "json/record.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <set>

namespace tillerwise::core::analyses::vkx_race_cut::experimental {
namespace {

// Extends the line past both ends; within_allowance converts it to a share of the line length. The
// figure is also written out in kOutsideLine and in the finish evidence text, so a change here
// means editing those too.
constexpr double kLineAllowanceM = 20.0;
constexpr double kReducedSpacingMs = 5000.0;
// Used twice in course_axis_turns: as the drop from an extreme that confirms a turn, and as the
// least distance above the start line that a windward extreme must reach.
constexpr double kTurnRetreatM = 300.0;
constexpr double kTurnHoldMs = 20000.0;
constexpr double kTurnSpacingMs = 120000.0;
// Equal to the thinning interval, so on a gapless track the search around a turn covers the
// full-rate samples that reduced_track dropped on either side of it.
constexpr double kVisitWindowMs = 5000.0;
constexpr double kRecordingGapMs = 10000.0;
constexpr double kRegionRadiusM = 150.0;

constexpr const char* kMissingGeometry = "Missing valid RaceSense start-line or supplied finish-line geometry.";
constexpr const char* kSeveralLaps = "Several lap counts fit finish-line crossings. Specify laps and preview again.";
constexpr const char* kOutsideLine = "Candidate crossing lies outside the finish line plus 20 m allowance.";
constexpr const char* kLateRecording = "Recording begins after the gun; prestart/start coverage is incomplete.";
constexpr const char* kStopsAtFinish = "Recording stops at the candidate finish; finish is unconfirmed.";
constexpr const char* kPostShort = "Requested post-finish context is not fully recorded.";
constexpr const char* kGapPadding = "Finish-gap review requires zero post-finish padding.";
constexpr const char* kGapDecision =
    "Finish crossing lies in a recording gap longer than 10 seconds. Choose its boundary.";
constexpr const char* kNoSequence =
    "No complete WW/LW sequence followed by a downwind finish-line crossing before the next gun or recording end.";
constexpr const char* kVisitGap = "A recording gap overlaps a rounding candidate; course passage is uncertain.";
constexpr const char* kVisitEvidence =
    "Sustained course-axis reversal; track-derived region, rounding member/side not surveyed.";
constexpr const char* kOffsetEvidence = "Short transverse departure near windward reversal; review against course drawing.";
constexpr const char* kRegionEvidence =
    "Pooled track-derived candidate visits; not surveyed mark or verified gate membership.";

// Binary search, so the timestamps must be ascending. Returns size() when every sample is earlier,
// which callers use directly as an empty or end bound.
std::size_t first_ts_at_or_after(const ExperimentalTrack& t, double ts) {
    const std::size_t n = t.size();
    return static_cast<std::size_t>(
        std::partition_point(t.ts.begin(), t.ts.begin() + static_cast<std::ptrdiff_t>(n), [ts](double v) { return v < ts; }) -
        t.ts.begin());
}

// Pairs with first_ts_at_or_after to give a half-open index range that includes samples exactly at
// both time limits.
std::size_t first_ts_after(const ExperimentalTrack& t, double ts) {
    const std::size_t n = t.size();
    return static_cast<std::size_t>(
        std::partition_point(t.ts.begin(), t.ts.begin() + static_cast<std::ptrdiff_t>(n), [ts](double v) { return !(v > ts); }) -
        t.ts.begin());
}

// Halves go away from zero: 2.5 becomes 3 and -2.5 becomes -3.
double experimental_round(double v) { return std::round(v); }

std::optional<double> last_finite_ts(const ExperimentalTrack& t) {
    for (std::size_t i = t.size(); i > 0; --i) {
        if (std::isfinite(t.ts[i - 1])) return t.ts[i - 1];
    }
    return std::nullopt;
}

std::optional<double> first_finite_ts(const ExperimentalTrack& t) {
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (std::isfinite(t.ts[i])) return t.ts[i];
    }
    return std::nullopt;
}

// The fraction runs from 0 at the port end to 1 at the starboard end. On a 200 m line, 20 m is
// 0.1, so -0.1 to 1.1 passes. A NaN or zero length fails the length test, so no crossing is
// accepted on such a line.
bool within_allowance(double fraction, double length) {
    return std::isfinite(fraction) && length > 0 && fraction >= -kLineAllowanceM / length &&
           fraction <= 1 + kLineAllowanceM / length;
}

std::string format_fixed(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

// A finish crossing with just the turns that precede it; add_visits later turns that list into
// visits, so turns after the finish never appear in the cut.
struct FinishCandidate {
    std::vector<CourseAxisTurn> turns;
    LineCrossing crossing;
    uint64_t laps = 0;
};

// The visit candidates of the chosen finish's turns, with the offset candidates and the
// recording-gap reasons.
void add_visits(ExperimentalBoatCut& cut, const BoatCutContext& race, const ExperimentalTrack& track,
                const std::vector<LineProjection>& reduced, const std::vector<CourseAxisTurn>& turns) {
    const ExperimentalRaceCutOptions& options = *race.options;
    uint64_t windward_count = 0;
    const std::size_t n = track.size();
    for (const CourseAxisTurn& turn : turns) {
        // Counted before the visit is built, so a leeward visit carries the lap number of the
        // windward one before it: W1, L1, W2, L2.
        if (turn.windward) ++windward_count;
        // Starts from the turn's thinned sample and then moves to the most extreme full-rate
        // sample within 5 s. The start line is dereferenced without a check here, as
        // build_boat_cut returns early when it is absent.
        LineProjection chosen{turn.index, turn.ts, turn.along, turn.across};
        const std::size_t from = first_ts_at_or_after(track, turn.ts - kVisitWindowMs);
        const std::size_t to = first_ts_after(track, turn.ts + kVisitWindowMs);
        for (std::size_t i = from; i < to; ++i) {
            const auto p = project_onto_line(track, *race.start_line, i, race.sign);
            if (!p) continue;
            // The comparison is strict, so among equal extremes the one already held is kept.
            if (turn.windward ? p->across > chosen.across : p->across < chosen.across) chosen = *p;
        }
        ExperimentalVisitCandidate visit;
        if (turn.windward) {
            visit.kind = options.windward == "gate" ? "windward_gate_candidate" : "windward_mark_candidate";
        } else {
            visit.kind = options.leeward == "gate" ? "leeward_gate_candidate" : "leeward_mark_candidate";
        }
        visit.ts = track.ts[chosen.index];
        visit.lat = track.lat[chosen.index];
        visit.lon = track.lon[chosen.index];
        visit.lap = windward_count;
        visit.evidence = kVisitEvidence;
        const double visit_ts = visit.ts;
        cut.visits.push_back(std::move(visit));

        // Looks at the intervals just before and just after the visit. More than 10 s on either
        // side means the real extreme may have gone unrecorded. The reason is added once per
        // affected visit, so it can repeat.
        const std::size_t j = first_ts_at_or_after(track, visit_ts);
        if (j < n && ((j > 0 && track.ts[j] - track.ts[j - 1] > kRecordingGapMs) ||
                      (j + 1 < n && track.ts[j + 1] - track.ts[j] > kRecordingGapMs))) {
            cut.review_reasons.emplace_back(kVisitGap);
        }

        // With "gate" no offset is looked for. With "auto" the visit above is still labelled a
        // mark, and an offset candidate may follow it.
        if (turn.windward && (options.windward == "offset" || options.windward == "auto")) {
            const LineProjection* best = nullptr;
            double best_diff = -1;
            for (const LineProjection& r : reduced) {
                // An offset must come 10 to 120 s after the windward extreme, no more than 60 m
                // below it, and at least 40 m to either side. With the extreme at across 1000 and
                // along 50, a sample 30 s later at across 960 and along 130 qualifies with a
                // sideways distance of 80 m.
                if (!(r.ts > chosen.ts + 10000.0 && r.ts <= chosen.ts + 120000.0)) continue;
                if (!(r.across > chosen.across - 60.0)) continue;
                const double diff = std::fabs(r.along - chosen.along);
                if (!(diff >= 40.0)) continue;
                // The widest sideways departure wins, and a tie goes to the later sample.
                if (diff >= best_diff) {
                    best = &r;
                    best_diff = diff;
                }
            }
            if (best != nullptr) {
                cut.visits.push_back({"offset_candidate", best->ts, track.lat[best->index], track.lon[best->index],
                                      windward_count, kOffsetEvidence});
            }
        }
    }
}

void add_route(ExperimentalBoatCut& cut, const ExperimentalTrack& track, const std::vector<LineProjection>& reduced,
               double from, double to) {
    // The stride comes from the whole thinned track, not the requested range, so a short range
    // gives fewer points. 1000 samples give a stride of 4, while 499 still give 1, so the route
    // stays below 500 points.
    const std::size_t step = std::max<std::size_t>(1, reduced.size() / 250);
    std::size_t in_range = 0;
    for (const LineProjection& r : reduced) {
        if (!(r.ts >= from && r.ts <= to)) continue;
        if (in_range % step == 0) cut.route.push_back({r.ts, track.lat[r.index], track.lon[r.index]});
        ++in_range;
    }
}

}  // namespace

double local_distance_m(double lat1, double lon1, double lat2, double lon2) {
    // NaN fails every <= test, so a position that isn't finite can never count as near in the
    // callers' comparisons.
    if (!std::isfinite(lat1) || !std::isfinite(lon1) || !std::isfinite(lat2) || !std::isfinite(lon2)) return NAN;
    return geo::approximate_distance_m(lat1, lon1, lat2, lon2);
}

double line_length_local_m(const log_metadata::RaceCutLine& line) {
    return local_distance_m(line.port.lat, line.port.lon, line.stbd.lat, line.stbd.lon);
}

// Treats the area as flat, scaling degrees to metres at the port end's latitude. along is the
// distance from the port end towards starboard; across is the signed distance from the line. With
// port due west of starboard and sign 1, a boat 30 m north has across +30, and sign -1 makes it
// -30. Returns nothing for a bad index, non-finite input or a line whose ends coincide.
std::optional<LineProjection> project_onto_line(const ExperimentalTrack& track, const log_metadata::RaceCutLine& line,
                                                std::size_t index, double sign) {
    if (index >= track.size()) return std::nullopt;
    const double ts = track.ts[index];
    const double lat = track.lat[index];
    const double lon = track.lon[index];
    if (!std::isfinite(ts) || !std::isfinite(lat) || !std::isfinite(lon)) return std::nullopt;
    if (!std::isfinite(line.port.lat) || !std::isfinite(line.port.lon) || !std::isfinite(line.stbd.lat) ||
        !std::isfinite(line.stbd.lon)) {
        return std::nullopt;
    }
    const double m_lon = geo::metres_per_degree_longitude(line.port.lat);
    const double m_lat = geo::metres_per_degree_latitude(line.port.lat);
    if (!std::isfinite(m_lon) || !std::isfinite(m_lat) || !(std::fabs(m_lon) > 1e-12) || !(std::fabs(m_lat) > 1e-12)) {
        return std::nullopt;
    }
    const double el = (line.stbd.lon - line.port.lon) * m_lon;
    const double nl = (line.stbd.lat - line.port.lat) * m_lat;
    const double es = (lon - line.port.lon) * m_lon;
    const double ns = (lat - line.port.lat) * m_lat;
    const double l = std::hypot(el, nl);
    if (!(l > 0)) return std::nullopt;
    return LineProjection{index, ts, (es * el + ns * nl) / l, sign * (ns * el - es * nl) / l};
}

// Tests each pair of neighbouring samples for a sign change of across: mode 0 accepts negative to
// zero or above, other modes positive to zero or below. Since one side excludes zero, a sample
// exactly on the line is not counted twice in the same direction. The returned index is the later
// sample of the pair.
std::vector<LineCrossing> find_line_crossings(const ExperimentalTrack& track, const log_metadata::RaceCutLine& line,
                                              int mode, double sign, double from_ts, double to_ts) {
    std::vector<LineCrossing> out;
    const double length = line_length_local_m(line);
    // Starting at 1 or later keeps i - 1 valid. The first pair may straddle from_ts, which is why
    // the interpolated time is checked again below.
    const std::size_t first = std::max<std::size_t>(1, first_ts_at_or_after(track, from_ts));
    const std::size_t stop = first_ts_after(track, to_ts);
    for (std::size_t i = first; i < stop; ++i) {
        const auto a = project_onto_line(track, line, i - 1, sign);
        const auto b = project_onto_line(track, line, i, sign);
        if (!a || !b || !(a->ts < b->ts)) continue;
        const bool crosses = mode == 0 ? (a->across < 0 && b->across >= 0) : (a->across > 0 && b->across <= 0);
        if (!crosses) continue;
        // Linear share of the step at which across reaches zero: from 6 to -2 gives 6 / 8 = 0.75,
        // so the crossing is three quarters of the way from a to b. The denominator can't be zero
        // because the two values were just found to differ in sign.
        const double f = a->across / (a->across - b->across);
        const double ts = a->ts + f * (b->ts - a->ts);
        if (!(from_ts <= ts && ts <= to_ts)) continue;
        out.push_back({ts, i, (a->along + f * (b->along - a->along)) / length});
    }
    return out;
}

// Median signed distance from the line over the period 2 to 5 minutes after the gun, using each
// 20th sample. The projection sign is fixed at 1.0, so the sign of the result tells which side of
// the line the boat sailed to. Zero also stands for no usable samples.
double first_leg_progress(const ExperimentalTrack& track, const log_metadata::RaceCutLine& line, double gun_ts) {
    const std::size_t from = first_ts_at_or_after(track, gun_ts + 120000.0);
    const std::size_t to = first_ts_after(track, gun_ts + 300000.0);
    std::vector<double> across;
    for (std::size_t i = from; i < to; i += 20) {
        const auto p = project_onto_line(track, line, i, 1.0);
        if (p && std::isfinite(p->across)) across.push_back(p->across);
    }
    if (across.empty()) return 0;
    std::sort(across.begin(), across.end());
    const std::size_t n = across.size();
    // An even count averages the two middle values: 100, 200, 400, 900 gives 300.
    const double m = n % 2 == 1 ? across[n / 2] : (across[n / 2 - 1] + across[n / 2]) / 2.0;
    return experimental_round(m);
}

std::vector<LineProjection> reduced_track(const ExperimentalTrack& track, const log_metadata::RaceCutLine& start_line,
                                          double sign, double gun_ts, double horizon) {
    std::vector<LineProjection> out;
    const std::size_t from = first_ts_at_or_after(track, gun_ts);
    const std::size_t to = first_ts_after(track, horizon);
    std::optional<double> last_kept;
    for (std::size_t i = from; i < to; ++i) {
        // Spacing is measured from the last kept sample, and a sample that can't be projected
        // doesn't use up the interval, so the next usable one is taken at once.
        if (last_kept && !(track.ts[i] >= *last_kept + kReducedSpacingMs)) continue;
        const auto p = project_onto_line(track, start_line, i, sign);
        if (!p) continue;
        out.push_back(*p);
        last_kept = p->ts;
    }
    return out;
}

// Walks the track looking for a farthest point, then for enough retreat to prove it. If across
// climbs to 1200 m at 600 s and is down to 890 m at 660 s, the retreat of 310 m and 60 s records a
// windward turn dated 600 s. The search then reverses and waits for a low point followed by a 300
// m climb. Turns therefore strictly alternate, beginning with windward.
std::vector<CourseAxisTurn> course_axis_turns(const std::vector<LineProjection>& reduced) {
    std::vector<CourseAxisTurn> turns;
    if (reduced.empty()) return turns;
    bool windward = true;
    LineProjection extreme = reduced.front();
    for (const LineProjection& r : reduced) {
        double retreat = 0;
        if (windward) {
            if (r.across > extreme.across) extreme = r;
            retreat = extreme.across - r.across;
        } else {
            if (r.across < extreme.across) extreme = r;
            retreat = r.across - extreme.across;
        }
        if (!(retreat >= kTurnRetreatM)) continue;
        // Failing this test leaves the extreme in place, so a later sample can still confirm it.
        // The two tests after it depend only on the extreme itself, so there only a farther one
        // can succeed.
        if (!(r.ts >= extreme.ts + kTurnHoldMs)) continue;
        if (!turns.empty() && !(extreme.ts >= turns.back().ts + kTurnSpacingMs)) continue;
        if (windward && extreme.across < kTurnRetreatM) continue;
        turns.push_back({extreme.index, extreme.ts, extreme.along, extreme.across, windward});
        windward = !windward;
        // The opposite search has to start from the present position; keeping the old extreme
        // would make the boat appear to have retreated already.
        extreme = r;
    }
    return turns;
}

ExperimentalBoatCut build_boat_cut(const BoatCutContext& race, const ExperimentalTrack& track, std::string cut_id,
                                   uint64_t handle, const std::string& log_id, const std::string& label) {
    const ExperimentalRaceCutOptions& options = *race.options;
    const double gun = race.gun;
    const auto first_ts = first_finite_ts(track);
    const auto last_ts = last_finite_ts(track);
    // Nothing after the next gun is considered, even when the recording runs on. A track without a
    // finite timestamp collapses the horizon to the gun.
    const double horizon = std::min(race.next_gun, last_ts.value_or(gun));
    ExperimentalBoatCut cut;
    cut.cut_id = std::move(cut_id);
    cut.log_handle = handle;
    cut.log_id = log_id;
    cut.label = label;
    cut.status = "incomplete";
    cut.cut_start_ts = std::max(gun - race.prestart_ms, first_ts.value_or(gun));
    cut.evidence.emplace_back("RaceSense gun packet (not individual start crossing).");
    if (!race.start_line || !race.finish_line) {
        cut.review_reasons.emplace_back(kMissingGeometry);
        return cut;
    }
    const log_metadata::RaceCutLine& start_line = *race.start_line;
    const log_metadata::RaceCutLine& finish_line = *race.finish_line;

    const double start_length = line_length_local_m(start_line);
    // Takes the first crossing in the five minutes after the gun that is near the line and whose
    // two samples are at most 10 s apart, since interpolating over a longer gap would give an
    // unreliable time. Finding none leaves the start crossing unset and adds no review reason.
    for (const LineCrossing& c : find_line_crossings(track, start_line, 0, race.sign, gun, gun + 300000.0)) {
        if (within_allowance(c.fraction, start_length) && track.ts[c.index] - track.ts[c.index - 1] <= 10000.0) {
            cut.start_crossing_ts = c.ts;
            break;
        }
    }

    const std::vector<LineProjection> reduced = reduced_track(track, start_line, race.sign, gun, horizon);
    const std::vector<CourseAxisTurn> turns = course_axis_turns(reduced);

    // The finish line's sign follows the start line's orientation when both point the same way.
    const double m_lon = geo::metres_per_degree_longitude(start_line.port.lat);
    const double m_lat = geo::metres_per_degree_latitude(start_line.port.lat);
    const double dot = (start_line.stbd.lon - start_line.port.lon) * m_lon * (finish_line.stbd.lon - finish_line.port.lon) * m_lon +
                       (start_line.stbd.lat - start_line.port.lat) * m_lat * (finish_line.stbd.lat - finish_line.port.lat) * m_lat;
    // A finish line whose port-to-starboard direction runs against the start line's would
    // otherwise flip across. Negating the sign keeps positive on the same side for both lines, so
    // mode 1 below means the same direction of travel.
    const double finish_sign = dot >= 0 ? race.sign : -race.sign;
    const double finish_length = line_length_local_m(finish_line);

    std::optional<double> first_windward_across;
    for (const CourseAxisTurn& t : turns) {
        if (t.windward) {
            first_windward_across = t.across;
            break;
        }
    }
    std::vector<FinishCandidate> candidates;
    std::map<uint64_t, FinishCandidate> filed;
    for (const LineCrossing& c : find_line_crossings(track, finish_line, 1, finish_sign, gun + 300000.0, horizon)) {
        std::vector<CourseAxisTurn> before;
        for (const CourseAxisTurn& t : turns) {
            if (t.ts < c.ts) before.push_back(t);
        }
        uint64_t laps = 0;
        // The last turn before the finish must be windward, so the boat is on a downwind leg when
        // it crosses.
        bool fits = !before.empty() && before.back().windward && first_windward_across.has_value();
        for (const CourseAxisTurn& t : before) {
            if (t.windward) {
                ++laps;
                // Heights are judged against the first windward turn, which is at least 300 m.
                // With that turn at 1000 m, later windward turns need 450 m or more and leeward
                // turns 550 m or less; one misfit rejects the crossing.
                if (fits && !(t.across >= 0.45 * *first_windward_across)) fits = false;
            } else if (fits && !(t.across <= 0.55 * *first_windward_across)) {
                fits = false;
            }
        }
        if (!fits || laps < 1 || (options.laps && laps != *options.laps)) continue;
        FinishCandidate candidate{std::move(before), c, laps};
        // Keeps just the earliest near-line crossing for each lap count. It must copy the
        // candidate before the move below empties it.
        if (within_allowance(c.fraction, finish_length)) filed.try_emplace(laps, candidate);
        candidates.push_back(std::move(candidate));
    }
    std::optional<FinishCandidate> chosen;
    if (!filed.empty()) {
        // The map is ordered by laps, so this picks the fewest laps. Crossings beyond the
        // allowance are used just when no near-line one fits, and then the earliest is taken and
        // flagged for review.
        chosen = filed.begin()->second;
    } else if (!candidates.empty()) {
        chosen = candidates.front();
    }
    // Lists every filed lap count, including the chosen one, so a single alternative doesn't mean
    // there is a competing finish.
    for (const auto& [laps, c] : filed) {
        json::Value alternative = json::Value::object();
        alternative.set("laps", json::Value::unsigned_integer(laps));
        alternative.set("finishTs", json::encode_value(c.crossing.ts));
        alternative.set("lineFraction", json::encode_value(c.crossing.fraction));
        cut.alternatives.push_back(std::move(alternative));
    }

    if (!chosen) {
        cut.review_reasons.emplace_back(kNoSequence);
        add_route(cut, track, reduced, gun, horizon);
        return cut;
    }
    const double finish_ts = chosen->crossing.ts;
    cut.status = "supported";
    cut.finish_ts = finish_ts;
    cut.laps = chosen->laps;
    // With 60 s of padding and recording that ends 40 s after the finish, the end falls at 40 s
    // and the shortfall reason is added below.
    double cut_end = std::min(finish_ts + race.post_ms, horizon);
    if (filed.size() > 1) cut.review_reasons.emplace_back(kSeveralLaps);
    if (!within_allowance(chosen->crossing.fraction, finish_length)) cut.review_reasons.emplace_back(kOutsideLine);
    if (!options.laps) {
        cut.evidence.push_back("Inferred " + std::to_string(chosen->laps) +
                               " lap(s) from ordered windward/leeward region visits.");
    }
    if (first_ts && *first_ts > gun) cut.review_reasons.emplace_back(kLateRecording);
    if (horizon <= finish_ts + 5000.0) cut.review_reasons.emplace_back(kStopsAtFinish);
    if (cut_end < finish_ts + race.post_ms - 1.0) cut.review_reasons.emplace_back(kPostShort);
    add_visits(cut, race, track, reduced, chosen->turns);
    const std::size_t n = track.size();
    if (auto gap = log_metadata::estimate_finish_gap(
            log_id, std::span<const double>(track.ts.data(), n), std::span<const double>(track.lat.data(), n),
            std::span<const double>(track.lon.data(), n), finish_ts, chosen->crossing.index, options.gap_decisions)) {
        if (race.post_ms > 0) cut.review_reasons.emplace_back(kGapPadding);
        // A recording gap at the finish replaces the padded end computed above, so the padding no
        // longer affects where the cut stops. The gap is read here before it is moved into the
        // cut.
        cut_end = log_metadata::finish_boundary_ts(*gap);
        if (gap->requires_decision) cut.review_reasons.emplace_back(kGapDecision);
        cut.finish_gap = std::move(*gap);
    }
    cut.cut_end_ts = cut_end;
    // Has to come after the last review reason is added; a reason appended later would leave the
    // status at "supported".
    if (!cut.review_reasons.empty()) cut.status = "needs_review";
    cut.evidence.push_back("Downwind GPS crossing fraction " + format_fixed(chosen->crossing.fraction, 4) +
                           "; line segment plus 20 m allowance. Post-crossing recorded coverage: " +
                           format_fixed((horizon - finish_ts) / 1000.0, 1) + " seconds.");
    // The route runs up to 60 s past the finish whatever padding was requested, so it can extend
    // beyond the cut's end.
    add_route(cut, track, reduced, cut.cut_start_ts, std::min(finish_ts + 60000.0, horizon));
    return cut;
}

// Visits are grouped by lap and kind first, then by place, so a windward and a leeward visit never
// share a region. The regions hold pointers into the cuts' visit lists, so those lists must not
// change while this runs; just the evidence lists are appended to.
std::vector<json::Value> pool_candidate_regions(std::vector<ExperimentalBoatCut>& cuts) {
    struct Region {
        std::vector<const ExperimentalVisitCandidate*> visits;
        std::vector<std::string> log_ids;
    };
    std::map<std::pair<uint64_t, std::string>, std::vector<Region>> keyed;
    for (const ExperimentalBoatCut& cut : cuts) {
        for (const ExperimentalVisitCandidate& v : cut.visits) {
            std::vector<Region>& regions = keyed[{v.lap, v.kind}];
            Region* home = nullptr;
            if (std::isfinite(v.lat) && std::isfinite(v.lon)) {
                for (Region& r : regions) {
                    const ExperimentalVisitCandidate* first = r.visits.front();
                    // Distance is measured to the region's first visit, not its average, and the
                    // first match wins. Results therefore depend on the order of the cuts, and two
                    // members may lie up to about 300 m apart.
                    if (local_distance_m(first->lat, first->lon, v.lat, v.lon) <= kRegionRadiusM) {
                        home = &r;
                        break;
                    }
                }
            }
            // A visit without a finite position gets here with no match and forms a region alone,
            // as no later visit can be near it.
            if (home == nullptr) {
                regions.emplace_back();
                home = &regions.back();
            }
            home->visits.push_back(&v);
            home->log_ids.push_back(cut.log_id);
        }
    }
    struct Shared {
        std::set<std::string> log_ids;
        std::string text;
    };
    std::vector<json::Value> out;
    std::vector<Shared> shared;
    for (const auto& [key, regions] : keyed) {
        for (std::size_t k = 0; k < regions.size(); ++k) {
            const Region& r = regions[k];
            double lat = 0;
            double lon = 0;
            for (const ExperimentalVisitCandidate* v : r.visits) {
                lat += v->lat;
                lon += v->lon;
            }
            lat /= static_cast<double>(r.visits.size());
            lon /= static_cast<double>(r.visits.size());
            double radius = 0;
            if (std::isfinite(lat) && std::isfinite(lon)) {
                for (const ExperimentalVisitCandidate* v : r.visits) {
                    const double d = local_distance_m(lat, lon, v->lat, v->lon);
                    if (std::isfinite(d)) radius = std::max(radius, d);
                }
            }
            // Boats are counted by distinct log id, so several cuts from one log count as one and
            // can't produce the shared evidence on their own.
            const std::set<std::string> ids(r.log_ids.begin(), r.log_ids.end());
            json::Value region = json::Value::object();
            region.set("lap", json::Value::unsigned_integer(key.first));
            region.set("kind", json::Value::string(key.second));
            region.set("candidateIndex", json::Value::unsigned_integer(k + 1));
            region.set("lat", json::encode_value(lat));
            region.set("lon", json::encode_value(lon));
            region.set("radiusMeters", json::encode_value(radius));
            region.set("boatCount", json::Value::unsigned_integer(ids.size()));
            json::Array id_list;
            for (const std::string& id : ids) id_list.push_back(json::Value::string(id));
            region.set("logIds", json::Value::array(std::move(id_list)));
            region.set("evidence", json::Value::string(kRegionEvidence));
            out.push_back(std::move(region));
            if (ids.size() >= 2) {
                shared.push_back({ids, std::to_string(ids.size()) + " boat(s) share a " + key.second +
                                           " candidate region on lap " + std::to_string(key.first) + " (spread " +
                                           format_fixed(radius, 0) + " m)."});
            }
        }
    }
    for (const Shared& s : shared) {
        // Matching is by log id, so every cut made from a listed log receives the sentence.
        for (ExperimentalBoatCut& cut : cuts) {
            if (s.log_ids.count(cut.log_id)) cut.evidence.push_back(s.text);
        }
    }
    return out;
}

}  // namespace tillerwise::core::analyses::vkx_race_cut::experimental
