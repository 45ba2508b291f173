/*
 * Turns a course into an ordered list of visits and finds when one boat passed one of them.
 * Validation, comparison and position copying all build that list first, so an unsupported course
 * stops each of them with the same error, and they look visits up by id or walk them in sailing
 * order. The passage search stands apart: it takes one visit, its geometry, a track and a time
 * window, and never sees the neighbouring visits, so any order between passages must come from the
 * window passed in. Nothing is kept between calls.
 */
#include "course/model.hpp"

#include <cmath>
#include <numbers>

namespace tillerwise::core::course {
namespace {

constexpr double kRad = std::numbers::pi / 180.0;
constexpr double kEarthRadiusM = 6371000.0;
// Longest gap between neighbouring samples still treated as continuous recording. Across a longer
// gap the boat's path is unknown, so no crossing, rounding or confirmed time is accepted there.
constexpr double kMaxStepMs = 10000.0;

struct Vec {
    double east = 0;
    double north = 0;
};

double dot(Vec u, Vec v) { return u.east * v.east + u.north * v.north; }
// Positive when v points to the left of u: east (1, 0) then north (0, 1) gives 1. The sign serves
// both as side of a line and as turn direction.
double cross(Vec u, Vec v) { return u.east * v.north - u.north * v.east; }

// Flat projection around the origin: 0.001 degrees of latitude is about 111 m, and the same step
// of longitude at 60 degrees north about 56 m. Vectors compared by position must share an origin.
Vec relative(double lat, double lon, const log_metadata::Point& origin) {
    return {(lon - origin.lon) * kRad * kEarthRadiusM * std::cos(origin.lat * kRad),
            (lat - origin.lat) * kRad * kEarthRadiusM};
}
Vec relative(const TrackSample& s, const log_metadata::Point& origin) { return relative(s.lat, s.lon, origin); }

// Names are matched exactly, so an empty or differently cased value makes the whole course
// unsupported.
bool supported(const log_metadata::Course& c) {
    auto one_of = [](const std::string& v, std::initializer_list<std::string_view> options) {
        for (auto o : options)
            if (v == o) return true;
        return false;
    };
    return c.version == 1 && c.laps >= 1 && c.laps <= 12 && one_of(c.family, {"ww-lw", "outer", "inner"}) &&
           one_of(c.finish, {"downwind", "upwind", "reach"}) && one_of(c.top, {"mark", "offset", "gate"}) &&
           one_of(c.bottom, {"mark", "gate"});
}

bool valid_point(const log_metadata::Point& p) {
    return std::isfinite(p.lat) && std::isfinite(p.lon) && std::fabs(p.lat) <= 90 && std::fabs(p.lon) <= 180;
}

// The pointer refers into the given vector and lasts only as long as that vector is unchanged;
// null means the id is unknown.
const Visit* find_visit(const std::vector<Visit>& visits, std::string_view id) {
    for (const auto& v : visits)
        if (v.id == id) return &v;
    return nullptr;
}

// Both ends are sample indices and `to` must exist in the track, since the last step reads it.
bool steps_within(const std::vector<TrackSample>& track, std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k)
        if (track[k + 1].ts - track[k].ts > kMaxStepMs) return false;
    return true;
}

// Names the gate member the boat rounded: the first later sample that has moved back against the
// incoming direction from sample i and lies beyond one end of the gate. On a 40 m gate, a sample
// 50 m along from a gives 50 / 40 = 1.25, hence "b". No answer within 60 seconds, before `to` or
// by the end of the track means no rounding.
std::optional<std::string> gate_member_after_crossing(const std::vector<TrackSample>& track, std::size_t i,
                                                      const log_metadata::Geometry& g, Vec ab, double ab2, Vec w, double sigma,
                                                      double to) {
    const double t0 = track[i].ts;
    const log_metadata::Point pi{track[i].lat, track[i].lon};
    bool steps_ok = true;
    for (std::size_t j = i + 1; j < track.size(); ++j) {
        if (track[j].ts - t0 > 60000.0 || track[j].ts > to) return std::nullopt;
        // One long gap spoils the rest of the search, because the turn could have happened inside
        // it.
        if (track[j].ts - track[j - 1].ts > kMaxStepMs) steps_ok = false;
        if (!steps_ok) continue;
        Vec e = relative(track[j], pi);
        if (!(sigma * dot(e, w) < 0)) continue;
        // Between 0 and 1 the boat is still level with the opening, so the search goes on.
        double along = dot(relative(track[j], g.a), ab) / ab2;
        if (along < 0) return std::string("a");
        if (along > 1) return std::string("b");
    }
    return std::nullopt;
}

}  // namespace

