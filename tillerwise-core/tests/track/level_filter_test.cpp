/*
 * Tests cutting a thinned, rotated level of one track log down to ranges of source rows. Ranges
 * come as a flat list of half-open pairs; the cut keeps the level's own rows inside them, adds
 * each range's first and last row, and puts a gap marker between ranges. Those added points come
 * from the full-resolution level, or are turned from the packed source when that level is empty.
 * Two shortcuts, keeping the whole level and reading a run of it in place, are held to the
 * filter's own output.
 */
#include "track/level_filter.hpp"
#include "track/rotated_lods.hpp"
#include "track_source_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <span>

namespace tillerwise::core::track {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Owns the packed source together with the full level built from it, since each later call needs
// the bytes and the log descriptor side by side.
struct Fixture {
    TrackPreparedSourceRequest source;
    RotatedTrackLod full;

    explicit Fixture(testing::TrackLogRows rows) : source(testing::track_source({rows})) {
        std::vector<uint32_t> all(rows.x.size());
        // Lists each row once in order, so in the full level the position of a point equals its
        // source row.
        for (uint32_t r = 0; r < all.size(); ++r) all[r] = r;
        full = build_rotated_lod(source.packedBytes, source.logs[0], all, 0, 0);
    }
    RotatedTrackLod level(std::vector<uint32_t> rows) const {
        return build_rotated_lod(source.packedBytes, source.logs[0], rows, 2, 0);
    }
    // A null full_level means the fixture's own full level; passing an empty level instead forces
    // the path that reads the source.
    RotatedTrackLod filter(const RotatedTrackLod& lod, std::vector<int32_t> ranges,
                           std::optional<TrackTimeWindow> window = std::nullopt, const RotatedTrackLod* full_level = nullptr) const {
        return filter_lod_to_source_ranges(source.packedBytes, source.logs[0], lod, full_level ? *full_level : full, ranges,
                                           window, 0);
    }
};

// Each column has its own scale, so mixed-up columns or rows show at once: row 12 has x 120, y 12,
// time 12000 and seq 512.
testing::TrackLogRows straight(std::size_t n) {
    testing::TrackLogRows rows;
    rows.id = "L";
    for (std::size_t i = 0; i < n; ++i) {
        rows.x.push_back(static_cast<double>(i) * 10);
        rows.y.push_back(static_cast<double>(i));
        rows.ts.push_back(1000.0 * static_cast<double>(i));
        rows.seq.push_back(static_cast<int32_t>(500 + i));
    }
    return rows;
}

TEST(TrackLevelFilter, RangesCutTheLevelWithExactEnds) {
    const Fixture f(straight(40));
    const RotatedTrackLod lod = f.level({0, 12, 25, 39});
    const RotatedTrackLod empty_full;
    // In "empty and negative", the pair 30, 10 is empty and dropped, -5, 3 is clipped to rows 0 to
    // 2, and the trailing 7 has no partner and is ignored. "Beyond the log" clips 60 to 40 and so
    // ends at row 39. Where a range ends on a kept row, as with 12 and 25, that row is not added
    // twice.
    struct Case {
        const char* name;
        std::vector<int32_t> ranges;
        std::vector<int32_t> rows;  // -1: gap marker
    } cases[] = {
        {"inside", {10, 20}, {10, 12, 19}},
        {"two ranges", {10, 20, 22, 30}, {10, 12, 19, -1, 22, 25, 29}},
        {"empty and negative", {30, 10, -5, 3, 7}, {0, 2}},
        {"ends on kept rows", {12, 26}, {12, 25}},
        {"beyond the log", {35, 60}, {35, 39}},
        {"one value", {5}, {}},
    };
    for (const Case& c : cases) {
        const RotatedTrackLod out = f.filter(lod, c.ranges);
        EXPECT_EQ(out.sourceIndex, c.rows) << c.name;
        EXPECT_EQ(out.level, 2u);
        for (std::size_t i = 0; i < out.sourceIndex.size(); ++i) {
            const int32_t r = out.sourceIndex[i];
            if (r < 0) {
                // A gap marker takes a place in each column, NaN for the coordinates and time and
                // -1 for the integers, so the columns stay equally long.
                EXPECT_TRUE(std::isnan(out.x[i]) && std::isnan(out.ts[i])) << c.name;
                EXPECT_EQ(out.seq[i], -1);
                continue;
            }
            // Multiples of ten this small are exact in float, so equality needs no tolerance.
            EXPECT_EQ(out.x[i], static_cast<float>(r * 10)) << c.name << " row " << r;
            EXPECT_EQ(out.ts[i], 1000.0 * r);
            EXPECT_EQ(out.seq[i], 500 + r);
        }
    }
    // An empty list means no cut at all, unlike the single value above, which forms no pair and
    // leaves nothing.
    EXPECT_EQ(f.filter(lod, {}).sourceIndex, lod.sourceIndex);
    // Without the full-resolution level the boundary points are turned from the source.
    EXPECT_EQ(f.filter(lod, {10, 20}, std::nullopt, &empty_full).x, f.filter(lod, {10, 20}).x);
}

TEST(TrackLevelFilter, TimeWindowAddsItsFirstAndLastSamples) {
    testing::TrackLogRows rows = straight(40);
    rows.ts[16] = kNaN;
    const Fixture f(rows);
    const RotatedTrackLod lod = f.level({0, 12, 25, 39});
    // The window's two ends each add a row on their own: the first timed row at or after the
    // start, and the last at or before the end. With 15500 to 16500 and no time on row 16, the
    // start picks row 17 and the end row 15, so both lie outside the window. Added rows are put in
    // source order.
    struct Case {
        double from, to;
        std::vector<int32_t> rows;
    } cases[] = {
        {15500, 17500, {10, 12, 17, 25, 29}},      // row 16 has no time: the window starts at 17
        {15500, 16500, {10, 12, 15, 17, 25, 29}},  // and its last sample is row 15
        {24000, 19000, {10, 12, 19, 24, 25, 29}},  // ends swapped
        {100000, 200000, {10, 12, 25, 29}},        // outside the range
    };
    for (const Case& c : cases) {
        const RotatedTrackLod out = f.filter(lod, {10, 30}, TrackTimeWindow{c.from, c.to, true});
        EXPECT_EQ(out.sourceIndex, c.rows) << c.from << ".." << c.to;
    }
    // The third member switches the window on; when it is false the range is cut as if no window
    // were given.
    EXPECT_EQ(f.filter(lod, {10, 30}, TrackTimeWindow{17500, 20500, false}).sourceIndex,
              (std::vector<int32_t>{10, 12, 25, 29}));
    // A bound that is NaN makes the whole window count as absent, even though the other bound is
    // usable.
    EXPECT_EQ(f.filter(lod, {10, 30}, TrackTimeWindow{kNaN, 20500, true}).sourceIndex,
              (std::vector<int32_t>{10, 12, 25, 29}));
}

TEST(TrackLevelFilter, UnpositionedRowsAtTheEndAreTrimmed) {
    testing::TrackLogRows rows = straight(30);
    for (std::size_t i = 20; i < 30; ++i) rows.x[i] = kNaN;
    const Fixture f(rows);
    const RotatedTrackLod lod = f.full;
    EXPECT_EQ(f.filter(lod, {20, 30}).sourceIndex, std::vector<int32_t>{});
    EXPECT_EQ(f.filter(lod, {17, 25}).sourceIndex, (std::vector<int32_t>{17, 18, 19}));
    // Trimming works on the end of the whole result, not on each range. Rows 20 to 24 have no
    // position but stay, because placed rows follow them. The ranges also keep the order in which
    // they were given.
    const RotatedTrackLod out = f.filter(lod, {20, 25, 5, 7});
    EXPECT_EQ(out.sourceIndex, (std::vector<int32_t>{20, 21, 22, 23, 24, -1, 5, 6}));
}

TEST(TrackLevelFilter, BoundaryPointSources) {
    testing::TrackLogRows rows = straight(10);
    const Fixture f(rows);
    const RotatedTrackLod lod = f.level({0, 9});
    // Rows just before and just after the ten rows of the log give an absent point.
    EXPECT_FALSE(boundary_point(TrackLogBuffers::of(f.source.packedBytes), f.source.logs[0], lod, f.full, -1, 0).present);
    EXPECT_FALSE(boundary_point(TrackLogBuffers::of(f.source.packedBytes), f.source.logs[0], lod, f.full, 10, 0).present);
    const RotatedTrackLod none;
    // Row 4 is neither in the thinned level nor in the empty one, so it is read from the source.
    // Its position (40, 4) turned by 90 degrees is (-4, 40).
    const TrackBoundaryPoint turned = boundary_point(TrackLogBuffers::of(f.source.packedBytes), f.source.logs[0], lod, none, 4, 90);
    ASSERT_TRUE(turned.present);
    EXPECT_NEAR(turned.x, -4.0f, 1e-5);
    EXPECT_NEAR(turned.y, 40.0f, 1e-5);
    EXPECT_EQ(turned.seq, 504);
    EXPECT_EQ(turned.sourceIndex, 4);
}

// Where the ranges keep the whole level the filter gives the level itself, column for column.
TEST(TrackLevelFilter, WholeLevelCutsAreTheLevel) {
    const Fixture f(straight(40));
    testing::TrackLogRows unplaced_end = straight(40);
    // The filter would trim this last row, so a level ending on it cannot be handed back whole.
    unplaced_end.x.back() = kNaN;
    const Fixture g(unplaced_end);
    const RotatedTrackLod lod = f.level({0, 12, 25, 39});
    // The level is whole only if one range begins at its first row and ends just after its last.
    // {3, 12, 25} with 3 to 26 qualifies, while 0 to 26 does not, because the filter would add row
    // 0. Two touching ranges do not qualify either, as the filter separates them with a gap
    // marker.
    struct Case {
        const char* name;
        const Fixture* fixture;
        std::vector<uint32_t> rows;
        std::vector<int32_t> ranges;
        bool whole;
    } cases[] = {
        {"every row", &f, {}, {0, 40}, true},
        {"level's ends", &f, {0, 12, 25, 39}, {0, 40}, true},
        {"odd last value", &f, {0, 12, 25, 39}, {0, 40, 7}, true},
        {"inner ends", &f, {3, 12, 25}, {3, 26}, true},
        {"negative start", &f, {0, 12, 25, 39}, {-4, 40}, true},
        {"starts before the level", &f, {3, 12, 25}, {0, 26}, false},
        {"ends after the level", &f, {0, 12, 25}, {0, 40}, false},
        {"two ranges", &f, {0, 12, 25, 39}, {0, 20, 20, 40}, false},
        {"last point unplaced", &g, {}, {0, 40}, false},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> rows = c.rows;
        if (rows.empty()) {
            for (uint32_t r = 0; r < 40; ++r) rows.push_back(r);
        }
        const RotatedTrackLod level = c.fixture->level(rows);
        EXPECT_EQ(source_ranges_keep_whole_level(level, c.ranges), c.whole) << c.name;
        // Where the answer is no, the filter's result may differ from the level, so there is
        // nothing to compare.
        if (!c.whole) continue;
        const RotatedTrackLod out = c.fixture->filter(level, c.ranges);
        EXPECT_EQ(out.sourceIndex, level.sourceIndex) << c.name;
        EXPECT_EQ(out.seq, level.seq) << c.name;
        EXPECT_EQ(out.ts, level.ts) << c.name;
        EXPECT_EQ(out.x, level.x) << c.name;
        EXPECT_EQ(out.y, level.y) << c.name;
        EXPECT_EQ(out.level, level.level) << c.name;
    }
    // No ranges gives false, although the filter returns all the level's rows for them; a caller
    // has to handle the empty list separately.
    EXPECT_FALSE(source_ranges_keep_whole_level(lod, {}));
}

// Compares bytes because NaN coordinates never equal themselves. The empty check keeps null
// pointers away from memcmp. Callers name T, since it cannot be deduced from a container that only
// converts to a span.
template <typename T>
bool same_bits(std::span<const T> a, std::span<const T> b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size_bytes()) == 0);
}

