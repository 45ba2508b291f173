// Throughput of the NMEA import from source bytes to the finished SW2 v4 file, on the racing
// sailboat logs of the real-log folder (TW_REAL_LOGS, else test-data/real-logs of the
// repository) repeated to about 100 MB, each round moved on by a year so its rows stay apart;
// and GPSBabel reading the same file to CSV, less its time on an empty file. Both are skipped
// when the logs (or gpsbabel) are missing. Both rates are on wall-clock time.

#include "real_logs.hpp"
#include "temp_files.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "imports/road/csv_text.hpp"
#include "imports/source_import.hpp"

namespace imports = tillerwise::core::imports;
namespace fs = std::filesystem;

using tillerwise::bench::unique_temp_path;

namespace {

constexpr std::size_t kTargetBytes = 100u << 20;

using tillerwise::bench::real_logs;

std::string checksummed(std::string_view body) {
    uint8_t sum = 0;
    for (const char c : body) sum ^= static_cast<uint8_t>(c);
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X", sum);
    return "$" + std::string(body) + tail;
}

// The line with the year of its RMC date moved on by `years` (other lines unchanged).
std::string shifted_line(std::string_view line, int years) {
    if (years == 0 || line.size() < 7 || line.substr(3, 3) != "RMC") return std::string(line);
    const std::size_t star = line.find('*');
    std::string body(line.substr(1, star == std::string_view::npos ? std::string_view::npos : star - 1));
    std::size_t at = 0;
    for (int field = 0; field < 9 && at != std::string::npos; ++field) {
        at = body.find(',', at);
        if (at != std::string::npos) ++at;
    }
    if (at == std::string::npos || at + 6 > body.size()) return std::string(line);
    const int yy = (body[at + 4] - '0') * 10 + (body[at + 5] - '0') + years;
    if (yy < 0 || yy > 79) return std::string(line);
    body[at + 4] = static_cast<char>('0' + yy / 10);
    body[at + 5] = static_cast<char>('0' + yy % 10);
    return checksummed(body);
}

struct Source {
    std::vector<uint8_t> bytes;
    fs::path file;  // the same bytes on disk, for GPSBabel
    fs::path empty_file;
};

const Source& source() {
    static const Source built = [] {
        Source out;
        std::vector<std::string> logs;
        const fs::path dir = real_logs() / "sailing-nmea";
        if (!fs::is_directory(dir)) return out;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.path().extension() != ".nmea") continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            logs.push_back(text.str());
        }
        std::string all;
        for (int round = 0; all.size() < kTargetBytes && !logs.empty(); ++round) {
            for (const std::string& log : logs) {
                for (const std::string_view line : imports::text_lines(log)) {
                    all += shifted_line(line, round);
                    all += '\n';
                }
            }
        }
        out.bytes.assign(all.begin(), all.end());
        out.file = unique_temp_path("nmea.nmea");
        out.empty_file = unique_temp_path("empty.nmea");
        std::ofstream(out.file, std::ios::binary) << all;
        std::ofstream(out.empty_file, std::ios::binary).flush();
        return out;
    }();
    return built;
}

void BM_NmeaToSw2V4(benchmark::State& state) {
    const Source& src = source();
    if (src.bytes.empty()) {
        state.SkipWithError("real NMEA logs not found");
        return;
    }
    uint64_t rows = 0;
    for (auto _ : state) {
        imports::NativeImportSourceRequest request;
        request.provider_id = "nmea";
        request.file_name = "bench.nmea";
        request.bytes = src.bytes;
        auto r = imports::parse_native_import_source(std::move(request), 1.8e12);
        if (!r) {
            state.SkipWithError(r.error().c_str());
            return;
        }
        if (const auto* n = r->summary.find("rows")) rows = n->as_unsigned();
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.bytes.size()));
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["MB"] = static_cast<double>(src.bytes.size()) / 1e6;
}
BENCHMARK(BM_NmeaToSw2V4)->UseRealTime()->Unit(benchmark::kMillisecond);

double run_seconds(const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return status == 0 ? elapsed.count() : -1.0;
}

// GPSBabel on the same bytes, less its start-up (the time on an empty file).
void BM_GpsbabelNmeaToCsv(benchmark::State& state) {
    const Source& src = source();
    if (src.bytes.empty() || std::system("command -v gpsbabel >/dev/null 2>&1") != 0) {
        state.SkipWithError("real NMEA logs or gpsbabel not found");
        return;
    }
    const auto command = [](const fs::path& file) {
        return "gpsbabel -t -i nmea -f '" + file.string() + "' -o unicsv -F /dev/null 2>/dev/null";
    };
    for (auto _ : state) {
        const double empty = run_seconds(command(src.empty_file));
        const double full = run_seconds(command(src.file));
        if (empty < 0 || full < 0) {
            state.SkipWithError("gpsbabel failed");
            return;
        }
        state.SetIterationTime(std::max(full - empty, 1e-6));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.bytes.size()));
}
BENCHMARK(BM_GpsbabelNmeaToCsv)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
