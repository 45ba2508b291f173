/*
 * Turns sailing tracks into gates, pairs of marks that boats round with opposite turns. A detector
 * walks consecutive legs, downwind then upwind for leeward or the reverse for windward, and makes
 * an apex where the track bends enough at the start of the second leg. Apices are sorted by time,
 * grouped by race key and cut into clusters at long pauses; a cluster with turns of both signs,
 * far enough apart, becomes a JSON gate. A separate path builds a gate from two marks given by the
 * caller. No state is kept between calls.
 */
#include "legs/gate_detection.hpp"

#include "json/writer.hpp"
#include "legs/numbers.hpp"
#include "text/ascii.hpp"
#include "text/number_text.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <unordered_map>

namespace tillerwise::core::legs {

namespace {

// Multiplying takes radians to degrees; WindFrame divides by it to go the other way.
constexpr double kDegPerRad = 180.0 / std::numbers::pi;
// Longest time step in ms between neighbouring rows that the windward detector still accepts as
// continuous track; a step of exactly 10000 passes.
constexpr double kMaxTrackStepMs = 10000.0;
// Limits the diagnostics only: gates are still built from clusters beyond the twelfth.
constexpr std::size_t kSummarisedClusters = 12;

// JSON has no NaN or infinity, so such results are written as null.
json::Value f64_or_null(double v) { return std::isfinite(v) ? json::Value::floating(v) : json::Value(); }

const json::Value* member(const json::Value& object, std::string_view key) { return object.find(key); }

// Clamps a rounded number into the uint64_t range. The negated test sends NaN, zero and negatives
// to 0, and the upper bound becomes 2^64 as a double, so values from there on must be caught
// before the cast, which would be undefined for them.
uint64_t to_row(double rounded) {
    if (!(rounded > 0.0)) return 0;
    if (rounded >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<uint64_t>(rounded);
}

// The options after defaults and lower limits are applied, so the apex code need not test for
// missing values. The cluster window and the minimum gate spacing are not here; they are resolved
// where they are used.
struct EffectiveOptions {
    double pre_window_ms;
    double post_window_ms;
    double min_turn_deg;
    double min_vector_distance_m;
    double default_boat_length_m;
};

// The values are matched to the fields by position and are all doubles, so reordering the struct
// without this list would swap settings with no compile error. In each call the second argument is
// the lower limit and the third the default: a pre-window of 1000 becomes 3000, a missing one
// 8000.
EffectiveOptions effective(const GateOptions& o) {
    return {gate_option_or(o.pre_window_ms, 3000.0, 8000.0), gate_option_or(o.post_window_ms, 3000.0, 8000.0),
            gate_option_or(o.min_turn_deg, 5.0, 20.0), gate_option_or(o.min_vector_distance_m, 2.0, 8.0),
            gate_option_or(o.default_boat_length_m, 1.0, 6.0)};
}

// What one log contributes to every apex.
struct LogFacts {
    // Base of the apex group key; the windward detector appends a visit number to it.
    std::string race_key;
    double boat_length = 0.0;
    std::string team_name;
    json::Value boat_number;
};

// Decides whether a log takes part at all, and reads its facts once so the leg loop can copy them
// into each apex. A log is left out when it has no id, when its race type is blank or "none" in
// whatever case, or when it has fewer than two legs, since an apex needs a pair of them.
std::optional<LogFacts> admit_log(std::string_view log_id, const json::Value& metadata, std::size_t leg_count,
                                  const EffectiveOptions& eo) {
    if (log_id.empty()) return std::nullopt;
    const std::string race_type = text::to_lower_unicode(gate_text(member(metadata, "raceType")));
    if (race_type.empty() || race_type == "none") return std::nullopt;
    LogFacts f;
    f.race_key = gate_race_key_of(metadata);
    f.boat_length = gate_boat_length_of(metadata, eo.default_boat_length_m);
    if (leg_count < 2) return std::nullopt;
    f.team_name = gate_text(member(metadata, "teamName"));
    if (f.team_name.empty()) f.team_name = "Unnamed";
    // A missing or unreadable boat number becomes 0 rather than null, as leg numbers do below.
    f.boat_number = json::Value::floating(gate_number(member(metadata, "boatNumber")).value_or(0.0));
    return f;
}

// Reads "legNo" as a number or numeric text; 0 stands for a missing or unreadable one.
json::Value leg_number_value(const json::Value& leg) {
    return json::Value::floating(gate_number(member(leg, "legNo")).value_or(0.0));
}

// Entry row: scanning down from `from` to `to`, the first row at or before `limit`, else the
// latest row with a time; none without any time.
template <typename TimeAt>
std::optional<uint64_t> entry_row(uint64_t from, uint64_t to, double limit, TimeAt&& time_at) {
    std::optional<uint64_t> fallback;
    // The test compares before it decrements, so the body sees `from` down to `to` inclusive and
    // the unsigned counter cannot run below zero when `to` is 0. `from` must be less than
    // UINT64_MAX, or the start value wraps; callers pass at most the row before the apex.
    for (uint64_t r = from + 1; r-- > to;) {
        const std::optional<double> t = time_at(r);
        if (!t) continue;
        // Set once, at the row nearest the apex. With a limit of 92000 and times running back from
        // 99000 to 95000, no row reaches the limit and the row at 99000 is returned.
        if (!fallback) fallback = r;
        if (*t <= limit) return r;
    }
    return fallback;
}

// Exit row: scanning up from `from` to `to`, the first row at or after `limit`, else the last row
// with a time; none without any time.
template <typename TimeAt>
std::optional<uint64_t> exit_row(uint64_t from, uint64_t to, double limit, TimeAt&& time_at) {
    std::optional<uint64_t> fallback;
    for (uint64_t r = from; r <= to; ++r) {
        const std::optional<double> t = time_at(r);
        if (t) {
            // Overwritten at each timed row, so a leg that ends before the limit gives its last
            // timed row, the one farthest from the apex.
            fallback = r;
            if (*t >= limit) return r;
        }
        // Without this stop, ++r would wrap to 0 and the loop would not end when `to` is
        // UINT64_MAX.
        if (r == UINT64_MAX) break;
    }
    return fallback;
}

// Two vectors in metres, entry to apex and apex to exit, and the signed angle between them in
// degrees. The angle stays 0 until finish_turn fills it.
struct Turn {
    double in_x, in_y, out_x, out_y, turn;
};

// Builds the vectors and refuses a boat that hardly moved before or after the apex, because the
// direction of a very short vector is mostly position noise. The angle is left to finish_turn so
// that the windward detector can test the directions in between.
std::optional<Turn> turn_between(double ex, double ey, double ax, double ay, double xx, double xy,
                                 const EffectiveOptions& eo) {
    Turn t{ax - ex, ay - ey, xx - ax, xy - ay, 0.0};
    // Written as a negated >= so that a NaN length is refused too.
    if (!(std::hypot(t.in_x, t.in_y) >= eo.min_vector_distance_m)) return std::nullopt;
    if (!(std::hypot(t.out_x, t.out_y) >= eo.min_vector_distance_m)) return std::nullopt;
    return t;
}

// The atan2 of cross and dot product gives a signed angle from -180 to 180, positive when the path
// bends from the x axis towards the y axis. In (0, 10) and out (-10, 0) have cross 100 and dot 0,
// so the turn is +90. The sign later decides which mark a boat is assigned to; the size must reach
// min_turn_deg.
bool finish_turn(Turn& t, const EffectiveOptions& eo) {
    t.turn = std::atan2(t.in_x * t.out_y - t.in_y * t.out_x, t.in_x * t.out_x + t.in_y * t.out_y) * kDegPerRad;
    return std::isfinite(t.turn) && std::fabs(t.turn) >= eo.min_turn_deg;
}

// Makes the readable front part of an event id: "Race 7:visit:2" becomes "race-7-visit-2". Runs of
// other characters, including the bytes of non-ASCII letters, shrink to one hyphen, and a key with
// no ASCII letter or digit becomes "race". Different keys can therefore share a slug.
std::string group_slug(std::string_view key) {
    const std::string lowered = text::to_lower_unicode(text::trim_unicode_whitespace(key));
    std::string slug;
    for (char c : lowered) {
        if (text::is_ascii_alnum(c)) {
            slug.push_back(c);
        } else if (slug.empty() || slug.back() != '-') {
            slug.push_back('-');
        }
    }
    const std::size_t first = slug.find_first_not_of('-');
    if (first == std::string::npos) return "race";
    return slug.substr(first, slug.find_last_not_of('-') - first + 1);
}

// Describes a mark by the boat position chosen to stand for it, keeping the log and row it came
// from so the choice can be traced.
json::Value mark_apex_json(const RoundingApex& a) {
    json::Value v = json::Value::object();
    v.set("sourceLogId", json::Value::string(a.log_id));
    v.set("sourceApexIdx", json::Value::unsigned_integer(a.apex_row));
    v.set("sourceApexTs", f64_or_null(a.apex_ts));
    v.set("x", f64_or_null(a.x));
    v.set("y", f64_or_null(a.y));
    v.set("lat", a.lat);
    v.set("lon", a.lon);
    return v;
}

// The side is passed in because it cannot be told from the apex alone: it depends on which turn
// sign belongs to the starboard group of the whole cluster.
json::Value rounding_assignment_json(const RoundingApex& a, std::string_view side) {
    json::Value v = json::Value::object();
    v.set("logId", json::Value::string(a.log_id));
    v.set("teamName", json::Value::string(a.team_name));
    v.set("boatNumber", a.boat_number);
    v.set("side", json::Value::string(std::string(side)));
    // The sign and the strength are written apart, so a turn of -75 gives turnSign -1 and
    // turnStrengthDeg 75.
    v.set("turnSign", json::Value::signed_integer(a.turn > 0.0 ? 1 : -1));
    v.set("turnStrengthDeg", f64_or_null(std::fabs(a.turn)));
    v.set("apexIdx", json::Value::unsigned_integer(a.apex_row));
    v.set("apexTs", f64_or_null(a.apex_ts));
    json::Value apex = json::Value::object();
    apex.set("x", f64_or_null(a.x));
    apex.set("y", f64_or_null(a.y));
    apex.set("lat", a.lat);
    apex.set("lon", a.lon);
    v.set("apex", std::move(apex));
    json::Value frame = json::Value::object();
    frame.set("up", f64_or_null(a.up));
    frame.set("crossRight", f64_or_null(a.cross_right));
    v.set("windFrame", std::move(frame));
    v.set("prevLegNo", a.prev_leg_no);
    v.set("nextLegNo", a.next_leg_no);
    return v;
}

// Needs a non-empty list; an empty one would divide zero by zero and give NaN. Clusters are
// created together with their first apex, so they meet this.
double mean_time(const std::vector<RoundingApex>& apices) {
    double sum = 0.0;
    for (const RoundingApex& a : apices) sum += a.apex_ts;
    return sum / static_cast<double>(apices.size());
}

// Counts the turn directions of a cluster before any spacing test. Five apices with three positive
// turns give 3, 2 and twoSided true, yet finalize_gate may still refuse that cluster.
json::Value cluster_summary_json(const std::string& key, const std::vector<RoundingApex>& cluster) {
    const auto positive = static_cast<uint64_t>(
        std::count_if(cluster.begin(), cluster.end(), [](const RoundingApex& a) { return a.turn > 0.0; }));
    const auto count = static_cast<uint64_t>(cluster.size());
    json::Value v = json::Value::object();
    v.set("raceKey", json::Value::string(key));
    v.set("candidateCount", json::Value::unsigned_integer(count));
    v.set("positiveCount", json::Value::unsigned_integer(positive));
    v.set("negativeCount", json::Value::unsigned_integer(count - positive));
    v.set("twoSided", json::Value::boolean(positive > 0 && positive < count));
    v.set("centerTs", f64_or_null(round_half_away(mean_time(cluster))));
    return v;
}

}  // namespace

// ---- options and readers ----------------------------------------------------------------------

double gate_option_or(const std::optional<double>& value, double floor, double fallback) {
    // Zero counts as not set and takes the default, while a negative value is raised to the lower
    // limit. With limit 3000 and default 8000, 0 gives 8000 and -5 gives 3000.
    if (value && std::isfinite(*value) && *value != 0.0) return std::max(*value, floor);
    return fallback;
}

// Accepts numbers as well as text, since metadata fields such as a team name may hold either.
// Null, missing, boolean, array and object values read as empty text.
std::string gate_text(const json::Value* value) {
    if (value == nullptr) return {};
    if (value->is_string()) return std::string(text::trim_unicode_whitespace(value->as_string()));
    if (value->is_number()) return json::to_text(*value);
    return {};
}

// Takes a JSON number or numeric text with surrounding whitespace. Text that does not parse and
// non-finite results come back as no value, so callers need no finiteness test of their own.
std::optional<double> gate_number(const json::Value* value) {
    if (value == nullptr) return std::nullopt;
    std::optional<double> v;
    if (value->is_number()) {
        v = value->to_double();
    } else if (value->is_string()) {
        v = text::parse_double(text::trim_unicode_whitespace(value->as_string()));
    }
    if (v && std::isfinite(*v)) return v;
    return std::nullopt;
}

// The first of the two keys that holds a usable number wins. With neither, the index is 0, and
// negative numbers also become 0 through to_row; the detectors' order tests then refuse pairs
// whose second leg does not start after the first.
uint64_t gate_index(const json::Value& object, std::string_view key, std::string_view alternative) {
    for (std::string_view k : {key, alternative}) {
        if (const auto v = gate_number(member(object, k))) return to_row(round_half_away(*v));
    }
    return 0;
}

// Finds the kind inside longer text, so "Downwind run" gives "downwind". The names are tried in
// list order, and text with none of them is returned trimmed and lowercased, which matches neither
// kind the detectors compare with.
std::string gate_leg_kind(const json::Value& leg) {
    std::string k = text::to_lower_unicode(gate_text(member(leg, "kind")));
    for (const char* name : {"upwind", "downwind", "offset", "reach"}) {
        if (k.find(name) != std::string::npos) return name;
    }
    return k;
}

// The first key present with a non-null value decides, even when that value is blank or of another
// type: a blank "raceId" beside "race" 7 gives "all", not "7". Logs with the key "all" share one
// group.
std::string gate_race_key_of(const json::Value& metadata) {
    for (const char* key : {"raceId", "race", "raceNumber", "raceName"}) {
        const json::Value* v = member(metadata, key);
        if (v == nullptr || v->is_null()) continue;
        if (v->is_string()) {
            const std::string_view t = text::trim_unicode_whitespace(v->as_string());
            return t.empty() ? std::string("all") : std::string(t);
        }
        if (v->is_number()) return json::to_text(*v);
        return "all";
    }
    return "all";
}

// Unlike the race key, an unusable entry passes the search on to the next name: "boatLengthM" 0
// with "loa" 7.5 gives 7.5. Values are taken as metres with no conversion.
double gate_boat_length_of(const json::Value& metadata, double default_boat_length_m) {
    for (const char* key : {"boatLengthM", "boatLengthMeters", "boatLength", "loaM", "loaMeters", "loa",
                            "lengthOverallM", "lengthOverallMeters", "lengthOverall"}) {
        const auto v = gate_number(member(metadata, key));
        if (v && *v > 0.0) return *v;
    }
    return default_boat_length_m;
}

// fmod keeps the sign of its input, so -90 is moved up to 270 before the sine and cosine are
// stored. They are computed once here and reused for the points measured against this wind.
WindFrame::WindFrame(double wind_deg) {
    double w = std::fmod(wind_deg, 360.0);
    if (w < 0.0) w += 360.0;
    const double r = w / kDegPerRad;
    sin_w = std::sin(r);
    cos_w = std::cos(r);
}

// ---- apices -----------------------------------------------------------------------------------

std::vector<RoundingApex> leeward_rounding_apices(const std::vector<ResidentGateTrack>& tracks,
                                                  const GateOptions& options, double wind_deg) {
    // An apex here is the first row of an upwind leg that directly follows a downwind leg. Pairs
    // failing a check are skipped one by one, so one bad pair does not cost the log its other
    // roundings.
    const EffectiveOptions eo = effective(options);
    const WindFrame frame(wind_deg);
    std::vector<RoundingApex> apices;
    for (const ResidentGateTrack& track : tracks) {
        const auto facts = admit_log(track.log_id, track.metadata, track.legs.size(), eo);
        if (!facts) continue;
        auto column = [&](const char* key) -> const model::ResidentMetricColumn* {
            const auto it = track.columns.find(key);
            return it == track.columns.end() ? nullptr : it->second;
        };
        const model::ResidentMetricColumn* ts = column("ts");
        const model::ResidentMetricColumn* xs = column("x");
        const model::ResidentMetricColumn* ys = column("y");
        const model::ResidentMetricColumn* lats = column("lat");
        const model::ResidentMetricColumn* lons = column("lon");
        auto sample = [](const model::ResidentMetricColumn* c, uint64_t row) -> std::optional<double> {
            return c == nullptr ? std::nullopt : c->has_finite_value_at(row);
        };
        // A track without a "ts" column gives no time at any row, so it yields no apices.
        auto time_at = [&](uint64_t row) { return sample(ts, row); };
        for (std::size_t i = 0; i + 1 < track.legs.size(); ++i) {
            const json::Value& down = track.legs[i];
            const json::Value& upleg = track.legs[i + 1];
            if (gate_leg_kind(down) != "downwind" || gate_leg_kind(upleg) != "upwind") continue;
            const uint64_t down_start = gate_index(down, "startIndex", "startIdx");
            const uint64_t down_end = gate_index(down, "endIndex", "endIdx");
            const uint64_t up_start = gate_index(upleg, "startIndex", "startIdx");
            const uint64_t up_end = gate_index(upleg, "endIndex", "endIdx");
            // The order tests also protect the arithmetic below: up_start is at least 1, so
            // up_start - 1 cannot wrap, and at least one row follows the apex. The last test keeps
            // the scanned rows inside the track.
            if (!(up_start > down_start && up_end > up_start && std::max(up_start, up_end) < track.row_count)) continue;
            if (track.columns.empty()) continue;
            const auto ta = time_at(up_start);
            if (!ta) continue;
            // The scan starts before the apex even when the legs share their boundary row. With a
            // downwind leg of 100 to 250 and an upwind leg of 250 to 400, the entry is sought from
            // 249 down to 100 and the exit from 251 up to 400.
            const auto entry = entry_row(std::min(up_start - 1, std::max(down_start, down_end)), down_start,
                                         *ta - eo.pre_window_ms, time_at);
            if (!entry) continue;
            const auto exit = exit_row(up_start + 1, std::max(up_start, up_end), *ta + eo.post_window_ms, time_at);
            if (!exit) continue;
            auto xy = [&](uint64_t r) {
                return std::pair{sample(xs, r).value_or(0.0), sample(ys, r).value_or(0.0)};
            };
            const auto [ex, ey] = xy(*entry);
            const auto [ax, ay] = xy(up_start);
            const auto [xx, xy2] = xy(*exit);
            auto turn = turn_between(ex, ey, ax, ay, xx, xy2, eo);
            if (!turn || !finish_turn(*turn, eo)) continue;
            const double up = frame.up(ax, ay);
            const double cross = frame.cross_right(ax, ay);
            // A NaN here would spoil the ordering in select_mark_apex and the group means in
            // finalize_gate, so such an apex is dropped.
            if (!std::isfinite(up) || !std::isfinite(cross)) continue;
            RoundingApex a;
            a.log_id = track.log_id;
            a.team_name = facts->team_name;
            a.group_key = facts->race_key;
            a.boat_number = facts->boat_number;
            a.lat = json::Value::floating(sample(lats, up_start).value_or(0.0));
            a.lon = json::Value::floating(sample(lons, up_start).value_or(0.0));
            a.prev_leg_no = leg_number_value(down);
            a.next_leg_no = leg_number_value(upleg);
            a.apex_row = up_start;
            a.apex_ts = *ta;
            a.x = ax;
            a.y = ay;
            a.up = up;
            a.cross_right = cross;
            a.turn = turn->turn;
            a.boat_length = facts->boat_length;
            apices.push_back(std::move(a));
        }
    }
    return apices;
}

std::vector<RoundingApex> windward_rounding_apices(const std::vector<WindwardGateTrack>& tracks,
                                                   const GateOptions& options, double wind_deg) {
    // Works like the leeward detector with the leg kinds reversed, but is stricter: fixes must be
    // valid, the track must have no gap between entry and exit, and the boat must really go up and
    // then down the wind.
    const EffectiveOptions eo = effective(options);
    const WindFrame frame(wind_deg);
    std::vector<RoundingApex> apices;
    for (const WindwardGateTrack& track : tracks) {
        if (track.record == nullptr) continue;
        const LegSourceRecord& rec = *track.record;
        const auto facts = admit_log(rec.log_id, track.metadata, track.legs.size(), eo);
        if (!facts) continue;
        const DenseColumn& ts = rec.ts;
        // Latitude and longitude are checked only when both columns exist; otherwise the x and y
        // values alone decide whether a fix is valid.
        const bool has_position_columns = track.lat != nullptr && track.lon != nullptr;
        auto time_at = [&](uint64_t r) -> std::optional<double> {
            if (r >= ts.size() || !std::isfinite(ts[r])) return std::nullopt;
            return ts[r];
        };
        auto valid_fix = [&](uint64_t r) {
            if (has_position_columns) {
                const auto la = track.lat->has_finite_value_at(r);
                const auto lo = track.lon->has_finite_value_at(r);
                if (!la || !lo || std::fabs(*la) > 90.0 || std::fabs(*lo) > 180.0) return false;
            }
            return r < rec.x.size() && r < rec.y.size() && std::isfinite(rec.x[r]) && std::isfinite(rec.y[r]);
        };
        // Tests the step from row r - 1 to row r, so r must be at least 1; the caller starts one
        // row after the entry. Time must move strictly forward, so a repeated timestamp counts as
        // a gap as well as a long pause.
        auto is_track_gap_at = [&](uint64_t r) {
            if (!valid_fix(r)) return true;
            const auto t1 = time_at(r);
            const auto t0 = time_at(r - 1);
            if (!t0 || !t1) return true;
            return *t1 <= *t0 || *t1 - *t0 > kMaxTrackStepMs;
        };
        const json::Value* ordinals = member(track.metadata, "windwardVisitOrdinals");
        uint64_t pair_count = 0;
        for (std::size_t i = 0; i + 1 < track.legs.size(); ++i) {
            const json::Value& upleg = track.legs[i];
            const json::Value& down = track.legs[i + 1];
            if (gate_leg_kind(upleg) != "upwind" || gate_leg_kind(down) != "downwind") continue;
            // Counted before the checks that may refuse the pair, so a first rounding lost to a
            // track gap still leaves the second one as visit 2.
            ++pair_count;
            const uint64_t up_start = gate_index(upleg, "startIndex", "startIdx");
            const uint64_t up_end = gate_index(upleg, "endIndex", "endIdx");
            const uint64_t down_start = gate_index(down, "startIndex", "startIdx");
            const uint64_t down_end = gate_index(down, "endIndex", "endIdx");
            if (!(down_start > up_start && down_end > down_start && std::max(down_start, down_end) < ts.size())) continue;
            const auto ta = time_at(down_start);
            if (!ta) continue;
            const auto entry = entry_row(std::min(down_start - 1, std::max(up_start, up_end)), up_start,
                                         *ta - eo.pre_window_ms, time_at);
            if (!entry) continue;
            const auto exit = exit_row(down_start + 1, std::max(down_start, down_end), *ta + eo.post_window_ms, time_at);
            if (!exit) continue;
            // Besides refusing bad fixes, this proves that the three rows lie inside rec.x and
            // rec.y, which are indexed directly below.
            if (!valid_fix(*entry) || !valid_fix(down_start) || !valid_fix(*exit)) continue;
            bool gap = false;
            for (uint64_t r = *entry + 1; r <= *exit && !gap; ++r) gap = is_track_gap_at(r);
            if (gap) continue;
            const double ax = rec.x[down_start];
            const double ay = rec.y[down_start];
            auto turn = turn_between(rec.x[*entry], rec.y[*entry], ax, ay, rec.x[*exit], rec.y[*exit], eo);
            if (!turn) continue;
            // The way in must gain ground upwind and the way out must lose it, each by at least
            // half the minimum distance: 4 m with the default of 8. This drops bends that turn
            // sharply without rounding from upwind to downwind.
            if (!(frame.up(turn->in_x, turn->in_y) >= 0.5 * eo.min_vector_distance_m)) continue;
            if (!(frame.up(turn->out_x, turn->out_y) <= -0.5 * eo.min_vector_distance_m)) continue;
            if (!finish_turn(*turn, eo)) continue;
            const double up = frame.up(ax, ay);
            const double cross = frame.cross_right(ax, ay);
            if (!std::isfinite(up) || !std::isfinite(cross)) continue;
            uint64_t ordinal = pair_count;
            // A ready visit number in the metadata, keyed by the apex row as decimal text,
            // replaces the local count. Values that are not unsigned integers are ignored and the
            // count stands.
            if (ordinals != nullptr) {
                const json::Value* v = ordinals->find(std::to_string(down_start));
                if (v != nullptr && v->kind() == json::Value::Kind::unsigned_integer) ordinal = v->as_unsigned();
            }
            RoundingApex a;
            a.log_id = rec.log_id;
            a.team_name = facts->team_name;
            // Keeping the visit in the key stops different laps from sharing a cluster, however
            // close in time they are. Leeward apices use the bare race key and are separated by
            // time alone.
            a.group_key = facts->race_key + ":visit:" + std::to_string(ordinal);
            a.boat_number = facts->boat_number;
            a.lat = json::Value::floating(0.0);
            a.lon = json::Value::floating(0.0);
            a.prev_leg_no = leg_number_value(upleg);
            a.next_leg_no = leg_number_value(down);
            a.apex_row = down_start;
            a.apex_ts = *ta;
            a.x = ax;
            a.y = ay;
            a.up = up;
            a.cross_right = cross;
            a.turn = turn->turn;
            a.boat_length = facts->boat_length;
            apices.push_back(std::move(a));
        }
    }
    return apices;
}

// ---- clustering and gates ---------------------------------------------------------------------

GateBias gate_bias(double port_x, double port_y, double starboard_x, double starboard_y, double wind_deg) {
    // Compares the marks along and across the wind. A starboard mark 5 m further upwind and 50 m
    // across gives 5 m of bias, an angle of about 5.7 degrees and "starboard" as favoured; a
    // negative angle favours port. An exactly level gate reports "port".
    const WindFrame frame(wind_deg);
    const double along = frame.up(starboard_x, starboard_y) - frame.up(port_x, port_y);
    const double across = std::fabs(frame.cross_right(starboard_x, starboard_y) - frame.cross_right(port_x, port_y));
    GateBias b;
    b.meters = std::fabs(along);
    // With almost no distance across the wind the angle says nothing useful, so it stays unset and
    // is written as null.
    if (across > 0.000001) b.angle_deg = std::atan2(along, across) * kDegPerRad;
    b.favored_side = along > 0.0 ? "starboard" : "port";
    return b;
}

// Picks the apex that stands for a mark: the one furthest upwind, then the outermost on its side,
// then the sharpest turn, then the smallest log id, so that the result does not hang on input
// order while these differ. The group must not be empty, because front() is taken unconditionally.
RoundingApex select_mark_apex(std::vector<RoundingApex> group, bool outward_right) {
    std::stable_sort(group.begin(), group.end(), [outward_right](const RoundingApex& a, const RoundingApex& b) {
        if (a.up != b.up) return a.up > b.up;
        if (a.cross_right != b.cross_right) return outward_right ? a.cross_right > b.cross_right : a.cross_right < b.cross_right;
        const double ta = std::fabs(a.turn);
        const double tb = std::fabs(b.turn);
        if (ta != tb) return ta > tb;
        return a.log_id < b.log_id;
    });
    return group.front();
}

// Turns one cluster into a gate, or gives none when the evidence does not show two separate marks.
// Opposite turn signs mark the two groups, and their average position across the wind tells which
// is starboard.
std::optional<json::Value> finalize_gate(const std::string& group_key, const std::vector<RoundingApex>& cluster,
                                         double wind_deg, const GateOptions& options, bool windward) {
    std::vector<RoundingApex> positive;
    std::vector<RoundingApex> negative;
    for (const RoundingApex& a : cluster) {
        if (a.turn > 0.0) positive.push_back(a);
        else if (a.turn < 0.0) negative.push_back(a);
    }
    // Boats all turning one way show one mark at most; this test also guarantees the non-empty
    // groups that the means and select_mark_apex need.
    if (positive.empty() || negative.empty()) return std::nullopt;

    double length_sum = 0.0;
    for (const RoundingApex& a : cluster) length_sum += a.boat_length;
    const double s0 = options.min_gate_spacing_m && std::isfinite(*options.min_gate_spacing_m)
                          ? *options.min_gate_spacing_m : 0.0;
    // Three average boat lengths, or the configured minimum if larger: 6 m boats give 18, and a
    // minimum of 25 raises it to 25. An unusable result falls back to 18, and the value is kept at
    // 1 or more.
    const double s = std::max(3.0 * (length_sum / static_cast<double>(cluster.size())), s0);
    const double spacing = std::isfinite(s) && s != 0.0 ? std::max(s, 1.0) : 18.0;

    auto mean_cross = [](const std::vector<RoundingApex>& g) {
        double sum = 0.0;
        for (const RoundingApex& a : g) sum += a.cross_right;
        return sum / static_cast<double>(g.size());
    };
    const double pos_cross = mean_cross(positive);
    const double neg_cross = mean_cross(negative);
    if (!(std::fabs(pos_cross - neg_cross) >= spacing)) return std::nullopt;
    // At a windward gate the positive turns must lie at the smaller cross-right value; the
    // opposite arrangement is refused. Leeward clusters are accepted either way round.
    if (windward && !(pos_cross < neg_cross)) return std::nullopt;

    const bool starboard_is_positive = pos_cross >= neg_cross;
    const std::vector<RoundingApex>& starboard_group = starboard_is_positive ? positive : negative;
    const std::vector<RoundingApex>& port_group = starboard_is_positive ? negative : positive;
    const RoundingApex starboard = select_mark_apex(starboard_group, true);
    const RoundingApex port = select_mark_apex(port_group, false);
    const double span = std::hypot(starboard.x - port.x, starboard.y - port.y);
    // The group averages can be far apart while the two chosen apices are close, so the distance
    // between the marks themselves is tested as well.
    if (!(span >= spacing)) return std::nullopt;

    const GateBias bias = gate_bias(port.x, port.y, starboard.x, starboard.y, wind_deg);
    const double cluster_ts = round_half_away(mean_time(cluster));
    // The rounded mean time ends the event id, so adding or removing a rounding in the cluster can
    // change the id of the same gate.
    const uint64_t event_number = to_row(cluster_ts);

    double turn_sum = 0.0;
    for (const RoundingApex& a : cluster) turn_sum += std::fabs(a.turn);
    const double n = static_cast<double>(cluster.size());
    // The weights add up to 1: the number of boats counts in full from four, the span from 1.5
    // times the spacing, and the mean turn from 90 degrees. Two boats, span 18 at spacing 18 and a
    // mean turn of 45 give 0.1 + 0.3 + 0.175 = 0.575.
    double confidence = 0.2 * std::min(0.25 * n, 1.0) + 0.45 * std::min(span / std::max(1.5 * spacing, 1.0), 1.0) +
                        0.35 * std::min((turn_sum / n) / 90.0, 1.0);
    confidence = std::clamp(confidence, 0.0, 1.0);

    json::Value gate = json::Value::object();
    gate.set("eventId", json::Value::string(group_slug(group_key) + (windward ? "-ww-gate-" : "-lw-gate-") +
                                            std::to_string(event_number)));
    gate.set("raceKey", json::Value::string(group_key));
    gate.set("clusterTs", f64_or_null(cluster_ts));
    gate.set("prevLegKind", json::Value::string(windward ? "upwind" : "downwind"));
    gate.set("nextLegKind", json::Value::string(windward ? "downwind" : "upwind"));
    gate.set("confidence", f64_or_null(confidence));
    gate.set("rejectionReason", json::Value());
    gate.set("minGateSpacingM", f64_or_null(spacing));
    gate.set("markDistanceM", f64_or_null(span));
    gate.set("gateSpanM", f64_or_null(span));
    gate.set("biasMeters", f64_or_null(bias.meters));
    gate.set("biasAngleDeg", bias.angle_deg ? f64_or_null(*bias.angle_deg) : json::Value());
    gate.set("favoredSide", json::Value::string(bias.favored_side));
    gate.set("markCount", json::Value::unsigned_integer(2));
    gate.set("portMark", mark_apex_json(port));
    gate.set("starboardMark", mark_apex_json(starboard));
    json::Array assignments;
    assignments.reserve(cluster.size());
    for (const RoundingApex& a : cluster) {
        // Uses the same rule that formed the groups, so a boat's side agrees with the mark its
        // group produced.
        const bool starboard_side = starboard_is_positive ? a.turn > 0.0 : a.turn < 0.0;
        assignments.push_back(rounding_assignment_json(a, starboard_side ? "starboard" : "port"));
    }
    gate.set("assignments", json::Value::array(std::move(assignments)));
    // These two keys exist on windward gates only; a reader must expect them to be absent on
    // leeward ones from this function.
    if (windward) {
        gate.set("geometrySource", json::Value::string("track_rounding_apices"));
        gate.set("geometryUnresolved", json::Value::boolean(true));
    }
    return gate;
}

GateDetectionResult cluster_gate_apices(std::vector<RoundingApex> apices, const GateOptions& options,
                                        double wind_deg, bool windward) {
    // Clustering compares each apex with the one before it, so time order is required. The stable
    // sort keeps apices with equal keys in track order.
    std::stable_sort(apices.begin(), apices.end(), [](const RoundingApex& a, const RoundingApex& b) {
        return total_order_key(a.apex_ts) < total_order_key(b.apex_ts);
    });
    // Groups in the order their key first occurs, each in time order.
    std::vector<std::string> group_keys;
    std::vector<std::vector<std::size_t>> groups;
    std::unordered_map<std::string, std::size_t> group_of;
    for (std::size_t i = 0; i < apices.size(); ++i) {
        const auto [it, inserted] = group_of.try_emplace(apices[i].group_key, groups.size());
        if (inserted) {
            group_keys.push_back(apices[i].group_key);
            groups.emplace_back();
        }
        groups[it->second].push_back(i);
    }
    // Missing, zero or non-finite gives 90 seconds; other values are raised to at least 15
    // seconds.
    const double window = options.cluster_window_ms && std::isfinite(*options.cluster_window_ms) &&
                                  *options.cluster_window_ms != 0.0
                              ? std::max(*options.cluster_window_ms, 15000.0) : 90000.0;

    struct Cluster {
        std::size_t group;
        std::vector<RoundingApex> apices;
    };
    std::vector<Cluster> clusters;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        double previous = 0.0;
        for (std::size_t k = 0; k < groups[g].size(); ++k) {
            RoundingApex& a = apices[groups[g][k]];
            // The gap is measured from the previous apex, not from the cluster's first. Times 0,
            // 80000 and 160000 with a window of 90000 form one cluster although its ends are
            // 160000 apart. The negated test also starts a new cluster when the difference is NaN.
            if (k == 0 || !(std::fabs(a.apex_ts - previous) <= window)) clusters.push_back({g, {}});
            previous = a.apex_ts;
            // Moves the apex out, so the sorted list must not be read for its contents after this
            // loop.
            clusters.back().apices.push_back(std::move(a));
        }
    }

