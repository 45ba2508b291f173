// The VTK import from source bytes to SW2 v4 files: a generated RTK log of trackpoints at 10 Hz
// (position, speed, course, orientation and fix state), both start-line ends observed at 1 Hz and
// a timer event every 10 s, at 100,000 and 1,000,000 trackpoints. The anchor is the generic
// track CSV import of the boat log's rows with every value it holds (the derived start-line
// columns included) as CSV text, timed in the same iterations.
// BM_VtkImportVsDecoder: the whole import of a generated RTK log of about 4 and 100 MB, and of
// the fuzz corpus's RTK sample repeated to 4 and 100 MB, against the decoder alone on the same bytes,
// both in every round in alternating order ("x_decoder": the import's time over the decoder's);
// "peak_x_target" is the peak resident memory of a `tw_import_file vtk` process over the size of
// its SW2 files plus four times the VTK file's (target at most 1).
// BM_VtkImportRoadMemory: the generated log at 100,000, 200,000 and 400,000 trackpoints and the
// corpus sample repeated to 4, 8 and 16 MB on the road of a file dropped on the page, as whole
// processes (bench/import_road.hpp: the stage's peak and answer, and the commit's peak).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "import_road.hpp"
#include "imports/source_import.hpp"
#include "imports/vtk/vtk_records.hpp"
#include "process_run.hpp"
#include "sw2_v4/reader.hpp"
#include "temp_files.hpp"
#include "tests/imports/vtk_writer.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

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

// `points` trackpoints at 10 Hz with both line ends at 1 Hz and a timer event every 10 s.
std::vector<uint8_t> rtk_log(int points) {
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
    return std::move(w.bytes);
}

const VtkBenchLog& vtk_bench_log(int points) {
    static std::map<int, VtkBenchLog> logs;
    auto [it, inserted] = logs.try_emplace(points);
    if (!inserted) return it->second;
    it->second.vtk = rtk_log(points);
    it->second.csv = boat_log_as_csv(it->second.vtk);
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

std::vector<uint8_t> repeated_to(const std::vector<uint8_t>& sample, std::size_t bytes) {
    std::vector<uint8_t> out;
    if (sample.empty()) return out;
    out.reserve(bytes + sample.size());
    while (out.size() < bytes) out.insert(out.end(), sample.begin(), sample.end());
    return out;
}

void BM_VtkImportVsDecoder(benchmark::State& state, const std::function<std::vector<uint8_t>()>& make) {
    const std::vector<uint8_t> bytes = make();
    if (bytes.empty()) {
        state.SkipWithError("no VTK bytes");
        return;
    }
    using clock = std::chrono::steady_clock;
    std::vector<double> ratios, import_ms, decode_ms;
    for (auto _ : state) {
        const auto import = [&] {
            const auto t0 = clock::now();
            auto r = imports::parse_native_import_source(vtk_bench_request("vtk", "Bench.vtk", bytes), 1.8e12);
            if (!r) state.SkipWithError(r.error().c_str());
            benchmark::DoNotOptimize(r);
            r = tillerwise::core::Err{std::string()};  // released inside the timing
            return std::chrono::duration<double>(clock::now() - t0).count();
        };
        const auto decode = [&] {
            const auto t0 = clock::now();
            auto d = imports::decode_vtk_records(bytes);
            if (!d) state.SkipWithError(d.error().c_str());
            benchmark::DoNotOptimize(d);
            d = tillerwise::core::Err{std::string()};
            return std::chrono::duration<double>(clock::now() - t0).count();
        };
        double a = 0, b = 0;
        if (ratios.size() % 2 == 0) {
            a = import();
            b = decode();
        } else {
            b = decode();
            a = import();
        }
        ratios.push_back(a / b);
        import_ms.push_back(a * 1e3);
        decode_ms.push_back(b * 1e3);
        state.SetIterationTime(a);
    }
    state.counters["MB"] = static_cast<double>(bytes.size()) / 1e6;
    state.counters["x_decoder"] = tillerwise::bench::median(ratios);
    state.counters["import_ms"] = tillerwise::bench::median(import_ms);
    state.counters["decoder_ms"] = tillerwise::bench::median(decode_ms);
#ifdef TW_IMPORT_FILE_CLI
    const std::filesystem::path file = tillerwise::bench::unique_temp_path("bench.vtk");
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    const auto run = tillerwise::bench::run_import_file_own_peak({TW_IMPORT_FILE_CLI, "vtk", file.string(), "/dev/null"});
    std::error_code ec;
    std::filesystem::remove(file, ec);
    if (run.ok && run.own_peak_bytes > 0) {
        state.counters["peak_MiB"] = run.own_peak_bytes / (1024.0 * 1024.0);
        state.counters["out_MB"] = run.output_bytes / 1e6;
        state.counters["peak_x_target"] = run.own_peak_bytes / (run.output_bytes + 4.0 * static_cast<double>(bytes.size()));
    }
#endif
}

const bool kVtkVsDecoderRegistered = [] {
    const auto add = [](const char* name, std::function<std::vector<uint8_t>()> make, int iterations) {
        benchmark::RegisterBenchmark((std::string("BM_VtkImportVsDecoder/") + name).c_str(),
                                     [make](benchmark::State& s) { BM_VtkImportVsDecoder(s, make); })
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(iterations);
    };
    // About 40 bytes per trackpoint.
    add("generated-4MB", [] { return rtk_log(100'000); }, 6);
    add("generated-100MB", [] { return rtk_log(2'500'000); }, 2);
    // The checkout's fuzz corpus, beside its real logs.
    const auto corpus_rtk = [](std::size_t bytes) {
        const auto corpus = std::filesystem::path(TW_BENCH_REAL_LOGS) / ".." / ".." / "tillerwise-core" / "fuzz" / "corpus";
        std::ifstream in(corpus / "vtk_records" / "rtk.vtk", std::ios::binary);
        return repeated_to({std::istreambuf_iterator<char>(in), {}}, bytes);
    };
    add("corpus-rtk-x4MB", [corpus_rtk] { return corpus_rtk(4'000'000); }, 6);
    add("corpus-rtk-x100MB", [corpus_rtk] { return corpus_rtk(100'000'000); }, 2);

    const auto road = [](const char* name, std::function<std::vector<uint8_t>(int)> make) {
        benchmark::RegisterBenchmark((std::string("BM_VtkImportRoadMemory/") + name).c_str(),
                                     [make](benchmark::State& s) {
                                         tillerwise::bench::report_import_road(s, "vtk", {make(1), make(2), make(4)}, make(0));
                                     })
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(1);
    };
    // Scale 0 is the small file each run stages first.
    road("generated", [](int k) { return rtk_log(k == 0 ? 1000 : 100'000 * k); });
    road("corpus-rtk", [corpus_rtk](int k) { return corpus_rtk(k == 0 ? 1 : 4'000'000 * static_cast<std::size_t>(k)); });
    return true;
}();

}  // namespace
