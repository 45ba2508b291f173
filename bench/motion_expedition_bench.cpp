// Motion alignment and the two readers that use it, each beside its yardstick in the same
// iterations (fastest run of each side, alternating order):
// - BM_AlignMotionVsStableSort: align_motion_samples on 1,000,000 samples (a fix every tenth,
//   motion between, a few neighbours out of order) over a stable sort of the same samples by
//   (time, index); `x_sort`.
// - BM_ExpeditionKeyed1MVs100k: a keyed Expedition log of two boats (boat 2 a joined feed with
//   the same positions every fifth line and wind lines of its own between) imported to SW2 v4
//   at 1,000,000 lines over the same log at 100,000 lines; `x_100k`.
// - BM_WakeLoggerAndroidVsGeneric: a 1,000,000-row WakeLogger Android file (GPS with motion and
//   motion-only rows alternating) over the generic track CSV import of the same rows;
//   `x_generic`.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "import_vs_generic.hpp"
#include "imports/motion/motion_alignment.hpp"

namespace imports = tillerwise::core::imports;

namespace {

constexpr int64_t kMotionT0 = 1'714'557'600'000;  // 2024-05-01T10:00:00Z

double motion_seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::vector<imports::MotionSample> motion_bench_samples(std::size_t n) {
    std::vector<imports::MotionSample> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        imports::MotionSample& s = out[i];
        s.input_index = i;
        s.time_ms = kMotionT0 + static_cast<int64_t>(i) * 100;
        if (i % 10 == 0) {
            s.latitude = {true, 45.5 + i * 1e-6};
            s.longitude = {true, 5.25 + i * 1.3e-6};
            s.sog = {true, 6.5 + (i % 17) * 0.05};
            s.cog = {true, 270 + (i % 23) * 0.1};
        }
        s.heel = {true, 12 + (i % 13) * 0.1};
        s.pitch = {true, 1 + (i % 7) * 0.1};
    }
    for (std::size_t i = 7; i + 1 < n; i += 97) std::swap(out[i].time_ms, out[i + 1].time_ms);
    return out;
}

void BM_AlignMotionVsStableSort(benchmark::State& state) {
    const std::vector<imports::MotionSample> samples = motion_bench_samples(1'000'000);
    double align = 1e300, sort = 1e300;
    bool align_first = true;
    const auto time_align = [&] {
        std::vector<imports::MotionSample> copy = samples;
        const auto start = std::chrono::steady_clock::now();
        imports::MotionAlignmentResult r = imports::align_motion_samples(std::move(copy), 1000, 5000);
        align = std::min(align, motion_seconds_since(start));
        benchmark::DoNotOptimize(r);
    };
    const auto time_sort = [&] {
        std::vector<imports::MotionSample> copy = samples;
        const auto start = std::chrono::steady_clock::now();
        std::stable_sort(copy.begin(), copy.end(), [](const imports::MotionSample& a, const imports::MotionSample& b) {
            return a.time_ms != b.time_ms ? a.time_ms < b.time_ms : a.input_index < b.input_index;
        });
        sort = std::min(sort, motion_seconds_since(start));
        benchmark::DoNotOptimize(copy);
    };
    for (auto _ : state) {
        if (align_first) time_align();
        time_sort();
        if (!align_first) time_align();
        align_first = !align_first;
    }
    state.counters["x_sort"] = align / sort;
    state.counters["align_ms"] = align * 1000.0;
    state.counters["sort_ms"] = sort * 1000.0;
}
BENCHMARK(BM_AlignMotionVsStableSort)->Unit(benchmark::kMillisecond)->Iterations(4);

std::string expedition_ticks(int64_t ms) {
    return std::to_string(ms * 10000 + 116444736000000000LL);
}

