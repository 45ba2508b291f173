// Polar window: the fleet heatmap of 10 logs of 1,000,000 rows at 10 Hz against one plain loop
// that reads the same two columns (speed and angle) and counts each row in its cell of a
// 128 x 128 polar grid, without a kernel or sample weights (same iterations): every row a sample
// (cadence off, no cut-off) over the loop reading the columns' storage directly (`x_direct`) and
// through `has_finite_value_at` (`x_plain`), and the request's defaults (2 Hz, 5 % cut-off) over
// the latter (`x_plain_default`).

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/chart_window/graph_fixture.hpp"
#include "thread_cpu_time.hpp"
#include "windows/polar_window/polar_payload.hpp"

namespace core = tillerwise::core;
namespace ps = tillerwise::core::portable_state;
using core::model::CoreSession;

namespace {

// Compares the CPU time of the polar heatmap payload with two hand-written binning loops over one
// shared session. Each iteration runs four passes in a fixed order: the heatmap of every row, the
// heatmap with the defaults, the loop through the accessor and the loop over raw storage. Each
// pass adds to its own time sum, and the `x_` counters are ratios of those sums. Both loops use
// the same cell function and clear the shared `counts` grid within their own timed part.
constexpr std::size_t kPolarBenchLogs = 10;
constexpr std::size_t kPolarBenchRows = 1'000'000;

CoreSession& polar_bench_session() {
    // Built on the first call, before any timer starts, and held by a pointer that is not deleted,
    // so references to the session hold until the process ends.
    static CoreSession* session = [] {
        std::vector<ps::LeanLogSnapshot> logs;
        std::vector<double> ts(kPolarBenchRows), sog(kPolarBenchRows), atw(kPolarBenchRows);
        for (std::size_t l = 0; l < kPolarBenchLogs; ++l) {
            for (std::size_t r = 0; r < kPolarBenchRows; ++r) {
                const double t = static_cast<double>(r);
                ts[r] = 1.7e12 + 100.0 * t;  // 10 Hz
                // Speeds run from 6 to 14, below the grid's limit of 16. Rows 5, 1002, 1999 and so
                // on get a NAN, 1004 in each log, so the finite checks have rows to reject.
                sog[r] = r % 997 == 5 ? NAN : 6 + 8 * std::fabs(std::sin(0.0003 * t + static_cast<double>(l)));
                // The angle sweeps [-180, 180) about once every 9730 rows, and each log starts 40
                // degrees further on: log 0 at -180, log 1 at -140.
                atw[r] = std::fmod(0.037 * t + 40.0 * static_cast<double>(l), 360.0) - 180.0;
            }
            logs.push_back(core::testing::chart_log("log" + std::to_string(l), ts, {{"sog", sog}, {"atw", atw}}));
        }
        auto restored = CoreSession::from_snapshot(core::testing::chart_snapshot(std::move(logs)));
        if (!restored) std::abort();
        return new CoreSession(std::move(*restored));
    }();
    return *session;
}

double polar_bench_seconds(double since) { return tillerwise::bench::thread_cpu_seconds() - since; }

// The f64 values a dense column stores.
const double* polar_bench_storage(const core::model::ResidentMetricColumn* column) {
    // The direct loop indexes the returned pointer without looking at type or layout, so anything
    // but dense f64 storage that covers the column's rows stops the run here.
    if (column == nullptr || !column->values || column->storage_mode != core::model::StorageMode::dense ||
        column->values->type() != ps::ScalarType::f64 || column->values->size() < column->row_count) {
        std::abort();
    }
    return column->values->values<double>().data();
}

// Each row's cell of the 128 x 128 polar grid (speeds up to 16), counted.
inline void polar_bench_count(std::vector<uint32_t>& counts, double speed, double angle) {
    // Speed 8 at 90 degrees gives rr 0.5, ix 95 (from 95.25) and iy 63, so cell 63 * 128 + 95 =
    // 8159. Callers must drop non-finite and negative values first: `fmin` would turn a NAN speed
    // into 1.0, the rim, and a speed below -16 can land outside the grid.
    const double rr = std::fmin(speed / 16.0, 1.0);
    const double t = angle * (3.14159265358979323846 / 180.0);
    const int ix = static_cast<int>((rr * std::sin(t) * 0.5 + 0.5) * 127);
    const int iy = static_cast<int>(127 * (0.5 - rr * std::cos(t) * 0.5));
    ++counts[static_cast<std::size_t>(iy * 128 + ix)];
}

void BM_PolarHeatmapVsPlainBinning(benchmark::State& state) {
    CoreSession& session = polar_bench_session();
    core::windows::PolarWindowRequest request;
    request.contract_name = "TillerwisePolarWindowRequest";
    request.contract_version = 2;
    request.display_mode = "heatmap";
    request.render_cadence_hz = 0;
    request.low_speed_cutoff_percent = 0;
    // Copied once the shared fields are set, so the two requests differ in cadence and cut-off
    // alone.
    core::windows::PolarWindowRequest defaults = request;
    defaults.render_cadence_hz = 2.0;
    defaults.low_speed_cutoff_percent = 5.0;
    std::vector<uint32_t> counts(128 * 128);
    double heatmap_s = 0, default_s = 0, plain_s = 0, direct_s = 0;
    uint64_t samples = 0, default_samples = 0;
    for (auto _ : state) {
        double t0 = tillerwise::bench::thread_cpu_seconds();
        auto result = core::windows::prepare_polar_window_payload(session, request);
        if (!result) std::abort();
        benchmark::DoNotOptimize(result->packed.data());
        // The timer is read while the payload is still alive; it is freed at the end of the
        // iteration, outside all four sums.
        heatmap_s += polar_bench_seconds(t0);
        samples = result->payload.heatmap->sample_count;

        t0 = tillerwise::bench::thread_cpu_seconds();
        auto thinned = core::windows::prepare_polar_window_payload(session, defaults);
        if (!thinned) std::abort();
        benchmark::DoNotOptimize(thinned->packed.data());
        default_s += polar_bench_seconds(t0);
        default_samples = thinned->payload.heatmap->sample_count;

        t0 = tillerwise::bench::thread_cpu_seconds();
        std::fill(counts.begin(), counts.end(), 0u);
        for (const auto& log : session.logs()) {
            const auto* speeds = log.metric_by_key("sog");
            const auto* angles = log.metric_by_key("atw");
            for (uint64_t r = 0; r < log.length; ++r) {
                const auto speed = speeds->has_finite_value_at(r);
                const auto angle = angles->has_finite_value_at(r);
                if (!speed || !angle || *speed < 0) continue;
                polar_bench_count(counts, *speed, *angle);
            }
        }
        benchmark::DoNotOptimize(counts.data());
        plain_s += polar_bench_seconds(t0);

        t0 = tillerwise::bench::thread_cpu_seconds();
        std::fill(counts.begin(), counts.end(), 0u);
        for (const auto& log : session.logs()) {
            const double* speeds = polar_bench_storage(log.metric_by_key("sog"));
            const double* angles = polar_bench_storage(log.metric_by_key("atw"));
            for (uint64_t r = 0; r < log.length; ++r) {
                const double speed = speeds[r];
                const double angle = angles[r];
                // The same conditions as in the accessor loop, here on raw values, so that both
                // loops do the same binning work.
                if (!std::isfinite(speed) || !std::isfinite(angle) || speed < 0) continue;
                polar_bench_count(counts, speed, angle);
            }
        }
        benchmark::DoNotOptimize(counts.data());
        direct_s += polar_bench_seconds(t0);
    }
    state.counters["x_direct"] = heatmap_s / direct_s;
    state.counters["x_plain"] = heatmap_s / plain_s;
    state.counters["x_plain_default"] = default_s / plain_s;
    state.counters["samples"] = static_cast<double>(samples);
    state.counters["samples_default"] = static_cast<double>(default_samples);
}
BENCHMARK(BM_PolarHeatmapVsPlainBinning)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
