// Table window aggregates: a 30-key x 20-boat table (36,000 rows a boat) as one aggregate
// batch against the sum of its 600 single `aggregate_metric_values` calls (`x_singles`, same
// iterations); the time-weighted average of 1,000,000 rows against a plain summing loop over
// the same values and times held as f64 arrays (`x_loop`); the window's payload with its default
// columns over the fleet benchmark's boats (TW_FLEET_LOGS) once their wind is settled.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fleet_logs.hpp"

#include "model/reads/metric_aggregate.hpp"
#include "model/reads/table_metric_aggregate.hpp"
#include "tests/portable_state_fixture.hpp"
#include "windows/table_window/table_payload.hpp"

namespace core = tillerwise::core;
namespace ps = tillerwise::core::portable_state;
using core::model::CoreSession;

namespace {

constexpr std::size_t kTableBenchBoats = 20;
constexpr std::size_t kTableBenchRows = 36'000;
constexpr std::size_t kTableBenchKeys = 30;
constexpr std::size_t kTableBenchLongRows = 1'000'000;

std::string table_bench_key(std::size_t c) { return "t" + std::to_string(100 + c).substr(1); }

ps::LeanLogSnapshot table_bench_log(const std::string& id, std::size_t rows, std::size_t keys) {
    ps::LeanLogSnapshot log;
    log.log_id = id;
    log.length = rows;
    log.metadata = core::testing::metadata_for(id);
    std::vector<double> ts(rows), lat(rows, 52.0), lon(rows, 4.0);
    std::vector<float> x(rows), y(rows);
    std::vector<int32_t> seq(rows);
    for (std::size_t r = 0; r < rows; ++r) {
        ts[r] = 1.7e12 + 100.0 * static_cast<double>(r) + (r % 7 == 3 ? 40.0 : 0.0);
        x[r] = static_cast<float>(r);
        seq[r] = static_cast<int32_t>(r);
    }
    core::testing::add_core_columns(log, ts, lat, lon, x, y, seq);
    for (std::size_t c = 0; c < keys; ++c) {
        std::vector<float> v(rows);
        for (std::size_t r = 0; r < rows; ++r) {
            v[r] = r % 811 == 7 ? NAN : static_cast<float>(std::sin(0.0007 * static_cast<double>(r + 13 * c)) * 8 + 10);
        }
        const std::string key = table_bench_key(c);
        const std::string buffer = "value:" + key + ":values";
        log.value_keys.push_back(key);
        log.buffers.push_back(ps::PackedBuffer::of(buffer, v));
        log.metric_sources.push_back(core::testing::source("value", key, "dense", rows, rows, buffer));
    }
    std::sort(log.metric_sources.begin(), log.metric_sources.end(), ps::canonical_source_less);
    std::sort(log.buffers.begin(), log.buffers.end(),
              [](const ps::PackedBuffer& a, const ps::PackedBuffer& b) { return a.id < b.id; });
    return log;
}

CoreSession& table_bench_session() {
    static CoreSession* session = [] {
        ps::CoreStateSnapshot snapshot;
        snapshot.revisions = {1, 1, 1, 1, 1, 1, 1, 1, 1};
        for (std::size_t b = 0; b < kTableBenchBoats; ++b) {
            snapshot.logs.push_back(table_bench_log("boat" + std::to_string(b), kTableBenchRows, kTableBenchKeys));
        }
        auto restored = CoreSession::from_snapshot(std::move(snapshot));
        if (!restored) std::abort();
        return new CoreSession(std::move(*restored));
    }();
    return *session;
}

double table_bench_seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_TableAggregateBatchVsSingles(benchmark::State& state) {
    CoreSession& session = table_bench_session();
    tillerwise::core::model::MetricAggregateBatchRequest request;
    request.contract_name = std::string(tillerwise::core::model::kMetricAggregateBatchRequestContract);
    request.contract_version = 1;
    for (const uint64_t handle : session.handle_order()) {
        for (std::size_t c = 0; c < kTableBenchKeys; ++c) {
            tillerwise::core::model::MetricAggregateQuery q;
            q.query_id = std::to_string(handle) + ":" + table_bench_key(c);
            q.log_handle = handle;
            q.requested_key = table_bench_key(c);
            q.spans = {{0, kTableBenchRows}};
            request.queries.push_back(std::move(q));
        }
    }
    double batch_s = 0, singles_s = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto result = tillerwise::core::model::aggregate_metrics(session, request);
        batch_s += table_bench_seconds(start);
        if (!result || result->results.size() != kTableBenchBoats * kTableBenchKeys) state.SkipWithError("batch failed");
        benchmark::DoNotOptimize(result);
        start = std::chrono::steady_clock::now();
        double sum = 0;
        for (const uint64_t handle : session.handle_order()) {
            const auto& log = *session.log(handle);
            const auto* ts = log.metric_by_key("ts");
            for (std::size_t c = 0; c < kTableBenchKeys; ++c) {
                const auto* column = log.metric_by_key(table_bench_key(c));
                auto outcome = core::model::aggregate_metric_values(
                    core::model::AggregateValueSource::of_column(*column, ts), {{0, kTableBenchRows}},
                    log.length, core::model::MetricAggregateMode::avg, std::nullopt, false, false);
                sum += outcome.value.value_or(0);
            }
        }
        singles_s += table_bench_seconds(start);
        benchmark::DoNotOptimize(sum);
    }
    state.counters["x_singles"] = batch_s / singles_s;
}
BENCHMARK(BM_TableAggregateBatchVsSingles)->Unit(benchmark::kMillisecond);