// `lines` lines: boat 1 at 10 Hz; every fifth of its lines boat 2 writes the same position with
// its wind, and boat 2 writes a wind line of its own 50 ms after each of its position lines.
std::vector<uint8_t> expedition_bench_log(int lines) {
    std::string text = "!Boat,Utc,BSP,AWS,AWA,Lat,Lon,COG,SOG,TWD\n!boat,!utc,1,3,4,48,49,50,51,27\n!v11\n!Log=V3\n";
    text.reserve(static_cast<std::size_t>(lines) * 80);
    char line[256];
    int written = 0;
    for (int i = 0; written < lines; ++i) {
        const int64_t ms = kMotionT0 + int64_t{i} * 100;
        const double lat = 45.5 + i * 1e-6;
        const double lon = 5.25 + i * 1.3e-6;
        const std::string t = expedition_ticks(ms);
        int n = std::snprintf(line, sizeof line, "1,%s,48,%.7f,49,%.7f,50,%.1f,51,%.2f,1,%.2f\n", t.c_str(), lat, lon,
                              270 + (i % 23) * 0.1, 6.5 + (i % 17) * 0.05, 6.1 + (i % 11) * 0.05);
        text.append(line, static_cast<std::size_t>(n));
        ++written;
        if (i % 5 == 0 && written < lines) {
            n = std::snprintf(line, sizeof line, "2,%s,48,%.7f,49,%.7f,3,%.1f,4,%.1f\n", t.c_str(), lat, lon,
                              14 + (i % 9) * 0.1, 40 + (i % 5) * 1.0);
            text.append(line, static_cast<std::size_t>(n));
            ++written;
        }
        if (i % 5 == 0 && written < lines) {
            n = std::snprintf(line, sizeof line, "2,%s,3,%.1f,27,%.1f\n", expedition_ticks(ms + 50).c_str(),
                              14 + (i % 9) * 0.1, 200 + (i % 13) * 0.5);
            text.append(line, static_cast<std::size_t>(n));
            ++written;
        }
    }
    return std::vector<uint8_t>(text.begin(), text.end());
}

void BM_ExpeditionKeyed1MVs100k(benchmark::State& state) {
    const std::vector<uint8_t> large = expedition_bench_log(1'000'000);
    const std::vector<uint8_t> small = expedition_bench_log(100'000);
    double big = 1e300, little = 1e300;
    bool big_first = true;
    for (auto _ : state) {
        if (big_first) big = std::min(big, tillerwise::bench::import_seconds("expedition-csv", large, state));
        little = std::min(little, tillerwise::bench::import_seconds("expedition-csv", small, state));
        if (!big_first) big = std::min(big, tillerwise::bench::import_seconds("expedition-csv", large, state));
        big_first = !big_first;
    }
    state.counters["x_100k"] = big / little;
    state.counters["lines_1m_ms"] = big * 1000.0;
    state.counters["lines_100k_ms"] = little * 1000.0;
}
BENCHMARK(BM_ExpeditionKeyed1MVs100k)->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_WakeLoggerAndroidVsGeneric(benchmark::State& state) {
    constexpr int kRows = 1'000'000;
    std::string src = "#Team: Blue\n#BoatNo: 4\n#Source: WakeLoggerRaw\n#Interval: 100\n"
                      "timestamp,latitude,longitude,sog,cog,heel,pitch\n";
    std::string gen = "Time,Lat,Lon,sog,cog,heel,pitch\n";
    src.reserve(static_cast<std::size_t>(kRows) * 75);
    gen.reserve(static_cast<std::size_t>(kRows) * 75);
    char line[256];
    for (int i = 0; i < kRows; ++i) {
        const int64_t in_day = int64_t{i} * 100 + 10 * 3'600'000;
        char iso[40];
        std::snprintf(iso, sizeof iso, "2024-05-01T%02d:%02d:%02d.%03dZ", static_cast<int>(in_day / 3'600'000),
                      static_cast<int>(in_day / 60'000 % 60), static_cast<int>(in_day / 1000 % 60),
                      static_cast<int>(in_day % 1000));
        const double heel = 12 + (i % 13) * 0.1, pitch = 1 + (i % 7) * 0.1;
        int n;
        if (i % 2 == 0) {
            n = std::snprintf(line, sizeof line, "%s,%.7f,%.7f,%.2f,%.1f,%.1f,%.1f\n", iso, 45.5 + i * 1e-6,
                              5.25 + i * 1.3e-6, 6.5 + (i % 17) * 0.05, 270 + (i % 23) * 0.1, heel, pitch);
        } else {
            n = std::snprintf(line, sizeof line, "%s,,,,,%.1f,%.1f\n", iso, heel, pitch);
        }
        src.append(line, static_cast<std::size_t>(n));
        gen.append(line, static_cast<std::size_t>(n));
    }
    tillerwise::bench::run_import_vs_generic(state, "wakelogger-android-csv", std::vector<uint8_t>(src.begin(), src.end()),
                                             std::vector<uint8_t>(gen.begin(), gen.end()), "android");
}
BENCHMARK(BM_WakeLoggerAndroidVsGeneric)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
