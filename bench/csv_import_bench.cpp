// Throughput of the CSV readers from source bytes to the parser result: a generic track CSV and
// an own-export custom CSV of 200,000 rows at 10 Hz with eight instrument channels (about
// 15 MB), the generic log on to its SW2 v4 file, and the time-cell interpreter alone.
// BM_DenseCsvImportPeak imports dense generic track CSVs of about 50 MB as a whole process
// (`tw_import_file`, bench/cli) and reports its own peak resident memory over the input size
// (`peak_x_input`, the input it reads included; target at most 3): 100 single-digit columns
// (each two-byte cell becomes a four-byte value) and 60 columns of two decimals.
// BM_SailGpCsvBoat reads a 4-hour SailGP boat at 10 Hz (144,000 rows, about 45 MB: the rows of
// the real USA log, each second written as ten rows 100 ms apart, looped) with the SailGP reader
// alone (`reader`) and on to its SW2 v4 file (`to_sw2`).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "imports/csv/custom_csv.hpp"
#include "imports/csv/generic_track_csv.hpp"
#include "imports/recorder_csv/recorder_csv.hpp"
#include "imports/road/timestamp_text.hpp"
#include "imports/source_import.hpp"
#include "process_run.hpp"
#include "real_logs.hpp"
#include "temp_files.hpp"

namespace imports = tillerwise::core::imports;

namespace {

constexpr int kRows = 200'000;

std::string csv_log(bool own_export) {
    std::string out;
    if (own_export) out += "#Type:Tillerwise\n#FormatVersion:1\n#Metadata:{\"headerTitle\":\"Bench\"}\n";
    out += own_export ? "ISODateTimeUTC" : "Time";
    out += ",Lat,Lon,SOG,COG,Heading,Heel,BSP,AWS,AWA,TWS\n";
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    char line[256];
    for (int i = 0; i < kRows; ++i) {
        const int64_t ms = 1'715'000'000'000 + int64_t{i} * 100;
        const double lat = 45.5 + i * 1e-6;
        const double lon = -3.25 + i * 1.3e-6;
        int n;
        if (own_export) {
            const int64_t sod = ms / 1000 % 86'400;  // the rows stay within 2024-05-06
            n = std::snprintf(line, sizeof line, "2024-05-06T%02d:%02d:%02d.%03dZ", static_cast<int>(sod / 3600),
                              static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60), static_cast<int>(ms % 1000));
        } else {
            n = std::snprintf(line, sizeof line, "%lld", static_cast<long long>(ms));
        }
        out.append(line, static_cast<std::size_t>(n));
        n = std::snprintf(line, sizeof line, ",%.7f,%.7f,%.2f,%.1f,%.1f,%.1f,%.2f,%.1f,%.1f,%.1f\n", lat, lon,
                          6.5 + noise(rng), 270 + noise(rng), 268 + noise(rng), 12 + noise(rng), 6.2 + noise(rng),
                          14 + noise(rng), 38 + noise(rng), 11 + noise(rng));
        out.append(line, static_cast<std::size_t>(n));
    }
    return out;
}

const std::vector<uint8_t>& source(bool own_export) {
    static const std::vector<uint8_t> generic = [] {
        const std::string text = csv_log(false);
        return std::vector<uint8_t>(text.begin(), text.end());
    }();
    static const std::vector<uint8_t> own = [] {
        const std::string text = csv_log(true);
        return std::vector<uint8_t>(text.begin(), text.end());
    }();
    return own_export ? own : generic;
}

