// The special-moment step of maneuver detection beside the side-change candidate step on the
// same resident logs, in the same iterations: 20 logs of 200,000 rows at 1 Hz with 5
// definitions (threshold, guarded absolute threshold, travel, falling threshold, windward
// threshold). `x_candidates` is the special moments' time over the candidates' time.

#include "analyses/maneuver_detection/special_moments.hpp"
#include "maneuver/side_change.hpp"
#include "model/resident_log.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace ss = tillerwise::core::analyses;
namespace model = tillerwise::core::model;

constexpr std::size_t kStepsRows = 200'000;
constexpr int kStepsLogs = 20;

double steps_ms(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Row count and sample count are both the vector's size, which describes a column with a value on
// every row.
model::ResidentMetricColumn steps_column(std::string key, const std::vector<double>& values) {
    model::ResidentMetricColumn c;
    c.key = std::move(key);
    c.source_kind = model::SourceKind::value;
    c.row_count = values.size();
    c.sample_count = values.size();
    c.values = std::make_shared<const tillerwise::core::portable_state::TypedBuffer>(
        tillerwise::core::portable_state::TypedBuffer::of(values));
    return c;
}

// A tack every 60 s, the boat zigzagging across the wind; speed and heel build after each.
struct StepsLog {
    // The vectors go to the candidate step, and the resident log carries the columns that the
    // special moments look up by key.
    std::vector<double> ts, x, y, rot, atw, stbd, sog, heel, vmg;
    model::ResidentLeanLog log;
    StepsLog() {
        for (auto* v : {&ts, &x, &y, &rot, &atw, &stbd, &sog, &heel, &vmg}) v->resize(kStepsRows);
        double r = 0;
        for (std::size_t i = 0; i < kStepsRows; ++i) {
            const bool starboard = (i / 60) % 2 == 0;
            // Seconds since the last tack, 0 to 59, as rows are one second apart.
            const double since = static_cast<double>(i % 60);
            ts[i] = 1.7e12 + static_cast<double>(i) * 1000.0;
            atw[i] = 40.0 * (starboard ? 1 : -1) + std::sin(static_cast<double>(i)) * 3;
            stbd[i] = starboard ? 1 : 0;
            r += starboard ? 2.0 : -2.0;
            rot[i] = r;
            x[i] = r;
            y[i] = static_cast<double>(i) * 1.5;
            // Speed starts each leg near 4, gains 1 per second and levels off near 16 after 12 s,
            // with a ripple of at most 1.
            sog[i] = 4 + std::min(since, 12.0) + std::sin(static_cast<double>(i) * 0.7);
            // The magnitude grows from 5 to 25 over the first 20 s of a leg, and the sign follows
            // the side. At a tack it drops from 25 to 5 on the other side.
            heel[i] = (starboard ? 1 : -1) * (5 + std::min(since, 20.0));
            vmg[i] = sog[i] * 0.7;
        }
        log.log_id = "bench";
        log.length = kStepsRows;
        log.columns.push_back(steps_column("ts", ts));
        log.columns.push_back(steps_column("sog", sog));
        log.columns.push_back(steps_column("heel", heel));
        // Holds the same signed values as heel, so it is negative on port.
        log.columns.push_back(steps_column("heel_windward", heel));
        log.columns.push_back(steps_column("vmg", vmg));
        log.rebuild_metric_index();
    }
};

// Five definitions tuned to the shape of the generated columns. A change to the ramps in StepsLog
// can stop a threshold from being crossed, and then the step has less to do. Fields not set here
// keep their defaults.
std::vector<ss::SpecialMomentDefinitionConfig> steps_definitions() {
    std::vector<ss::SpecialMomentDefinitionConfig> defs(5);
    defs[0].id = "fast";
    defs[0].metric_key = "sog";
    defs[0].threshold = 12;
    defs[0].direction = "rising";
    defs[1].id = "heel";
    defs[1].metric_key = "heel";
    // Heel has opposite signs on the two sides, so comparing its magnitude lets legs of both sides
    // reach 18. That happens 13 s after a tack: 5 + 13.
    defs[1].compare_mode = "absolute";
    defs[1].threshold = 18;
    defs[1].guard_enabled = true;
    defs[1].guard_before_sec = 5;
    defs[1].guard_after_sec = 5;
    defs[2].id = "build";
    defs[2].kind = "travel";
    defs[2].metric_key = "sog";
    // Without the ripple, speed passes 6 at 2 s and 14 at 10 s after a tack. The travel takes
    // about 8 s and fits in the 15 s timeout.
    defs[2].start_value = 6;
    defs[2].end_value = 14;
    defs[2].timeout_sec = 15;
    defs[3].id = "slow";
    defs[3].metric_key = "vmg";
    // This metric is 0.7 times the speed, so 5 corresponds to a speed of about 7.1. It is about 11
    // late in a leg and falls below 5 at the next tack.
    defs[3].threshold = 5;
    defs[3].direction = "falling";
    defs[4].id = "ww";
    defs[4].metric_key = "heel_windward";
    defs[4].threshold = 10;
    return defs;
}

// Runs both steps over the same data in every pass and divides the summed times. The single log is
// built once before the loop and used for all 20 passes.
void BM_SpecialMomentsVsCandidates(benchmark::State& state) {
    const StepsLog s;
    const auto defs = steps_definitions();
    tillerwise::core::maneuver::SideChangeSettings settings;
    settings.boatLengthM = 7;
    settings.tack = {45, 1, 5, 15, 20, 20};
    settings.gybe = {20, 1, 5, 15, 20, 20};
    double candidates_ms = 0, moments_ms = 0;
    std::size_t moments = 0, kept = 0;
    for (auto _ : state) {
        for (int log = 0; log < kStepsLogs; ++log) {
            const auto t0 = std::chrono::steady_clock::now();
            auto candidates =
                tillerwise::core::maneuver::compute_maneuver_side_change_candidates(s.ts, s.x, s.y, s.rot, s.atw,
                                                                                     s.stbd, settings);
            // Ends the first span and starts the second, so nothing between the two steps goes
            // unmeasured.
            const auto t1 = std::chrono::steady_clock::now();
            const ss::SpecialMomentsResult result = ss::compute_special_moments(s.log, s.ts, defs, 45);
            const auto t2 = std::chrono::steady_clock::now();
            // Reported only after t2, outside both spans. The loop body goes on after it, so the
            // next line checks the result again.
            if (!candidates) state.SkipWithError(candidates.error().c_str());
            kept = candidates ? candidates->kept.size() : 0;
            moments = result.events.size();
            benchmark::DoNotOptimize(result.events.data());
            candidates_ms += steps_ms(t0, t1);
            moments_ms += steps_ms(t1, t2);
        }
    }
    // Sums over equal numbers of passes, so the pass count cancels. The two counts below come from
    // the last pass, not from a total.
    state.counters["x_candidates"] = moments_ms / candidates_ms;
    state.counters["moments"] = static_cast<double>(moments);
    state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_SpecialMomentsVsCandidates)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
