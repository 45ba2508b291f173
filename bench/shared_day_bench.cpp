// The shared-day pass on 20 day logs of 200,000 rows (the race log of the real-log folder,
// sailing-nmea, repeated with shifted times, each boat a few seconds apart): the first pass
// detects every log; the repeated pass on the unchanged logs takes every detection from the
// cache and only links, groups and builds the chooser again.

#include "race_fixes.hpp"

#include "analyses/shared_day/day_legs.hpp"
#include "model/core_session.hpp"
#include "tests/portable_state_fixture.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>
#include "thread_cpu_time.hpp"

namespace {

namespace core = tillerwise::core;
using core::model::CoreSession;

// Measures how much a shared-day pass gains from the detection cache of an earlier one. One
// recorded race is tiled into twenty long logs, offset in time and longitude, and restored once as
// a session. Each iteration runs the pass with an empty cache and again with the cache the first
// run returned, and checks that all detections came from it. The two CPU times are summed
// separately and reported as counters. Without the recording the benchmark is skipped.
constexpr std::size_t kDayLogs = 20;
constexpr std::size_t kDayRows = 200'000;
constexpr double kDayWindDeg = 200.0;
constexpr double kDayMinLegM = 200.0;

// Returns null when there are fewer than two fixes, and the caller must check for it. The outcome
// is kept in the static, so the recording is loaded once; the session lives until the process
// ends.
CoreSession* day_session() {
    static CoreSession* built = []() -> CoreSession* {
        const auto fixes = tillerwise::bench::irene_race_fixes();
        if (fixes.size() < 2) return nullptr;
        namespace ps = core::portable_state;
        // Length of one lap in milliseconds. The extra 1000 puts a gap between the last fix of a
        // lap and the first of the next: a recording from 0 to 5000 repeats at 6000, so the two
        // never share a time.
        const double span = fixes.back().ts - fixes.front().ts + 1000.0;
        const double lat0 = fixes.front().lat, lon0 = fixes.front().lon;
        // Metres per degree on a local flat approximation. A degree of longitude shrinks with the
        // cosine of the latitude: at 60 degrees it is 55,660 m.
        const double m_lat = 111320.0, m_lon = 111320.0 * std::cos(lat0 * std::numbers::pi / 180.0);
        ps::CoreStateSnapshot snapshot;
        snapshot.common_origin = ps::CommonOrigin{lat0, lon0};
        snapshot.revisions = {1, 1, 1, 1, 1, 1, 1, 1, 1};
        for (std::size_t b = 0; b < kDayLogs; ++b) {
            std::vector<double> ts(kDayRows), lat(kDayRows), lon(kDayRows);
            std::vector<float> x(kDayRows), y(kDayRows);
            std::vector<int32_t> seq(kDayRows);
            for (std::size_t i = 0; i < kDayRows; ++i) {
                const auto& f = fixes[i % fixes.size()];
                // The integer division gives the lap and must happen before the cast. With 60,000
                // fixes, row 130,000 is fix 10,000 of lap 2, so two spans are added. Each further
                // boat runs 3 seconds later.
                ts[i] = f.ts + span * static_cast<double>(i / fixes.size()) + 3000.0 * static_cast<double>(b);
                lat[i] = f.lat;
                // Each boat lies 0.0002 degrees further east, at most about 22 m, so the tracks
                // run side by side without coinciding.
                lon[i] = f.lon + 2e-4 * static_cast<double>(b);
                // x uses the shifted longitude, and both axes start at the first fix, which is
                // also the snapshot's common origin, so metres and degrees describe the same
                // place. Subtracting in double before narrowing keeps the float's precision for
                // the small offset.
                x[i] = static_cast<float>((lon[i] - lon0) * m_lon);
                y[i] = static_cast<float>((f.lat - lat0) * m_lat);
                seq[i] = static_cast<int32_t>(i);
            }
            ps::LeanLogSnapshot log;
            log.log_id = "boat-" + std::to_string(b);
            log.length = kDayRows;
            log.metadata = core::testing::metadata_for(log.log_id);
            log.revisions = {1, 1};
            core::testing::add_core_columns(log, ts, lat, lon, x, y, seq);
            // The sources go into canonical order and the buffers into order of id once the
            // columns are all added and before the snapshot is restored.
            std::sort(log.metric_sources.begin(), log.metric_sources.end(), ps::canonical_source_less);
            std::sort(log.buffers.begin(), log.buffers.end(),
                      [](const ps::PackedBuffer& a, const ps::PackedBuffer& b) { return a.id < b.id; });
            snapshot.logs.push_back(std::move(log));
        }
        auto restored = CoreSession::from_snapshot(std::move(snapshot));
        if (!restored) {
            for (const auto& d : restored.error()) std::fprintf(stderr, "%s\n", d.message.c_str());
            std::abort();
        }
        return new CoreSession(std::move(*restored));
    }();
    return built;
}

// In each iteration: the first pass with an empty cache, then the same pass with its cache, each
// timed in thread CPU time. Counter x_first: the repeated pass over the first.
void BM_SharedDayRepeatedVsFirstPass(benchmark::State& state) {
    CoreSession* session = day_session();
    if (session == nullptr) {
        state.SkipWithError("real race log not found");
        return;
    }
    std::vector<uint64_t> handles = session->handle_order();
    double first_ms = 0, repeated_ms = 0;
    std::size_t episodes = 0, legs = 0, unclassified = 0;
    for (auto _ : state) {
        // Thread CPU time leaves out waiting and other processes. t0 is already in milliseconds: a
        // start of 2000 and a later reading of 2.35 s add 350 ms.
        double t0 = 1000.0 * tillerwise::bench::thread_cpu_seconds();
        auto first = core::analyses::run_shared_day_pass(*session, handles, kDayWindDeg, kDayMinLegM, {});
        first_ms += 1000.0 * tillerwise::bench::thread_cpu_seconds() - t0;
        // Checked before the second pass, which reads first->cache.
        if (!first) {
            state.SkipWithError("shared-day pass failed");
            return;
        }
        t0 = 1000.0 * tillerwise::bench::thread_cpu_seconds();
        auto repeated =
            core::analyses::run_shared_day_pass(*session, handles, kDayWindDeg, kDayMinLegM, first->cache);
        repeated_ms += 1000.0 * tillerwise::bench::thread_cpu_seconds() - t0;
        // All 20 logs must be hits; a single new detection would inflate the repeated time and
        // spoil the ratio.
        if (!repeated || repeated->legs.cache_hits != kDayLogs) {
            state.SkipWithError("repeated pass missed the cache");
            return;
        }
        // Set afresh in each iteration, so the counters describe the last repeated pass and not a
        // sum.
        episodes = repeated->legs.episodes.size();
        legs = 0;
        unclassified = 0;
        for (const auto& [id, d] : repeated->legs.detections) {
            legs += d.physical_legs.size();
            unclassified += d.unclassified.size();
        }
        benchmark::DoNotOptimize(repeated->legs.episodes.data());
    }
    const double n = static_cast<double>(state.iterations());
    // Totals suffice here, as the iteration count cancels out: 40 ms over 800 ms gives 0.05.
    state.counters["x_first"] = repeated_ms / first_ms;
    state.counters["first_ms"] = first_ms / n;
    state.counters["repeated_ms"] = repeated_ms / n;
    state.counters["episodes"] = static_cast<double>(episodes);
    state.counters["physical_legs"] = static_cast<double>(legs);
    state.counters["unclassified"] = static_cast<double>(unclassified);
}
// The framework's own time spans both passes and the counting; the separate figures are in the
// counters.
BENCHMARK(BM_SharedDayRepeatedVsFirstPass)->Unit(benchmark::kMillisecond);

}  // namespace
