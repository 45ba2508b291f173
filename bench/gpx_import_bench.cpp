// The GPX import from source bytes to the finished SW2 v4 file against GPSBabel reading the same
// file to CSV (`gpsbabel -i gpx -f FILE -o unicsv -F /dev/null`), both as whole processes: our
// side is `tw_import_file gpx FILE /dev/null` (bench/cli), which reads the file and imports it
// through the application's native import route. Each real GPX file is measured, and a GPX of
// about 80 MB made by repeating the track segment of a real recorder file (each copy shifted in
// time after the previous one). The runs alternate, ours then GPSBabel's; the counters are the
// medians over the pairs: "x_gpsbabel" is GPSBabel's wall time over ours (the target is at least
// 3), "peak_MiB" and "gpsbabel_peak_MiB" each process's own peak resident memory (VmHWM, in
// runs of their own: see process_run.hpp) and "peak_vs_gpsbabel" ours over GPSBabel's (the
// target is at most 1). BM_GpxImportToSw2V4 times the import alone, in process.
// BM_GpxRepeatingClockRowScaling imports, in process, a GPX whose logger clock starts again
// after a stretch of points a second apart and logs the next stretch, 5 km away, every 3 s:
// in time order every fourth row is a jump and return with an impossible step, none of them
// next to another, so the integrity analysis meets thousands of issues that join none before
// them. Three sizes in each iteration (n, 2n and 4n points); x_2x and x_4x are the larger
// sizes' times over the smallest's (linear: 2 and 4; target x_4x at most 4.4).

#include "process_run.hpp"
#include "real_logs.hpp"
#include "temp_files.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "import_scaling.hpp"
#include "imports/source_import.hpp"
#include "text/datetime_text.hpp"

namespace imports = tillerwise::core::imports;
namespace text = tillerwise::core::text;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kLargeBytes = std::size_t{80} << 20;
constexpr int kPairs = 9;

using tillerwise::bench::real_logs;

