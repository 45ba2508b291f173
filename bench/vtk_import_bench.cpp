// The VTK import from source bytes to SW2 v4 files: a generated RTK log of trackpoints at 10 Hz
// (position, speed, course, orientation and fix state), both start-line ends observed at 1 Hz and
// a timer event every 10 s, at 100,000 and 1,000,000 trackpoints. The anchor is the generic
// track CSV import of the boat log's rows with every value it holds (the derived start-line
// columns included) as CSV text, timed in the same iterations.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "imports/road/source_import.hpp"
#include "sw2_v4/reader.hpp"
#include "tests/imports/vtk_writer.hpp"

namespace imports = tillerwise::core::imports;

namespace {

constexpr uint32_t kVtkS0 = 1'715'000'000;

struct VtkBenchLog {
    std::vector<uint8_t> vtk;
    std::vector<uint8_t> csv;
};

// The boat log that the VTK import makes of `vtk`, every value column (change series filled
// forward) written as generic track CSV: the same rows and values for the anchor.
std::vector<uint8_t> boat_log_as_csv(const std::vector<uint8_t>& vtk) {
    imports::NativeImportSourceRequest request;
    request.provider_id = "vtk";
    request.file_name = "Bench.vtk";
    request.bytes = vtk;
    auto imported = imports::parse_native_import_source(std::move(request), 1.8e12);
    if (!imported || imported->split_outputs.empty()) return {};
    auto parsed = tillerwise::core::sw2_v4::parse_sw2_columnar_bytes(imported->split_outputs[0].bytes, std::nullopt);
    if (!parsed) return {};
    const uint32_t rows = parsed->row_count;
    auto f64 = [](const std::vector<uint8_t>& b, std::size_t i) {
        double v;
        std::memcpy(&v, b.data() + i * 8, 8);
        return v;
    };
    std::vector<std::pair<std::string, std::vector<float>>> columns;
    for (const auto& c : parsed->value_columns) {
        std::vector<float> v(rows, NAN);
        std::memcpy(v.data(), c.bytes.data(), std::min<std::size_t>(c.bytes.size(), v.size() * 4));
        columns.emplace_back(c.key, std::move(v));
    }
    for (const auto& c : parsed->change_series) {
        std::vector<float> v(rows, NAN);
        const std::size_t changes = c.idx_bytes.size() / 4;
        for (std::size_t k = 0; k < changes; ++k) {
            int32_t row;
            float value;
            std::memcpy(&row, c.idx_bytes.data() + k * 4, 4);
            std::memcpy(&value, c.val_bytes.data() + k * 4, 4);
            const uint32_t end = k + 1 < changes ? [&] {
                int32_t next;
                std::memcpy(&next, c.idx_bytes.data() + (k + 1) * 4, 4);
                return static_cast<uint32_t>(next);
            }() : rows;
            for (uint32_t r = static_cast<uint32_t>(std::max(row, 0)); r < std::min(end, rows); ++r) v[r] = value;
        }
        columns.emplace_back(c.key, std::move(v));
    }
    std::string csv = "Time,Lat,Lon";
    for (const auto& [key, values] : columns) csv += "," + key;
    csv += "\n";
    csv.reserve(static_cast<std::size_t>(rows) * (40 + 10 * columns.size()));
    char cell[64];
    for (uint32_t r = 0; r < rows; ++r) {
        int n = std::snprintf(cell, sizeof cell, "%.0f,%.7f,%.7f", f64(parsed->core_columns.ts, r),
                              f64(parsed->core_columns.lat, r), f64(parsed->core_columns.lon, r));
        csv.append(cell, static_cast<std::size_t>(n));
        for (const auto& column : columns) {
            const float v = column.second[r];
            n = std::isfinite(v) ? std::snprintf(cell, sizeof cell, ",%.7g", v) : std::snprintf(cell, sizeof cell, ",");
            csv.append(cell, static_cast<std::size_t>(n));
        }
        csv += '\n';
    }
    return {csv.begin(), csv.end()};
}

const VtkBenchLog& vtk_bench_log(int points) {
    static std::map<int, VtkBenchLog> logs;
    auto [it, inserted] = logs.try_emplace(points);
    if (!inserted) return it->second;
    using tillerwise::core::testing::VtkTrackpoint;
    using tillerwise::core::testing::VtkWriter;
    VtkWriter w;
    w.bytes.reserve(static_cast<std::size_t>(points) * 48);
    for (int i = 0; i < points; ++i) {
        const uint32_t second = kVtkS0 + static_cast<uint32_t>(i / 10);
        const uint32_t uptime = static_cast<uint32_t>(i) * 100;
        const double a = 0.1 * std::sin(i * 0.002);
        VtkTrackpoint t{.time = second, .sub = uptime, .lat_e7 = VtkWriter::e7(45.5 + i * 1e-6),
                        .lon_e7 = VtkWriter::e7(-3.25 + i * 1.3e-6), .sog = 50 + (i % 17),
                        .cog = (9000 + (i % 3600)) % 36000, .with_q = true, .fix = 4};
        t.q[0] = static_cast<int32_t>(std::lround(std::cos(a) * 1000));
        t.q[1] = static_cast<int32_t>(std::lround(std::sin(a) * 1000));
        w.trackpoint(t);
        if (i % 10 == 0) w.mark(1, second, uptime, 45.5, -3.25).mark(2, second, uptime, 45.501, -3.249);
        if (i % 100 == 0) w.timer(1, 300 - (i / 10) % 300);
    }
    it->second.csv = boat_log_as_csv(w.bytes);
    it->second.vtk = std::move(w.bytes);
    return it->second;
}

imports::NativeImportSourceRequest vtk_bench_request(const char* provider, const char* name,
                                                     const std::vector<uint8_t>& bytes) {
    imports::NativeImportSourceRequest request;
    request.provider_id = provider;
    request.file_name = name;
    request.bytes = bytes;
    return request;
}

// Both imports in each iteration; `x_generic` is the VTK import's time over the CSV import's.
void BM_VtkRtkImportToSw2V4(benchmark::State& state) {
    const int points = static_cast<int>(state.range(0));
    const VtkBenchLog& log = vtk_bench_log(points);
    if (log.csv.empty()) {
        state.SkipWithError("the boat log could not be written as CSV");
        return;
    }
    double vtk_s = 0, csv_s = 0;
    using clock = std::chrono::steady_clock;
    for (auto _ : state) {
        auto t0 = clock::now();
        auto r = imports::parse_native_import_source(vtk_bench_request("vtk", "Bench.vtk", log.vtk), 1.8e12);
        auto t1 = clock::now();
        if (!r) state.SkipWithError(r.error().c_str());
        else if (r->split_outputs.size() != 3) state.SkipWithError("expected a boat and two mark logs");
        benchmark::DoNotOptimize(r);
        auto c = imports::parse_native_import_source(
            vtk_bench_request("generic-track-csv", "bench.csv", log.csv), 1.8e12);
        auto t2 = clock::now();
        if (!c) state.SkipWithError(c.error().c_str());
        benchmark::DoNotOptimize(c);
        vtk_s += std::chrono::duration<double>(t1 - t0).count();
        csv_s += std::chrono::duration<double>(t2 - t1).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["vtk_ms"] = vtk_s / n * 1e3;
    state.counters["csv_ms"] = csv_s / n * 1e3;
    const auto header_end = std::find(log.csv.begin(), log.csv.end(), uint8_t{'\n'});
    state.counters["csv_columns"] = static_cast<double>(std::count(log.csv.begin(), header_end, uint8_t{','}) + 1);
    state.counters["x_generic"] = csv_s > 0 ? vtk_s / csv_s : 0;
    state.counters["trackpoints/s"] = benchmark::Counter(n * points / (vtk_s > 0 ? vtk_s : 1));
}
BENCHMARK(BM_VtkRtkImportToSw2V4)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_VtkRtkImportToSw2V4)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
