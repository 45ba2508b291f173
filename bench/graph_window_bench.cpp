// Graph window: the payload of 16 panes over 10 logs of 100,000 rows against one plain pass that
// reads the same columns with `has_finite_value_at` into a float array (`x_plain`, same
// iterations), and the same at the fleet's scale, one pane over 10 logs of 144,000 rows (4 h at
// 10 Hz) cut to the page's budget of 80,000 points; inspection of 64 times on a cache hit against the cold inspection of the same
// request (`x_cold`); smoothing with a 600 s window against a 10 s window (`x_10s`).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/portable_state_fixture.hpp"
#include "windows/chart_window/graph_inspection.hpp"
#include "windows/chart_window/graph_payload.hpp"
#include "windows/chart_window/graph_smoothing.hpp"

namespace core = tillerwise::core;
namespace ps = tillerwise::core::portable_state;
using core::model::CoreSession;

namespace {

// Ten logs times 100,000 rows times 16 panes gives 16,000,000 values for one payload. Both
// sessions use this log count; the row and pane counts are passed to the builder.
constexpr std::size_t kGraphBenchLogs = 10;
constexpr std::size_t kGraphBenchRows = 100'000;
constexpr std::size_t kGraphBenchPanes = 16;

// Takes the digits of 100 + c and drops the leading 1, so pane 0 is "m00" and pane 15 is "m15".
// The fixed width keeps text order equal to pane order. It holds for c up to 99; 100 would give
// "m00" again.
std::string graph_bench_key(std::size_t c) { return "m" + std::to_string(100 + c).substr(1); }

// Builds a snapshot in memory and restores a session from it, so the benchmarks read real session
// columns. The logs differ only in their id: times and values depend on the row and pane alone, so
// the logs overlap fully in time.
CoreSession* graph_bench_build(std::size_t rows, std::size_t panes) {
    ps::CoreStateSnapshot snapshot;
    snapshot.revisions = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    for (std::size_t l = 0; l < kGraphBenchLogs; ++l) {
        const std::string id = "log" + std::to_string(l);
        ps::LeanLogSnapshot log;
        log.log_id = id;
        log.length = rows;
        log.metadata = core::testing::metadata_for(id);
        std::vector<double> ts(rows), lat(rows, 52.0), lon(rows, 4.0);
        std::vector<float> x(rows), y(rows);
        std::vector<int32_t> seq(rows);
        for (std::size_t r = 0; r < rows; ++r) {
            // 10 Hz with a 20 s gap every 10,000 rows.
            ts[r] = 1.7e12 + 100.0 * static_cast<double>(r) + 20000.0 * static_cast<double>(r / 10000);
            // The integer division adds 20,000 ms per finished block of 10,000 rows: row 9,999
            // lies at +999,900 ms and row 10,000 at +1,020,000 ms, a step of 20,100 ms instead of
            // 100.
            x[r] = static_cast<float>(r);
            seq[r] = static_cast<int32_t>(r);
        }
        core::testing::add_core_columns(log, ts, lat, lon, x, y, seq);
        for (std::size_t c = 0; c < panes; ++c) {
            std::vector<float> v(rows);
            for (std::size_t r = 0; r < rows; ++r) {
                // Rows 5, 1002, 1999 and so on are NaN, so readers meet missing values too. The 31
                // * c shifts the sine, which gives the panes of one log different curves within
                // -10 to 10.
                v[r] = r % 997 == 5 ? NAN : static_cast<float>(std::sin(0.001 * static_cast<double>(r + 31 * c)) * 10);
            }
            // The buffer id is written once and used for both the packed buffer and the source
            // that refers to it; the two must stay the same text for the source to find its data.
            const std::string key = graph_bench_key(c);
            const std::string buffer = "value:" + key + ":values";
            log.value_keys.push_back(key);
            log.buffers.push_back(ps::PackedBuffer::of(buffer, v));
            log.metric_sources.push_back(
                core::testing::source("value", key, "dense", rows, rows, buffer));
        }
        // The pane entries were appended behind those added with the core columns, so both lists
        // are put in order before the restore: sources by the canonical comparison, buffers by id.
        std::sort(log.metric_sources.begin(), log.metric_sources.end(), ps::canonical_source_less);
        std::sort(log.buffers.begin(), log.buffers.end(),
                  [](const ps::PackedBuffer& a, const ps::PackedBuffer& b) { return a.id < b.id; });
        snapshot.logs.push_back(std::move(log));
    }
    auto restored = CoreSession::from_snapshot(std::move(snapshot));
    // A refused snapshot ends the program, so no benchmark goes on without its data.
    if (!restored) std::abort();
    // The session lives on the heap and is held by a static pointer in the accessors below, so it
    // stays valid until the program ends and is not torn down at exit.
    return new CoreSession(std::move(*restored));
}

// Built at the first call and then shared by the payload and inspection benchmarks. Both call it
// before their timing loop, so the build is not measured.
CoreSession& graph_bench_session() {
    static CoreSession* session = graph_bench_build(kGraphBenchRows, kGraphBenchPanes);
    return *session;
}

// 144,000 rows at 100 ms are 14,400 s, the four hours; the 14 gaps add another 280 s to the span.
constexpr std::size_t kGraphFleetRows = 144'000;

CoreSession& graph_fleet_session() {
    static CoreSession* session = graph_bench_build(kGraphFleetRows, 1);
    return *session;
}

double graph_bench_seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The Graph payload of the first `panes` metrics against one plain read of those columns of every
// log into float arrays; `x_plain` is their ratio.
void graph_payload_vs_plain_pass(benchmark::State& state, CoreSession& session, std::size_t rows, std::size_t panes,
                                 uint64_t max_points) {
    core::windows::GraphWindowRequest request;
    request.contract_name = "TillerwiseGraphWindowRequest";
    request.contract_version = 1;
    // The keys come from the same function as the session's columns. The number of panes must not
    // exceed what the session was built with, because the plain pass uses each looked-up column
    // directly.
    for (std::size_t c = 0; c < panes; ++c) request.metric_keys.push_back(graph_bench_key(c));
    request.max_points = max_points;
    std::vector<float> plain(rows);
    double graph_s = 0, plain_s = 0;
    // The result stays alive until the end of the iteration, after both clocks have been read, so
    // freeing the payload counts in neither sum. The time the library reports covers both passes;
    // only the counter sets them apart.
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto result = core::windows::prepare_graph_window_payload(session, request);
        if (!result) std::abort();
        benchmark::DoNotOptimize(result->packed.data());
        graph_s += graph_bench_seconds(t0);
        t0 = std::chrono::steady_clock::now();
        for (const auto& log : session.logs()) {
            for (std::size_t c = 0; c < panes; ++c) {
                const auto* column = log.metric_by_key(graph_bench_key(c));
                // The column is looked up once per log and pane, outside the row loop, and the
                // float array is reused, so the plain pass costs little beyond the reads.
                for (uint64_t r = 0; r < rows; ++r) {
                    const auto v = column->has_finite_value_at(r);
                    plain[r] = v ? static_cast<float>(*v) : NAN;
                }
                benchmark::DoNotOptimize(plain.data());
            }
        }
        plain_s += graph_bench_seconds(t0);
    }
    // A ratio of summed times: 60 ms of payload against 40 ms of plain reading gives 1.5. Lower is
    // better here.
    state.counters["x_plain"] = graph_s / plain_s;
}

