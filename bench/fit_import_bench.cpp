// FIT import benchmarks on a 5 MB FIT file from the test writer: 1 Hz records with the fields of
// garmin-edge-800.fit (timestamp, position, altitude, distance, speed, temperature).
//
// BM_FitDecoderVsGpsbabel: our decoder with the profile decode of every data message, in
// memory, against GPSBabel reading the same file (`gpsbabel -i garmin_fit -f FILE -o unicsv -F
// /dev/null`) less its time on a one-record file; "x_gpsbabel" is GPSBabel's net time over ours
// (the target is at least 2).
// BM_FitImportVsDecoderPlusJson: the whole import to SW2 v4 bytes against our decoder plus our
// JSON writer writing the same archive as text; "x_decoder_json" is the import's time over theirs
// (the target is at most 3). "archive_json_x_file" is the archive text's size over the file's,
// "peak_x_file" the peak resident memory of a whole-process import (tw_import_file) over the
// file's size (the child's own VmHWM; "ru_maxrss_x_file" is what wait4 reports for it, which a
// child started by posix_spawn inherits from this process's higher peak).
// BM_FitWholeProcessVsGpsbabel: `tw_import_file fit FILE /dev/null` (the application's import
// road to the SW2 v4 bytes) against `gpsbabel -i garmin_fit -f FILE -o unicsv -F /dev/null`, both
// as whole processes in pairs whose order alternates, on each real FIT file and on files of 2, 10
// and 50 MB made by repeating the records of garmin-edge-800.fit (CRCs rewritten). "x_gpsbabel"
// is our wall time over GPSBabel's, the median of the pairs (target at most 3); "peak_MiB" our
// own peak resident memory, "out_MB" the SW2 file's size and "peak_x_target" the peak over the
// SW2 size plus four times the FIT file's (target at most 1).
// BM_FitImportRoadMemory: garmin-edge-800.fit's records repeated to 2, 4 and 8 MB on the road of
// a file dropped on the page, as whole processes (bench/import_road.hpp: the stage's peak and
// answer, and the commit's peak).

#include "../tillerwise-core/tests/imports/fit/fit_writer.hpp"
#include "imports/fit/fit_decoder.hpp"
#include "imports/fit/fit_import.hpp"
#include "imports/fit/fit_profile.hpp"
#include "import_road.hpp"
#include "imports/source_import.hpp"
#include "json/writer.hpp"
#include "process_run.hpp"
#include "real_logs.hpp"
#include "temp_files.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <span>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace fit = tillerwise::core::imports::fit;
using fit::testing::FitWriter;
namespace base = fit::testing::base;

std::vector<uint8_t> make_file(size_t target_bytes) {
    FitWriter w;
    w.define(0, 0, {{0, 1, base::kEnum}, {1, 2, base::kUint16}, {2, 2, base::kUint16}, {3, 4, base::kUint32z},
                    {4, 4, base::kUint32}});
    const uint32_t t0 = fit::testing::fit_seconds(1334235238);
    w.data(0, {4, 1, 1169, 3812345678u, t0});
    w.define(1, 20, {{253, 4, base::kUint32}, {0, 4, base::kSint32}, {1, 4, base::kSint32}, {2, 2, base::kUint16},
                     {5, 4, base::kUint32}, {6, 2, base::kUint16}, {13, 1, base::kSint8}});
    const size_t records = target_bytes / 22;
    double lat = 48.1895, lon = 11.8589, distance = 0;
    for (size_t k = 0; k < records; ++k) {
        const double heading = static_cast<double>(k % 3600) / 10.0 * M_PI / 180.0;
        lat += 5e-5 * std::cos(heading);
        lon += 7e-5 * std::sin(heading);
        distance += 5.2;
        w.data(1, {static_cast<uint64_t>(t0 + k),
                   static_cast<uint64_t>(static_cast<uint32_t>(static_cast<int32_t>(lat / 180.0 * 2147483648.0))),
                   static_cast<uint64_t>(static_cast<uint32_t>(static_cast<int32_t>(lon / 180.0 * 2147483648.0))),
                   static_cast<uint64_t>((512.8 + 500 + std::sin(k / 300.0) * 20) * 5),
                   static_cast<uint64_t>(distance * 100), static_cast<uint64_t>(5200 + (k % 700)),
                   static_cast<uint64_t>(static_cast<uint8_t>(static_cast<int8_t>(18 + k % 5)))});
    }
    return w.finish();
}

const std::vector<uint8_t>& big_file() {
    static const std::vector<uint8_t> bytes = make_file(5u << 20);
    return bytes;
}

fs::path write_temp(const std::vector<uint8_t>& bytes, const char* name) {
    fs::path p = tillerwise::bench::unique_temp_path(name);
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
    return p;
}

using tillerwise::bench::median;
using tillerwise::bench::ProcessRun;
using tillerwise::bench::run_process;

