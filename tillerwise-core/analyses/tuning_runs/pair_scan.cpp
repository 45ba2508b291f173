// The pairwise clean-run scan: aligned seconds, smoothing, per-second qualification, windows
// and candidates.

#include "analyses/tuning_runs/tuning_runs.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>

namespace tillerwise::core::analyses::tuning_runs {

namespace {

using json::Value;

constexpr double kScanDegToRad = 3.14159265358979323846 / 180.0;

// A NaN or infinite number has no JSON form, so it is written as null.
Value scan_num_or_null(double v) { return std::isfinite(v) ? Value::floating(v) : Value(); }

// Cuts the fraction towards zero, so 1500.9 gives "1500". The value must be finite and fit a long
// long, because the cast has no defined result otherwise.
std::string whole_ms_text(double v) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(std::trunc(v)));
    return std::string(buf, r.ptr);
}

struct ScanEntry {
    TuningPoint focus;
    TuningPoint partner;
};

// The state of one pair's scan, passed by reference through the helpers, which add to the two
// containers. The references point at the arguments of scan_pair_candidates, so the state must not
// outlive that call. It is built by position, so the member order matters.
struct ScanState {
    const TuningSource& focus;
    const TuningSource& partner;
    const TuningRequest& request;
    const TuningPolicy& policy;
    double length_m;
    PairScope scope;
    std::map<std::string, uint64_t> interruptions;
    std::vector<Value> candidates;
};

// The part of the speed that points along wind_deg: 10 kn at 60 degrees off it gives 5 kn, at 120
// degrees off it gives -5 kn.
double vmg_of(const TuningPoint& p, double wind_deg) { return p.sog_kn * std::cos((p.cog_deg - wind_deg) * kScanDegToRad); }

// Turns the entries from begin up to, but not including, end into one candidate, or returns
// nothing when the range is empty or too short. Each figure is a median over the seconds, so a few
// odd ones barely move it. Signed differences are partner minus focus.
std::optional<Value> build_candidate(ScanState& st, const std::vector<ScanEntry>& entries, std::size_t begin,
                                     std::size_t end, std::string_view start_reason, std::string_view end_reason,
                                     const Value& wind, std::optional<double> w) {
    const std::size_t b = end - begin;
    if (b == 0) return std::nullopt;
    const double start_ms = entries[begin].focus.ts_ms;
    const double end_ms = entries[end - 1].focus.ts_ms;
    // Length is measured between the first and last timestamps. Entries lie one second apart, so a
    // minimum of 30 s takes 31 of them.
    if (end_ms - start_ms < st.policy.minimum_seconds * 1000.0) return std::nullopt;
    std::vector<double> dist, cogd, speedd, vmgd, fv, pv;
    std::vector<std::pair<TuningPoint, TuningPoint>> pairs;
    for (std::size_t k = begin; k < end; ++k) {
        const ScanEntry& e = entries[k];
        dist.push_back(haversine_m(e.focus.lat, e.focus.lon, e.partner.lat, e.partner.lon));
        cogd.push_back(std::fabs(wrap180(e.partner.cog_deg - e.focus.cog_deg)));
        speedd.push_back(e.partner.sog_kn - e.focus.sog_kn);
        if (w) {
            const double a = vmg_of(e.focus, *w), c = vmg_of(e.partner, *w);
            fv.push_back(a);
            pv.push_back(c);
            vmgd.push_back(c - a);
        }
        pairs.emplace_back(e.focus, e.partner);
    }
    // Median absolute deviation: for 4, 5 and 9 the median is 5, the deviations are 1, 0 and 4,
    // and the result is 1.
    auto mad = [](const std::vector<double>& v) {
        const double m = median_of(v);
        std::vector<double> d;
        d.reserve(v.size());
        for (double x : v) d.push_back(std::fabs(x - m));
        return median_of(std::move(d));
    };
    const double separation = median_of(dist);
    Value c = Value::object();
    c.set("id", Value::string("tuning-v" + std::to_string(st.policy.version) + ":" + st.focus.log_id + ":" +
                              st.focus.source_fingerprint + ":" + st.partner.log_id + ":" +
                              st.partner.source_fingerprint + ":" + whole_ms_text(start_ms) + ":" +
                              whole_ms_text(end_ms)));
    c.set("focusLogId", Value::string(st.focus.log_id));
    c.set("partnerLogId", Value::string(st.partner.log_id));
    c.set("startMs", Value::floating(start_ms));
    c.set("endMs", Value::floating(end_ms));
    c.set("durationSec", Value::floating((end_ms - start_ms) / 1000.0));
    c.set("separationM", Value::floating(separation));
    c.set("separationLengths", Value::floating(separation / st.length_m));
    c.set("cogDifferenceDeg", Value::floating(median_of(cogd)));
    c.set("speedDifferenceKn", Value::floating(median_of(speedd)));
    // Without a wind direction vmgd stays empty, so null is written instead of taking a median of
    // nothing.
    c.set("vmgDifferenceKn", w ? scan_num_or_null(median_of(vmgd)) : Value());
    c.set("geometry", position_screen(pairs, w.has_value(), st.policy, w.value_or(0.0), st.length_m));
    c.set("wind", wind);
    Value ev = Value::object();
    // This counts samples, so it is one more than durationSec: 31 samples span 30 s.
    ev.set("alignedSeconds", Value::unsigned_integer(b));
    ev.set("steady", Value::boolean(true));
    ev.set("vmgFlatnessRequired", Value::boolean(false));
    ev.set("focusVmgMadKn", w ? scan_num_or_null(mad(fv)) : Value());
    ev.set("partnerVmgMadKn", w ? scan_num_or_null(mad(pv)) : Value());
    ev.set("startReason", Value::string(std::string(start_reason)));
    ev.set("endReason", Value::string(std::string(end_reason)));
    // Matches the five clean seconds that are dropped before a window opens and after a geometry
    // failure; keep the three in step.
    ev.set("settledSeconds", Value::unsigned_integer(5));
    Value scope = Value::object();
    scope.set("fromTsMs", Value::floating(st.scope.from_ms));
    scope.set("toTsMs", Value::floating(st.scope.to_ms));
    ev.set("scope", std::move(scope));
    ev.set("sources", Value::array({source_value(st.focus), source_value(st.partner)}));
    c.set("evidence", std::move(ev));
    return c;
}

