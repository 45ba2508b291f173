// Race window payload: a race of 20 boats of 36,000 rows (10 Hz) over 8 legs (upwind and
// downwind in turn, one reach) with 12 metric columns, against the table window payload of the
// same logs, rows and metrics in the same iterations (`x_table`); and the export document of that
// race (request decoding aside) against the race payload alone (`x_race`).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "tests/race_window/race_fixture.hpp"
#include "windows/export_document/export_document.hpp"
#include "windows/race_window/race_payload.hpp"
#include "windows/table_window/table_payload.hpp"

namespace core = tillerwise::core;
using core::model::CoreSession;

namespace {

// Two benchmarks share one synthetic session, and each reports a ratio of two timed calls. The
// first call of race_bench_session() turns per-boat plans of legs, maneuvers and metric series
// into logs and restores a session from them. The benchmarks fetch that session and fill their
// requests before the loop, so neither cost enters a ratio. In an iteration the two calls run one
// after the other, and their seconds add up separately.
constexpr std::size_t kRaceBenchBoats = 20;
constexpr std::size_t kRaceBenchRows = 36'000;
constexpr std::size_t kRaceBenchLegs = 8;
constexpr std::size_t kRaceBenchMetrics = 12;

// Adding 100 and dropping the first digit pads to two digits: 3 gives "103", then "m03". Keys are
// distinct only for c below 100, since 100 gives "m00" again.
std::string race_bench_key(std::size_t c) { return "m" + std::to_string(100 + c).substr(1); }

core::testing::LeanLogSnapshot race_bench_log(std::size_t boat) {
    core::testing::RaceBoatPlan plan;
    plan.id = "boat" + std::to_string(boat);
    plan.team = "Team " + std::to_string(boat);
    plan.boat = static_cast<int32_t>(boat + 1);
    plan.x0 = 3.0 * static_cast<double>(boat);
    plan.metadata_members = core::testing::race_fixture_start_members();
    // Each boat a little slower than the one before: its legs end a few rows later.
    const std::size_t base = kRaceBenchRows / kRaceBenchLegs;
    std::size_t used = 0;
    for (std::size_t leg = 0; leg < kRaceBenchLegs; ++leg) {
        const bool last = leg + 1 == kRaceBenchLegs;
        // The first seven legs have 4490 to 4509 rows (boat 1, leg 2: 4490 + 17 % 20 = 4507). The
        // last takes what is left, which keeps the sum at exactly kRaceBenchRows, the length of
        // the metric series below.
        const std::size_t rows = last ? kRaceBenchRows - used : base - 10 + (boat * 3 + leg * 7) % 20;
        const int32_t kind = leg == 4 ? 2 : leg % 2 == 0 ? 1 : -1;
        const double along = 0.3 + 0.01 * static_cast<double>(boat % 5);
        // Kind 1 has +along as its third value and kind -1 has -along, with 0.1 of the same sign
        // as the second; kind 2, leg 4 alone, has along second and 0 third.
        plan.legs.push_back({rows, kind == 2 ? along : 0.1 * (leg % 2 == 0 ? 1 : -1), kind == 1 ? along : kind == -1 ? -along : 0,
                             kind, 6.0 + static_cast<double>(leg)});
        used += rows;
    }
    // Twenty rows, 600 to 34,800, shifted by the boat number so that no two boats share one; the
    // last, 34,819 for boat 19, is still inside the log.
    for (std::size_t r = 600; r < kRaceBenchRows; r += 1800) plan.maneuver_rows.push_back(r + boat);
    for (std::size_t c = 0; c < kRaceBenchMetrics; ++c) {
        std::vector<double> v(kRaceBenchRows);
        for (std::size_t r = 0; r < kRaceBenchRows; ++r) {
            // One row in 811 is NaN (7, 818 and so on), so the series have gaps; the other values
            // lie between 2 and 18.
            v[r] = r % 811 == 7 ? NAN : std::sin(0.0007 * static_cast<double>(r + 13 * c + boat)) * 8 + 10;
        }
        plan.extra.push_back({race_bench_key(c), std::move(v)});
    }
    return core::testing::race_log(plan, core::testing::kRaceFixtureStart, 100.0);
}

CoreSession& race_bench_session() {
    // Never deleted: the session lives until the process ends, and later calls get it without
    // building the logs again.
    static CoreSession* session = [] {
        std::vector<core::testing::LeanLogSnapshot> logs;
        for (std::size_t b = 0; b < kRaceBenchBoats; ++b) logs.push_back(race_bench_log(b));
        auto restored = CoreSession::from_snapshot(core::testing::race_snapshot(std::move(logs)));
        if (!restored) std::abort();
        return new CoreSession(std::move(*restored));
    }();
    return *session;
}

double race_bench_seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

std::vector<std::string> race_bench_keys() {
    std::vector<std::string> keys;
    // The same race_bench_key() names the series in the logs, so the requested keys match columns
    // that exist.
    for (std::size_t c = 0; c < kRaceBenchMetrics; ++c) keys.push_back(race_bench_key(c));
    return keys;
}

core::windows::RaceWindowRequest race_bench_request() {
    core::windows::RaceWindowRequest race;
    race.contract_name = std::string(core::windows::kRaceWindowRequestContract);
    race.contract_version = core::windows::kRaceWindowRequestVersion;
    race.metric_keys = race_bench_keys();
    return race;
}

void BM_RaceWindowPayloadVsTable(benchmark::State& state) {
    CoreSession& session = race_bench_session();
    const core::windows::RaceWindowRequest race = race_bench_request();
    core::windows::TableWindowRequest table;
    table.contract_name = std::string(core::windows::kTableWindowRequestContract);
    table.contract_version = core::windows::kTableWindowRequestVersion;
    table.metric_keys = race.metric_keys;
    double race_s = 0, table_s = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto payload = core::windows::prepare_race_window_payload(session, race);
        race_s += race_bench_seconds(start);
        // The clock has already been read, so this check is not timed. It expects 9 sections, one
        // more than the legs.
        if (!payload || payload->sections.size() != 1 + kRaceBenchLegs ||
            payload->race_progress.report_logs.fleet_count != kRaceBenchBoats) {
            state.SkipWithError("race payload failed");
        }
        benchmark::DoNotOptimize(payload);
        start = std::chrono::steady_clock::now();
        auto rows = core::windows::build_table_window_payload(session, table);
        table_s += race_bench_seconds(start);
        if (!rows || rows->rows.size() != kRaceBenchBoats) state.SkipWithError("table payload failed");
        benchmark::DoNotOptimize(rows);
    }
    // A ratio of summed seconds: 3 s against 2 s gives 1.5. The time the library prints covers
    // both calls.
    state.counters["x_table"] = race_s / table_s;
}
BENCHMARK(BM_RaceWindowPayloadVsTable)->Unit(benchmark::kMillisecond);