Visit Visit::make(std::string mark_id, uint32_t lap, std::string kind, std::string incoming,
                  std::string_view label_base) {
    Visit v;
    // The id must be built before mark_id is moved from below. Lap 2 of "windward" becomes
    // "windward:2".
    v.id = mark_id + ":" + std::to_string(lap);
    v.label = std::string(label_base) + " Visit " + std::to_string(lap);
    v.mark_id = std::move(mark_id);
    v.kind = std::move(kind);
    v.incoming = std::move(incoming);
    v.lap = lap;
    return v;
}

// Yields start, windward:1, leeward:1 as a gate, windward:2 and finish.
log_metadata::Course default_course() {
    log_metadata::Course c;
    c.version = 1;
    c.family = "ww-lw";
    c.family_confirmed = true;
    c.laps = 2;
    c.finish = "downwind";
    c.top = "mark";
    c.bottom = "gate";
    return c;
}

// The order of the result is the sailing order, which validation and copying depend on.
Result<std::vector<Visit>> course_visits(const log_metadata::Course& c) {
    if (!supported(c)) return err(std::string(kUnsupportedCourse));
    std::vector<Visit> out;
    Visit start = Visit::make("start", 1, "line", "prestart", "");
    start.label = "Start";
    out.push_back(std::move(start));
    const uint32_t L = c.laps;
    const bool upwind_finish = c.finish == "upwind";
    if (c.family == "ww-lw") {
        for (uint32_t k = 1; k <= L; ++k) {
            // With an upwind finish the last beat ends at the finish line, so the last lap adds no
            // marks; a one-lap course is then just start and finish.
            if (upwind_finish && k == L) break;
            out.push_back(Visit::make("windward", k, c.top == "gate" ? "gate" : "mark", "upwind", "Windward"));
            if (c.top == "offset" && !c.removed_offsets.contains(k))
                out.push_back(Visit::make("offset", k, "mark", "offset", "Offset"));
            // The last lap has a bottom mark only before a reaching finish; otherwise the finish
            // line follows the top mark directly.
            if (k < L || c.finish == "reach")
                out.push_back(Visit::make("leeward", k, c.bottom, "downwind",
                                          c.bottom == "gate" ? "Leeward gate" : "Leeward"));
        }
    } else if (c.family == "inner") {
        for (uint32_t k = 1; k <= L; ++k) {
            if (upwind_finish && k == L) break;
            out.push_back(Visit::make("1", k, "mark", "upwind", "Mark 1"));
            // Unlike the windward-leeward family, a downwind finish here keeps the last gate: two
            // laps give 1, 4, 1, 4, finish.
            if (k < L || c.finish == "downwind") out.push_back(Visit::make("4", k, "gate", "downwind", "Gate 4"));
        }
        if (c.finish == "reach") {
            out.push_back(Visit::make("2", 1, "mark", "reach", "Mark 2"));
            out.push_back(Visit::make("3", 1, "mark", "downwind", "Mark 3"));
        }
    } else {
        // Mark 1 is rounded once; the laps then run between 2 and 3. Mark 2 is therefore reached
        // from mark 1 on a reach the first time and upwind from the gate afterwards.
        out.push_back(Visit::make("1", 1, "mark", "upwind", "Mark 1"));
        for (uint32_t k = 1; k <= L; ++k) {
            if (upwind_finish && k == L) break;
            out.push_back(Visit::make("2", k, "mark", k == 1 ? "reach" : "upwind", "Mark 2"));
            if (k < L || c.finish == "reach") out.push_back(Visit::make("3", k, "gate", "downwind", "Gate 3"));
        }
    }
    // The finish names double as incoming directions, so the passage search can test the finish
    // crossing like any other.
    Visit finish = Visit::make("finish", 1, "line", c.finish, "");
    finish.label = "Finish";
    out.push_back(std::move(finish));
    return out;
}

