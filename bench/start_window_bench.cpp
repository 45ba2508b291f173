// Start window: the payload of 20 boats of 20,000 rows (10 Hz, sog, cog and heading columns, a
// start line crossed mid-log) against one plain pass that reads the same time, position, speed
// and course columns with `has_finite_value_at` into double arrays (`x_plain`, same iterations).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "session/lines/requests.hpp"
#include "tests/portable_state_fixture.hpp"
#include "windows/start_window/start_window.hpp"

namespace core = tillerwise::core;
namespace ps = tillerwise::core::portable_state;
using core::model::CoreSession;

namespace {

constexpr std::size_t kStartBenchBoats = 20;
// At 0.1 s a row this is a log of 2,000 s.
constexpr std::size_t kStartBenchRows = 20'000;
// In milliseconds, 1,000 s after the first row, which puts the gun at row 10,000, the middle of
// each log.
constexpr double kStartBenchGun = 1.7e12 + 1'000'000.0;

// Built once and handed out by mutable reference, so a change made through it stays for later
// callers.
CoreSession& start_bench_session() {
    static CoreSession* session = [] {
        ps::CoreStateSnapshot snapshot;
        snapshot.revisions = {1, 1, 1, 1, 1, 1, 1, 1, 1};
        // The same point, 52.0 and 4.0, is the zero of `east` and `north` below. Change one
        // without the other and the `x` and `y` columns no longer agree with `lat` and `lon`.
        snapshot.common_origin = ps::CommonOrigin{52.0, 4.0};
        const auto [lat_scale, lon_scale] = core::windows::start_window::metres_per_degree_at(52.0);
        for (std::size_t b = 0; b < kStartBenchBoats; ++b) {
            const std::string id = "boat" + std::to_string(b);
            ps::LeanLogSnapshot log;
            log.log_id = id;
            log.length = kStartBenchRows;
            // The extra text starts with a comma because it continues a JSON object, and the last
            // piece closes the quote of the team name, as in `"teamName":"Team 3"`.
            log.metadata = core::testing::metadata_for(id, R"(,"sailingClass":"49er","teamName":"Team )" +
                                                               std::to_string(b) + "\"");
            std::vector<double> ts(kStartBenchRows), lat(kStartBenchRows), lon(kStartBenchRows);
            std::vector<double> sog(kStartBenchRows), cog(kStartBenchRows), heading(kStartBenchRows);
            std::vector<float> x(kStartBenchRows), y(kStartBenchRows);
            std::vector<int32_t> seq(kStartBenchRows);
            for (std::size_t r = 0; r < kStartBenchRows; ++r) {
                const double t = 0.1 * static_cast<double>(r);  // seconds from the log start
                ts[r] = 1.7e12 + 1000.0 * t;
                // North at 4 m/s with a weave, crossing y = 0 about 1,000 s in.
                const double east = -300.0 + 30.0 * static_cast<double>(b) + 20.0 * std::sin(0.01 * t);
                // Each boat starts 5 m further south than the one before, so the crossings are
                // spread out: boat 0 reaches y = 0 at 1,000 s, boat 19 at 4,095 / 4 = 1,023.75 s.
                const double north = -4000.0 - 5.0 * static_cast<double>(b) + 4.0 * t;
                lat[r] = 52.0 + north / lat_scale;
                lon[r] = 4.0 + east / lon_scale;
                // Close to the 4 m/s of the positions, which is about 7.8 knots.
                sog[r] = 7.8 + 0.2 * std::sin(0.05 * t);
                // Adding 360 before the remainder keeps the angle from going negative: a swing of
                // -11.5 gives 348.5, one of +11.5 gives 11.5.
                cog[r] = std::fmod(360.0 + 11.5 * std::cos(0.01 * t), 360.0);
                // Adding 357 turns the angle back by 3 degrees without a negative value: a course
                // of 2 gives a heading of 359.
                heading[r] = std::fmod(cog[r] + 357.0, 360.0);
                x[r] = static_cast<float>(east);
                y[r] = static_cast<float>(north);
                seq[r] = static_cast<int32_t>(r);
            }
            core::testing::add_core_columns(log, ts, lat, lon, x, y, seq);
            // The pairs hold pointers, so the 20,000 values of a column are not copied into the
            // list.
            for (const auto& [key, values] : {std::pair<std::string, const std::vector<double>*>{"sog", &sog},
                                              {"cog", &cog},
                                              {"heading", &heading}}) {
                // This id ties the metric source to its packed buffer, so both must use the same
                // string, such as `value:sog:values`.
                const std::string buffer = "value:" + key + ":values";
                log.value_keys.push_back(key);
                log.buffers.push_back(ps::PackedBuffer::of(buffer, *values));
                log.metric_sources.push_back(
                    core::testing::source("value", key, "dense", kStartBenchRows, kStartBenchRows, buffer));
            }
            // Sorted only after all columns are in. The keys were pushed as sog, cog, heading and
            // end up as cog, heading, sog.
            std::sort(log.value_keys.begin(), log.value_keys.end());
            std::sort(log.metric_sources.begin(), log.metric_sources.end(), ps::canonical_source_less);
            std::sort(log.buffers.begin(), log.buffers.end(),
                      [](const ps::PackedBuffer& a, const ps::PackedBuffer& b) { return a.id < b.id; });
            snapshot.logs.push_back(std::move(log));
        }
        auto restored = CoreSession::from_snapshot(std::move(snapshot));
        // A snapshot that is refused ends the program, as there would be nothing to measure.
        if (!restored) std::abort();
        // Never deleted: the session lives until the process ends.
        auto* s = new CoreSession(std::move(*restored));
        // The start line: 600 m across y = 0, the gun at 1,000 s.
        core::model::ResidentLinesContext& lines = s->lines_context_mut();
        // Runs before the selection is stored, so the selection set below is not an input to it.
        if (!core::session::refresh_resident_lines(*s)) std::abort();
        core::lines::LineSelection selection = core::lines::LineSelection::default_selection();
        // Builds a point on y = 0 from metres east of the origin, using the same scale as the
        // tracks so that line and boats share one frame.
        auto end = [&](const char* kind, std::optional<std::string> side, double east, double ts) {
            core::lines::LineSelectionEntry e;
            e.value.kind = kind;
            e.value.side = std::move(side);
            e.value.ts_ms = ts;
            e.value.lat = 52.0;
            e.value.lon = 4.0 + east / lon_scale;
            return e;
        };
        // The two ends carry times 60 s and 50 s before the gun, so both are set before the start.
        selection.start_port = end("start_line_end", "port", -400.0, kStartBenchGun - 60000);
        selection.start_starboard = end("start_line_end", "starboard", 400.0, kStartBenchGun - 50000);
        selection.start_time = end("start_signal", std::nullopt, 0.0, kStartBenchGun);
        // The signal is a time without a place, but `end` fills in a position for every entry, so
        // it is cleared here.
        selection.start_time->value.lat.reset();
        selection.start_time->value.lon.reset();
        lines.context_selection = selection;
        return s;
    }();
    return *session;
}