void BM_GraphWindowPayloadVsPlainPass(benchmark::State& state) {
    graph_payload_vs_plain_pass(state, graph_bench_session(), kGraphBenchRows, kGraphBenchPanes, 500000);
}
BENCHMARK(BM_GraphWindowPayloadVsPlainPass)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_GraphWindowFleetPayloadVsPlainPass(benchmark::State& state) {
    // One pane over ten logs makes 1,440,000 rows for 80,000 points, 18 rows to a point.
    graph_payload_vs_plain_pass(state, graph_fleet_session(), kGraphFleetRows, 1, 80000);
}
BENCHMARK(BM_GraphWindowFleetPayloadVsPlainPass)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_GraphInspectionCacheHitVsCold(benchmark::State& state) {
    CoreSession& session = graph_bench_session();
    core::windows::GraphInspectionRequest request;
    request.contract_name = "TillerwiseGraphInspectionRequest";
    request.contract_version = 1;
    request.speed_unit = "kn";
    request.bearing_reference = "true";
    for (std::size_t c = 0; c < 4; ++c) request.metric_keys.push_back(graph_bench_key(c));
    // The times run from 100,000 ms to 177,773.5 ms after the start, before the first gap. Steps
    // of 1234.5 ms put all but the first between two samples: the second, at 101,234.5 ms, falls
    // between rows 1012 and 1013.
    for (int i = 0; i < 64; ++i) request.timestamps_ms.push_back(1.7e12 + 100000.0 + 1234.5 * i);
    double cold_s = 0, hit_s = 0;
    for (auto _ : state) {
        // Emptying the cache in each round makes the first call cold and lets the second find what
        // the first left. The reset itself is outside both timings.
        session.analysis_caches_mut().graph_inspection.reset();
        auto t0 = std::chrono::steady_clock::now();
        auto cold = core::windows::inspect_graph_times(session, request);
        cold_s += graph_bench_seconds(t0);
        t0 = std::chrono::steady_clock::now();
        auto hit = core::windows::inspect_graph_times(session, request);
        hit_s += graph_bench_seconds(t0);
        if (!cold || !hit) std::abort();
        benchmark::DoNotOptimize(hit->timestamps.data());
    }
    // The ratio is cold over hit, so a higher figure means that the cache saves more, the other
    // way round from `x_plain`.
    state.counters["x_cold"] = cold_s / hit_s;
}
BENCHMARK(BM_GraphInspectionCacheHitVsCold)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_GraphSmoothingWindowWidth(benchmark::State& state) {
    // A million points 100 ms apart: the 600,000 ms window spans 6,000 steps and the 10,000 ms
    // window 100. Rescanning the window for each point would push the ratio towards 60, while a
    // cost that does not depend on the width keeps it near 1.
    core::windows::GraphPointSeries series;
    for (std::size_t r = 0; r < 1'000'000; ++r) {
        series.emplace_back(100.0 * static_cast<double>(r), std::sin(0.001 * static_cast<double>(r)));
    }
    double wide_s = 0, narrow_s = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto wide = core::windows::smooth_series_window(series, 600'000, state.range(0) != 0);
        wide_s += graph_bench_seconds(t0);
        t0 = std::chrono::steady_clock::now();
        auto narrow = core::windows::smooth_series_window(series, 10'000, state.range(0) != 0);
        narrow_s += graph_bench_seconds(t0);
        benchmark::DoNotOptimize(wide.data());
        benchmark::DoNotOptimize(narrow.data());
    }
    state.counters["x_10s"] = wide_s / narrow_s;
}
// The two arguments run the benchmark with the last parameter of the smoothing call false and then
// true.
BENCHMARK(BM_GraphSmoothingWindowWidth)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