// A range that is a contiguous run of the level is read in place, with the points the filter gives.
TEST(TrackLevelFilter, RunCutsReadTheLevelInPlace) {
    const Fixture f(straight(40));
    testing::TrackLogRows unplaced = straight(40);
    unplaced.x[15] = kNaN;
    unplaced.x[29] = kNaN;
    const Fixture g(unplaced);
    const std::vector<uint32_t> sparse = {0, 12, 25, 39};
    struct Case {
        const char* name;
        const Fixture* fixture;
        std::vector<uint32_t> rows;  // empty: every row
        std::vector<int32_t> ranges;
        // Positions within the level, not source rows, with the end excluded. For the sparse
        // level, rows 12 to 26 give 1 to 3, the places of rows 12 and 25. There is no run when the
        // filter would add or trim a point: 10 to 20 needs rows 10 and 19, and row 29 is unplaced.
        // An unplaced row inside the run is no obstacle. An end beyond the log is left to the
        // filter too.
        std::optional<TrackLevelRun> run;
    } cases[] = {
        {"inner run", &f, {}, {10, 20}, TrackLevelRun{10, 20}},
        {"odd last value", &f, {}, {10, 20, 7}, TrackLevelRun{10, 20}},
        {"negative start", &f, {}, {-4, 20}, TrackLevelRun{0, 20}},
        {"ends on kept rows", &f, sparse, {12, 26}, TrackLevelRun{1, 3}},
        {"ends between kept rows", &f, sparse, {10, 20}, std::nullopt},
        {"beyond the log", &f, {}, {35, 60}, std::nullopt},
        {"two ranges", &f, {}, {0, 10, 20, 30}, std::nullopt},
        {"empty range", &f, {}, {20, 20}, std::nullopt},
        {"no ranges", &f, {}, {}, std::nullopt},
        {"unplaced inside", &g, {}, {10, 20}, TrackLevelRun{10, 20}},
        {"unplaced last point", &g, {}, {20, 30}, std::nullopt},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> rows = c.rows;
        if (rows.empty()) {
            for (uint32_t r = 0; r < 40; ++r) rows.push_back(r);
        }
        const RotatedTrackLod level = c.fixture->level(rows);
        const std::optional<TrackLevelRun> run = source_range_level_run(level, c.ranges);
        // Stops the test on a mismatch, because the lines below read both optionals.
        ASSERT_EQ(run.has_value(), c.run.has_value()) << c.name;
        if (!run) continue;
        EXPECT_EQ(run->first, c.run->first) << c.name;
        EXPECT_EQ(run->last, c.run->last) << c.name;
        // The view borrows the level's arrays, so the level has to outlive it.
        const RotatedTrackLod view = view_level_run(level, *run);
        EXPECT_TRUE(view.x.is_view() && view.ts.is_view() && view.sourceIndex.is_view()) << c.name;
        // Equal addresses prove that nothing was copied and that the view starts at the run's
        // first point.
        EXPECT_EQ(view.x.data(), level.x.data() + run->first) << c.name;
        const RotatedTrackLod out = c.fixture->filter(level, c.ranges);
        EXPECT_TRUE(same_bits<float>(view.x, out.x)) << c.name;
        EXPECT_TRUE(same_bits<float>(view.y, out.y)) << c.name;
        EXPECT_TRUE(same_bits<double>(view.ts, out.ts)) << c.name;
        EXPECT_TRUE(same_bits<int32_t>(view.seq, out.seq)) << c.name;
        EXPECT_TRUE(same_bits<int32_t>(view.sourceIndex, out.sourceIndex)) << c.name;
        EXPECT_EQ(view.level, level.level) << c.name;
    }
}

}  // namespace
}  // namespace tillerwise::core::track