Status<std::string> validate_course(const log_metadata::Course& c) {
    auto visits = course_visits(c);
    if (!visits) return err(visits.error());
    for (const auto& [id, g] : c.positions) {
        const Visit* v = find_visit(*visits, id);
        if (!v) return err("Positions reference an incompatible visit; reconcile edits first.");
        bool ok = valid_point(g.a) && (!g.b || valid_point(*g.b)) && std::isfinite(g.radius_m) && g.radius_m >= 1 &&
                  g.radius_m <= 500 && (g.status == "recorded" || g.status == "estimated" || g.status == "confirmed");
        if (!ok) return err("Invalid visit geometry.");
        if (v->kind == "mark" && g.b) return err("A single mark has one position.");
        // Also keeps the squared gate length, a divisor in the passage search, away from zero.
        if (g.b && distance(g.a, *g.b) < 1.0) return err("Gate/line members must be distinct.");
    }
    // Times are checked in sailing order, not in the container's order. Visits without a time are
    // skipped, and equal times fail: windward:1 at 500 and leeward:1 at 400 or 500 are rejected.
    for (const auto& [log_id, times] : c.passages) {
        std::optional<double> previous;
        for (const auto& v : *visits) {
            auto it = times.find(v.id);
            if (it == times.end()) continue;
            if (!std::isfinite(it->second) || (previous && !(it->second > *previous)))
                return err("Boat passage corrections must stay in course order.");
            previous = it->second;
        }
        // The walk above only looks up ids the course knows, so leftover ids need their own pass.
        for (const auto& entry : times)
            if (!find_visit(*visits, entry.first))
                return err("Passages reference incompatible visits; reconcile edits first.");
    }
    return unit;
}

// A visit counts as edited when it has a position or any boat has a passage for it. It carries
// over only if the other course has the same id with equal kind and incoming direction; turning
// the bottom mark into a gate, for instance, makes an edited leeward:1 incompatible.
Result<std::vector<std::string>> incompatible_edits(const log_metadata::Course& course, const log_metadata::Course& other) {
    auto mine = course_visits(course);
    if (!mine) return err(mine.error());
    auto theirs = course_visits(other);
    if (!theirs) return err(theirs.error());
    std::vector<std::string> out;
    for (const auto& v : *mine) {
        bool edited = course.positions.contains(v.id);
        for (const auto& entry : course.passages) edited = edited || entry.second.contains(v.id);
        if (!edited) continue;
        const Visit* match = find_visit(*theirs, v.id);
        if (!match || match->kind != v.kind || match->incoming != v.incoming) out.push_back(v.id);
    }
    return out;
}