void BM_TimeWeightedAverageVsLoop(benchmark::State& state) {
    static CoreSession* session = [] {
        ps::CoreStateSnapshot snapshot;
        snapshot.revisions = {1, 1, 1, 1, 1, 1, 1, 1, 1};
        snapshot.logs.push_back(table_bench_log("long", kTableBenchLongRows, 1));
        auto restored = CoreSession::from_snapshot(std::move(snapshot));
        if (!restored) std::abort();
        return new CoreSession(std::move(*restored));
    }();
    const auto& log = *session->log(session->handle_order().front());
    const auto* ts = log.metric_by_key("ts");
    const auto* column = log.metric_by_key(table_bench_key(0));
    const std::vector<double> values = column->dense_f64_values(log.length);
    const std::vector<double> times = ts->dense_f64_values(log.length);
    double aggregate_s = 0, loop_s = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto outcome = core::model::aggregate_metric_values(
            core::model::AggregateValueSource::of_column(*column, ts), {{0, log.length}}, log.length,
            core::model::MetricAggregateMode::avg, std::nullopt, false, false);
        aggregate_s += table_bench_seconds(start);
        benchmark::DoNotOptimize(outcome);
        start = std::chrono::steady_clock::now();
        double s = 0, w = 0;
        for (std::size_t i = 0; i + 1 < values.size(); ++i) {
            const double dt = times[i + 1] - times[i];
            if (std::isfinite(values[i]) && std::isfinite(dt) && dt > 0) {
                s += values[i] * dt;
                w += dt;
            }
        }
        loop_s += table_bench_seconds(start);
        benchmark::DoNotOptimize(s / w);
    }
    state.counters["x_loop"] = aggregate_s / loop_s;
}
BENCHMARK(BM_TimeWeightedAverageVsLoop)->Unit(benchmark::kMillisecond);

// The fleet's boats with their wind settled as an open settles it (legs, cross-log values and
// maneuvers), then the Table window's first request: its default columns over every row.
void BM_TableWindowFleetLogsPayload(benchmark::State& state) {
    static CoreSession* session = [] () -> CoreSession* {
        CoreSession* s = tillerwise::bench::fleet_logs_session("TW_FLEET_LOGS");
        if (s == nullptr) return nullptr;
        if (!core::analyses::settle_analysis_wind(*s, tillerwise::bench::open_wind_settlement_request(64.0))) return nullptr;
        return s;
    }();
    if (session == nullptr) {
        state.SkipWithError("TW_FLEET_LOGS names no folder of fleet boats that open and settle");
        return;
    }
    core::windows::TableWindowRequest request;
    request.contract_name = std::string(core::windows::kTableWindowRequestContract);
    request.contract_version = core::windows::kTableWindowRequestVersion;
    request.metric_keys = {"!Time", "!StartRank", "!NetRank", "!Dist",       "!Progress", "!Mans",      "sog",
                           "vmg",   "atw",        "heel",     "heeltravel", "pitch",     "pitchtravel"};
    request.wind_degrees = 64.0;
    for (const uint64_t handle : session->handle_order()) {
        const auto* log = session->log(handle);
        request.selection_logs.push_back({log->log_id, {{0, log->length}}});
    }
    uint64_t digest = 0xcbf29ce484222325ull;
    for (auto _ : state) {
        auto payload = core::windows::build_table_window_payload(*session, request);
        if (!payload) {
            state.SkipWithError("table payload failed");
            return;
        }
        // TW_TABLE_FLEET_HASH=1: the rows' values on stderr, to compare builds.
        if (std::getenv("TW_TABLE_FLEET_HASH") != nullptr && digest == 0xcbf29ce484222325ull) {
            for (const auto& row : payload->rows) {
                for (const auto& cell : row.values) {
                    for (char ch : cell.key + "=" + cell.display_value + ";") digest = (digest ^ uint8_t(ch)) * 0x100000001b3ull;
                    if (cell.value) {
                        uint64_t bits = 0;
                        std::memcpy(&bits, &*cell.value, sizeof bits);
                        digest = (digest ^ bits) * 0x100000001b3ull;
                    }
                }
            }
            for (const auto& d : payload->progress_diagnostics) {
                for (char ch : d.log_id + d.source) digest = (digest ^ uint8_t(ch)) * 0x100000001b3ull;
                digest = (digest ^ d.eligible_fragment_count) * 0x100000001b3ull;
            }
            std::fprintf(stderr, "table rows=%zu hash=%016llx\n", payload->rows.size(), static_cast<unsigned long long>(digest));
        }
        benchmark::DoNotOptimize(payload);
    }
}
BENCHMARK(BM_TableWindowFleetLogsPayload)->Unit(benchmark::kMillisecond);

}  // namespace
