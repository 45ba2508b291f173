// Track geometry store on 24 logs of 36,000 rows: re-installing an unchanged source against a
// memcmp of the referenced buffer prefix, preparing rotated levels on a cache miss against a
// plain loop that rotates the same points into float32 arrays, a cache hit against the miss,
// and the row selection of the four thinned levels on n, 2n and 4n rows. Each pair runs in turn in
// the same iterations; `ratio` is the first side's time over the second's.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "geo/distance.hpp"
#include "geo/rotation.hpp"
#include "track/prepared_store.hpp"
#include "track/rotated_lods.hpp"

namespace track = tillerwise::core::track;
namespace geo = tillerwise::core::geo;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kLogs = 24;
constexpr std::size_t kRows = 36'000;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A boat tacking upwind at 1 Hz with GPS noise, a few stops and a gap.
track::TrackPreparedLogSource append_log(std::vector<uint8_t>& buffer, std::size_t index, std::size_t rows) {
    std::mt19937 rng(static_cast<unsigned>(index + 1));
    std::normal_distribution<double> noise(0.0, 0.4);
    std::vector<double> x(rows), y(rows), ts(rows);
    std::vector<int32_t> seq(rows);
    std::vector<float> cog(rows), heading(rows);
    double px = 100.0 * static_cast<double>(index), py = 0.0, t = 1.7e12;
    for (std::size_t r = 0; r < rows; ++r) {
        const bool port = (r / 180) % 2 == 0;
        const bool stopped = (r % 5000) < 300;
        const double course = (port ? 45.0 : -45.0) * geo::kRadiansPerDegree;
        if (!stopped) {
            px += 3.0 * std::sin(course);
            py += 3.0 * std::cos(course);
        }
        t += (r == rows / 2) ? 120'000.0 : 1000.0;
        x[r] = px + noise(rng);
        y[r] = py + noise(rng);
        ts[r] = t;
        seq[r] = static_cast<int32_t>(r);
        cog[r] = port ? 45.0f : 315.0f;
        heading[r] = port ? 40.0f : 320.0f;
    }
    track::TrackPreparedLogSource log;
    log.logId = "log-" + std::to_string(index);
    log.rowCount = rows;
    log.columns.x = track::append_f64_array(buffer, x);
    log.columns.y = track::append_f64_array(buffer, y);
    log.columns.ts = track::append_f64_array(buffer, ts);
    log.columns.seq = track::append_i32_array(buffer, seq);
    log.columns.cog = track::append_f32_array(buffer, cog);
    log.columns.heading = track::append_f32_array(buffer, heading);
    return log;
}

const track::TrackPreparedSourceRequest& fleet_source() {
    static const track::TrackPreparedSourceRequest source = [] {
        std::vector<uint8_t> buffer;
        std::vector<track::TrackPreparedLogSource> logs;
        for (std::size_t i = 0; i < kLogs; ++i) logs.push_back(append_log(buffer, i, kRows));
        return track::TrackPreparedSourceRequest::make(1, 1, std::move(buffer), std::move(logs));
    }();
    return source;
}

void BM_TrackReinstallUnchangedVsMemcmp(benchmark::State& state) {
    const track::TrackPreparedSourceRequest& source = fleet_source();
    track::TrackPreparedStore store;
    if (!store.replace_sources(source).ok()) state.SkipWithError("install failed");
    const std::vector<uint8_t> other = source.packedBytes;
    double install = 0.0, compare = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        track::TrackPreparedSourceRequest again = source;
        state.ResumeTiming();
        Clock::time_point t = Clock::now();
        const auto ok = store.replace_sources(std::move(again));
        install += seconds_since(t);
        benchmark::DoNotOptimize(ok.ok());
        t = Clock::now();
        benchmark::DoNotOptimize(std::memcmp(other.data(), source.packedBytes.data(), other.size()));
        compare += seconds_since(t);
    }
    state.counters["ratio"] = install / compare;
    state.counters["install_ms"] = 1e3 * install / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TrackReinstallUnchangedVsMemcmp)->Unit(benchmark::kMillisecond);

// Our plain loop: every selected point of every level turned into a pair of float32 arrays of
// its own (kept between runs, as the store keeps its buffer).
struct PlainArrays {
    std::vector<std::vector<float>> xs, ys;
};