// Overwrites positions already placed on later visits and leaves earlier ones alone. With three
// laps, windward:1 is copied to windward:2 and windward:3; from the last visit the result is
// empty.
Result<std::vector<std::string>> propagate_position(log_metadata::Course& course, const std::string& visit_id) {
    auto visits = course_visits(course);
    if (!visits) return err(visits.error());
    std::size_t index = visits->size();
    for (std::size_t i = 0; i < visits->size(); ++i)
        if ((*visits)[i].id == visit_id) index = i;
    if (index == visits->size()) return err("Unknown visit");
    auto source = course.positions.find(visit_id);
    if (source == course.positions.end()) return err("Place this visit first");
    // Held by value, so inserting into the positions below cannot disturb the source.
    const log_metadata::Geometry copy = source->second;
    const Visit& from = (*visits)[index];
    std::vector<std::string> out;
    for (std::size_t i = index + 1; i < visits->size(); ++i) {
        const Visit& v = (*visits)[i];
        if (v.mark_id != from.mark_id || v.kind != from.kind) continue;
        course.positions[v.id] = copy;
        out.push_back(v.id);
    }
    return out;
}

double distance(const log_metadata::Point& p, const log_metadata::Point& q) {
    Vec d = relative(q.lat, q.lon, p);
    return std::hypot(d.east, d.north);
}

