// Throughput of the GPX import from source bytes to the finished SW2 v4 file, over a GPX of about
// 100 MB made by repeating the track segment of a real recorder file (each copy shifted in time
// after the previous one), and GPSBabel reading the same file to CSV in the same run
// (`gpsbabel -i gpx -f FILE -o unicsv -F /dev/null`, less its time on an empty GPX). The
// counter "x_gpsbabel" is GPSBabel's net time over ours: the target is at least 3.

#include "real_logs.hpp"
#include "temp_files.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "imports/datetime_text.hpp"
#include "imports/source_import.hpp"

namespace imports = tillerwise::core::imports;
namespace fs = std::filesystem;

using tillerwise::bench::unique_temp_path;

namespace {

constexpr std::size_t kTargetBytes = std::size_t{100} << 20;

using tillerwise::bench::real_logs;

std::string iso_time(int64_t ms) {
    const int64_t days = ms / 86'400'000;
    const int64_t sod = ms % 86'400'000 / 1000;
    // Civil date from days since the epoch (Howard Hinnant's algorithm).
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    char out[32];
    std::snprintf(out, sizeof out, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(y),
                  static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(sod / 3600),
                  static_cast<long long>(sod / 60 % 60), static_cast<long long>(sod % 60));
    return out;
}

// The real file's first track segment, repeated with its times shifted, as one GPX text.
std::string large_gpx() {
    std::ifstream in(real_logs() / "gpx" / "24173415.gpx", std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), {});
    const std::size_t begin = file.find("<trkseg>");
    const std::size_t end = file.find("</trkseg>", begin);
    if (begin == std::string::npos || end == std::string::npos) return {};
    const std::string segment = file.substr(begin, end + 9 - begin);
    // Pieces of the segment between its time texts, and the times.
    std::vector<std::string> pieces;
    std::vector<int64_t> times;
    std::size_t pos = 0;
    while (true) {
        const std::size_t t = segment.find("<time>", pos);
        if (t == std::string::npos) break;
        const std::size_t te = segment.find("</time>", t);
        pieces.push_back(segment.substr(pos, t + 6 - pos));
        times.push_back(imports::parse_iso_datetime_ms(segment.substr(t + 6, te - t - 6)).value_or(0));
        pos = te;
    }
    pieces.push_back(segment.substr(pos));
    const int64_t span = times.empty() ? 0 : times.back() - times.front() + 1000;
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<gpx version=\"1.1\" creator=\"bench\" xmlns=\"http://www.topografix.com/GPX/1/1\">\n"
                      "  <trk>\n    <name>bench</name>\n    ";
    out.reserve(kTargetBytes + segment.size() * 2);
    for (int64_t copy = 0; out.size() < kTargetBytes; ++copy) {
        for (std::size_t i = 0; i < times.size(); ++i) {
            out += pieces[i];
            out += iso_time(times[i] + copy * span);
        }
        out += pieces.back();
        out += "\n    ";
    }
    out += "</trk>\n</gpx>\n";
    return out;
}

const std::vector<uint8_t>& source() {
    static const std::vector<uint8_t> bytes = [] {
        const std::string text = large_gpx();
        return std::vector<uint8_t>(text.begin(), text.end());
    }();
    return bytes;
}

fs::path write_temp(const std::string& name, const std::vector<uint8_t>& bytes) {
    const fs::path path = unique_temp_path(name);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

double gpsbabel_seconds(const fs::path& file) {
    const std::string command = "gpsbabel -i gpx -f '" + file.string() + "' -o unicsv -F /dev/null >/dev/null 2>&1";
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = std::system(command.c_str());
    const auto t1 = std::chrono::steady_clock::now();
    if (rc != 0) return -1.0;
    return std::chrono::duration<double>(t1 - t0).count();
}

// GPSBabel's net time on the large file: the best of three runs, less the best of three on an
// empty GPX (start-up and output).
double gpsbabel_net_seconds() {
    static const double net = [] {
        const fs::path big = write_temp("tillerwise-bench-large.gpx", source());
        const std::string empty_text = "<?xml version=\"1.0\"?>\n<gpx version=\"1.1\" creator=\"bench\"></gpx>\n";
        const fs::path empty = write_temp("tillerwise-bench-empty.gpx",
                                          std::vector<uint8_t>(empty_text.begin(), empty_text.end()));
        double best_big = 1e300;
        double best_empty = 1e300;
        for (int i = 0; i < 3; ++i) {
            const double b = gpsbabel_seconds(big);
            const double e = gpsbabel_seconds(empty);
            if (b < 0 || e < 0) return -1.0;
            best_big = std::min(best_big, b);
            best_empty = std::min(best_empty, e);
        }
        fs::remove(big);
        fs::remove(empty);
        return best_big - best_empty;
    }();
    return net;
}

void BM_GpxImportToSw2V4(benchmark::State& state) {
    const std::vector<uint8_t>& bytes = source();
    if (bytes.empty()) {
        state.SkipWithError("real GPX file not found (TW_REAL_LOGS)");
        return;
    }
    double rows = 0;
    double ours = 0;
    for (auto _ : state) {
        // The request owns its bytes: the copy is made outside the timed part.
        state.PauseTiming();
        imports::NativeImportSourceRequest request;
        request.provider_id = "gpx";
        request.file_name = "bench.gpx";
        request.bytes = bytes;
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        auto r = imports::parse_native_import_source(std::move(request), 1.8e12);
        if (!r || r->bytes.empty()) {
            state.SkipWithError(r ? "no SW2 bytes" : r.error().c_str());
            return;
        }
        rows = r->summary.find("rows")->to_double();
        benchmark::DoNotOptimize(r);
        ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    const double babel = gpsbabel_net_seconds();
    if (babel > 0 && ours > 0) state.counters["x_gpsbabel"] = babel / (ours / static_cast<double>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
    state.counters["rows"] = rows;
    state.counters["MB"] = static_cast<double>(bytes.size()) / 1e6;
}
BENCHMARK(BM_GpxImportToSw2V4)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_GpsbabelGpxToCsv(benchmark::State& state) {
    const std::vector<uint8_t>& bytes = source();
    double net = -1.0;
    for (auto _ : state) {
        net = gpsbabel_net_seconds();
        if (net <= 0) {
            state.SkipWithError("gpsbabel failed or is not installed");
            return;
        }
        state.SetIterationTime(net);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_GpsbabelGpxToCsv)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
