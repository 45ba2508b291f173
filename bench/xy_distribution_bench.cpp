// XY and distribution windows over 10 logs of 1,000,000 rows at 10 Hz (speeds at instrument
// resolution, 0.01 kn). The XY heatmap against one plain loop that reads the same two columns
// with `has_finite_value_at` and counts each row into its grid cell without a kernel (`x_plain`,
// same iterations) and against the same loop reading the columns' storage directly
// (`x_direct`), at the page's default cadence of 2 Hz and with thinning off; the
// distribution on a cache hit against its first preparation of the same request (`x_hit`).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/portable_state_fixture.hpp"
#include "thread_cpu_time.hpp"
#include "windows/chart_window/distribution_window.hpp"
#include "windows/chart_window/xy_payload.hpp"

namespace core = tillerwise::core;
namespace ps = tillerwise::core::portable_state;
using core::model::CoreSession;

namespace {

constexpr std::size_t kXyBenchLogs = 10;
constexpr std::size_t kXyBenchRows = 1'000'000;

float instrument_speed(double v) { return static_cast<float>(std::round(v * 100.0) / 100.0); }

CoreSession& xy_bench_session() {
    static CoreSession* session = [] {
        ps::CoreStateSnapshot snapshot;
        snapshot.revisions = {1, 1, 1, 1, 1, 1, 1, 1, 1};
        for (const char* key : {"aws_kn", "sog"}) {
            ps::ValueDefinition d;
            d.key = key;
            d.show_name = key;
            d.units = "kn";
            d.digits_show = 2;
            snapshot.value_registry.rows.push_back(d);
        }
        for (std::size_t l = 0; l < kXyBenchLogs; ++l) {
            const std::string id = "log" + std::to_string(l);
            ps::LeanLogSnapshot log;
            log.log_id = id;
            log.length = kXyBenchRows;
            log.metadata = core::testing::metadata_for(id);
            std::vector<double> ts(kXyBenchRows), lat(kXyBenchRows, 52.0), lon(kXyBenchRows, 4.0);
            std::vector<float> x(kXyBenchRows), y(kXyBenchRows), aws(kXyBenchRows), sog(kXyBenchRows);
            std::vector<int32_t> seq(kXyBenchRows);
            for (std::size_t r = 0; r < kXyBenchRows; ++r) {
                const double t = static_cast<double>(r);
                ts[r] = 1.7e12 + 100.0 * t;
                seq[r] = static_cast<int32_t>(r);
                aws[r] = instrument_speed(12 + 5 * std::sin(t * 0.0003 + static_cast<double>(l)) + std::sin(t * 0.05));
                sog[r] = r % 997 == 5 ? NAN : instrument_speed(0.4 * aws[r] + 1.5 * std::sin(t * 0.0011) + 2);
            }
            core::testing::add_core_columns(log, ts, lat, lon, x, y, seq);
            for (const auto& [key, values] : {std::pair<std::string, const std::vector<float>*>{"aws_kn", &aws},
                                              std::pair<std::string, const std::vector<float>*>{"sog", &sog}}) {
                const std::string buffer = "value:" + key + ":values";
                log.value_keys.push_back(key);
                log.buffers.push_back(ps::PackedBuffer::of(buffer, *values));
                log.metric_sources.push_back(core::testing::source("value", key, "dense", kXyBenchRows, kXyBenchRows, buffer));
            }
            std::sort(log.metric_sources.begin(), log.metric_sources.end(), ps::canonical_source_less);
            std::sort(log.buffers.begin(), log.buffers.end(),
                      [](const ps::PackedBuffer& a, const ps::PackedBuffer& b) { return a.id < b.id; });
            snapshot.logs.push_back(std::move(log));
        }
        auto restored = CoreSession::from_snapshot(std::move(snapshot));
        if (!restored) std::abort();
        return new CoreSession(std::move(*restored));
    }();
    return *session;
}

double xy_bench_seconds(double since) { return tillerwise::bench::thread_cpu_seconds() - since; }

// The anchor: each row's two values read and counted into the cell they fall in.
void plain_binning(const CoreSession& session, std::vector<float>& grid, double x_lo, double x_hi, double y_lo,
                   double y_hi) {
    std::fill(grid.begin(), grid.end(), 0.0f);
    for (const auto& log : session.logs()) {
        const auto* xs = log.metric_by_key("aws_kn");
        const auto* ys = log.metric_by_key("sog");
        for (uint64_t r = 0; r < log.length; ++r) {
            const auto x = xs->has_finite_value_at(r);
            const auto y = ys->has_finite_value_at(r);
            if (!x || !y) continue;
            const double tx = std::clamp((*x - x_lo) / (x_hi - x_lo), 0.0, 1.0);
            const double ty = std::clamp((*y - y_lo) / (y_hi - y_lo), 0.0, 1.0);
            const auto col = static_cast<uint32_t>(tx * (core::windows::kXyGridWidth - 1));
            const auto row = static_cast<uint32_t>((1 - ty) * (core::windows::kXyGridHeight - 1));
            grid[row * core::windows::kXyGridWidth + col] += 1.0f;
        }
    }
}

// The f32 values a dense column stores.
const float* xy_bench_storage(const core::model::ResidentMetricColumn* column) {
    if (column == nullptr || !column->values || column->storage_mode != core::model::StorageMode::dense ||
        column->values->type() != ps::ScalarType::f32 || column->values->size() < column->row_count) {
        std::abort();
    }
    return column->values->values<float>().data();
}

// The same anchor reading the two columns' storage.
void direct_binning(const CoreSession& session, std::vector<float>& grid, double x_lo, double x_hi, double y_lo,
                    double y_hi) {
    std::fill(grid.begin(), grid.end(), 0.0f);
    for (const auto& log : session.logs()) {
        const float* xs = xy_bench_storage(log.metric_by_key("aws_kn"));
        const float* ys = xy_bench_storage(log.metric_by_key("sog"));
        for (uint64_t r = 0; r < log.length; ++r) {
            const double x = xs[r];
            const double y = ys[r];
            if (!std::isfinite(x) || !std::isfinite(y)) continue;
            const double tx = std::clamp((x - x_lo) / (x_hi - x_lo), 0.0, 1.0);
            const double ty = std::clamp((y - y_lo) / (y_hi - y_lo), 0.0, 1.0);
            const auto col = static_cast<uint32_t>(tx * (core::windows::kXyGridWidth - 1));
            const auto row = static_cast<uint32_t>((1 - ty) * (core::windows::kXyGridHeight - 1));
            grid[row * core::windows::kXyGridWidth + col] += 1.0f;
        }
    }
}

void BM_XyHeatmapVsPlainBinning(benchmark::State& state) {
    CoreSession& session = xy_bench_session();
    core::windows::XyWindowRequest request;
    request.contract_name = "TillerwiseXyWindowRequest";
    request.contract_version = 2;
    request.x_metric_key = "aws_kn";
    request.y_metric_key = "sog";
    request.display_mode = "heatmap";
    request.render_cadence_hz = static_cast<double>(state.range(0));
    std::vector<float> grid(core::windows::kXyGridCells);
    double xy_s = 0, plain_s = 0, direct_s = 0;
    uint64_t kept = 0;
    for (auto _ : state) {
        double t0 = tillerwise::bench::thread_cpu_seconds();
        auto result = core::windows::prepare_xy_window_payload(session, request);
        if (!result) std::abort();
        benchmark::DoNotOptimize(result->packed.data());
        xy_s += xy_bench_seconds(t0);
        kept = result->payload.render_cadence_used_points;
        const auto& p = result->payload;
        t0 = tillerwise::bench::thread_cpu_seconds();
        plain_binning(session, grid, p.x_axis.minimum, p.x_axis.maximum, p.y_axis.minimum, p.y_axis.maximum);
        benchmark::DoNotOptimize(grid.data());
        plain_s += xy_bench_seconds(t0);
        t0 = tillerwise::bench::thread_cpu_seconds();
        direct_binning(session, grid, p.x_axis.minimum, p.x_axis.maximum, p.y_axis.minimum, p.y_axis.maximum);
        benchmark::DoNotOptimize(grid.data());
        direct_s += xy_bench_seconds(t0);
    }
    state.counters["x_plain"] = xy_s / plain_s;
    state.counters["x_direct"] = xy_s / direct_s;
    state.counters["kept_points"] = static_cast<double>(kept);
}
BENCHMARK(BM_XyHeatmapVsPlainBinning)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DistributionCacheHitVsFirstPreparation(benchmark::State& state) {
    CoreSession& session = xy_bench_session();
    core::windows::DistributionWindowRequest request;
    request.contract_name = "TillerwiseDistributionWindowRequest";
    request.contract_version = 3;
    request.metric_key = "sog";
    double first_s = 0, hit_s = 0;
    for (auto _ : state) {
        session.analysis_caches_mut().distribution_preparation.reset();
        double t0 = tillerwise::bench::thread_cpu_seconds();
        auto first = core::windows::prepare_distribution_window_payload(session, request);
        first_s += xy_bench_seconds(t0);
        t0 = tillerwise::bench::thread_cpu_seconds();
        auto hit = core::windows::prepare_distribution_window_payload(session, request);
        hit_s += xy_bench_seconds(t0);
        if (!first || !hit || !(*first == *hit)) std::abort();
        benchmark::DoNotOptimize(hit->series.data());
    }
    state.counters["x_hit"] = first_s / hit_s;
    state.counters["first_ms"] = first_s * 1000 / static_cast<double>(state.iterations());
    state.counters["hit_ms"] = hit_s * 1000 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DistributionCacheHitVsFirstPreparation)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