// The time is set only for a confirmed time backed by the track or for exactly one candidate. In
// every other case the status stays "review-needed" and the issue text gives the reason.
BoatPassage passage(const Visit& visit, const log_metadata::Geometry* position, const std::vector<TrackSample>& track,
                    std::optional<double> confirmed_ts, double from, double to, double wind_deg) {
    BoatPassage out;
    out.visit_id = visit.id;
    // A confirmed time wins over geometry and needs no position, but two neighbouring samples at
    // most 10 seconds apart must enclose it. With samples at 0 and 12000, a time of 6000 is
    // refused.
    if (confirmed_ts) {
        const double t = *confirmed_ts;
        bool enclosed = false;
        if (from <= t && t <= to)
            for (std::size_t i = 0; i + 1 < track.size() && !enclosed; ++i)
                enclosed = track[i].ts <= t && track[i + 1].ts >= t && track[i + 1].ts - track[i].ts <= kMaxStepMs;
        if (enclosed) {
            out.ts = t;
            out.status = "confirmed";
            out.issue = "Boat-specific confirmed passage.";
        } else {
            out.issue = "Confirmed passage is outside available ordered recording evidence.";
        }
        return out;
    }
    if (!position) {
        out.issue = "Missing position. Place this visit.";
        return out;
    }
    const log_metadata::Geometry& g = *position;
    if (!g.b && visit.kind != "mark") {
        out.issue = "The second gate/line member is missing. One-sided turns cannot locate it.";
        return out;
    }
    // Unit vector towards wind_deg, clockwise from north. Multiplying by sigma makes progress in
    // the expected direction positive for both upwind and downwind visits.
    const Vec w{std::sin(wind_deg * kRad), std::cos(wind_deg * kRad)};
    const double sigma = visit.incoming == "downwind" ? -1.0 : 1.0;
    std::vector<double> candidates;
    std::optional<std::string> member;
    double best_distance = 0;
    const std::size_t n = track.size();

    const Vec ab = g.b ? relative(g.b->lat, g.b->lon, g.a) : Vec{};
    const double ab2 = dot(ab, ab);
    for (std::size_t i = 1; i + 1 < n; ++i) {
        const double ti = track[i].ts;
        if (!(ti >= from && ti <= to)) continue;
        const double back = ti - track[i - 1].ts, ahead = track[i + 1].ts - ti;
        // Requiring a positive step also drops samples with repeated timestamps.
        if (!(back > 0 && back <= kMaxStepMs && ahead > 0 && ahead <= kMaxStepMs)) continue;
        if (g.b) {
            const Vec p0 = relative(track[i - 1], g.a), p1 = relative(track[i], g.a);
            // Opposite signs put the two samples on different sides of the line through the
            // members. With s0 = -300 and s1 = 100, f is 0.75, so a 1000 ms step starting at 5000
            // crosses at 5750. The minimum difference keeps that division defined.
            const double s0 = cross(ab, p0), s1 = cross(ab, p1);
            if (!(s0 * s1 <= 0 && std::fabs(s0 - s1) >= 0.000001)) continue;
            const double f = s0 / (s0 - s1);
            const Vec c{p0.east + (p1.east - p0.east) * f, p0.north + (p1.north - p0.north) * f};
            const double u = dot(c, ab) / ab2;
            // The line through the members is endless; only a crossing between them counts.
            if (!(u >= 0 && u <= 1)) continue;
            const Vec movement = relative(track[i], log_metadata::Point{track[i - 1].lat, track[i - 1].lon});
            if (visit.incoming != "reach" && !(sigma * dot(movement, w) > 0)) continue;
            const double crossing_ts = track[i - 1].ts + back * f;
            // The sample can lie inside the window while the interpolated crossing falls before
            // it.
            if (!(crossing_ts >= from && crossing_ts <= to)) continue;
            if (visit.kind == "gate") {
                auto found = gate_member_after_crossing(track, i, g, ab, ab2, w, sigma, to);
                if (!found) continue;
                member = found;
            }
            candidates.push_back(crossing_ts);
        } else {
            const log_metadata::Point here{track[i].lat, track[i].lon};
            if (!(distance(g.a, here) <= g.radius_m)) continue;
            std::size_t approach = i, departure = i;
            bool has_approach = false, has_departure = false;
            // Approach and departure are the nearest samples at least 8 seconds away on either
            // side, so the turn is measured over a stretch of track and not between neighbours.
            for (std::size_t k = i; k-- > 0;)
                if (ti - track[k].ts >= 8000.0) {
                    approach = k;
                    has_approach = true;
                    break;
                }
            for (std::size_t k = i + 1; k < n; ++k)
                if (track[k].ts - ti >= 8000.0) {
                    departure = k;
                    has_departure = true;
                    break;
                }
            if (!has_approach || !has_departure || !steps_within(track, approach, departure)) continue;
            const Vec u = relative(track[i], log_metadata::Point{track[approach].lat, track[approach].lon});
            const Vec v = relative(track[departure], here);
            // Only left turns of at least about 32 degrees pass these two tests. From u = (30, 0),
            // v = (0, 20) passes, while v = (20, 5) has a dot product of 600 against a limit near
            // 526 and fails.
            if (!(cross(u, v) > 0)) continue;
            if (!(dot(u, v) <= 0.85 * std::hypot(u.east, u.north) * std::hypot(v.east, v.north))) continue;
            if ((visit.incoming == "upwind" || visit.incoming == "downwind") && !(sigma * dot(u, w) > 0)) continue;
            const double d = distance(g.a, here);
            // Fitting samples within 20 seconds of the current candidate belong to the same
            // rounding, and the closest to the mark wins. Distances of 12, 8 and 9 m at 100, 101
            // and 102 seconds leave 101.
            if (candidates.empty() || ti - candidates.back() > 20000.0) {
                candidates.push_back(ti);
                best_distance = d;
            } else if (d < best_distance) {
                candidates.back() = ti;
                best_distance = d;
            }
        }
    }
    // A sample exactly on the line ends one crossing and begins the next, giving the same time
    // twice; merging times under a second apart keeps that from looking ambiguous.
    for (double t : candidates)
        if (out.candidates.empty() || !(std::fabs(t - out.candidates.back()) < 1000.0)) out.candidates.push_back(t);
    if (out.candidates.size() == 1) {
        out.ts = out.candidates.front();
        // A passage found from an estimated position is no more certain than the position itself.
        out.status = g.status == "estimated" ? "estimated" : "confirmed";
        out.issue = "Telemetry passage constrained by visit geometry and approach/departure.";
        out.gate_member = member;
    } else if (out.candidates.empty()) {
        out.issue = "No unambiguous passage in the available recording. Place/correct the visit or confirm this boat's passage.";
    } else {
        out.issue = "Several passages fit. Review candidates for this boat.";
    }
    return out;
}

}  // namespace tillerwise::core::course