// Splits a finished window wherever the pair's geometry fails and adds a candidate for each part
// that is long enough. The window is empty afterwards on both paths, so the caller can go on
// filling it.
void close_clean_window(ScanState& st, std::vector<ScanEntry>& window, std::string_view start_reason,
                        std::string_view end_reason) {
    // The size test comes first because front and back need a non-empty window. Leaving here also
    // spares the wind lookup for windows that cannot give a candidate.
    if (window.size() < 2 ||
        window.back().focus.ts_ms - window.front().focus.ts_ms < st.policy.minimum_seconds * 1000.0) {
        window.clear();
        return;
    }
    // The wind is taken once over the whole window, so the candidates split from it share the same
    // wind evidence.
    const Value wind = wind_evidence(st.focus, st.partner, st.request, window.front().focus.ts_ms,
                                     window.back().focus.ts_ms, st.scope.from_ms, st.scope.to_ms);
    const std::optional<double> w = wind_direction_of(wind);
    std::string current_start(start_reason);
    int settle = 0;
    bool settling_after_failure = false;
    std::vector<ScanEntry> kept;  // passing entries of the current sub-window
    // Uses current_start as it is at the time of the call, so a failure must be emitted before its
    // name replaces the start reason. The kept entries are dropped even when they are too few for
    // a candidate.
    auto emit = [&](std::string_view end) {
        if (auto c = build_candidate(st, kept, 0, kept.size(), current_start, end, wind, w)) {
            st.candidates.push_back(std::move(*c));
        }
        kept.clear();
    };
    for (const ScanEntry& e : window) {
        const PairGeometry g = pair_geometry(e.focus, e.partner, w.has_value(), st.policy, w.value_or(0.0), st.length_m);
        const std::string_view failure = screen_failure(g, st.policy, st.length_m);
        if (!failure.empty()) {
            // These seconds already passed qualify and were counted as clean, so clean and
            // interrupted seconds can add up to more than the aligned ones.
            ++st.interruptions[std::string(failure)];
            emit(failure);
            current_start = std::string(failure);
            // Every failure restarts the wait. If entry 10 fails and the rest pass, entries 11 to
            // 15 are skipped and entry 16 is the first one kept.
            settle = 5;
            settling_after_failure = true;
            continue;
        }
        if (settling_after_failure && settle > 0) {
            --settle;
            continue;
        }
        kept.push_back(e);
    }
    emit(end_reason);
    window.clear();
}

}  // namespace

