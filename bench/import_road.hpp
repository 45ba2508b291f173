#pragma once
// The road of a file dropped on the page, as whole processes (`tw_stage_import`): its memory and
// its answer's size at three sizes of one kind of file. Each run stages a small file of the same
// kind first, so that the figures start from a program that has imported before.
//
// Counters, for each size k (1x, 2x, 4x): peak_x_target_kx, the stage's peak over its resident
// memory before the file was read, over the SW2 files' size plus four times the file's (target
// at most 1); reply_x_sw2_kx, the stage's answer over the SW2 files (target at most 2);
// commit_x_target_kx, the same as the first for the commit that sends back each stage's metadata
// with one member changed; road_s_kx, the run's wall time.

#include "process_run.hpp"
#include "temp_files.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tillerwise::bench {

struct ImportRoadRun {
    bool ok = false;
    double wall_s = 0;
    double before = 0;
    double stage_peak = 0;
    double commit_peak = 0;
    double reply_bytes = 0;
    double sw2_bytes = 0;
};

inline std::filesystem::path write_bench_file(const std::vector<uint8_t>& bytes, const char* name) {
    const std::filesystem::path path = unique_temp_path(name);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
}

#ifdef TW_STAGE_IMPORT_CLI
inline ImportRoadRun run_import_road(const std::string& provider, const std::filesystem::path& file,
                                     const std::filesystem::path& warm) {
    const std::string figures = unique_temp_path("road.txt").string();
    setenv("TW_PEAK_RSS_FILE", figures.c_str(), 1);
    setenv("TW_WARM_FILE", warm.c_str(), 1);
    const ProcessRun run = run_process({TW_STAGE_IMPORT_CLI, provider, file.string(), "--commit"});
    unsetenv("TW_PEAK_RSS_FILE");
    unsetenv("TW_WARM_FILE");
    ImportRoadRun out;
    if (std::FILE* f = std::fopen(figures.c_str(), "r")) {
        unsigned long long v[5] = {};
        out.ok = run.ok && std::fscanf(f, "%llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4]) == 5;
        std::fclose(f);
        out.before = static_cast<double>(v[0]);
        out.stage_peak = static_cast<double>(v[1]);
        out.commit_peak = static_cast<double>(v[2]);
        out.reply_bytes = static_cast<double>(v[3]);
        out.sw2_bytes = static_cast<double>(v[4]);
    }
    out.wall_s = run.wall_s;
    return out;
}
#endif

// The road of `files` (1x, 2x and 4x of one kind), each after `warm`, reported as above.
inline void report_import_road(benchmark::State& state, const std::string& provider,
                               const std::vector<std::vector<uint8_t>>& files, const std::vector<uint8_t>& warm) {
#ifdef TW_STAGE_IMPORT_CLI
    const std::filesystem::path warm_file = write_bench_file(warm, "warm.bin");
    std::vector<std::filesystem::path> paths;
    for (const auto& bytes : files) paths.push_back(write_bench_file(bytes, "road.bin"));
    std::vector<ImportRoadRun> runs(files.size());
    for (auto _ : state) {
        double total = 0;
        for (std::size_t i = 0; i < files.size(); ++i) {
            runs[i] = run_import_road(provider, paths[i], warm_file);
            if (!runs[i].ok) {
                state.SkipWithError("tw_stage_import failed");
                return;
            }
            total += runs[i].wall_s;
        }
        state.SetIterationTime(total);
    }
    const char* names[] = {"1x", "2x", "4x"};
    for (std::size_t i = 0; i < runs.size() && i < 3; ++i) {
        const ImportRoadRun& r = runs[i];
        const double target = r.sw2_bytes + 4.0 * static_cast<double>(files[i].size());
        const std::string k = names[i];
        state.counters["MB_" + k] = static_cast<double>(files[i].size()) / 1e6;
        state.counters["sw2_MB_" + k] = r.sw2_bytes / 1e6;
        state.counters["peak_x_target_" + k] = (r.stage_peak - r.before) / target;
        state.counters["reply_x_sw2_" + k] = r.reply_bytes / r.sw2_bytes;
        state.counters["commit_x_target_" + k] = (r.commit_peak - r.before) / target;
        state.counters["road_s_" + k] = r.wall_s;
    }
    std::error_code ec;
    for (const auto& p : paths) std::filesystem::remove(p, ec);
    std::filesystem::remove(warm_file, ec);
#else
    (void)provider;
    (void)files;
    (void)warm;
    state.SkipWithError("tw_stage_import is not built");
#endif
}

}  // namespace tillerwise::bench