void BM_RaceExportDocumentVsRacePayload(benchmark::State& state) {
    CoreSession& session = race_bench_session();
    const core::windows::RaceWindowRequest race = race_bench_request();
    core::windows::ExportDocumentRequest request;
    request.contract_name = std::string(core::windows::kExportDocumentRequestContract);
    request.contract_version = core::windows::kExportDocumentRequestVersion;
    request.window_id = "race";
    request.window_request = core::json::encode_value(race);
    request.header_lines = {"Race", "All boats"};
    request.options = core::json::Value::object();
    core::json::Value colours = core::json::Value::object();
    for (std::size_t b = 0; b < kRaceBenchBoats; ++b) {
        // These keys must equal the plan.id values set in race_bench_log(), or the colours would
        // match no log.
        colours.set("boat" + std::to_string(b), core::json::Value::string(b % 2 == 0 ? "#d62728" : "#1f77b4"));
    }
    request.options.set("boatColorsByLogId", std::move(colours));
    double export_s = 0, race_s = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto document = core::windows::build_export_document(session, request);
        export_s += race_bench_seconds(start);
        if (!document || document->sections.size() != 1 + kRaceBenchLegs) state.SkipWithError("export document failed");
        benchmark::DoNotOptimize(document);
        start = std::chrono::steady_clock::now();
        auto payload = core::windows::prepare_race_window_payload(session, race);
        race_s += race_bench_seconds(start);
        if (!payload) state.SkipWithError("race payload failed");
        benchmark::DoNotOptimize(payload);
    }
    state.counters["x_race"] = export_s / race_s;
}
BENCHMARK(BM_RaceExportDocumentVsRacePayload)->Unit(benchmark::kMillisecond);

}  // namespace