double start_bench_seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_StartWindowPayloadVsPlainPass(benchmark::State& state) {
    CoreSession& session = start_bench_session();
    core::windows::StartWindowRequest request;
    request.contract_name = "TillerwiseStartWindowRequest";
    request.contract_version = 1;
    request.wind_angle_deg = 5.0;
    // The path runs from 60 s before the gun to 10 s after, about 700 rows a boat at 10 Hz, while
    // the plain pass reads all 20,000 rows of five columns.
    request.path_from_gun_seconds = -60.0;
    request.path_to_gun_seconds = 10.0;
    std::vector<double> plain(kStartBenchRows);
    double start_s = 0, plain_s = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto result = core::windows::prepare_start_window_payload(session, request);
        // The check for one row per boat keeps a partial payload from passing as a fast one.
        if (!result || result->payload.rows.size() != kStartBenchBoats) std::abort();
        benchmark::DoNotOptimize(result->packed.data());
        start_s += start_bench_seconds(t0);
        t0 = std::chrono::steady_clock::now();
        for (const auto& log : session.logs()) {
            for (const char* key : {"ts", "lat", "lon", "sog", "cog"}) {
                const auto* column = log.metric_by_key(key);
                // Uses the constant, not the log's own length, so every log in the session must
                // have exactly this many rows.
                for (uint64_t r = 0; r < kStartBenchRows; ++r) {
                    const auto v = column->has_finite_value_at(r);
                    // A missing value becomes NaN, so each row is written and no value of the
                    // previous column remains.
                    plain[r] = v ? *v : NAN;
                }
                // Needed after each column, because the next one overwrites the same array and the
                // compiler could otherwise drop the writes.
                benchmark::DoNotOptimize(plain.data());
            }
        }
        plain_s += start_bench_seconds(t0);
    }
    // A ratio of the summed times, both in wall time. The time reported for the benchmark itself
    // covers both sides, so this counter is the result to read.
    state.counters["x_plain"] = start_s / plain_s;
}
BENCHMARK(BM_StartWindowPayloadVsPlainPass)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