// Keeps the points from `from` to `to`, both ends included. The binary searches need the points in
// ascending time order.
std::vector<TuningPoint> clip_points(const std::vector<TuningPoint>& points, double from, double to) {
    auto lo = std::lower_bound(points.begin(), points.end(), from,
                               [](const TuningPoint& p, double t) { return p.ts_ms < t; });
    auto hi = std::upper_bound(lo, points.end(), to, [](double t, const TuningPoint& p) { return t < p.ts_ms; });
    return std::vector<TuningPoint>(lo, hi);
}

// The point at time t, either an exact hit or a linear blend of its two neighbours. It never
// extrapolates: a time before the first point or after the last gives nothing. The points must be
// in ascending time order.
std::optional<TuningPoint> point_at(const std::vector<TuningPoint>& points, double t) {
    auto it = std::lower_bound(points.begin(), points.end(), t,
                               [](const TuningPoint& p, double x) { return p.ts_ms < x; });
    if (it != points.end() && it->ts_ms == t) return *it;
    if (it == points.end() || it == points.begin()) return std::nullopt;
    const TuningPoint& after = *it;
    const TuningPoint& before = *(it - 1);
    const double gap = after.ts_ms - before.ts_ms;
    // Does not bridge more than 3 s or a change of race. The negated form also turns away a NaN
    // gap.
    if (!(gap > 0 && gap <= 3000.0) || before.race != after.race) return std::nullopt;
    const double f = (t - before.ts_ms) / gap;
    TuningPoint p;
    p.heel_valid = before.heel_valid && after.heel_valid;
    p.heel_deg = p.heel_valid ? before.heel_deg + f * (after.heel_deg - before.heel_deg) : 0.0;
    p.lat = before.lat + f * (after.lat - before.lat);
    p.lon = before.lon + f * (after.lon - before.lon);
    p.sog_kn = before.sog_kn + f * (after.sog_kn - before.sog_kn);
    // Blends along the signed turn, not the raw numbers: halfway from 350 to 10 degrees is 350 +
    // 0.5 * 20 = 360, which becomes 0, where a plain average would give 180.
    double c = std::fmod(before.cog_deg + f * wrap180(after.cog_deg - before.cog_deg), 360.0);
    if (c < 0) c += 360.0;
    p.cog_deg = c;
    p.race = before.race;
    p.ts_ms = t;
    return p;
}

// Samples both tracks at the same whole seconds, so slot k means the same instant in both vectors,
// and a slot is empty where a track has no usable point. From 1200 to 5900 ms the grid starts at
// 2000 and holds 2000, 3000, 4000 and 5000.
AlignedSeconds resample_pair(const std::vector<TuningPoint>& focus, const std::vector<TuningPoint>& partner,
                             double from, double to) {
    AlignedSeconds out;
    out.t0 = std::ceil(from / 1000.0) * 1000.0;
    const double span = std::floor((to - out.t0) / 1000.0);
    // The sign is tested before the cast, since a negative double has no defined value as size_t.
    // One slot at t0 remains even then.
    const std::size_t count = span > 0 ? static_cast<std::size_t>(span) : 0;
    out.focus.reserve(count + 1);
    out.partner.reserve(count + 1);
    for (std::size_t k = 0; k <= count; ++k) {
        const double t = out.t0 + 1000.0 * static_cast<double>(k);
        out.focus.push_back(point_at(focus, t));
        out.partner.push_back(point_at(partner, t));
    }
    return out;
}

