// The position screen of two boats (sideways spacing, ladder rungs, possible wind cover) and
// the wind evidence that the wind-dependent rules use.

#include "analyses/tuning_runs/tuning_runs.hpp"

#include "json/record.hpp"
#include "sailing_class/sailing_class.hpp"
#include "wind/swd_estimate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tillerwise::core::analyses::tuning_runs {

namespace {

using json::Value;

constexpr double kScreenDegToRad = 3.14159265358979323846 / 180.0;
// Slack in metres, so that a value sitting exactly on a limit is not failed by floating-point
// rounding alone.
constexpr double kScreenEpsilon = 1e-6;

Value screen_opt(const std::optional<double>& v) { return v ? Value::floating(*v) : Value(); }

// An empty slot takes the first value it is given. A slot that is still empty at the end therefore
// means that no sample supplied a value, which differs from a measured zero.
void keep_min(std::optional<double>& slot, double v) {
    if (!slot || v < *slot) slot = v;
}
void keep_max(std::optional<double>& slot, double v) {
    if (!slot || v > *slot) slot = v;
}

}  // namespace

// Treats the partner as a flat vector from the focus boat, with x metres east and y metres north,
// and projects that vector on each axis of interest. The wind fields stay empty unless wind_usable
// is true, and screen_failure relies on that to skip its wind rules.
PairGeometry pair_geometry(const TuningPoint& f, const TuningPoint& p, bool wind_usable, const TuningPolicy& policy,
                           double wind_deg, double length_m) {
    const double pf = f.lat * kScreenDegToRad, pp = p.lat * kScreenDegToRad;
    const double dl = (p.lon - f.lon) * kScreenDegToRad;
    // The initial great-circle bearing from f to p, in radians clockwise from north, the same
    // sense as cog_deg. That is why east takes the sine and north the cosine below.
    const double theta =
        std::atan2(std::sin(dl) * std::cos(pp), std::cos(pf) * std::sin(pp) - std::sin(pf) * std::cos(pp) * std::cos(dl));
    const double d = haversine_m(f.lat, f.lon, p.lat, p.lon);
    const double x = d * std::sin(theta), y = d * std::cos(theta);
    const double cf = f.cog_deg * kScreenDegToRad, cp = p.cog_deg * kScreenDegToRad;
    PairGeometry g;
    // The partner's distance from the focus boat's course line, measured again with the partner's
    // own course, keeping the smaller. With the partner 100 m due north, a focus course of 0 gives
    // 0 and a partner course of 90 gives 100, so the result is 0: being in line on either course
    // is enough to count as in line.
    g.lateral_m = std::min(std::fabs(x * std::cos(cf) - y * std::sin(cf)), std::fabs(x * std::cos(cp) - y * std::sin(cp)));
    if (wind_usable) {
        const double w = wind_deg * kScreenDegToRad;
        // Splits the separation into a part across the wind axis and a part along it. With x = 30,
        // y = 40 and wind 0, cross is 30 and rung is 40. The absolute values drop the sign, so
        // neither number tells which boat is upwind.
        const double cross = std::fabs(x * std::cos(w) - y * std::sin(w));
        const double rung = std::fabs(x * std::sin(w) + y * std::cos(w));
        g.crosswind_m = cross;
        g.rung_m = rung;
        // The crosswind distance left after a band that widens with the distance along the wind.
        // For example, a 10 m boat with a base of 1 length and an expansion of 0.1 needs 10 + 4 =
        // 14 m at a rung of 40 m, so a cross of 30 m leaves a margin of 16 m. Negative means
        // inside the band.
        g.cover_margin_m =
            cross - (length_m * policy.cover_base_lengths + rung * policy.cover_expansion_per_downwind_m);
    }
    return g;
}