void plain_rotate(const track::TrackInstalledSource& source, double angle, PlainArrays& arrays) {
    const double s = std::sin(angle * geo::kRadiansPerDegree), c = std::cos(angle * geo::kRadiansPerDegree);
    std::size_t slot = 0;
    for (std::size_t i = 0; i < source.logs.size(); ++i) {
        const track::TrackPreparedLogSource& log = source.logs[i];
        const uint8_t* x = source.packed_bytes.data() + log.columns.x.bytes.offset;
        const uint8_t* y = source.packed_bytes.data() + log.columns.y.bytes.offset;
        for (const auto& [level, rows] : source.whole_level_rows(i)) {
            if (arrays.xs.size() <= slot) {
                arrays.xs.emplace_back(rows.size());
                arrays.ys.emplace_back(rows.size());
            }
            float* xs = arrays.xs[slot].data();
            float* ys = arrays.ys[slot].data();
            for (std::size_t k = 0; k < rows.size(); ++k) {
                double px, py;
                std::memcpy(&px, x + 8 * rows[k], 8);
                std::memcpy(&py, y + 8 * rows[k], 8);
                xs[k] = static_cast<float>(px * c - py * s);
                ys[k] = static_cast<float>(py * c + px * s);
            }
            benchmark::DoNotOptimize(xs);
            benchmark::DoNotOptimize(ys);
            ++slot;
        }
    }
}

void BM_TrackPrepareMissVsPlainRotate(benchmark::State& state) {
    track::TrackPreparedStore store;
    if (!store.replace_sources(fleet_source()).ok()) state.SkipWithError("install failed");
    PlainArrays arrays;
    double prepare = 0.0, plain = 0.0, lod_ms = 0.0, points = 0.0;
    uint64_t wind = 0;
    for (auto _ : state) {
        track::TrackPrepareGeometryRequest request;
        request.windRevision = ++wind;  // a new key every time
        request.rotationDeg = 33.0;
        Clock::time_point t = Clock::now();
        {
            const auto outcome = store.prepare_geometry(request);
            prepare += seconds_since(t);
            if (const auto* g = std::get_if<track::TrackPreparedGeometry>(&outcome)) {
                lod_ms += g->lod_ms;
                points += g->point_count;
            }
        }
        t = Clock::now();
        plain_rotate(*store.source(), 33.0, arrays);
        plain += seconds_since(t);
    }
    state.counters["ratio"] = prepare / plain;
    state.counters["miss_ms"] = 1e3 * prepare / static_cast<double>(state.iterations());
    state.counters["levels_ms"] = lod_ms / static_cast<double>(state.iterations());
    state.counters["points"] = points / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TrackPrepareMissVsPlainRotate)->Unit(benchmark::kMillisecond);

void BM_TrackPrepareMissVsHit(benchmark::State& state) {
    track::TrackPreparedStore store;
    if (!store.replace_sources(fleet_source()).ok()) state.SkipWithError("install failed");
    double miss = 0.0, hit = 0.0;
    uint64_t wind = 0;
    for (auto _ : state) {
        track::TrackPrepareGeometryRequest request;
        request.windRevision = ++wind;
        request.rotationDeg = 123.0;
        Clock::time_point t = Clock::now();
        benchmark::DoNotOptimize(store.prepare_geometry(request));
        miss += seconds_since(t);
        request.generation = 2;
        t = Clock::now();
        benchmark::DoNotOptimize(store.prepare_geometry(request));
        hit += seconds_since(t);
    }
    state.counters["ratio"] = miss / hit;
    state.counters["hit_us"] = 1e6 * hit / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TrackPrepareMissVsHit)->Unit(benchmark::kMillisecond);

// Levels 1 to 4 of one log of n, 2n and 4n rows, in turn in each iteration; `ratio` (and x_4x) is
// the 4n time over the n time, x_2x the 2n time over it (linear: 2 and 4).
void BM_TrackRowSelectionLinear(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const std::size_t sizes[] = {n, 2 * n, 4 * n};
    std::vector<uint8_t> buffers[3];
    std::vector<track::TrackLogColumnViews> views;
    std::vector<double> gaps;
    for (std::size_t k = 0; k < 3; ++k) {
        const track::TrackPreparedLogSource log = append_log(buffers[k], 3, sizes[k]);
        views.push_back(*track::column_views(buffers[k], log));
        gaps.push_back(track::gap_threshold_ms(track::typical_sample_interval_ms(views[k].ts, sizes[k])));
    }
    double seconds[3] = {0, 0, 0};
    for (auto _ : state) {
        for (std::size_t k = 0; k < 3; ++k) {
            Clock::time_point t = Clock::now();
            // As an install selects them: one selector for the log's levels.
            track::TrackLevelRowSelector selector;
            selector.start(views[k], sizes[k], gaps[k]);
            for (int level = 1; level <= 4; ++level) benchmark::DoNotOptimize(selector.rows(level));
            seconds[k] += seconds_since(t);
        }
    }
    state.counters["ratio"] = seconds[2] / seconds[0];
    state.counters["x_2x"] = seconds[1] / seconds[0];
    state.counters["x_4x"] = seconds[2] / seconds[0];
    state.counters["ms_1x"] = 1e3 * seconds[0] / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TrackRowSelectionLinear)->Arg(36'000)->Arg(250'000)->Unit(benchmark::kMillisecond);

}  // namespace
