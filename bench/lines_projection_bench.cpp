// The lines window's projection over 1,000 and 10,000 observations of a day (line ends and
// start signals, repeated reports close in time and place), both timed in the same iterations;
// `ratio` is the 10,000-observation time over the 1,000-observation time.

#include "lines/projection.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

namespace {

namespace lines = tillerwise::core::lines;

// Builds n observations from a fixed seed, so every run projects the same data. Each one picks a
// slot out of n / 4 + 1, 251 slots for n = 1000. Slots lie 8 s apart and the jitter goes up to
// 8.999 s, so neighbouring slots can overlap and the vector is not in time order.
std::vector<lines::LineObservation> day_of_observations(std::size_t n) {
    std::mt19937_64 rng(7);
    std::vector<lines::LineObservation> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        lines::LineObservation o;
        o.contract_name = "TillerwiseLineObservation";
        o.contract_version = 1;
        // The format gives 24 fixed characters and 12 zero-padded digits, 36 plus the terminator,
        // and the index keeps ids unique.
        char id[40];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012zu", i);
        o.id = id;
        const std::size_t start = rng() % (n / 4 + 1);  // about four reports per start
        o.ts_ms = 1.7e12 + static_cast<double>(start) * 8000.0 + static_cast<double>(rng() % 9000);
        switch (rng() % 3) {
            case 0: o.kind = "start_line_end", o.side = "port"; break;
            case 1: o.kind = "start_line_end", o.side = "starboard"; break;
            default: o.kind = "start_signal"; break;
        }
        // Start signals carry no position. The last latitude term adds 0 or 0.0000005 degrees,
        // about 5 cm, so repeated reports of one slot are close but not always equal.
        if (o.side) {
            o.lat = 54.0 + static_cast<double>(start % 50) * 0.001 + static_cast<double>(rng() % 2) * 0.0000005;
            o.lon = 10.0 + static_cast<double>(start % 37) * 0.001;
        }
        o.created_at_ms = o.updated_at_ms = o.ts_ms;
        o.revision = 1;
        out.push_back(std::move(o));
    }
    return out;
}

void BM_LinesProjectionScaling(benchmark::State& state) {
    const auto small = day_of_observations(1000);
    const auto large = day_of_observations(10000);
    const lines::LinesQuery query = lines::LinesQuery::all();
    const lines::EffectiveSelection effective{lines::LineSelection::default_selection(), "persisted", std::nullopt};
    double small_s = 0;
    double large_s = 0;
    for (auto _ : state) {
        // Both sizes run back to back, so a change in machine load touches both sums alike.
        auto t0 = std::chrono::steady_clock::now();
        auto a = lines::build_lines_projection(small, query, effective, false);
        auto t1 = std::chrono::steady_clock::now();
        auto b = lines::build_lines_projection(large, query, effective, false);
        auto t2 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
        small_s += std::chrono::duration<double>(t1 - t0).count();
        large_s += std::chrono::duration<double>(t2 - t1).count();
    }
    // Time that grows linearly with the input gives about 10 here. The guard avoids dividing by
    // zero.
    state.counters["ratio"] = small_s > 0 ? large_s / small_s : 0;
    state.counters["small_ms"] = 1000.0 * small_s / static_cast<double>(state.iterations());
    state.counters["large_ms"] = 1000.0 * large_s / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LinesProjectionScaling)->Unit(benchmark::kMillisecond);

}  // namespace
