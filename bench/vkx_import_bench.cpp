// The VKX import from source bytes to SW2 v4 files: a generated log of position records at
// 10 Hz with a wind, depth or load record after every fifth position and a RaceSense feed of
// both start-line ends at 1 Hz over the whole log, at 100,000 and 1,000,000 positions. The
// anchor is the generic track CSV import of the same boat rows and values as CSV text.
// BM_VkxStartEventsRowScaling imports a log of the same kind with a race start every 10 s, at
// n, 2n and 4n positions in each iteration: each start looks up the line pings nearest to it.
// x_2x and x_4x are the larger sizes' times over the smallest's (linear: 2 and 4; target x_4x at
// most 4.4).

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "import_scaling.hpp"
#include "imports/source_import.hpp"
#include "imports/vkx/vkx_records.hpp"
#include "tests/imports/vkx_writer.hpp"

namespace imports = tillerwise::core::imports;

namespace {

constexpr uint64_t kT0 = 1'715'000'000'000;

struct BenchLog {
    std::vector<uint8_t> vkx;
    std::vector<uint8_t> csv;
};

const BenchLog& bench_log(int positions) {
    static std::map<int, BenchLog> logs;
    auto [it, inserted] = logs.try_emplace(positions);
    if (!inserted) return it->second;
    tillerwise::core::testing::VkxWriter w;
    w.bytes.reserve(static_cast<std::size_t>(positions) * 56);
    std::string csv = "Time,Lat,Lon,SOG,COG,Heel,Pitch,Heading,Altitude,AWA,AWS,Depth,Load\n";
    csv.reserve(static_cast<std::size_t>(positions) * 110);
    float awa = 40, aws = 6, depth = 12, load = 100;
    bool have_wind = false, have_depth = false, have_load = false;
    char line[256];
    for (int i = 0; i < positions; ++i) {
        const uint64_t ts = kT0 + static_cast<uint64_t>(i) * 100;
        const double lat = 45.5 + i * 1e-6;
        const double lon = -3.25 + i * 1.3e-6;
        const float sog = 3.0f + 0.5f * std::sin(i * 0.001f);
        const float cog = 1.2f + 0.1f * std::sin(i * 0.0007f);
        const float a = 0.1f * std::sin(i * 0.002f);
        w.position(ts, lat, lon, sog, cog, 2.0f, {std::cos(a), std::sin(a), 0.0f, 0.0f});
        if (i % 10 == 0) {
            const uint64_t t = ts + 50;
            w.ping(t, 0, 45.5f, -3.25f).ping(t, 1, 45.501f, -3.249f);
        }
        if (i % 5 == 4) {
            const uint64_t t = ts + 50;
            switch ((i / 5) % 3) {
                case 0: awa = 40.0f + (i % 7); aws = 6.0f + (i % 3) * 0.1f; w.wind(t, awa, aws); have_wind = true; break;
                case 1: depth = 12.0f - (i % 11) * 0.1f; w.depth(t, depth); have_depth = true; break;
                default: load = 100.0f + (i % 13); w.load(t, "jib", load); have_load = true; break;
            }
        }
        const float knots = sog * 1.9438452f;
        const double course = std::fmod(cog * 180.0 / 3.141592653589793 + 360.0, 360.0);
        int n = std::snprintf(line, sizeof line, "%llu,%.7f,%.7f,%.3f,%.2f,%.2f,0,0,2", static_cast<unsigned long long>(ts),
                              lat, lon, knots, course, a * 57.29578f);
        csv.append(line, static_cast<std::size_t>(n));
        n = std::snprintf(line, sizeof line, have_wind ? ",%.1f,%.2f" : ",,", awa, aws * 1.9438452f);
        csv.append(line, static_cast<std::size_t>(n));
        n = std::snprintf(line, sizeof line, have_depth ? ",%.1f" : ",", depth);
        csv.append(line, static_cast<std::size_t>(n));
        n = std::snprintf(line, sizeof line, have_load ? ",%.0f\n" : ",\n", load);
        csv.append(line, static_cast<std::size_t>(n));
    }
    w.timer(kT0 + static_cast<uint64_t>(positions) * 50, 3);
    it->second.vkx = std::move(w.bytes);
    it->second.csv.assign(csv.begin(), csv.end());
    return it->second;
}

void BM_VkxImportToSw2V4(benchmark::State& state) {
    const int positions = static_cast<int>(state.range(0));
    const BenchLog& log = bench_log(positions);
    for (auto _ : state) {
        imports::NativeImportSourceRequest request;
        request.provider_id = "vkx";
        request.file_name = "Bench-1.vkx";
        request.bytes = log.vkx;
        auto r = imports::parse_native_import_source(std::move(request), 1.8e12);
        if (!r || r->split_outputs.size() != 3) state.SkipWithError("import failed");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(log.vkx.size()));
    state.counters["positions/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * positions, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VkxImportToSw2V4)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_VkxImportToSw2V4)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same boat rows and values as generic track CSV, through the same road.
void BM_VkxRowsAsGenericCsvToSw2V4(benchmark::State& state) {
    const int positions = static_cast<int>(state.range(0));
    const BenchLog& log = bench_log(positions);
    for (auto _ : state) {
        imports::NativeImportSourceRequest request;
        request.provider_id = "generic-track-csv";
        request.file_name = "bench.csv";
        request.bytes = log.csv;
        auto r = imports::parse_native_import_source(std::move(request), 1.8e12);
        if (!r) state.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(log.csv.size()));
}
BENCHMARK(BM_VkxRowsAsGenericCsvToSw2V4)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);

// Positions at 10 Hz, both line ends at 1 Hz and a race start every 10 s.
std::vector<uint8_t> vkx_with_starts(int positions) {
    tillerwise::core::testing::VkxWriter w;
    w.bytes.reserve(static_cast<std::size_t>(positions) * 52);
    for (int i = 0; i < positions; ++i) {
        const uint64_t ts = kT0 + static_cast<uint64_t>(i) * 100;
        w.position(ts, 45.5 + i * 1e-6, -3.25 + i * 1.3e-6, 3.0f, 1.2f);
        if (i % 10 == 0) w.ping(ts + 50, 0, 45.5f, -3.25f).ping(ts + 50, 1, 45.501f, -3.249f);
        if (i % 100 == 0) w.timer(ts + 30, 3);
    }
    return std::move(w.bytes);
}

void BM_VkxStartEventsRowScaling(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<uint8_t> files[3] = {vkx_with_starts(n), vkx_with_starts(2 * n), vkx_with_starts(4 * n)};
    tillerwise::bench::time_import_sizes(state, "vkx", "Starts-1.vkx", files, [](const imports::NativeImportSourceResult& r, int) {
        return r.split_outputs.size() == 3 ? std::string() : std::string("expected a boat and two mark logs");
    });
    state.counters["MB_4x"] = static_cast<double>(files[2].size()) / 1e6;
    state.counters["starts_4x"] = 4.0 * n / 100;
}
BENCHMARK(BM_VkxStartEventsRowScaling)->Arg(200'000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

namespace {

// The record walk alone, without the logs' finalisation.
void BM_VkxRecordsDecode(benchmark::State& state) {
    const BenchLog& log = bench_log(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto r = imports::parse_vkx_records(log.vkx);
        if (!r) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(log.vkx.size()));
}
BENCHMARK(BM_VkxRecordsDecode)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_VkxRecordsDecode)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
