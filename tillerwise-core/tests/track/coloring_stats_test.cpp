/*
 * Turns track values into colours and checks each stage against hand-worked or independently
 * computed results. Values are ranked within a sorted pool and the rank becomes a byte from 0 to
 * 254, with 255 kept for values that have no colour. A cache holds the sorted pool and raises a
 * revision when its contents change. Further tests cover legend stops and palettes, smoothing
 * along a track, and the choice of rows that keep visible colour steps when the line is thinned.
 */
#include "windows/track_window/coloring_stats.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <cstring>
#include <memory>

namespace tillerwise::core::track::window {
namespace {

using Pool = std::vector<float>;

// A pool of one source: every value of `values`.
std::vector<TrackColorPoolSource> whole(const Pool& values) {
    // The run's end is exclusive, so the size covers the last value. The values are copied, and
    // later sorting of the caller's vector doesn't touch the source.
    return {{std::make_shared<const Pool>(values), {{0, static_cast<int32_t>(values.size())}}}};
}

TEST(TrackColoring, PercentileRanksAndBytes) {
    const Pool p{1, 2, 3};
    struct Case {
        Pool pool;
        double value, rank;
    } cases[] = {{p, 2, 0.5}, {p, 1.5, 0.25}, {p, 0, 0}, {p, 4, 1}, {p, 2.5, 0.75},
                 {{1, 2, 2, 2, 3}, 2, 0.5}, {{1, 2, 2, 2, 3}, 1.5, 0.25}, {{5, 5}, 9, 0.5}, {{7}, 1, 0.5},
                 {{0, 10, 20, 30}, 25, (2 + 0.5) / 3}};
    // Equal values share the middle of their ranks: in 1, 2, 2, 2, 3 the twos sit at 1 to 3, mean
    // 2 of 4, so 0.5. The value 1.5 then lies halfway between ranks 0 and 0.5, giving 0.25. A pool
    // with a single distinct value gives 0.5 for any value, even one outside it.
    for (const Case& c : cases) EXPECT_NEAR(percentile_rank(c.pool, c.value), c.rank, 1e-12) << c.value;

    const Pool values{1, 3, NAN, 2};
    // Rank 0.5 becomes 127, half of 254. When lower is better the byte is 254 minus the rank, but
    // the NaN stays 255 in both directions, and an empty pool makes every value 255.
    EXPECT_EQ(color_rank_bytes(values, p, false), (std::vector<uint8_t>{0, 254, 255, 127}));
    EXPECT_EQ(color_rank_bytes(values, p, true), (std::vector<uint8_t>{254, 0, 255, 127}));
    EXPECT_EQ(color_rank_bytes(values, {}, false), (std::vector<uint8_t>{255, 255, 255, 255}));
}

// The sweep over sorted values gives the rank of `percentile_rank` for every value: more values
// than pool entries, and a few values in a long pool of repeats (a fleet's), also through the
// cache.
TEST(TrackColoring, RankBytesEqualThePercentileRankOfEachValue) {
    struct Shape {
        int pool, values, distinct;
    } shapes[] = {{500, 3000, 400}, {60000, 2500, 900}};
    for (const Shape& shape : shapes) {
        Pool pool, values;
        uint32_t state = 12345;
        auto next = [&] {
            // Unsigned overflow wraps, so the fixed seed gives the same sequence on every run. The
            // low bits of such a generator repeat quickly, hence the shift by 8.
            state = state * 1664525u + 1013904223u;
            return static_cast<float>((state >> 8) % static_cast<uint32_t>(shape.distinct)) / 8.0f;
        };
        for (int i = 0; i < shape.pool; ++i) pool.push_back(next());
        // Pool values start at 0, so subtracting 2 places some values below the whole pool and
        // exercises the lower clamp.
        for (int i = 0; i < shape.values; ++i) values.push_back(next() - 2.0f);
        values.push_back(NAN);
        TrackColorRankCache cache;
        // The comma runs the sort into the cache's fleet pool first and then binds the reference
        // to it.
        const TrackColorRankCache::Pool& kept = (cached_sorted_pool(cache, cache.fleet, whole(pool)), cache.fleet);
        // Both rank functions below need an ascending pool. The cache has already received its own
        // unsorted copy.
        std::sort(pool.begin(), pool.end());
        for (bool lower_better : {false, true}) {
            const std::vector<uint8_t> bytes = color_rank_bytes(values, pool, lower_better);
            // A new log entry for each direction keeps the bytes of the first pass from answering
            // the second.
            EXPECT_EQ(cached_color_rank_bytes(cache.logs.emplace_back(), std::make_shared<const std::vector<float>>(values), kept, lower_better), bytes) << shape.pool;
            for (std::size_t i = 0; i < values.size(); ++i) {
                if (!std::isfinite(values[i])) {
                    EXPECT_EQ(bytes[i], 255);
                    continue;
                }
                const auto rank = static_cast<uint8_t>(std::clamp(std::round(percentile_rank(pool, values[i]) * 254.0), 0.0, 254.0));
                ASSERT_EQ(bytes[i], lower_better ? 254 - rank : rank) << values[i] << " in a pool of " << shape.pool;
            }
        }
    }
}

// Large pools come back in std::sort's order, bit for bit: negative, repeated and signed-zero values.
TEST(TrackColoring, SortedPoolMatchesComparisonSort) {
    uint32_t state = 777;
    auto next = [&] {
        state = state * 1664525u + 1013904223u;
        // After the shift the number is below 2^20, so the cast can't turn negative and the
        // remainder runs from 0 to 4999. The results span -156.25 to 156.1875 in sixteenths, which
        // a float holds exactly.
        return static_cast<float>(static_cast<int32_t>(state >> 12) % 5000 - 2500) / 16.0f;
    };
    struct Case {
        const char* name;
        float zero;  // each tenth value
        bool both_zeros;
    } cases[] = {{"plain", 1.5f, false}, {"negative zero", -0.0f, false}, {"both zeros", -0.0f, true}};
    for (const Case& c : cases) {
        Pool unsorted;
        for (int i = 0; i < 20000; ++i) unsorted.push_back(i % 10 == 0 ? c.zero : next());
        if (c.both_zeros) unsorted.push_back(0.0f);
        Pool expected = unsorted;
        std::sort(expected.begin(), expected.end());
        TrackColorRankCache cache;
        const Pool& sorted = cached_sorted_pool(cache, cache.fleet, whole(unsorted));
        ASSERT_EQ(sorted.size(), expected.size()) << c.name;
        // Comparing bytes matters here because -0.0 and 0.0 are equal to the == operator but
        // differ in the sign bit.
        EXPECT_EQ(std::memcmp(sorted.data(), expected.data(), sorted.size() * sizeof(float)), 0) << c.name;
    }
}

// A pool kept as its logs' values and runs: the finite values in the runs (clipped to the values),
// sorted; the same values in turn from other arrays or runs keep it, anything else sorts anew.
TEST(TrackColoring, PoolKeptAsItsSources) {
    auto shared = [](Pool v) { return std::make_shared<const Pool>(std::move(v)); };
    using Runs = std::vector<TrackRowRange>;
    const auto a = shared({5, NAN, 1, 4, 9});
    const auto b = shared({2, 8, 3});
    TrackColorRankCache cache;
    TrackColorRankCache::Pool& kept = cache.fleet;
    // The lambda returns a copy of the pool, so a result doesn't change when a later call sorts
    // again.
    auto sorted = [&](std::vector<TrackColorPoolSource> sources) { return cached_sorted_pool(cache, kept, std::move(sources)); };
    // The run from -3 to 2 is clipped to indices 0 and 1, giving 5 and a NaN that is dropped. The
    // run from 3 to 9 gives 4 and 9, and the 1 at index 2 is in no run. With three values from the
    // second source that makes six.
    EXPECT_EQ(sorted({{a, Runs{{-3, 2}, {3, 9}}}, {b, Runs{{0, 3}}}}), (Pool{2, 3, 4, 5, 8, 9}));
    EXPECT_EQ(pool_value_count(kept.sources), 6u);
    const uint64_t first = kept.revision;
    // The same values in turn: 5, 4, 9, 2, 8, 3.
    EXPECT_EQ(sorted({{shared({5, 4, 9}), Runs{{0, 3}}}, {shared({7, 2, 8, 3}), Runs{{1, 4}}}}), (Pool{2, 3, 4, 5, 8, 9}));
    // An unchanged revision shows that the pool was kept rather than sorted again.
    EXPECT_EQ(kept.revision, first);
    struct Case {
        const char* name;
        std::vector<TrackColorPoolSource> sources;
        Pool expected;
    } cases[] = {
        {"another order", {{b, Runs{{0, 3}}}, {a, Runs{{-3, 2}, {3, 9}}}}, {2, 3, 4, 5, 8, 9}},
        {"one value changed", {{a, Runs{{0, 1}, {3, 5}}}, {shared({2, 8, 6}), Runs{{0, 3}}}}, {2, 4, 5, 6, 8, 9}},
        {"one run shorter", {{a, Runs{{0, 1}, {3, 4}}}, {b, Runs{{0, 3}}}}, {2, 3, 4, 5, 8}},
        {"no sources", {}, {}},
    };
    uint64_t last = kept.revision;
    // The order of cases matters, since each is compared with the pool left by the one before.
    // Another order of sources gives the same sorted values, yet the revision rises because the
    // values are compared in sequence.
    for (Case& c : cases) {
        EXPECT_EQ(sorted(std::move(c.sources)), c.expected) << c.name;
        EXPECT_GT(kept.revision, last) << c.name;
        last = kept.revision;
    }
}

TEST(TrackColoring, BreakpointsLegendAndPalettes) {
    Pool pool;
    for (int i = 0; i <= 100; ++i) pool.push_back(static_cast<float>(i));
    // Two inner breakpoints lie at one and two thirds of the range, 33.3 and 66.7, which come out
    // as 33 and 67 between the two ends. A request for 40 yields only 21 values.
    EXPECT_EQ(shade_breakpoints(pool, 2), (std::vector<double>{0, 33, 67, 100}));
    EXPECT_EQ(shade_breakpoints(pool, 40).size(), 21u);
    EXPECT_TRUE(shade_breakpoints({}, 5).empty());

    const Pool around_zero{-10, -5, 1, 5, 10};
    const auto stops = legend_stops(around_zero, false);
    std::vector<double> stop_values;
    for (const auto& s : stops) stop_values.push_back(s.value);
    EXPECT_EQ(stop_values, (std::vector<double>{-10, -5, 0, 5, 10}));
    // The pool spans zero, so the middle stop is 0 instead of the median 1. Its position is its
    // own rank: five sixths of the way from -5 to 1, so (1 + 5/6) / 4, about 0.458.
    EXPECT_NEAR(stops[2].position, percentile_rank(around_zero, 0), 1e-12);
    EXPECT_EQ(legend_stops(Pool{4, 4, 4}, true), (std::vector<LegendStop>{{4, 0.5}}));
    // With lower better the positions are mirrored, so the smallest value sits at 1. The constant
    // pool above keeps its single stop at 0.5.
    EXPECT_EQ(legend_stops(Pool{1, 2, 3}, true).front(), (LegendStop{1, 1}));

    // Red, yellow and green: hues 0, 60 and 120.
    EXPECT_EQ(palette_colors("Green_Red", 3), (std::vector<std::string>{"#da1010", "#dada10", "#10da10"}));
    // Colours run from low to high, while the name gives the high end first.
    EXPECT_EQ(palette_colors("white_black", 2), (std::vector<std::string>{"#000000", "#ffffff"}));
    EXPECT_EQ(palette_colors("anything", 3)[1], "#808080");
}

RotatedTrackLod line_level(std::size_t n) {
    RotatedTrackLod lod;
    for (std::size_t i = 0; i < n; ++i) {
        lod.x.push_back(static_cast<float>(i));
        lod.y.push_back(0);
        lod.ts.push_back(1000.0 * static_cast<double>(i));
        lod.seq.push_back(static_cast<int32_t>(i));
        // Source rows are offset by 10 from point indices, so a result that mixes up the two is
        // caught.
        lod.sourceIndex.push_back(static_cast<int32_t>(10 + i));
    }
    return lod;
}

TEST(TrackColoring, SmoothingStaysInsideRuns) {
    const RotatedTrackLod lod = line_level(8);
    const std::vector<float> values{0, 10, 0, 10, NAN, 5, 5, 5};
    const std::vector<TrackRowRange> ranges{{0, 7}};
    const auto raw = smoothed_color_values(lod, values, ranges, 0);
    EXPECT_EQ(raw[1], 10);
    EXPECT_TRUE(std::isnan(raw[4]));
    EXPECT_TRUE(std::isnan(raw[7]));  // outside the ranges
    const auto smooth = smoothed_color_values(lod, values, ranges, 250);  // T = 5000 ms
    // The first value is 0 and can only rise through the backward pass, which brings later values
    // back to it.
    EXPECT_GT(smooth[0], 0);
    EXPECT_LT(smooth[1], 10);
    EXPECT_TRUE(std::isnan(smooth[4]));
    // The second run (5, 5) is constant and starts afresh after the unusable point.
    EXPECT_FLOAT_EQ(smooth[5], 5);
    EXPECT_FLOAT_EQ(smooth[6], 5);
    // The first run by hand: forward, then backward, each step 1 s.
    const double a = 1 - std::exp(-1000.0 / 5000.0);
    double f[4] = {0, 0, 0, 0};
    for (int k = 0; k < 3; ++k) f[k + 1] = f[k] + (values[k + 1] - f[k]) * a;
    // This updates in place: the entry after k already holds its final value, while entry k still
    // holds the forward one. The last entry keeps its forward value.
    for (int k = 2; k >= 0; --k) f[k] = f[k + 1] + (f[k] - f[k + 1]) * a;
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(smooth[k], f[k], 1e-5) << k;
}

TEST(TrackColoring, DetailRowsKeepColourSteps) {
    const RotatedTrackLod lod = line_level(600);
    std::vector<uint8_t> gentle(600);
    for (std::size_t i = 0; i < 600; ++i) gentle[i] = static_cast<uint8_t>(i % 5 == 0 ? 102 : 100);
    // Chunks of 255 steps: 0, 255, 510, 599.
    EXPECT_EQ(color_detail_rows(lod, gentle, 0, 600, {}), (std::vector<int32_t>{10, 265, 265, 520, 520, 609}));
    std::vector<uint8_t> step(20, 100);
    for (std::size_t i = 10; i < 20; ++i) step[i] = 110;
    const RotatedTrackLod short_lod = line_level(20);
    const auto rows = color_detail_rows(short_lod, step, 0, 20, {});
    EXPECT_EQ(rows.front(), 10);
    EXPECT_EQ(rows.back(), 29);
    EXPECT_GT(rows.size(), 2u);
    // Row 15 is kept although the colour is constant, and it splits the line in two. Row 99 lies
    // beyond the last source row, 29, and is ignored.
    EXPECT_EQ(color_detail_rows(short_lod, std::vector<uint8_t>(20, 7), 0, 20, std::vector<int32_t>{15, 99}),
              (std::vector<int32_t>{10, 15, 15, 29}));
    // A single point has no segment, so its row, 4 + 10, appears once instead of as a pair.
    EXPECT_EQ(color_detail_rows(short_lod, step, 4, 5, {}), std::vector<int32_t>{14});
    EXPECT_EQ(rows_below(std::vector<int32_t>{1, 5, 9}, 6), (std::vector<int32_t>{1, 5}));
}

}  // namespace
}  // namespace tillerwise::core::track::window