std::vector<uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A FIT file of at least `target_bytes` made of the first file's data records repeated, with
// the header's data size and both CRCs written again; empty when the file has no FIT header.
std::vector<uint8_t> repeated_fit(const std::vector<uint8_t>& file, size_t target_bytes) {
    if (file.size() < 14 || (file[0] != 12 && file[0] != 14)) return {};
    const size_t header = file[0];
    const uint32_t data = static_cast<uint32_t>(file[4]) | static_cast<uint32_t>(file[5]) << 8 |
                          static_cast<uint32_t>(file[6]) << 16 | static_cast<uint32_t>(file[7]) << 24;
    if (data == 0 || header + data + 2 > file.size()) return {};
    const size_t copies = std::max<size_t>(1, (target_bytes + data - 1) / data);
    if (copies * data > UINT32_MAX) return {};
    std::vector<uint8_t> out(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(header));
    out.reserve(header + copies * data + 2);
    for (size_t k = 0; k < copies; ++k) {
        out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(header),
                   file.begin() + static_cast<std::ptrdiff_t>(header + data));
    }
    const auto total = static_cast<uint32_t>(copies * data);
    for (int k = 0; k < 4; ++k) out[4 + k] = static_cast<uint8_t>(total >> (8 * k));
    if (header == 14) {
        const uint16_t crc = fit::fit_crc16(std::span<const uint8_t>(out.data(), 12));
        out[12] = static_cast<uint8_t>(crc);
        out[13] = static_cast<uint8_t>(crc >> 8);
    }
    const uint16_t crc = fit::fit_crc16(out);
    out.push_back(static_cast<uint8_t>(crc));
    out.push_back(static_cast<uint8_t>(crc >> 8));
    return out;
}

constexpr int kWholeProcessPairs = 5;

void BM_FitWholeProcessVsGpsbabel(benchmark::State& state, const fs::path& file) {
    if (file.empty() || !fs::exists(file)) {
        state.SkipWithError("FIT file not found (TW_REAL_LOGS)");
        return;
    }
#ifdef TW_IMPORT_FILE_CLI
    const std::vector<std::string> ours = {TW_IMPORT_FILE_CLI, "fit", file.string(), "/dev/null"};
    const std::vector<std::string> babel = {"gpsbabel", "-i", "garmin_fit", "-f", file.string(), "-o", "unicsv", "-F",
                                            "/dev/null"};
    std::vector<double> ratios, our_walls, babel_walls;
    for (auto _ : state) {
        // One unmeasured pair warms the file cache and the programs.
        run_process(ours);
        run_process(babel);
        for (int pair = 0; pair < kWholeProcessPairs; ++pair) {
            ProcessRun a, b;
            if (pair % 2 == 0) {
                a = run_process(ours);
                b = run_process(babel);
            } else {
                b = run_process(babel);
                a = run_process(ours);
            }
            if (!a.ok || !b.ok) {
                state.SkipWithError(a.ok ? "gpsbabel failed or is not installed" : "tw_import_file failed");
                return;
            }
            ratios.push_back(a.wall_s / b.wall_s);
            our_walls.push_back(a.wall_s);
            babel_walls.push_back(b.wall_s);
        }
        state.SetIterationTime(median(our_walls));
    }
    // The peaks and the output's size in runs of their own, outside the timed pairs.
    const ProcessRun own = tillerwise::bench::run_import_file_own_peak(ours);
    const double babel_peak = tillerwise::bench::traced_peak_bytes(babel);
    const double out_bytes = own.output_bytes;
    if (!own.ok || own.own_peak_bytes <= 0) {
        state.SkipWithError("peak memory could not be read");
        return;
    }
    constexpr double kMiB = 1024.0 * 1024.0;
    const double in_bytes = static_cast<double>(fs::file_size(file));
    state.counters["MB"] = in_bytes / 1e6;
    state.counters["x_gpsbabel"] = median(ratios);
    state.counters["ours_s"] = median(our_walls);
    state.counters["gpsbabel_s"] = median(babel_walls);
    state.counters["peak_MiB"] = own.own_peak_bytes / kMiB;
    state.counters["gpsbabel_peak_MiB"] = babel_peak / kMiB;
    state.counters["out_MB"] = out_bytes / 1e6;
    state.counters["peak_x_target"] = own.own_peak_bytes / (out_bytes + 4 * in_bytes);
#else
    state.SkipWithError("tw_import_file is not built");
#endif
}

