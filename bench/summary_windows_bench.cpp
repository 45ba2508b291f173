// Segments and compass windows over 10 logs of 1,000,000 rows at 1 Hz (times with jitter,
// a few missing values, upwind legs on alternating tacks):
// - `BM_SegmentsTwentyFourDurations`: the segments payload of 24 durations against the payload
//   of one duration (60 s), in the same iterations (`x_one`, target at most 3), in thread CPU time.
// - `BM_CompassVsFourColumnPass`: the compass check of each log against one plain pass that reads
//   the same four columns (time, speed, course, heading) value by value with `has_finite_value_at`
//   and sums them (`x_row_pass`, target at most 5), and against the same pass reading blocks of
//   rows as the compass does (`x_pass`); both sides in thread CPU time.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "model/column_helpers.hpp"
#include "tests/portable_state_fixture.hpp"
#include "thread_cpu_time.hpp"
#include "windows/compass_window/compass_window.hpp"
#include "windows/segments_window/segments_window.hpp"

namespace core = tillerwise::core;
namespace ps = tillerwise::core::portable_state;
using core::model::CoreSession;

namespace {

constexpr std::size_t kSummaryBenchLogs = 10;
// At 48 bytes a row the columns of one log take 48 MB, and those of the ten logs 480 MB.
constexpr std::size_t kSummaryBenchRows = 1'000'000;

// The result depends on `index` alone, so each run measures the same data.
ps::LeanLogSnapshot summary_bench_log(std::size_t index) {
    const std::size_t rows = kSummaryBenchRows;
    ps::LeanLogSnapshot log;
    log.log_id = "boat" + std::to_string(index);
    log.length = rows;
    log.metadata = core::testing::metadata_for(log.log_id);
    std::vector<double> ts(rows), lat(rows), lon(rows);
    std::vector<float> x(rows), y(rows), sog(rows), cog(rows), hdg(rows);
    std::vector<int32_t> seq(rows);
    // The state must not be zero, as the shifts and xors below would then give zero for ever. None
    // of the ten indexes leads to that.
    uint32_t noise = 0x9e3779b9u + static_cast<uint32_t>(index);
    // Returns -0.5 to 0.499. Each call advances the shared state, so adding, removing or
    // reordering calls changes all later values of the log.
    auto jitter = [&noise] {
        noise ^= noise << 13;
        noise ^= noise >> 17;
        noise ^= noise << 5;
        return static_cast<double>(noise % 1000) / 1000.0 - 0.5;
    };
    for (std::size_t r = 0; r < rows; ++r) {
        const double t = static_cast<double>(r);
        // The jitter is at most 20 ms either way, so steps stay within about 960 to 1,040 ms and
        // time always rises.
        ts[r] = 1.7e12 + 1000.0 * t + 40.0 * jitter();
        lat[r] = 52.0 + 1e-6 * t;
        lon[r] = 4.0;
        x[r] = static_cast<float>(r);
        seq[r] = static_cast<int32_t>(r);
        // Ten-minute legs on alternating tacks, a little swing, three degrees of leeway.
        const bool port = (r / 600 + index) % 2 == 0;
        // Swing and jitter add at most 2.5 degrees, so the course stays within 42.5 to 47.5 or
        // 312.5 to 317.5 and needs no wrap at 360. At row 0 log 0 is on 45 and log 1 on 315, and
        // both change sides at row 600.
        const double course = (port ? 45.0 : 315.0) + 2.0 * std::sin(t / 9.0) + jitter();
        cog[r] = static_cast<float>(course);
        // The leeway turns the heading towards 0, the wind angle the compass request uses: a
        // course of 45 gives 42, one of 315 gives 318.
        hdg[r] = static_cast<float>(course + (port ? -3.0 : 3.0));
        // The first 20 rows of each leg are slow, as after a tack. They draw no jitter, so a row
        // takes two or three numbers from the generator.
        sog[r] = r % 600 < 20 ? 2.5f : static_cast<float>(6.0 + 1.5 * std::sin(t / 1700.0 + index) + 0.3 * jitter());
        // Hits rows 17, 9,990 and so on, 101 in each log. Only the speed has gaps, while time,
        // course and heading are complete.
        if (r % 9973 == 17) sog[r] = NAN;
    }
    core::testing::add_core_columns(log, ts, lat, lon, x, y, seq);
    // Listed in alphabetical order, so `value_keys` is already sorted after the loop. A new key
    // must be put in its place here.
    const std::pair<const char*, const std::vector<float>*> values[] = {{"cog", &cog}, {"hdg_true", &hdg}, {"sog", &sog}};
    for (const auto& [key, column] : values) {
        const std::string buffer = std::string("value:") + key + ":values";
        log.value_keys.push_back(key);
        log.buffers.push_back(ps::PackedBuffer::of(buffer, *column));
        log.metric_sources.push_back(core::testing::source("value", key, "dense", rows, rows, buffer));
    }
    // The sources and buffers do need sorting, because the core columns were added before these.
    std::sort(log.metric_sources.begin(), log.metric_sources.end(), ps::canonical_source_less);
    std::sort(log.buffers.begin(), log.buffers.end(),
              [](const ps::PackedBuffer& a, const ps::PackedBuffer& b) { return a.id < b.id; });
    return log;
}

// Both benchmarks share this one session, built on first use before their timed loops and kept
// until the process ends.
CoreSession& summary_bench_session() {
    static CoreSession* session = [] {
        ps::CoreStateSnapshot snapshot;
        snapshot.revisions = {1, 1, 1, 1, 1, 1, 1, 1, 1};
        for (std::size_t b = 0; b < kSummaryBenchLogs; ++b) snapshot.logs.push_back(summary_bench_log(b));
        auto restored = CoreSession::from_snapshot(std::move(snapshot));
        if (!restored) std::abort();
        return new CoreSession(std::move(*restored));
    }();
    return *session;
}

// Everything but the durations is fixed, so two requests made here differ only in the number of
// windows to search.
core::windows::SegmentsWindowRequest summary_bench_segments(std::vector<double> seconds) {
    core::windows::SegmentsWindowRequest r;
    r.contract_name = std::string(core::windows::kSegmentsWindowRequestContract);
    r.contract_version = 1;
    r.metric_key = "sog";
    r.mode = "max";
    r.duration_seconds = std::move(seconds);
    r.sort = {"boat", std::nullopt, "asc"};
    return r;
}

void BM_SegmentsTwentyFourDurations(benchmark::State& state) {
    CoreSession& session = summary_bench_session();
    // The list includes the 60 s of the single request, so the larger request does all the work of
    // the smaller one and 23 durations more.
    const auto all = summary_bench_segments({1,   2,   5,   10,  15,  20,   30,   45,   60,   90,   120,  180,
                                             240, 300, 420, 600, 900, 1200, 1500, 1800, 2100, 2400, 3000, 3600});
    const auto one = summary_bench_segments({60});
    double all_s = 0, one_s = 0;
    for (auto _ : state) {
        double start = tillerwise::bench::thread_cpu_seconds();
        auto many = core::windows::prepare_segments_window_payload(session, all);
        // The clock is read before the result is checked, so the checks count for neither side.
        all_s += tillerwise::bench::thread_cpu_seconds() - start;
        // One segment is expected for each log and duration, 10 * 24 = 240. A smaller count would
        // mean that some windows were not found and the time is not comparable.
        if (!many || many->selected_segment_count != kSummaryBenchLogs * 24) state.SkipWithError("24 durations failed");
        benchmark::DoNotOptimize(many);
        start = tillerwise::bench::thread_cpu_seconds();
        auto single = core::windows::prepare_segments_window_payload(session, one);
        one_s += tillerwise::bench::thread_cpu_seconds() - start;
        if (!single || single->selected_segment_count != kSummaryBenchLogs) state.SkipWithError("one duration failed");
        benchmark::DoNotOptimize(single);
    }
    // Divides the total times, so longer iterations weigh more than in a mean of ratios. A value
    // of 24 would mean that nothing is shared between durations.
    state.counters["x_one"] = all_s / one_s;
    state.counters["one_ms"] = one_s * 1e3 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SegmentsTwentyFourDurations)->Unit(benchmark::kMillisecond);

void BM_CompassVsFourColumnPass(benchmark::State& state) {
    CoreSession& session = summary_bench_session();
    double compass_s = 0, pass_s = 0, row_pass_s = 0;
    uint64_t runs = 0;
    for (auto _ : state) {
        double start = tillerwise::bench::thread_cpu_seconds();
        // The compass check takes one log at a time, so the timed part covers ten requests,
        // including the small cost of filling them in.
        for (const uint64_t handle : session.handle_order()) {
            core::windows::CompassWindowRequest r;
            r.contract_name = std::string(core::windows::kCompassWindowRequestContract);
            r.contract_version = 1;
            r.log_id = session.log(handle)->log_id;
            r.wind_angle_deg = 0;
            auto payload = core::windows::prepare_compass_window(session, r);
            if (!payload) state.SkipWithError("compass failed");
            // Overwritten for each log, so the counter shows the last log in handle order, or 0 if
            // that one failed.
            runs = payload ? payload->run_count : 0;
            benchmark::DoNotOptimize(payload);
        }
        compass_s += tillerwise::bench::thread_cpu_seconds() - start;
        start = tillerwise::bench::thread_cpu_seconds();
        double sum = 0;
        constexpr std::size_t kBlock = 512;
        // Allocated once and reused for all columns, so the pass does not pay for an allocation
        // per block.
        std::vector<double> block(kBlock);
        for (const uint64_t handle : session.handle_order()) {
            const auto& log = *session.log(handle);
            for (const char* key : {"ts", "sog", "cog", "hdg_true"}) {
                const auto* column = log.metric_by_key(key);
                for (uint64_t row = 0; row < log.length; row += kBlock) {
                    // The last block is shorter: 1,000,000 rows make 1,953 blocks of 512 and one
                    // of 64.
                    const auto n = static_cast<std::size_t>(std::min<uint64_t>(kBlock, log.length - row));
                    core::model::read_column_values_or_nan(*column, row, std::span<double>(block.data(), n));
                    // NaN counts as 0, because a single missing speed would otherwise turn the
                    // whole sum into NaN. The pass by value does the same with `value_or(0)`.
                    for (std::size_t k = 0; k < n; ++k) sum += std::isnan(block[k]) ? 0 : block[k];
                }
            }
        }
        pass_s += tillerwise::bench::thread_cpu_seconds() - start;
        // Uses the sum, so that the compiler cannot remove the reads that are being timed.
        benchmark::DoNotOptimize(sum);
        // The same pass reading value by value.
        start = tillerwise::bench::thread_cpu_seconds();
        // `sum` carries on from the block pass. Its value means nothing here and only has to
        // depend on every read.
        for (const uint64_t handle : session.handle_order()) {
            const auto& log = *session.log(handle);
            for (const char* key : {"ts", "sog", "cog", "hdg_true"}) {
                const auto* column = log.metric_by_key(key);
                for (uint64_t row = 0; row < log.length; ++row) sum += column->has_finite_value_at(row).value_or(0);
            }
        }
        row_pass_s += tillerwise::bench::thread_cpu_seconds() - start;
        benchmark::DoNotOptimize(sum);
    }
    // Both ratios have the same compass time on top, so they differ only through the way the plain
    // pass reads its columns.
    state.counters["x_pass"] = compass_s / pass_s;
    state.counters["x_row_pass"] = compass_s / row_pass_s;
    state.counters["runs_per_log"] = static_cast<double>(runs);
    state.counters["compass_ms"] = compass_s * 1e3 / static_cast<double>(state.iterations());
    state.counters["pass_ms"] = pass_s * 1e3 / static_cast<double>(state.iterations());
}
// The reported time adds up the compass check and both passes, so the comparison has to be read
// from the counters.
BENCHMARK(BM_CompassVsFourColumnPass)->Unit(benchmark::kMillisecond);

}  // namespace