void BM_GenericTrackCsvImport(benchmark::State& state) {
    const std::vector<uint8_t>& bytes = source(false);
    for (auto _ : state) {
        auto r = imports::parse_generic_track_csv_import(bytes, "bench.csv", std::nullopt);
        if (!r || r->row_count != kRows) state.SkipWithError("import failed");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kRows,
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GenericTrackCsvImport)->Unit(benchmark::kMillisecond);

void BM_CustomCsvOwnExportImport(benchmark::State& state) {
    const std::vector<uint8_t>& bytes = source(true);
    for (auto _ : state) {
        auto r = imports::parse_custom_csv_import(bytes, "bench.csv", std::nullopt);
        if (!r || r->row_count != kRows) state.SkipWithError("import failed");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kRows,
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CustomCsvOwnExportImport)->Unit(benchmark::kMillisecond);

// One pass of `bytes` through the whole import road, SW2 v4 finalisation included.
void import_through_road(benchmark::State& state, const char* provider, const char* file_name, const std::vector<uint8_t>& bytes) {
    imports::NativeImportSourceRequest request;
    request.provider_id = provider;
    request.file_name = file_name;
    request.bytes = bytes;
    auto r = imports::parse_native_import_source(std::move(request), 1.8e12);
    if (!r) state.SkipWithError("import failed");
    benchmark::DoNotOptimize(r);
}

// The same generic log through the whole import road, SW2 v4 finalisation included.
void BM_GenericTrackCsvToSw2V4(benchmark::State& state) {
    const std::vector<uint8_t>& bytes = source(false);
    for (auto _ : state) import_through_road(state, "generic-track-csv", "bench.csv", bytes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_GenericTrackCsvToSw2V4)->Unit(benchmark::kMillisecond);

constexpr int kBoatRows = 144'000;

// The boat's CSV, or nothing without the real logs.
const std::vector<uint8_t>& sailgp_boat() {
    static const std::vector<uint8_t> bytes = [] {
        std::ifstream in(tillerwise::bench::real_logs() / "sailgp" / "USA.csv", std::ios::binary);
        std::vector<std::string> rows;
        std::string header;
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty()) continue;
            if (header.empty()) header = line;
            else rows.push_back(line);
        }
        std::vector<uint8_t> out;
        if (rows.empty()) return out;
        // The time is the second column ("DATETIME").
        std::string text = header + "\n";
        text.reserve(std::size_t{48} << 20);
        char time[32];
        for (int n = 0; n < kBoatRows; ++n) {
            const std::string& row = rows[static_cast<std::size_t>(n / 10) % rows.size()];
            const std::size_t a = row.find(',');
            const std::size_t b = row.find(',', a + 1);
            const int second = 3 * 3600 + 6 * 60 + n / 10;
            const int t = std::snprintf(time, sizeof time, "2025-01-19 %02d:%02d:%02d.%d", second / 3600, second / 60 % 60,
                                        second % 60, n % 10);
            text.append(row, 0, a + 1).append(time, static_cast<std::size_t>(t)).append(row, b, std::string::npos);
            text += '\n';
        }
        out.assign(text.begin(), text.end());
        return out;
    }();
    return bytes;
}

void BM_SailGpCsvBoat(benchmark::State& state, bool to_sw2) {
    const std::vector<uint8_t>& bytes = sailgp_boat();
    if (bytes.empty()) {
        state.SkipWithError("no real SailGP log");
        return;
    }
    for (auto _ : state) {
        if (to_sw2) {
            import_through_road(state, "sailgp-csv", "USA.csv", bytes);
        } else {
            auto r = imports::parse_sailgp_csv_import(bytes, "USA.csv", std::nullopt, {});
            if (!r || r->row_count != kBoatRows) state.SkipWithError("import failed");
            benchmark::DoNotOptimize(r);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBoatRows,
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_SailGpCsvBoat, reader, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SailGpCsvBoat, to_sw2, true)->Unit(benchmark::kMillisecond);

void BM_TimestampInterpreterIso(benchmark::State& state) {
    std::vector<std::string> cells;
    for (int i = 0; i < 1000; ++i) cells.push_back("2024-05-06T12:" + std::to_string(10 + i % 50) + ":21.250Z");
    for (auto _ : state) {
        imports::TimestampInterpreter interpreter = imports::make_timestamp_interpreter({});
        for (const std::string& cell : cells) benchmark::DoNotOptimize(imports::interpret_timestamp(interpreter, cell));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
}
BENCHMARK(BM_TimestampInterpreterIso);

// A generic track CSV of about `bytes` bytes: time, position and `columns` value columns, each
// cell a single digit (`digits`) or a number with two decimals.
std::string dense_csv(std::size_t bytes, int columns, bool digits) {
    std::string out = "timestamp,lat,lon";
    for (int c = 0; c < columns; ++c) out += ",c" + std::to_string(c);
    out += '\n';
    out.reserve(bytes + 4096);
    std::mt19937 rng(11);
    char cell[64];
    for (int64_t i = 0; out.size() < bytes; ++i) {
        int n = std::snprintf(cell, sizeof cell, "%lld,%.6f,%.6f", static_cast<long long>(1'715'000'000'000 + i * 100),
                              50.0 + i * 1e-6, -1.0 - i * 1e-6);
        out.append(cell, static_cast<std::size_t>(n));
        for (int c = 0; c < columns; ++c) {
            n = digits ? std::snprintf(cell, sizeof cell, ",%u", static_cast<unsigned>(rng() % 10))
                       : std::snprintf(cell, sizeof cell, ",%.2f", static_cast<double>(rng() % 10000) / 100.0);
            out.append(cell, static_cast<std::size_t>(n));
        }
        out += '\n';
    }
    return out;
}

void BM_DenseCsvImportPeak(benchmark::State& state, int columns, bool digits) {
    const std::string text = dense_csv(std::size_t{50} << 20, columns, digits);
    const std::filesystem::path file = tillerwise::bench::TempFiles::instance().make("dense.csv");
    std::ofstream(file, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
    const std::vector<std::string> argv = {TW_IMPORT_FILE_CLI, "generic-track-csv", file.string(), "/dev/null"};
    double peak = 0;
    for (auto _ : state) {
        const tillerwise::bench::ProcessRun run = tillerwise::bench::run_import_file_own_peak(argv);
        if (!run.ok || run.own_peak_bytes <= 0) {
            state.SkipWithError("tw_import_file failed");
            return;
        }
        state.SetIterationTime(run.wall_s);
        peak = std::max(peak, run.own_peak_bytes);
    }
    state.counters["peak_x_input"] = peak / static_cast<double>(text.size());
    state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK_CAPTURE(BM_DenseCsvImportPeak, digits_100, 100, true)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_DenseCsvImportPeak, decimals_60, 60, false)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

}  // namespace