std::string iso_time(int64_t ms) {
    const int64_t days = ms / 86'400'000;
    const int64_t sod = ms % 86'400'000 / 1000;
    const text::CivilDate date = text::civil_from_days(days);
    const auto y = static_cast<long long>(date.year);
    const auto m = static_cast<long long>(date.month), d = static_cast<long long>(date.day);
    char out[32];
    std::snprintf(out, sizeof out, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", y, m, d, static_cast<long long>(sod / 3600),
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
        times.push_back(text::parse_iso_datetime_ms(segment.substr(t + 6, te - t - 6)).value_or(0));
        pos = te;
    }
    pieces.push_back(segment.substr(pos));
    const int64_t span = times.empty() ? 0 : times.back() - times.front() + 1000;
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<gpx version=\"1.1\" creator=\"bench\" xmlns=\"http://www.topografix.com/GPX/1/1\">\n"
                      "  <trk>\n    <name>bench</name>\n    ";
    out.reserve(kLargeBytes + segment.size() * 2);
    for (int64_t copy = 0; out.size() < kLargeBytes; ++copy) {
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

// The large file, written once under a name of this run; removed at exit.
const fs::path& large_file() {
    static const fs::path path = [] {
        const std::string text = large_gpx();
        if (text.empty()) return fs::path();
        fs::path p = tillerwise::bench::unique_temp_path("large.gpx");
        std::ofstream(p, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
        return p;
    }();
    return path;
}

using tillerwise::bench::median;
using tillerwise::bench::ProcessRun;
using tillerwise::bench::run_process;

void BM_GpxWholeProcessVsGpsbabel(benchmark::State& state, const fs::path& file) {
    if (file.empty() || !fs::exists(file)) {
        state.SkipWithError("GPX file not found (TW_REAL_LOGS)");
        return;
    }
    const std::vector<std::string> ours = {TW_IMPORT_FILE_CLI, "gpx", file.string(), "/dev/null"};
    const std::vector<std::string> babel = {"gpsbabel", "-i", "gpx", "-f", file.string(), "-o", "unicsv", "-F",
                                            "/dev/null"};
    std::vector<double> ratios, our_walls;
    for (auto _ : state) {
        // One unmeasured pair warms the file cache and the programs.
        run_process(ours);
        run_process(babel);
        for (int pair = 0; pair < kPairs; ++pair) {
            const ProcessRun a = run_process(ours);
            const ProcessRun b = run_process(babel);
            if (!a.ok || !b.ok) {
                state.SkipWithError(a.ok ? "gpsbabel failed or is not installed" : "tw_import_file failed");
                return;
            }
            ratios.push_back(b.wall_s / a.wall_s);
            our_walls.push_back(a.wall_s);
        }
        state.SetIterationTime(median(our_walls));
    }
    // The peaks are each process's own, measured in runs of their own (outside the timed pairs).
    const ProcessRun own = tillerwise::bench::run_import_file_own_peak(ours);
    const double babel_peak = tillerwise::bench::traced_peak_bytes(babel);
    if (!own.ok || own.own_peak_bytes <= 0 || babel_peak <= 0) {
        state.SkipWithError("peak memory could not be read");
        return;
    }
    constexpr double kMiB = 1024.0 * 1024.0;
    state.counters["x_gpsbabel"] = median(ratios);
    state.counters["peak_MiB"] = own.own_peak_bytes / kMiB;
    state.counters["gpsbabel_peak_MiB"] = babel_peak / kMiB;
    state.counters["peak_vs_gpsbabel"] = own.own_peak_bytes / babel_peak;
    state.counters["MB"] = static_cast<double>(fs::file_size(file)) / 1e6;
}

const bool kRegistered = [] {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(real_logs() / "gpx", ec)) {
        if (entry.path().extension() == ".gpx") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
        benchmark::RegisterBenchmark(("BM_GpxWholeProcessVsGpsbabel/" + f.filename().string()).c_str(),
                                     [f](benchmark::State& s) { BM_GpxWholeProcessVsGpsbabel(s, f); })
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(1);
    }
    benchmark::RegisterBenchmark("BM_GpxWholeProcessVsGpsbabel/large-80MB",
                                 [](benchmark::State& s) { BM_GpxWholeProcessVsGpsbabel(s, large_file()); })
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(1);
    return true;
}();

void BM_GpxImportToSw2V4(benchmark::State& state) {
    static const std::vector<uint8_t> bytes = [] {
        const std::string text = large_gpx();
        return std::vector<uint8_t>(text.begin(), text.end());
    }();
    if (bytes.empty()) {
        state.SkipWithError("real GPX file not found (TW_REAL_LOGS)");
        return;
    }
    double rows = 0;
    for (auto _ : state) {
        // The request owns its bytes: the copy is made outside the timed part.
        state.PauseTiming();
        imports::NativeImportSourceRequest request;
        request.provider_id = "gpx";
        request.file_name = "bench.gpx";
        request.bytes = bytes;
        state.ResumeTiming();
        auto r = imports::parse_native_import_source(std::move(request), 1.8e12);
        if (!r || r->bytes.empty()) {
            state.SkipWithError(r ? "no SW2 bytes" : r.error().c_str());
            return;
        }
        rows = r->summary.find("rows")->to_double();
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
    state.counters["rows"] = rows;
    state.counters["MB"] = static_cast<double>(bytes.size()) / 1e6;
}
BENCHMARK(BM_GpxImportToSw2V4)->Unit(benchmark::kMillisecond)->Iterations(3);

// `first` points a second apart, then as many again every 3 s from the same clock start.
std::vector<uint8_t> repeating_clock_gpx(int first) {
    constexpr int64_t kStartMs = 1'717'200'000'000;
    std::string out = "<?xml version=\"1.0\"?>\n<gpx version=\"1.1\" creator=\"logger\"><trk><trkseg>\n";
    char point[160];
    const auto add = [&](double lat, double lon, int64_t ms) {
        const int n = std::snprintf(point, sizeof point, "<trkpt lat=\"%.7f\" lon=\"%.7f\"><time>%s</time></trkpt>\n", lat,
                                    lon, iso_time(ms).c_str());
        out.append(point, static_cast<std::size_t>(n));
    };
    for (int i = 0; i < first; ++i) add(50.0 + 0.01 * std::sin(i / 900.0), 5.0 + 0.01 * std::cos(i / 900.0), kStartMs + 1000LL * i);
    for (int i = 0; i < first; ++i) {
        const int s = 3 * i;
        add(50.045 + 0.01 * std::sin(s / 900.0), 5.0 + 0.01 * std::cos(s / 900.0), kStartMs + 1000LL * s);
    }
    out += "</trkseg></trk></gpx>\n";
    return {out.begin(), out.end()};
}

void BM_GpxRepeatingClockRowScaling(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<uint8_t> files[3] = {repeating_clock_gpx(n), repeating_clock_gpx(2 * n), repeating_clock_gpx(4 * n)};
    double issues = 0;
    tillerwise::bench::time_import_sizes(state, "gpx", "restart.gpx", files,
                                         [&](const imports::NativeImportSourceResult& r, int k) {
                                             if (k != 2) return std::string();
                                             issues = 0;
                                             const auto* counts = r.diagnostics.find("logIntegrity")->find("issueCounts");
                                             for (const auto& [code, count] : counts->members()) issues += count.to_double();
                                             return std::string();
                                         });
    state.counters["points_4x"] = 8.0 * n;
    state.counters["issues_4x"] = issues;
}
BENCHMARK(BM_GpxRepeatingClockRowScaling)->Arg(25'000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