// Smooths over sample i and the four before it, and gives nothing unless all five exist and belong
// to the same race. Time, position and heel stay those of sample i; only speed and course are
// replaced.
std::optional<TuningPoint> smoothed_sample(const std::vector<std::optional<TuningPoint>>& aligned, std::size_t i) {
    if (i < 4 || i >= aligned.size() || !aligned[i]) return std::nullopt;
    const double race = aligned[i]->race;
    std::array<double, 5> speeds{};
    double sx = 0, cy = 0;
    for (std::size_t k = 0; k < 5; ++k) {
        const auto& a = aligned[i - 4 + k];
        if (!a || a->race != race) return std::nullopt;
        speeds[k] = a->sog_kn;
        sx += std::sin(a->cog_deg * kScanDegToRad);
        cy += std::cos(a->cog_deg * kScanDegToRad);
    }
    std::sort(speeds.begin(), speeds.end());
    TuningPoint p = *aligned[i];
    // The median drops a lone spike: 6, 6.1, 12, 6.2 and 6 give 6.1.
    p.sog_kn = speeds[2];
    // The course is the direction of the summed unit vectors, so courses on either side of north
    // average to north. The sine sum goes first because the angle is measured from the cosine
    // axis.
    double c = std::fmod(std::atan2(sx, cy) / kScanDegToRad, 360.0);
    if (c < 0) c += 360.0;
    p.cog_deg = c;
    return p;
}

