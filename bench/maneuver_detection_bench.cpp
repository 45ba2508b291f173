// Maneuver detection over a session of 20 logs of 200,000 rows each (1 Hz, a tack every ten
// minutes, a gybe every tenth) with 5 special-moment definitions on the heel, each found about
// once per side change: the operation's total from its own timing profile over the sum of its
// "maneuver_candidates" stages (x_candidates, target at most 3).

#include "analyses/maneuver_detection/detection.hpp"
#include "calculation_timing/calculation_timing.hpp"
#include "json/value.hpp"
#include "model/core_session.hpp"
#include "tests/portable_state_fixture.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace core = tillerwise::core;
namespace ps = tillerwise::core::portable_state;
using core::model::CoreSession;

constexpr std::size_t kMdRows = 200'000;
constexpr std::size_t kMdLogs = 20;

// A plain function, so that its address can be given to ScopedMonotonicClock.
std::chrono::nanoseconds md_clock() { return std::chrono::steady_clock::now().time_since_epoch(); }

// Builds one log snapshot from generated columns. Position, side, wind angle and heel all derive
// from the same leg number and therefore change on the same row. The shift moves the phase of the
// wobble, so logs built with different shifts do not hold identical values.
ps::LeanLogSnapshot md_log(const std::string& id, double shift, std::size_t rows = kMdRows) {
    std::vector<double> ts(rows), lat(rows), lon(rows), rot(rows), atw(rows), stbd(rows),
        heel(rows), sog(rows);
    std::vector<float> x(rows), y(rows);
    std::vector<int32_t> seq(rows);
    double across = 0;
    for (std::size_t i = 0; i < rows; ++i) {
        // A leg is 600 rows, ten minutes: row 600 is the first on port, and row 6000 starts the
        // first of ten downwind legs.
        const std::size_t leg = i / 600;
        const bool starboard = leg % 2 == 0;
        const bool downwind = (leg / 10) % 2 == 1;
        const double wobble = std::sin(static_cast<double>(i) * 0.37 + shift);
        ts[i] = 1.7e12 + static_cast<double>(i) * 1000.0;
        atw[i] = (downwind ? 150.0 : 40.0) * (starboard ? 1 : -1) + wobble * 3;
        stbd[i] = starboard ? 1 : 0;
        across += starboard ? 2.0 : -2.0;
        rot[i] = across;
        x[i] = static_cast<float>(across);
        // Downwind legs take y back instead of on. The product uses the whole row index, so y
        // changes sign when the wind leg changes rather than continuing from the last value.
        y[i] = static_cast<float>(static_cast<double>(i) * (downwind ? -1.5 : 1.5));
        // Latitude and longitude come from x and y with metres per degree around 52 N, 4 E, the
        // same point the snapshots set as their common origin, so both descriptions of the track
        // agree.
        lat[i] = 52.0 + static_cast<double>(y[i]) / 111320.0;
        lon[i] = 4.0 + static_cast<double>(x[i]) / 68000.0;
        seq[i] = static_cast<int32_t>(i);
        // Heel stays within 13 to 17 on starboard and -17 to -13 on port. A side change thus
        // passes 0, 5, -5 and 10 within one row, and the wobble alone never reaches a threshold.
        heel[i] = (starboard ? 15.0 : -15.0) + wobble * 2;
        sog[i] = 6 + wobble;
    }
    ps::LeanLogSnapshot log;
    log.log_id = id;
    log.length = rows;
    log.metadata = core::testing::metadata_for(id);
    log.revisions = {1, 1};
    auto add = [&](const char* kind, const char* key, const auto& column) {
        // The buffer and its metric source are tied together by this id, for example
        // "core:ts:values", so both must be made from the same string.
        const std::string buffer = std::string(kind) + ":" + key + ":values";
        log.buffers.push_back(ps::PackedBuffer::of(buffer, column));
        log.metric_sources.push_back(core::testing::source(kind, key, "dense", rows, rows, buffer));
    };
    add("core", "ts", ts);
    add("core", "lat", lat);
    add("core", "lon", lon);
    add("core", "x", x);
    add("core", "y", y);
    add("core", "seq", seq);
    add("value", "atw", atw);
    add("value", "heel_deg", heel);
    add("value", "rotated_x", rot);
    add("value", "sog", sog);
    add("value", "starboard", stbd);
    // Written by hand: a value column added above has to be entered here too.
    log.value_keys = {"atw", "heel_deg", "rotated_x", "sog", "starboard"};
    // The add calls leave ts ahead of lat, so sources and buffers are put in order once all are
    // present.
    std::sort(log.metric_sources.begin(), log.metric_sources.end(), ps::canonical_source_less);
    std::sort(log.buffers.begin(), log.buffers.end(),
              [](const ps::PackedBuffer& a, const ps::PackedBuffer& b) { return a.id < b.id; });
    return log;
}

// Takes its log handles from the session, so it must be built anew for each restored session. It
// holds four thresholds and one travel definition, all on heel.
core::analyses::ManeuverDetectionRequest md_request(const CoreSession& session) {
    core::analyses::ManeuverDetectionRequest r;
    r.reason = "bench";
    r.wind_deg = 0;
    r.log_handles = session.handle_order();
    const std::pair<double, const char*> thresholds[] = {{0, "either"}, {5, "rising"}, {-5, "falling"}, {10, "rising"}};
    for (const auto& [threshold, direction] : thresholds) {
        core::analyses::SpecialMomentDefinitionConfig d;
        d.metric_key = "heel_deg";
        d.direction = direction;
        d.threshold = threshold;
        // Only the last of the four definitions, threshold 10, runs with the guard.
        d.guard_enabled = threshold == 10;
        r.config.special_moments.push_back(d);
    }
    core::analyses::SpecialMomentDefinitionConfig travel;
    travel.kind = "travel";
    travel.metric_key = "heel_deg";
    travel.travel_direction = "rising";
    // On a change from port to starboard, heel goes from at most -13 to at least 13 in one row.
    // The whole travel from -10 to 10 then takes one second, inside the 3 s timeout.
    travel.start_value = -10;
    travel.end_value = 10;
    travel.timeout_sec = 3;
    r.config.special_moments.push_back(travel);
    return r;
}