    GateDetectionResult result;
    json::Array summaries;
    uint64_t two_sided = 0;
    uint64_t max_candidates = 0;
    for (std::size_t c = 0; c < clusters.size() && c < kSummarisedClusters; ++c) {
        json::Value summary = cluster_summary_json(group_keys[clusters[c].group], clusters[c].apices);
        // The pointer needs no check because cluster_summary_json sets this key on each summary.
        // The two-sided count and the largest size are gathered here, so they describe the
        // summarised clusters only.
        if (summary.find("twoSided")->as_bool()) ++two_sided;
        max_candidates = std::max<uint64_t>(max_candidates, clusters[c].apices.size());
        summaries.push_back(std::move(summary));
    }
    for (const Cluster& c : clusters) {
        // Refused clusters leave no entry among the gates; they show up only as the difference
        // between clusterCount and eventCount.
        if (auto gate = finalize_gate(group_keys[c.group], c.apices, wind_deg, options, windward)) {
            result.gates.push_back(std::move(*gate));
        }
    }
    json::Value& d = result.diagnostics;
    // The vector's size is unchanged by moving its elements out, so this still counts all the
    // apices received.
    d.set("candidateCount", json::Value::unsigned_integer(apices.size()));
    d.set("clusterCount", json::Value::unsigned_integer(clusters.size()));
    d.set("eventCount", json::Value::unsigned_integer(result.gates.size()));
    d.set("twoSidedClusterCount", json::Value::unsigned_integer(two_sided));
    d.set("maxClusterCandidates", json::Value::unsigned_integer(max_candidates));
    d.set("clusterSummaries", json::Value::array(std::move(summaries)));
    return result;
}

GateDetectionResult detect_leeward_gates(const std::vector<ResidentGateTrack>& tracks, const GateOptions& options,
                                         double wind_deg) {
    // The last argument must match the detector: it sets the leg kinds, the id infix and the extra
    // windward test on the turn directions.
    return cluster_gate_apices(leeward_rounding_apices(tracks, options, wind_deg), options, wind_deg, false);
}

GateDetectionResult detect_windward_gates(const std::vector<WindwardGateTrack>& tracks, const GateOptions& options,
                                          double wind_deg) {
    return cluster_gate_apices(windward_rounding_apices(tracks, options, wind_deg), options, wind_deg, true);
}

// ---- reviewed gates ---------------------------------------------------------------------------

std::optional<json::Value> gate_geometry_from_assignments(std::string event_id, std::string race_key,
                                                          json::Value mark_a, json::Value mark_b,
                                                          json::Value assignment, bool windward, double cluster_ts,
                                                          double wind_deg) {
    // Builds a gate from two given marks and one boat's assignment, with no clustering, spacing
    // rule or confidence. Both marks need numeric x and y; otherwise there is no gate.
    const auto ax = json_number(mark_a.find("x"));
    const auto ay = json_number(mark_a.find("y"));
    const auto bx = json_number(mark_b.find("x"));
    const auto by = json_number(mark_b.find("y"));
    if (!ax || !ay || !bx || !by) return std::nullopt;
    const WindFrame frame(wind_deg);
    // Port is the mark with the smaller cross-right value, and mark a takes port on a tie. The
    // caller may therefore pass the marks in either order.
    const bool a_is_port = frame.cross_right(*ax, *ay) <= frame.cross_right(*bx, *by);
    if (const json::Value* member_value = assignment.find("gateMember"); member_value && member_value->is_string()) {
        // Translates the boat's mark into a side. If b is the port mark, a boat on b gives false
        // == false and so "port". Text other than "a" counts as b, and without a text member the
        // assignment keeps the side it came with.
        const bool boat_on_a = member_value->as_string() == "a";
        assignment.set("side", json::Value::string(boat_on_a == a_is_port ? "port" : "starboard"));
    }
    const double px = a_is_port ? *ax : *bx;
    const double py = a_is_port ? *ay : *by;
    const double sx = a_is_port ? *bx : *ax;
    const double sy = a_is_port ? *by : *ay;
    const double span = std::hypot(sx - px, sy - py);
    // Marks less than 1 m apart are treated as one point, for which a side or a bias would mean
    // nothing.
    if (!std::isfinite(span) || span < 1.0) return std::nullopt;
    const GateBias bias = gate_bias(px, py, sx, sy, wind_deg);

    json::Value gate = json::Value::object();
    gate.set("eventId", json::Value::string(std::move(event_id)));
    gate.set("raceKey", json::Value::string(std::move(race_key)));
    gate.set("clusterTs", f64_or_null(cluster_ts));
    gate.set("prevLegKind", json::Value::string(windward ? "upwind" : "downwind"));
    gate.set("nextLegKind", json::Value::string(windward ? "downwind" : "upwind"));
    // The two conditionals choose opposite marks, so each mark is moved exactly once. The
    // coordinates needed for span and bias were read before this point.
    gate.set("portMark", a_is_port ? std::move(mark_a) : std::move(mark_b));
    gate.set("starboardMark", a_is_port ? std::move(mark_b) : std::move(mark_a));
    gate.set("markCount", json::Value::unsigned_integer(2));
    gate.set("gateSpanM", f64_or_null(span));
    gate.set("markDistanceM", f64_or_null(span));
    gate.set("biasMeters", f64_or_null(bias.meters));
    gate.set("biasAngleDeg", bias.angle_deg ? f64_or_null(*bias.angle_deg) : json::Value());
    gate.set("favoredSide", json::Value::string(bias.favored_side));
    // Marks the geometry as coming from the given course instead of boat tracks, and so as
    // resolved, in contrast to the windward gates of finalize_gate.
    gate.set("geometrySource", json::Value::string("reviewed_course"));
    gate.set("geometryUnresolved", json::Value::boolean(false));
    gate.set("assignments", json::Value::array({std::move(assignment)}));
    return gate;
}

}  // namespace tillerwise::core::legs

// The compiled codecs of the records of gate_detection.hpp.
namespace tillerwise::core::json {
TW_JSON_CODECS(legs::GateOptions, read_text);
}  // namespace tillerwise::core::json