// Walks the pair's shared seconds, collects runs of clean ones into a window and closes that
// window at each interruption. Without a common scope the evidence holds just the partner and the
// reason.
PairScanResult scan_pair_candidates(const TuningSource& focus, const TuningSource& partner,
                                    const TuningRequest& request, const TuningPolicy& policy, double length_m) {
    PairScanResult out;
    const std::optional<PairScope> scope = pair_scope(focus, partner, request);
    if (!scope) {
        out.evidence = Value::object();
        out.evidence.set("partnerLogId", Value::string(partner.log_id));
        out.evidence.set("reason", Value::string("no-overlap"));
        return out;
    }
    ScanState st{focus, partner, request, policy, length_m, *scope, {}, {}};
    // Clipping comes first, so no second is interpolated from a point outside the scope.
    const AlignedSeconds aligned = resample_pair(clip_points(focus.points, scope->from_ms, scope->to_ms),
                                                 clip_points(partner.points, scope->from_ms, scope->to_ms),
                                                 scope->from_ms, scope->to_ms);
    const std::size_t n = aligned.focus.size();
    const bool race_filter = request.selected_race && *request.selected_race != "all";
    // A selected race that does not parse matches nothing: seconds that get as far as the race
    // check then fail with "race-scope".
    const std::optional<double> wanted = race_filter ? selected_race_number(*request.selected_race) : std::nullopt;
    const bool race_parses = wanted.has_value();
    const double wanted_race = wanted.value_or(0.0);
    const double max_sep = policy.maximum_lengths * length_m;
    const double min_lateral = policy.minimum_lateral_lengths * length_m;

    std::vector<ScanEntry> window;
    std::string start_reason = "scope-start";
    uint64_t clean = 0, max_clean = 0, run = 0;

    // Returns the first reason that second i fails, or an empty view when it is clean. The order
    // of the tests decides which reason is counted, and later tests rely on earlier ones: the
    // smoothed samples exist after the first, which also means i is at least 4.
    auto qualify = [&](std::size_t i) -> std::string_view {
        const auto sf = smoothed_sample(aligned.focus, i);
        const auto sp = smoothed_sample(aligned.partner, i);
        if (!sf || !sp) return "gap";
        const TuningPoint& af = *aligned.focus[i];
        const TuningPoint& ap = *aligned.partner[i];
        // Uses the unsmoothed samples, as does the one-second turn test below, so a sudden stop or
        // swing shows at once instead of being diluted over five seconds.
        if (af.sog_kn < 0.5 || ap.sog_kn < 0.5) return "waiting";
        if (aligned.focus[i - 1] && aligned.partner[i - 1]) {
            if (std::fabs(wrap180(af.cog_deg - aligned.focus[i - 1]->cog_deg)) > 45) return "turn";
            if (std::fabs(wrap180(ap.cog_deg - aligned.partner[i - 1]->cog_deg)) > 45) return "turn";
        }
        if (i < 5) return "settling";
        // Compares two five-second stretches that do not overlap, i-9 to i-5 and i-4 to i. The
        // earlier one needs i - 5 to be at least 4, so the first second that can be clean is i =
        // 9.
        const auto pf = smoothed_sample(aligned.focus, i - 5);
        const auto pp = smoothed_sample(aligned.partner, i - 5);
        if (!pf || !pp) return "settling";
        for (const auto& [now, before] : {std::pair{&*sf, &*pf}, std::pair{&*sp, &*pp}}) {
            if (now->race != before->race) return "race-boundary";
            if (now->sog_kn < 0.5) return "waiting";
            if (std::fabs(wrap180(now->cog_deg - before->cog_deg)) > 12) return "turn";
            const double change = now->sog_kn - before->sog_kn;
            // The larger limit applies: at 5 kn a change may reach 1 kn, at 10 kn it may reach 1.5
            // kn.
            if (std::fabs(change) > std::max(0.15 * std::fabs(before->sog_kn), 1.0)) {
                return change > 0 ? "acceleration" : "slowdown";
            }
        }
        if (race_filter && (!race_parses || sf->race != wanted_race || sp->race != wanted_race)) return "race-scope";
        if (haversine_m(sf->lat, sf->lon, sp->lat, sp->lon) > max_sep) return "separation";
        // Screened without wind here, because the wind is looked up for a whole window;
        // close_clean_window repeats the geometry with it.
        const PairGeometry g = pair_geometry(*sf, *sp, false, policy, 0.0, length_m);
        // The small margin keeps a pair lying right on the limit from failing through rounding.
        if (g.lateral_m + 1e-6 < min_lateral) return "inline-or-wake";
        if (std::fabs(wrap180(sf->cog_deg - sp->cog_deg)) > policy.cog_difference_deg) return "course-divergence";
        // Relative to the faster boat: 8 against 10 kn gives 0.2. The divisor cannot be zero,
        // since both smoothed speeds were found to be at least 0.5 kn.
        if (std::fabs(sf->sog_kn - sp->sog_kn) / std::max(sf->sog_kn, sp->sog_kn) > policy.relative_speed_difference) {
            return "speed-difference";
        }
        return {};
    };

    for (std::size_t i = 0; i < n; ++i) {
        const std::string_view reason = qualify(i);
        if (reason.empty()) {
            ++clean;
            ++run;
            max_clean = std::max(max_clean, run);
            // The first five clean seconds of a run only settle it; the sixth is the first to
            // enter the window. If seconds 9 onwards are clean, the window starts at 14.
            if (run >= 6) window.push_back({*smoothed_sample(aligned.focus, i), *smoothed_sample(aligned.partner, i)});
            continue;
        }
        ++st.interruptions[std::string(reason)];
        // Smoothing looks back over five seconds, so a manoeuvre can begin before it is noticed.
        // The last four entries are cut from the window for these reasons; a window with fewer
        // than four becomes empty.
        if (reason == "turn" || reason == "waiting" || reason == "slowdown" || reason == "acceleration") {
            window.resize(window.size() >= 4 ? window.size() - 4 : 0);
        }
        // Must run before start_reason is overwritten, as the window being closed still needs the
        // reason it began with.
        close_clean_window(st, window, start_reason, reason);
        start_reason = std::string(reason);
        run = 0;
    }
    // A run that is still clean at the end of the scope meets no interruption, so it is closed
    // here.
    close_clean_window(st, window, start_reason, "scope-end");

    Value evidence = Value::object();
    evidence.set("partnerLogId", Value::string(partner.log_id));
    // Counts every slot of the grid, including those where a boat has no sample. The clean count
    // below likewise includes the settling seconds and the entries trimmed from windows.
    evidence.set("alignedSeconds", Value::unsigned_integer(n));
    evidence.set("cleanSeconds", Value::unsigned_integer(clean));
    evidence.set("maximumCleanSeconds", Value::unsigned_integer(max_clean));
    Value counts = Value::object();
    for (const auto& [reason, count] : st.interruptions) counts.set(reason, Value::unsigned_integer(count));
    evidence.set("interruptionSeconds", std::move(counts));
    out.candidates = std::move(st.candidates);
    out.evidence = std::move(evidence);
    return out;
}

}  // namespace tillerwise::core::analyses::tuning_runs