// Returns the first rule that fails, in the order spacing, rungs, cover, so a pair that breaks
// several reports one reason. An empty view means that no rule failed. The views refer to string
// literals and stay valid after the call.
std::string_view screen_failure(const PairGeometry& g, const TuningPolicy& policy, double length_m) {
    if (g.lateral_m + kScreenEpsilon < policy.minimum_lateral_lengths * length_m) return "inline-or-wake";
    if (g.rung_m && *g.rung_m > policy.maximum_rung_lengths * length_m + kScreenEpsilon) return "different-ladder-rungs";
    if (g.cover_margin_m && *g.cover_margin_m < -kScreenEpsilon) return "possible-wind-cover";
    return {};
}

// Counts each pair as one second, so the caller must supply samples one second apart. The extremes
// are tracked separately and may come from different seconds. length_m must not be zero because it
// divides two of the results. With no pairs the extremes are written empty and the status depends
// on wind_usable alone, so read it together with sampleSeconds.
Value position_screen(const std::vector<std::pair<TuningPoint, TuningPoint>>& pairs, bool wind_usable,
                      const TuningPolicy& policy, double wind_deg, double length_m) {
    uint64_t failures = 0;
    std::optional<double> min_lateral, max_rung, min_cross, min_margin;
    for (const auto& [f, p] : pairs) {
        const PairGeometry g = pair_geometry(f, p, wind_usable, policy, wind_deg, length_m);
        if (!screen_failure(g, policy, length_m).empty()) ++failures;
        keep_min(min_lateral, g.lateral_m);
        if (g.rung_m) keep_max(max_rung, *g.rung_m);
        if (g.crosswind_m) keep_min(min_cross, *g.crosswind_m);
        if (g.cover_margin_m) keep_min(min_margin, *g.cover_margin_m);
    }
    Value v = Value::object();
    v.set("policyVersion", Value::unsigned_integer(policy.version));
    v.set("referenceLengthM", Value::floating(length_m));
    v.set("reference", Value::string("selected boat hull length"));
    v.set("sampleSeconds", Value::unsigned_integer(pairs.size()));
    v.set("failureSeconds", Value::unsigned_integer(failures));
    v.set("windAssessed", Value::boolean(wind_usable));
    // A failure outranks missing wind, since the spacing rule can fail without any wind direction.
    // build_preview compares against the passing text, so both places must change together.
    v.set("status", Value::string(failures > 0   ? "does-not-qualify"
                                  : wind_usable ? "passes-provisional-screen"
                                                : "wind-unassessed"));
    v.set("minimumLateralM", screen_opt(min_lateral));
    v.set("minimumLateralLengths", min_lateral ? Value::floating(*min_lateral / length_m) : Value());
    v.set("maximumRungM", screen_opt(max_rung));
    v.set("maximumRungLengths", max_rung ? Value::floating(*max_rung / length_m) : Value());
    v.set("minimumCrosswindM", screen_opt(min_cross));
    v.set("minimumCoverMarginM", screen_opt(min_margin));
    Value limits = Value::object();
    limits.set("minimumLateralLengths", Value::floating(policy.minimum_lateral_lengths));
    limits.set("maximumRungLengths", Value::floating(policy.maximum_rung_lengths));
    limits.set("coverBaseLengths", Value::floating(policy.cover_base_lengths));
    limits.set("coverExpansionPerDownwindM", Value::floating(policy.cover_expansion_per_downwind_m));
    v.set("limits", std::move(limits));
    v.set("limitation", Value::string("Geometric screen only; wind variation, sail trim, air disturbance and water "
                                      "wake are not measured. No aerodynamic clearance is certified."));
    return v;
}

