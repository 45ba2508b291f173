// The race cut plan with the reference boat's progress over 20 logs of 500,000 rows, beside
// its anchor: reading each log's "ts", "lat", "lon" and "updistabs" columns as f64 values.

#include "model/core_session.hpp"
#include "race_cut/plan.hpp"
#include "race_cut/plan_request.hpp"
#include "tests/portable_state_fixture.hpp"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using namespace tillerwise::core;

// Times the race cut plan over a fleet of generated boats, and beside it the bare column reads.
// Both benchmarks share one session, restored from snapshots on the first call to `fleet` and so
// before the timed loop. The boats differ only in speed and log id, and their upwind distance
// rises steadily with the row number.
constexpr std::size_t kLogs = 20;
constexpr std::size_t kRows = 500'000;
constexpr double kT0 = 1.7e12;

// Boats sailing north at 3.0, 3.1, ... m/s, one row a second; the upwind distance is metres north.
portable_state::LeanLogSnapshot boat(std::size_t index) {
    const double speed = 3.0 + 0.1 * static_cast<double>(index);
    std::vector<double> ts(kRows), lat(kRows), lon(kRows, 4.0), up(kRows);
    std::vector<float> x(kRows), y(kRows);
    std::vector<int32_t> seq(kRows);
    for (std::size_t r = 0; r < kRows; ++r) {
        // The factor 0.01 shortens the track: the fastest boat, at 4.9, ends about 24.5 km north,
        // near latitude 52.22. Without it the boat would end some 2,450 km north, near latitude
        // 74.
        const double north = speed * static_cast<double>(r) * 0.01;  // slow enough to stay in range
        ts[r] = kT0 + 1000.0 * static_cast<double>(r);
        lat[r] = 52.0 + north / 111250.0;
        up[r] = north;
        y[r] = static_cast<float>(north);
        seq[r] = static_cast<int32_t>(r);
    }
    portable_state::LeanLogSnapshot log;
    log.log_id = "boat-" + std::to_string(index);
    log.length = kRows;
    log.metadata = testing::metadata_for(log.log_id);
    log.revisions = {1, 1};
    testing::add_core_columns(log, ts, lat, lon, x, y, seq);
    // The column is registered in three places, and the source entry finds its values by the
    // buffer id, so the two id strings must be equal.
    log.value_keys.push_back("updistabs");
    log.buffers.push_back(portable_state::PackedBuffer::of("value:updistabs:values", up));
    log.metric_sources.push_back(testing::source("value", "updistabs", "dense", kRows, kRows, "value:updistabs:values"));
    // The new buffer was appended at the end; this puts the list back in id order.
    std::sort(log.buffers.begin(), log.buffers.end(),
              [](const portable_state::PackedBuffer& a, const portable_state::PackedBuffer& b) { return a.id < b.id; });
    return log;
}

model::CoreSession& fleet() {
    static std::unique_ptr<model::CoreSession> session = [] {
        portable_state::CoreStateSnapshot s;
        // Equals row 0 of every boat, which fits x and y being 0 there.
        s.common_origin = portable_state::CommonOrigin{52.0, 4.0};
        s.revisions = {1, 1, 1, 1, 1, 1, 1, 1, 1};
        for (std::size_t i = 0; i < kLogs; ++i) s.logs.push_back(boat(i));
        auto restored = model::CoreSession::from_snapshot(std::move(s));
        return restored ? std::make_unique<model::CoreSession>(std::move(*restored)) : nullptr;
    }();
    return *session;
}

void BM_RaceCutPlanReferenceUpdist_20x500k(benchmark::State& state) {
    model::CoreSession& s = fleet();
    race_cut::RaceCutPlanRequest r;
    r.contract_name = "TillerwiseRaceCutPlanRequest";
    r.contract_version = 1;
    // The slider spans rows 1000 to 300,000 of each log's 500,000; over it boat-0's upwind
    // distance goes from 30 m to 9000 m.
    r.slider_start_ts = kT0 + 1000.0 * 1000;
    r.slider_end_ts = kT0 + 1000.0 * 300000;
    r.reference_log_handle = s.handle_order().back();
    for (auto _ : state) {
        auto plan = race_cut::plan_race_cut(s, r);
        // A plan that leaves out a log would do less work and look faster, so it is reported as an
        // error.
        if (!plan || plan->per_log.size() != kLogs) state.SkipWithError("the plan did not plan every log");
        benchmark::DoNotOptimize(plan);
    }
}
BENCHMARK(BM_RaceCutPlanReferenceUpdist_20x500k)->Unit(benchmark::kMillisecond);

void BM_RaceCutPlanAnchorColumnReads_20x500k(benchmark::State& state) {
    model::CoreSession& s = fleet();
    for (auto _ : state) {
        for (const uint64_t h : s.handle_order()) {
            const model::ResidentLeanLog& log = *s.log(h);
            // Four columns of 500,000 rows in 20 logs: 40 million values in each iteration.
            for (const char* key : {"ts", "lat", "lon", "updistabs"}) {
                auto values = race_cut::column_values_f64(log, key);
                benchmark::DoNotOptimize(values);
            }
        }
    }
}
BENCHMARK(BM_RaceCutPlanAnchorColumnReads_20x500k)->Unit(benchmark::kMillisecond);

}  // namespace
