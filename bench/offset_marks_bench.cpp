// Offset mark detection of a 40-boat fleet against a 20-boat fleet, 12 windward and offset
// roundings each, one row a second.

#include "legs/offset_marks.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

namespace {

namespace om = tillerwise::core::legs::offset_marks;

// Builds rectangular laps for fleets of two sizes, times the detection over both in every
// iteration and reports how its time grows. The tracks are made once before the loop, and each
// timed call consumes a fresh copy of them. The two wall-time sums cover the same iterations, so
// their ratio compares like with like.
constexpr int kLaps = 12;
constexpr double kSpeed = 3.0;  // m/s

om::OffsetTrackInput lapping_boat(int boat) {
    om::OffsetTrackInput t;
    t.log_id = "boat" + std::to_string(boat);
    t.race_key = "race";
    // Twelve clearances from 2.0 to 4.75 m: boats 0 and 12 sail the same path and differ only in
    // their times, 8.4 s apart.
    const double clearance = 2.0 + 0.25 * (boat % 12);
    std::vector<om::Vec2> corners;
    for (int lap = 0; lap < kLaps; ++lap) {
        corners.push_back({clearance, 0});
        corners.push_back({clearance, 1000 + clearance});
        corners.push_back({-40 - clearance, 1000 + clearance});
        corners.push_back({-40 - clearance, 0});
    }
    double ts = 1e9 + 700.0 * boat;
    double carried = 0;
    auto push = [&](om::Vec2 p) {
        t.ts.push_back(ts);
        t.x.push_back(p.x);
        t.y.push_back(p.y);
        ts += 1000;
    };
    push(corners[0]);
    for (std::size_t s = 1; s < corners.size(); ++s) {
        const om::Vec2 a = corners[s - 1], b = corners[s];
        const double len = std::hypot(b.x - a.x, b.y - a.y);
        // `carried` is the distance sailed since the last row, which keeps rows 3 m apart along
        // the path across corners. Boat 0's second leg is 44 m long: its last row is at 42 m, 2 m
        // carry over, and the next leg has its first row at 1 m.
        double d = kSpeed - carried;
        for (; d <= len; d += kSpeed) push({a.x + (b.x - a.x) * d / len, a.y + (b.y - a.y) * d / len});
        carried = len - (d - kSpeed);
    }
    return t;
}

std::vector<om::OffsetTrackInput> fleet(int boats) {
    std::vector<om::OffsetTrackInput> out;
    for (int b = 0; b < boats; ++b) out.push_back(lapping_boat(b));
    return out;
}

double elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// In each iteration, in turn: the detection over 20 boats and over 40 boats (the tracks are
// copied in before the clock starts). Counter x_20: the 40-boat time over the 20-boat time.
void BM_DetectOffsetMarks40VersusTwenty(benchmark::State& state) {
    const auto twenty = fleet(20);
    const auto forty = fleet(40);
    double ms20 = 0.0, ms40 = 0.0;
    std::size_t episodes = 0;
    for (auto _ : state) {
        auto tracks = twenty;
        auto start = std::chrono::steady_clock::now();
        auto a = om::detect(std::move(tracks), false, {}, 0.0, 60000.0, 30.0);
        ms20 += elapsed_ms(start);
        benchmark::DoNotOptimize(a.data());
        tracks = forty;
        start = std::chrono::steady_clock::now();
        auto b = om::detect(std::move(tracks), false, {}, 0.0, 60000.0, 30.0);
        ms40 += elapsed_ms(start);
        benchmark::DoNotOptimize(b.data());
        episodes = b.size();
    }
    // With twice the boats, about 2 means time linear in the fleet size and about 4 means
    // quadratic.
    state.counters["x_20"] = ms40 / ms20;
    state.counters["episodes"] = static_cast<double>(episodes);
}
BENCHMARK(BM_DetectOffsetMarks40VersusTwenty)->Unit(benchmark::kMillisecond);

}  // namespace
