/*
 * Places the first mark of reaching-start courses and relabels the rows leading to it. Boats are
 * grouped by fleet at their first row on or after the race start, each fleet gets one mark, and
 * each boat's track is then scanned for the moment it passes that mark. A manual override outranks
 * the estimate taken from the tracks. The mark has to be settled for the whole fleet before any
 * boat is scanned, because the scan measures bearings from it. The records are changed in place,
 * and a fleet with neither override nor estimate is left alone.
 */
#include "legs/reaching_start.hpp"

#include "legs/kernel.hpp"
#include "legs/numbers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>

namespace tillerwise::core::legs {

namespace {

// Both spans are in milliseconds and run from the boat's start row, not from the race start
// itself.
constexpr double kReachSearchMs = 120000.0;
constexpr double kReachRoundingMs = 300000.0;

// The coordinate columns may be shorter than the time column, so each one is bounds-checked before
// its value is read.
bool reach_usable(const LegSourceRecord& r, std::size_t i) {
    return i < r.x.size() && i < r.y.size() && std::isfinite(r.x[i]) && std::isfinite(r.y[i]);
}

// A missing time becomes NaN; a limit built from it then fails every comparison, so the search
// finds no row.
double reach_ts(const LegSourceRecord& r, std::size_t i) { return i < r.ts.size() ? r.ts[i] : std::nan(""); }

// Degrees brought into [0, 360).
double reach_wrap360(double deg) {
    double a = std::fmod(deg, 360.0);
    if (a < 0.0) a += 360.0;
    // A tiny negative angle plus 360 can round to exactly 360, which this step brings back to 0.
    if (a >= 360.0) a -= 360.0;
    return a;
}

// 1 for +0 and above, -1 for -0 and below.
double reach_signum(double v) { return std::signbit(v) ? -1.0 : 1.0; }

json::Value reach_number(double v) { return std::isfinite(v) ? json::Value::floating(v) : json::Value(); }

struct ReachBoat {
    std::size_t record = 0;
    std::size_t start_row = 0;
};

// Rows start..i become the reach; the legs after it alternate from downwind.
void reach_apply_rounding(LegSourceRecord& r, std::size_t start_row, std::size_t i) {
    // Both columns are written in step, so the shorter one bounds the loops.
    const std::size_t n = std::min(r.leg_kind.size(), r.upwindleg.size());
    for (std::size_t j = start_row; j <= i && j < n; ++j) {
        r.leg_kind[j] = kKindReach;
        r.upwindleg[j] = kKindReach;
    }
    double sign = -1.0;
    // Seeding with the kind right after the rounding keeps the first leg at -1 when that kind is
    // nonzero. Kinds 1, 1, -1, -1, 1 after row i become -1, -1, 1, 1, -1.
    double previous = i + 1 < n ? round_half_away(r.leg_kind[i + 1]) : std::nan("");
    for (std::size_t j = i + 1; j < n; ++j) {
        const double kind = r.leg_kind[j];
        if (!std::isfinite(kind)) continue;
        const double rounded = round_half_away(kind);
        // Zero and non-finite rows keep their value and do not update `previous`, so a gap inside
        // a leg does not flip the sign: 1, 0, 1 stays one leg.
        if (rounded == 0.0) continue;
        if (!(rounded == previous)) sign = -sign;
        previous = rounded;
        r.leg_kind[j] = sign;
        r.upwindleg[j] = sign;
    }
    // Leg numbers derive from the kinds, so they are rebuilt only after all kinds are rewritten.
    r.leg = build_fleet_aligned_leg_numbers(r.leg_kind, {});
}

}  // namespace

std::string default_all_race_key() { return "all"; }

std::optional<ReachPoint> furthest_point_along(const LegSourceRecord& record, std::size_t start_row, double dir_x,
                                               double dir_y) {
    const double limit = reach_ts(record, start_row) + kReachSearchMs;
    std::optional<ReachPoint> best;
    for (std::size_t i = start_row; i < record.ts.size(); ++i) {
        // The negated comparison also drops rows whose time is NaN.
        if (!(record.ts[i] <= limit) || !reach_usable(record, i)) continue;
        const double projection = record.x[i] * dir_x + record.y[i] * dir_y;
        if (!best || projection >= best->projection) best = ReachPoint{projection, record.x[i], record.y[i]};
    }
    return best;
}

void estimate_reaching_start_marks(std::vector<LegSourceRecord>& records,
                                   const std::vector<ManualReachStartM1Override>& overrides, double wind_deg) {
    std::map<std::string, std::vector<ReachBoat>> fleets;
    for (std::size_t k = 0; k < records.size(); ++k) {
        const LegSourceRecord& r = records[k];
        if (r.sail_gp || !is_reaching_start_course(r.race_type) || !r.race_start || !std::isfinite(*r.race_start)) {
            continue;
        }
        const double start = *r.race_start;
        // The binary search relies on times being in ascending order. With times 0, 1000, 2000 and
        // a start of 1500 it gives row 2; a track that ends before the start gives ts.size() and
        // is skipped.
        const auto at = std::partition_point(r.ts.begin(), r.ts.end(), [start](double t) { return t < start; });
        const std::size_t start_row = static_cast<std::size_t>(at - r.ts.begin());
        if (start_row >= r.ts.size()) continue;
        fleets[r.fleet_key].push_back({k, start_row});
    }
    if (fleets.empty()) return;

    // The bearing is taken clockwise from the y axis, hence sine for x and cosine for y. A wind of
    // 0 gives -40 degrees, a direction of about (-0.64, 0.77).
    const double bearing = (wind_deg - 40.0) * std::numbers::pi / 180.0;
    const double dir_x = std::sin(bearing), dir_y = std::cos(bearing);

    std::vector<const ManualReachStartM1Override*> kept;
    for (const auto& o : overrides) {
        if (std::isfinite(o.x) && std::isfinite(o.y)) kept.push_back(&o);
    }
    const double none = -std::numeric_limits<double>::infinity();
    // Newest override first; one without an update time sorts last, and equal times keep their
    // input order. The lookups below can therefore stop at the first match.
    std::stable_sort(kept.begin(), kept.end(), [none](const auto* a, const auto* b) {
        return a->updated_ts.value_or(none) > b->updated_ts.value_or(none);
    });

    for (const auto& [fleet_key, members] : fleets) {
        const std::string& race_key = records[members.front().record].race_key;
        const ManualReachStartM1Override* chosen = nullptr;
        for (const auto* o : kept) {
            if (o->race_key == race_key) {
                chosen = o;
                break;
            }
        }
        // The general override is only a fallback: one for this race wins even if the general one
        // is newer.
        if (chosen == nullptr) {
            for (const auto* o : kept) {
                if (o->race_key == "all") {
                    chosen = o;
                    break;
                }
            }
        }
        std::optional<ReachPoint> estimate;
        for (const ReachBoat& m : members) {
            auto point = furthest_point_along(records[m.record], m.start_row, dir_x, dir_y);
            // The least of the boats' furthest projections wins, so every boat with a usable point
            // got at least that far. Projections of 900, 850 and 1100 give 850.
            if (point && (!estimate || point->projection < estimate->projection)) estimate = point;
        }
        double mark_x = 0.0, mark_y = 0.0;
        json::Value value;
        if (chosen != nullptr) {
            mark_x = chosen->x;
            mark_y = chosen->y;
            value = json::Value::ordered_object({{"manual", json::Value::boolean(true)},
                                                 {"raceKey", json::Value::string(chosen->race_key)},
                                                 {"source", json::Value::string("manual")},
                                                 {"ts", chosen->target_ts ? reach_number(*chosen->target_ts) : json::Value()},
                                                 {"x", reach_number(chosen->x)},
                                                 {"y", reach_number(chosen->y)}});
        } else if (estimate) {
            mark_x = estimate->x;
            mark_y = estimate->y;
            value = json::Value::ordered_object({{"manual", json::Value::boolean(false)},
                                                 {"raceKey", json::Value::string(race_key)},
                                                 {"source", json::Value::string("auto")},
                                                 {"x", reach_number(estimate->x)},
                                                 {"y", reach_number(estimate->y)}});
        } else {
            continue;
        }

        for (const ReachBoat& m : members) {
            LegSourceRecord& r = records[m.record];
            r.reach_start = value;
            const double limit = r.ts[m.start_row] + kReachRoundingMs;
            std::optional<double> reference;
            for (std::size_t i = m.start_row; i < r.ts.size() && r.ts[i] <= limit; ++i) {
                if (!reach_usable(r, i)) continue;
                // Bearing from the mark to the boat, on the same clockwise scale as the wind.
                const double b = reach_wrap360(std::atan2(r.x[i] - mark_x, r.y[i] - mark_y) * 180.0 / std::numbers::pi);
                double a = reach_wrap360(b - wind_deg);
                // Folds the angle into (-180, 180], so its sign tells which side of the wind axis
                // through the mark the boat is on. With wind 0, bearings 350 and then 10 give -10
                // and 10, which counts as the rounding.
                if (a > 180.0) a -= 360.0;
                if (reference && std::isfinite(*reference) && reach_signum(a) != reach_signum(*reference)) {
                    if (i != m.start_row) reach_apply_rounding(r, m.start_row, i);
                    break;
                }
                // A row on the axis itself is not stored, so the next row is still compared with
                // the last clear side.
                if (std::fabs(a) > 1e-9) reference = a;
            }
        }
    }
}

}  // namespace tillerwise::core::legs

// The compiled codecs of the records of reaching_start.hpp.
namespace tillerwise::core::json {
TW_JSON_CODECS(legs::ManualReachStartM1Override, read_value);
}  // namespace tillerwise::core::json