// Restores a session, runs the detection and reads the time from the operation's own profile.
// Numerator and denominator of the ratio therefore come from the same run and the same clock.
void BM_ManeuverDetectionVsCandidates(benchmark::State& state) {
    ps::CoreStateSnapshot snapshot;
    snapshot.common_origin = ps::CommonOrigin{52.0, 4.0};
    for (std::size_t i = 0; i < kMdLogs; ++i) snapshot.logs.push_back(md_log("log-" + std::to_string(i), double(i)));
    // Has to stay in scope for the whole loop, as the detection runs inside it.
    const core::calculation_timing::ScopedMonotonicClock clock(&md_clock);
    double total_ms = 0, candidates_ms = 0;
    std::map<std::string, double> stage_ms;
    uint64_t tacks = 0, moments = 0;
    for (auto _ : state) {
        // Each iteration begins with a session restored from the unchanged snapshot, and the pause
        // keeps that work out of the benchmark's own time.
        state.PauseTiming();
        auto restored = CoreSession::from_snapshot(snapshot);
        if (!restored) {
            state.SkipWithError(restored.error().front().message.c_str());
            return;
        }
        CoreSession session = std::move(*restored);
        const core::analyses::ManeuverDetectionRequest request = md_request(session);
        state.ResumeTiming();
        auto result = core::analyses::recompute_maneuvers(session, request);
        if (!result) {
            state.SkipWithError(result.error().front().message.c_str());
            return;
        }
        // The profile is the JSON text of the first diagnostic. The lookups below are dereferenced
        // directly, so totalMs, stages and the two fields of each stage must be present.
        auto profile = core::json::parse(result->diagnostics.front().message);
        if (!profile) {
            state.SkipWithError("profile");
            return;
        }
        total_ms += profile->find("totalMs")->to_double();
        for (const core::json::Value& stage : profile->find("stages")->as_array()) {
            const std::string& name = stage.find("stage")->as_string();
            const double ms = stage.find("durationMs")->to_double();
            // A stage name can occur more than once in a profile, so durations are added up by
            // name.
            if (name == "maneuver_candidates") candidates_ms += ms;
            stage_ms[name] += ms;
        }
        // Reset per iteration, so the counters show one run's events instead of a sum over runs.
        tacks = moments = 0;
        for (const auto& log : result->logs) {
            tacks += log.tack_count;
            moments += log.special_moment_count;
        }
    }
    state.counters["x_candidates"] = total_ms / candidates_ms;
    state.counters["tacks"] = static_cast<double>(tacks);
    state.counters["moments"] = static_cast<double>(moments);
    // These are sums over the iterations, which equal the time of one run because the benchmark is
    // registered with a single iteration.
    for (const auto& [name, ms] : stage_ms) state.counters["ms_" + name] = ms;
}
BENCHMARK(BM_ManeuverDetectionVsCandidates)->Unit(benchmark::kMillisecond)->Iterations(1);

// The operation's total (its own timing profile) for 4 logs of 100,000, 200,000 and 400,000 rows:
// x_2x and x_4x are the larger sizes over the smallest (linear: 2 and 4).
void BM_ManeuverDetectionRowScaling(benchmark::State& state) {
    constexpr std::size_t kSizes[] = {100'000, 200'000, 400'000};
    std::vector<ps::CoreStateSnapshot> snapshots;
    for (const std::size_t rows : kSizes) {
        ps::CoreStateSnapshot snapshot;
        snapshot.common_origin = ps::CommonOrigin{52.0, 4.0};
        // The first 100,000 rows have the same values at every size, since each depends only on
        // row and shift. Larger sizes just continue the same logs.
        for (std::size_t i = 0; i < 4; ++i) snapshot.logs.push_back(md_log("log-" + std::to_string(i), double(i), rows));
        snapshots.push_back(std::move(snapshot));
    }
    const core::calculation_timing::ScopedMonotonicClock clock(&md_clock);
    double total_ms[3] = {0, 0, 0};
    for (auto _ : state) {
        // The three sizes take turns within an iteration, so slow drift of the machine spreads
        // over all of them.
        for (std::size_t k = 0; k < 3; ++k) {
            state.PauseTiming();
            auto restored = CoreSession::from_snapshot(snapshots[k]);
            if (!restored) {
                state.SkipWithError(restored.error().front().message.c_str());
                return;
            }
            CoreSession session = std::move(*restored);
            const core::analyses::ManeuverDetectionRequest request = md_request(session);
            state.ResumeTiming();
            auto result = core::analyses::recompute_maneuvers(session, request);
            if (!result) {
                state.SkipWithError(result.error().front().message.c_str());
                return;
            }
            auto profile = core::json::parse(result->diagnostics.front().message);
            if (!profile) {
                state.SkipWithError("profile");
                return;
            }
            total_ms[k] += profile->find("totalMs")->to_double();
        }
    }
    // The sums cover the same number of runs, so the count cancels in both ratios. Only ms_1x
    // below needs dividing by the iterations.
    state.counters["x_2x"] = total_ms[1] / total_ms[0];
    state.counters["x_4x"] = total_ms[2] / total_ms[0];
    state.counters["ms_1x"] = total_ms[0] / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ManeuverDetectionRowScaling)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