// Gives no value when the direction is absent, not a number or not finite. build_preview then
// switches the wind rules off instead of treating the direction as 0 degrees.
std::optional<double> wind_direction_of(const Value& wind) {
    const Value* d = wind.find("directionDeg");
    if (d == nullptr || !d->is_number()) return std::nullopt;
    const double v = d->to_double();
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

Value wind_evidence(const TuningSource& focus, const TuningSource& partner, const TuningRequest& request, double a,
                    double b, double scope_from, double scope_to) {
    Value w = Value::object();
    w.set("encounterStartMs", Value::floating(a));
    w.set("encounterEndMs", Value::floating(b));
    // The configured wind is passed through with the whole search scope as its time range. If the
    // angle is absent, directionDeg is written empty and wind_direction_of finds no direction.
    if (request.wind_mode != "auto") {
        w.set("mode", Value::string("set"));
        w.set("source", Value::string(request.wind_source));
        w.set("directionDeg", screen_opt(request.wind_angle_deg));
        w.set("fromTsMs", Value::floating(scope_from));
        w.set("toTsMs", Value::floating(scope_to));
        w.set("evidence", Value::string("Current configured wind; not independently estimated"));
        return w;
    }
    const double c = (a + b) / 2;
    // Five minutes either side of the encounter's midpoint, cut to the scope. An encounter from
    // minute 10 to minute 14 is centred on 12 and asks for 7 to 17.
    double start = std::max(c - 300000.0, scope_from);
    double end = std::min(c + 300000.0, scope_to);
    const TuningSource* boats[2] = {&focus, &partner};
    std::vector<TuningPoint> inside[2];
    for (int k = 0; k < 2; ++k) {
        inside[k] = clip_points(boats[k]->points, scope_from, scope_to);
        const std::vector<TuningPoint>& pts = inside[k];
        const auto at = point_at(pts, c);
        // A boat without a point at the midpoint puts no race limit on the window, but its samples
        // inside the window are still used below.
        if (!at || pts.empty()) continue;
        const double race = at->race;
        // The binary search needs points in ascending time order, which build_tuning_source
        // establishes. It finds the first row at or after the midpoint, or falls back to the last
        // row.
        auto it = std::lower_bound(pts.begin(), pts.end(), c, [](const TuningPoint& p, double t) { return p.ts_ms < t; });
        std::size_t i = it == pts.end() ? pts.size() - 1 : static_cast<std::size_t>(it - pts.begin());
        if (pts[i].race != race) continue;
        // Widens to the unbroken run of rows with the same race number. For races 1, 1, 2, 2, 1
        // and i = 2, the run is rows 2 to 3. A later section that reuses the number is not joined
        // on.
        std::size_t lo = i, hi = i;
        while (lo > 0 && pts[lo - 1].race == race) --lo;
        while (hi + 1 < pts.size() && pts[hi + 1].race == race) ++hi;
        // Both boats narrow the same two bounds, so samples can be collected only after this loop
        // has finished.
        start = std::max(start, pts[lo].ts_ms);
        end = std::min(end, pts[hi].ts_ms);
    }
    std::vector<wind::SwdTrackSample> track;
    std::vector<wind::SwdHeelSample> heel;
    for (int k = 0; k < 2; ++k) {
        const uint8_t policy = sailing_class::swd_heel_policy(boats[k]->boat_class);
        for (const TuningPoint& p : inside[k]) {
            if (p.ts_ms < start || p.ts_ms > end) continue;
            track.push_back({p.ts_ms, p.sog_kn, p.cog_deg, k});
            // An invalid heel is stored as 0.0, so without this test it would enter the estimate
            // as a boat sailing upright.
            if (p.heel_valid) heel.push_back({p.ts_ms, p.heel_deg, k, policy});
        }
    }
    const wind::SwdRecommendation rec = wind::recommend_swd_v2_with_heel(track, heel, request.wind_angle_deg);
    w.set("mode", Value::string("auto"));
    w.set("source", Value::string("Detached canonical SWD"));
    w.set("directionDeg", screen_opt(rec.swd_deg));
    w.set("fromTsMs", Value::floating(start));
    w.set("toTsMs", Value::floating(end));
    w.set("evidence", Value::string(rec.diagnostics.reason + "; direction orientation: " + rec.orientation_source));
    w.set("orientationSource", Value::string(rec.orientation_source));
    w.set("recommendation", json::encode_value(rec));
    return w;
}

}  // namespace tillerwise::core::analyses::tuning_runs