const bool kWholeProcessRegistered = [] {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(tillerwise::bench::real_logs() / "fit", ec)) {
        // GPSBabel refuses the file with a wrong CRC as the import does.
        if (entry.path().extension() == ".fit" && entry.path().filename() != "lezyne-bad-endian.fit") {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    const auto add = [](const std::string& name, std::function<fs::path()> file) {
        benchmark::RegisterBenchmark(("BM_FitWholeProcessVsGpsbabel/" + name).c_str(),
                                     [file](benchmark::State& s) { BM_FitWholeProcessVsGpsbabel(s, file()); })
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(1);
    };
    for (const fs::path& f : files) add(f.filename().string(), [f] { return f; });
    for (const size_t mb : {2, 10, 50}) {
        add("garmin-edge-800-x" + std::to_string(mb) + "MB", [mb] {
            const auto bytes = repeated_fit(read_file(tillerwise::bench::real_logs() / "fit" / "garmin-edge-800.fit"),
                                            mb * 1000 * 1000);
            return bytes.empty() ? fs::path() : write_temp(bytes, "repeated.fit");
        });
    }
    return true;
}();

template <typename F>
double seconds(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Decoder and profile decode over every item; the number of decoded fields.
size_t decode_all(const std::vector<uint8_t>& bytes) {
    fit::FitDecoder decoder(bytes);
    fit::FitProfileDecoder profile;
    size_t fields = 0;
    while (!decoder.done()) {
        auto item = decoder.next();
        if (!item) std::abort();
        if (item->kind == fit::FitItemKind::data) {
            auto decoded = profile.decode(item->message, decoder);
            if (!decoded) std::abort();
            fields += decoded->fields.size();
        } else if (item->kind == fit::FitItemKind::file_crc) {
            decoder.reset();
            profile.reset();
        }
    }
    return fields;
}

void BM_FitDecoderVsGpsbabel(benchmark::State& state) {
    const std::vector<uint8_t>& bytes = big_file();
    const fs::path file = write_temp(bytes, "big.fit");
    const fs::path one = write_temp(make_file(22), "one.fit");
    const auto babel = [](const fs::path& p) {
        return run_process({"gpsbabel", "-i", "garmin_fit", "-f", p.string(), "-o", "unicsv", "-F", "/dev/null"});
    };
    std::vector<double> ours, theirs, ratios;
    for (auto _ : state) {
        double t_ours = 0;
        t_ours = seconds([&] { benchmark::DoNotOptimize(decode_all(bytes)); });
        const ProcessRun full = babel(file);
        const ProcessRun base_run = babel(one);
        if (!full.ok || !base_run.ok) {
            state.SkipWithError("gpsbabel failed or is not installed");
            return;
        }
        const double net = full.wall_s - base_run.wall_s;
        ours.push_back(t_ours);
        theirs.push_back(net);
        ratios.push_back(net / t_ours);
    }
    state.counters["file_MB"] = static_cast<double>(bytes.size()) / 1e6;
    state.counters["ours_s"] = median(ours);
    state.counters["gpsbabel_net_s"] = median(theirs);
    state.counters["x_gpsbabel"] = median(ratios);
}
BENCHMARK(BM_FitDecoderVsGpsbabel)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_FitImportVsDecoderPlusJson(benchmark::State& state) {
    const std::vector<uint8_t>& bytes = big_file();
    std::vector<double> ratios;
    double archive_bytes = 0;
    for (auto _ : state) {
        namespace imports = tillerwise::core::imports;
        tillerwise::core::json::Value archive;
        imports::NativeImportSourceRequest request;
        request.provider_id = "fit";
        request.file_name = "big.fit";
        request.bytes = bytes;
        // The import's time includes releasing what it made; the archive is taken out (not
        // copied) for the yardstick and released, timed, after it.
        double t_import = seconds([&] {
            auto result = imports::parse_native_import_source(std::move(request), 0);
            if (!result) std::abort();
            benchmark::DoNotOptimize(result->bytes.data());
            archive = std::move(*result->meta.find("extensions")->find("org.tillerwise.fit.v1"));
        });
        const double t_decode = seconds([&] { benchmark::DoNotOptimize(decode_all(bytes)); });
        std::string text;
        const double t_json = seconds([&] { text = tillerwise::core::json::to_text(archive); });
        archive_bytes = static_cast<double>(text.size());
        t_import += seconds([&] { archive = tillerwise::core::json::Value(); });
        ratios.push_back(t_import / (t_decode + t_json));
    }
    state.counters["x_decoder_json"] = median(ratios);
    state.counters["archive_json_x_file"] = archive_bytes / static_cast<double>(bytes.size());
#ifdef TW_IMPORT_FILE_CLI
    // The child's own peak (VmHWM): its ru_maxrss would carry this process's peak from the
    // in-process imports above.
    const fs::path file = write_temp(bytes, "peak.fit");
    const std::vector<std::string> command = {TW_IMPORT_FILE_CLI, "fit", file.string(), "/dev/null"};
    const ProcessRun run = tillerwise::bench::run_import_file_own_peak(command);
    if (run.ok && run.own_peak_bytes > 0) state.counters["peak_x_file"] = run.own_peak_bytes / static_cast<double>(bytes.size());
    if (run.ok) state.counters["ru_maxrss_x_file"] = run.peak_bytes / static_cast<double>(bytes.size());
#endif
}
BENCHMARK(BM_FitImportVsDecoderPlusJson)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_FitImportRoadMemory(benchmark::State& state) {
    const std::vector<uint8_t> edge = read_file(tillerwise::bench::real_logs() / "fit" / "garmin-edge-800.fit");
    if (edge.empty()) {
        state.SkipWithError("FIT file not found (TW_REAL_LOGS)");
        return;
    }
    std::vector<std::vector<uint8_t>> files;
    for (const size_t mb : {2, 4, 8}) files.push_back(repeated_fit(edge, mb * 1000 * 1000));
    tillerwise::bench::report_import_road(state, "fit", files, edge);
}
BENCHMARK(BM_FitImportRoadMemory)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
