/*
 * Drives the prepared store through its whole cycle and compares the results with independent
 * references. A source request is checked and installed, rows are chosen for five levels of detail
 * per log, and a geometry request then turns those rows by an angle into one packed buffer per
 * log. A source has to be installed before geometry is asked for, and a generation below the
 * cancel watermark is turned away. The store keeps state between calls (source, chosen rows,
 * cached geometry, reusable buffers), so many tests run the same request on a fresh store and
 * demand equal bytes. The later tests cover levels that read source columns in place and how long
 * those columns stay alive.
 */
#include "track/prepared_store.hpp"
#include "track/rotated_lods.hpp"
#include "track_lod_reference.hpp"
#include "track_source_fixture.hpp"
#include "windows/track_window/path_anchors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace tillerwise::core::track {
namespace {

using testing::in_place_track_source;
using testing::track_source;
using testing::TrackLogRows;
using testing::zigzag_log;

constexpr double kStoreNaN = std::numeric_limits<double>::quiet_NaN();

// The default generation of 1 suits a store on which nothing was cancelled; tests that call
// cancel_before pass their own.
TrackPrepareGeometryRequest geometry_request(double angle, uint64_t generation = 1, uint64_t wind = 0) {
    TrackPrepareGeometryRequest request;
    request.generation = generation;
    request.windRevision = wind;
    request.rotationDeg = angle;
    return request;
}

// A failed outcome first records its message, then std::get throws because the variant holds
// another type, which ends the test. A superseded outcome throws without a message. The returned
// copy shares the packed buffers through their shared pointers, so the store sees them as held for
// as long as the copy lives.
TrackPreparedGeometry ready(const TrackPrepareGeometryOutcome& outcome) {
    if (const auto* failed = std::get_if<TrackGeometryFailed>(&outcome)) ADD_FAILURE() << failed->message;
    return std::get<TrackPreparedGeometry>(outcome);
}

// Each prepared log's buffer.
std::vector<std::vector<uint8_t>> log_bytes(const TrackPreparedGeometry& g) {
    // Full copies, so what is compared later does not change or keep a shared buffer in use.
    std::vector<std::vector<uint8_t>> out;
    for (const TrackPreparedLog& log : g.logs) out.emplace_back(log.bytes().begin(), log.bytes().end());
    return out;
}

// Takes the rows of one level out of the log's list of levels; at() throws if the log has no such
// level.
std::vector<uint32_t> rows_of(const TrackInstalledSource& source, std::size_t log, uint32_t level) {
    return source.whole_level_rows(log).at(level).second;
}

TEST(TrackLevels, TypicalIntervalIsOneRowsStep) {
    struct Case {
        std::size_t rows;
        double step_ms;
        double expected;
    } cases[] = {{2, 100, 1000}, {500, 100, 100}, {1201, 1000, 1000}, {36000, 100, 100}, {100000, 250, 250}};
    // The zigzag's own times are overwritten with an exact step. Two rows are too few to measure,
    // so 100 ms is reported as the 1000 ms default. The longer logs must give the step between
    // neighbouring rows whatever their length, so an estimate that looks at spread-out rows has to
    // divide by their distance.
    for (const Case& c : cases) {
        TrackLogRows rows = zigzag_log("L", c.rows);
        for (std::size_t i = 0; i < c.rows; ++i) rows.ts[i] = 1e12 + static_cast<double>(i) * c.step_ms;
        const TrackPreparedSourceRequest source = track_source({rows});
        const auto views = column_views(source.packedBytes, source.logs[0]);
        ASSERT_TRUE(views);
        EXPECT_DOUBLE_EQ(typical_sample_interval_ms(views->ts, c.rows), c.expected) << c.rows;
    }
    EXPECT_EQ(gap_threshold_ms(1000), 6000);
    // The same ratio as for 1000 ms would give 600 ms here, so this pins the lower limit of 2000
    // ms.
    EXPECT_EQ(gap_threshold_ms(100), 2000);
}

TEST(TrackLevels, SmallAndStationaryLogs) {
    TrackPreparedStore store;
    TrackLogRows one = zigzag_log("one", 1);
    TrackLogRows two = zigzag_log("two", 2);
    // A boat at rest logged at 1 Hz for two minutes, jittering by a few centimetres.
    TrackLogRows still;
    still.id = "still";
    for (int i = 0; i < 120; ++i) {
        still.x.push_back(0.1 * (i % 3));
        still.y.push_back(0.05 * (i % 2));
        still.ts.push_back(1e12 + i * 1000.0);
    }
    ASSERT_TRUE(store.replace_sources(track_source({one, two, still})).ok());
    const TrackInstalledSource& source = *store.source();
    for (uint32_t level = 0; level < 5; ++level) {
        // With one row the first and the last row are the same one, and it must be listed once.
        // With two rows both are ends, so no level can drop either.
        EXPECT_EQ(rows_of(source, 0, level), std::vector<uint32_t>{0});
        EXPECT_EQ(rows_of(source, 1, level), (std::vector<uint32_t>{0, 1}));
    }
    EXPECT_EQ(rows_of(source, 2, 0).size(), 120u);
    // The jitter stays within 0.2 m by 0.05 m, below the finest simplification tolerance of 0.8 m,
    // so no row between the ends stands out at any of these levels.
    for (uint32_t level = 1; level < 5; ++level) {
        // The distance filter keeps one point every 6 s; the simplification only the ends.
        EXPECT_EQ(rows_of(source, 2, level), (std::vector<uint32_t>{0, 119})) << level;
    }
}

TEST(TrackLevels, NaNPositionsOnlyLevelZeroAndLastRow) {
    TrackLogRows rows = zigzag_log("L", 200);
    for (std::size_t i = 50; i < 60; ++i) rows.x[i] = kStoreNaN;
    // The last row is kept in every level even without a usable position, so that each level still
    // reaches the end of the log. Rows 50 to 59 have no such claim and appear in level 0 alone.
    rows.y[199] = kStoreNaN;
    TrackPreparedStore store;
    ASSERT_TRUE(store.replace_sources(track_source({rows})).ok());
    for (uint32_t level = 1; level < 5; ++level) {
        const auto kept = rows_of(*store.source(), 0, level);
        EXPECT_EQ(kept.back(), 199u);
        for (uint32_t r : kept) EXPECT_FALSE(r >= 50 && r < 60) << "level " << level << " row " << r;
        EXPECT_EQ(kept, testing::reference_level_rows(rows.x, rows.y, rows.ts, static_cast<int>(level), 6000));
    }
    // The result is a temporary; binding it to a const reference extends its life to the end of
    // the test, and with it that of level0 and the buffer read below.
    const TrackPreparedGeometry& g = ready(store.prepare_geometry(geometry_request(0)));
    const TrackPreparedLevel& level0 = g.logs[0].lods[0];
    EXPECT_EQ(level0.pointCount, 200u);
    float x55;
    // Level 0 keeps every row, so entry 55 is row 55, at 4 bytes per float. The copy avoids
    // reading a float through a byte pointer.
    std::memcpy(&x55, g.logs[0].bytes().data() + level0.columns.x.bytes.offset + 55 * 4, 4);
    EXPECT_TRUE(std::isnan(x55));
    // Ten rows without x and the last row without y make 11, and the first of them is row 50.
    EXPECT_EQ(level0.bounds->invalidCoordinateCount, 11u);
    EXPECT_EQ(level0.bounds->firstInvalidSrcIdx, 50);
}

TEST(TrackLevels, SelectionMatchesTheDirectRendering) {
    for (std::size_t n : {3u, 17u, 400u, 5000u}) {
        TrackLogRows rows = zigzag_log("L", n);
        for (std::size_t i = 0; i < n; i += 7) rows.y[i] += 1.3;  // noise the thinning has to judge
        if (n > 100) rows.ts[90] = rows.ts[89] + 60000;  // a gap of a minute
        // The rows after the gap are timed again from row 90 on. Otherwise they would keep their
        // old times, earlier than the one just moved forward, and the log would run backwards.
        for (std::size_t i = 91; i < n && n > 100; ++i) rows.ts[i] = rows.ts[i - 1] + 1000;
        const TrackPreparedSourceRequest source = track_source({rows});
        const auto views = column_views(source.packedBytes, source.logs[0]);
        const double gap = gap_threshold_ms(typical_sample_interval_ms(views->ts, n));
        for (int level = 0; level < 5; ++level) {
            EXPECT_EQ(select_level_rows(*views, n, level, gap), testing::reference_level_rows(rows.x, rows.y, rows.ts, level, gap))
                << n << " rows, level " << level;
        }
        // A level of -1 is accepted and selects the same rows as the coarsest level, 4.
        EXPECT_EQ(select_level_rows(*views, n, -1, gap), select_level_rows(*views, n, 4, gap));
    }
}

// Long tracks, where the simplification skips blocks of points by their bounds: beating to
// windward with GPS noise, a zigzag whose flat tops lie at exactly one distance from the chord
// of the whole track (the first of their rows is the one split at), far from the origin, and at
// coordinates too large for the bounds, and turns drawn as straight runs of ten rows (a 1 Hz log
// interpolated to 10 Hz), and a noisy circle that ends on its first row (a whole track's chord of
// no length). One selector serves every case in turn, as an install reuses it from log to log.
TEST(TrackLevels, LongTracksSelectTheRowsOfTheDirectRendering) {
    struct Case {
        const char* name;
        std::size_t rows;
        double noise_m;
        double offset_m;
        bool interpolated = false;
        bool loop = false;
    } cases[] = {{"noisy beat", 20000, 0.4, 0}, {"tied tops", 4097, 0, 0},
                 {"far from the origin", 10000, 0.4, 3e6}, {"huge coordinates", 3000, 0.4, 1e120},
                 {"straight runs of ten rows", 30000, 0, 0, true}, {"back to its start", 6000, 0.4, 0, false, true}};
    // Lives outside the loop on purpose. The row counts go down and up again from case to case, so
    // anything left behind by a longer track would show in the next result.
    TrackLevelRowSelector selector;
    for (const Case& c : cases) {
        TrackLogRows rows = zigzag_log("L", c.rows);
        // A fixed seed inside the loop gives each case the same noise on each run, independent of
        // the cases before it.
        std::mt19937 rng(7);
        // A normal distribution needs a positive deviation, so cases without noise get 1.0.
        // Neither of them draws from it: the trapezoid and the interpolated track both continue
        // before noise is used.
        std::normal_distribution<double> noise(0.0, c.noise_m > 0 ? c.noise_m : 1.0);
        double px = 0, py = 0, dx = 0, dy = 0;
        for (std::size_t i = 0; i < c.rows; ++i) {
            if (c.loop) {
                // Divided by rows - 1, so that the last row stands at one full turn.
                const double turn = 6.283185307179586 * static_cast<double>(i) / static_cast<double>(c.rows - 1);
                rows.x[i] = 300.0 * std::sin(turn) + noise(rng);
                rows.y[i] = 300.0 * (1.0 - std::cos(turn)) + noise(rng);
                // Rounding and its own noise would leave the last row a little away from the
                // first, so it is copied. Only then does the chord from first to last row have
                // exactly no length, and distances have to be taken from a point instead of a
                // line.
                if (i + 1 == c.rows) {
                    rows.x[i] = rows.x[0];
                    rows.y[i] = rows.y[0];
                }
                continue;
            }
            if (c.interpolated) {
                // Each second's 15 m run in ten straight steps (to 1 cm), the heading wandering.
                if (i % 10 == 0) {
                    std::normal_distribution<double> turn(0.0, 0.05);
                    const double course = 0.3 * std::sin(static_cast<double>(i) / 3000.0) + turn(rng);
                    // The previous second's run is added before the new one is drawn, so each
                    // second starts where the last one ended. At row 0 both steps are still zero
                    // and the track starts at the origin.
                    px += dx;
                    py += dy;
                    dx = 15.0 * std::sin(course);
                    dy = 15.0 * std::cos(course);
                }
                // Runs from 0 to 0.9; the step to 1.0 is row 0 of the next second.
                const double f = static_cast<double>(i % 10) / 10.0;
                rows.x[i] = std::round((px + f * dx) * 100.0) / 100.0;
                rows.y[i] = std::round((py + f * dy) * 100.0) / 100.0;
                continue;
            }
            if (c.noise_m == 0) {
                // 2 m a row along x and a trapezoid of 64 rows across, its top five rows long
                // (across a block boundary): the chord of the whole track is 8192 m long, so
                // every projection on it is exact.
                const double phase = static_cast<double>(i % 64);
                rows.x[i] = 2.0 * static_cast<double>(i);
                // Phases 30 to 34 all give 2.5 * 30 = 75 m, which is the tie. Rows 0 and 4096 both
                // have phase 0, so the chord of the whole track lies at y = 0 and every top is
                // exactly 75 m from it.
                rows.y[i] = 2.5 * std::min({phase, 64 - phase, 30.0});
                continue;
            }
            // The course swings between 45 and -45 degrees every 180 rows, at 3 m a row.
            const double course = ((i / 180) % 2 == 0 ? 45.0 : -45.0) * 3.14159265358979 / 180.0;
            px += 3.0 * std::sin(course);
            py += 3.0 * std::cos(course);
            rows.x[i] = px + noise(rng);
            rows.y[i] = py + noise(rng);
        }
        for (std::size_t i = 0; i < c.rows; ++i) {
            // Applied after the shape is complete. At 3e6 m a double still resolves less than a
            // nanometre and the shape survives; at 1e120 the track's own metres are lost in
            // rounding and all rows fall on one point.
            rows.x[i] += c.offset_m;
            rows.y[i] -= c.offset_m;
        }
        const TrackPreparedSourceRequest source = track_source({rows});
        const auto views = column_views(source.packedBytes, source.logs[0]);
        const double gap = gap_threshold_ms(typical_sample_interval_ms(views->ts, c.rows));
        // start has to come before rows for each track, as it hands the selector the new columns,
        // row count and gap. The selector's answer and that of the one-off function are both held
        // against the reference, which tells a wrong selection from stale state.
        selector.start(*views, c.rows, gap);
        for (int level = 1; level < 5; ++level) {
            const std::vector<uint32_t> expected = testing::reference_level_rows(rows.x, rows.y, rows.ts, level, gap);
            EXPECT_EQ(select_level_rows(*views, c.rows, level, gap), expected) << c.name << ", level " << level;
            EXPECT_EQ(selector.rows(level), expected) << c.name << ", level " << level << ", reused selector";
        }
    }
}

TEST(TrackPreparedStore, InstallChecksNameTheLogColumn) {
    TrackPreparedStore store;
    ASSERT_TRUE(store.replace_sources(track_source({zigzag_log("first", 50)})).ok());
    // A copy, because the store's own bytes are what a refused request must leave unchanged.
    const std::vector<uint8_t> installed = store.source()->packed_bytes;

    struct Case {
        const char* name;
        std::function<void(TrackPreparedSourceRequest&)> edit;
        // Null where the text depends on the buffer's size, which is known only once the request
        // is built.
        const char* message;
    } cases[] = {
        {"contract name", [](auto& r) { r.contractName = "TillerwiseTrackPreparedSource"; },
         "Unsupported Track prepared source contract."},
        {"version", [](auto& r) { r.contractVersion = 2; }, "Unsupported Track prepared source contract."},
        {"row count", [](auto& r) { r.logs[1].rowCount = 4294967296ull; },
         "Track log b exceeds supported packed response length."},
        {"heading type", [](auto& r) { r.logs[1].columns.heading.type = "uint32"; },
         "Track column b.heading has unsupported type 'uint32'."},
        {"ts beyond buffer", [](auto& r) { r.logs[1].columns.ts.bytes.offset = r.packedBytes.size() - 8; },
         nullptr},
        {"seq short", [](auto& r) { r.logs[0].columns.seq.length = 9; },
         "Track column a.seq length 9 is shorter than row count 10."},
    };
    for (const Case& c : cases) {
        TrackPreparedSourceRequest request = track_source({zigzag_log("a", 10), zigzag_log("b", 10)});
        c.edit(request);
        // Read before the request is moved into the store, since its buffer may be gone
        // afterwards.
        const uint64_t size = request.packedBytes.size();
        const Status<std::string> result = store.replace_sources(std::move(request));
        ASSERT_FALSE(result.ok()) << c.name;
        if (c.message != nullptr) {
            EXPECT_EQ(result.error(), c.message) << c.name;
        } else {
            // The ts column starts 8 bytes before the end and needs 10 rows of 8 bytes, so its
            // range ends at size - 8 + 80 = size + 72.
            EXPECT_EQ(result.error(), "Track packed byte range " + std::to_string(size - 8) + ".." +
                                          std::to_string(size + 72) + " for b.ts exceeds payload length " +
                                          std::to_string(size) + ".");
        }
        // The earlier source stays.
        ASSERT_NE(store.source(), nullptr);
        EXPECT_EQ(store.source()->logs[0].logId, "first");
        EXPECT_EQ(store.source()->packed_bytes, installed);
    }
}

TEST(TrackPreparedStore, UnchangedInstallKeepsSourceAndCache) {
    TrackPreparedStore store;
    ASSERT_TRUE(store.replace_sources(track_source({zigzag_log("a", 300)}, 4, 9)).ok());
    ready(store.prepare_geometry(geometry_request(30)));
    ASSERT_NE(store.cached_geometry_key(), nullptr);
    // The recorded install time serves as a mark: if it is unchanged after the next call, no new
    // install took place.
    const double install_ms = store.source()->install_ms;

    // The same source with another source revision and bytes after the referenced prefix.
    TrackPreparedSourceRequest again = track_source({zigzag_log("a", 300)}, 5, 9);
    // This byte lies behind everything the columns refer to, so it does not count as a change of
    // the source.
    again.packedBytes.push_back(0x55);
    ASSERT_TRUE(store.replace_sources(std::move(again)).ok());
    EXPECT_NE(store.cached_geometry_key(), nullptr);
    // The earlier revision stays although the request says 5. Geometry keys contain the source
    // revision, so the cached geometry still fits its key.
    EXPECT_EQ(store.source()->source_revision, 4u);
    EXPECT_EQ(store.source()->install_ms, install_ms);

    // A changed byte, a changed projection revision, a changed directory: each reinstalls.
    TrackPreparedSourceRequest changed = track_source({zigzag_log("a", 300)}, 5, 9);
    // One flipped bit inside the x column is enough: the content decides, not the revision, which
    // would be 5 in both requests.
    changed.packedBytes[changed.logs[0].columns.x.bytes.offset + 8] ^= 1;
    ASSERT_TRUE(store.replace_sources(std::move(changed)).ok());
    EXPECT_EQ(store.cached_geometry_key(), nullptr);
    EXPECT_EQ(store.source()->source_revision, 5u);

    // The cache is filled again before each further change, so that an empty key afterwards can
    // only come from that change.
    ready(store.prepare_geometry(geometry_request(30)));
    ASSERT_TRUE(store.replace_sources(track_source({zigzag_log("a", 300)}, 5, 10)).ok());
    EXPECT_EQ(store.cached_geometry_key(), nullptr);

    ready(store.prepare_geometry(geometry_request(30)));
    TrackPreparedSourceRequest renamed = track_source({zigzag_log("a", 300)}, 5, 10);
    // Here the source's own projection revision stays at 10 and the bytes are equal; just the
    // log's directory entry differs.
    renamed.logs[0].projectionRevision = 10;
    ASSERT_TRUE(store.replace_sources(std::move(renamed)).ok());
    EXPECT_EQ(store.cached_geometry_key(), nullptr);
}

TEST(TrackPreparedStore, ReplacementChoosesRowsOnlyForNewOrChangedLogs) {
    TrackLogRows a = zigzag_log("a", 300);
    TrackLogRows b = zigzag_log("b", 500);
    b.x[250] += 40.0;
    const TrackLogRows c = zigzag_log("c", 200, 1.8e12);
    TrackPreparedStore store;
    ASSERT_TRUE(store.replace_sources(track_source({a, b})).ok());
    EXPECT_EQ(store.source()->selected_log_count, 2u);

    // Each step's source against a fresh install of it: the same rows and point counts, with
    // rows chosen only for the logs the step adds or changes.
    auto replace = [&](const TrackPreparedSourceRequest& request, uint32_t selected, uint32_t reused) {
        ASSERT_TRUE(store.replace_sources(request).ok());
        TrackPreparedStore fresh;
        ASSERT_TRUE(fresh.replace_sources(request).ok());
        EXPECT_EQ(store.source()->level_rows, fresh.source()->level_rows);
        EXPECT_EQ(store.source()->level_point_counts, fresh.source()->level_point_counts);
        uint64_t rows = 0;
        for (const TrackPreparedLogSource& log : request.logs) rows += log.rowCount;
        // Level 0 keeps every row, so its point count is the sum of the row counts.
        EXPECT_EQ(store.source()->level_point_counts[0], rows);
        EXPECT_EQ(store.source()->selected_log_count, selected);
        EXPECT_EQ(store.source()->reused_log_count, reused);
        const TrackPreparedGeometry g = ready(store.prepare_geometry(geometry_request(40)));
        const TrackPreparedGeometry h = ready(fresh.prepare_geometry(geometry_request(40)));
        EXPECT_EQ(log_bytes(g), log_bytes(h));
    };
    // A log opened before the others moves their columns in the buffer.
    {
        SCOPED_TRACE("added");
        replace(track_source({c, a, b}, 2), 1, 2);
    }
    {
        SCOPED_TRACE("a heading only");
        TrackLogRows headed = a;
        // Rows are chosen by position and time, so a new heading changes the bytes but leaves all
        // three logs' rows valid.
        headed.heading.assign(300, 90.0f);
        replace(track_source({c, headed, b}, 3), 0, 3);
    }
    {
        SCOPED_TRACE("b moved");
        TrackLogRows moved = b;
        moved.y[100] -= 30.0;
        replace(track_source({c, a, moved}, 4), 1, 2);
    }
    {
        SCOPED_TRACE("a projected again");
        TrackPreparedSourceRequest request = track_source({c, a, b}, 5);
        // Two logs are chosen again, not one: a has a new projection revision, and b returns from
        // its moved form to the original, which also differs from what is installed. Only c is
        // taken over.
        request.logs[1].projectionRevision = 2;
        replace(request, 2, 1);
    }
    {
        SCOPED_TRACE("a and c closed");
        replace(track_source({b}, 6), 0, 1);
        EXPECT_EQ(store.source()->level_rows.size(), 1u);
    }
    {
        // Their rows went with them.
        SCOPED_TRACE("a reopened");
        // The previous step installed b alone, and nothing remembers a, so its rows are chosen
        // again even though it is unchanged.
        replace(track_source({b, a}, 7), 1, 1);
    }
    {
        // Two logs under one id: only one takes over the installed rows.
        SCOPED_TRACE("b twice");
        replace(track_source({b, b}, 8), 1, 1);
    }
}

TEST(TrackPreparedStore, GeometryKeysAndCacheHits) {
    TrackPreparedStore store;
    // Asking for geometry before any source is installed is answered with a failure, not with an
    // empty result.
    EXPECT_EQ(std::get<TrackGeometryFailed>(store.prepare_geometry(geometry_request(0))).message,
              "Track prepared source is not registered.");
    ASSERT_TRUE(store.replace_sources(track_source({zigzag_log("a", 100)}, 3, 7)).ok());

    // 370 is brought to 10 before the key is built, and 4024000000000000 is the bit pattern of the
    // double 10.0 in hexadecimal.
    const TrackPreparedGeometry first = ready(store.prepare_geometry(geometry_request(370, 1, 2)));
    EXPECT_EQ(first.geometry_key, "src:3|projection:7|wind:2|angle:4024000000000000");
    struct Case {
        double angle;
        // Angles that mean the same turn must share one key. -350 becomes 10 and 720 becomes 0;
        // NaN and infinity count as no turn. -0.0 needs care because its sign bit would otherwise
        // give a different pattern from 0.0.
        const char* key_angle;
    } cases[] = {{10, "4024000000000000"}, {-350, "4024000000000000"}, {-0.0, "0000000000000000"},
                 {0, "0000000000000000"},  {NAN, "0000000000000000"},  {INFINITY, "0000000000000000"},
                 {720, "0000000000000000"}};
    for (const Case& c : cases) {
        const TrackPreparedGeometry g = ready(store.prepare_geometry(geometry_request(c.angle, 8, 2)));
        EXPECT_EQ(g.geometry_key, std::string("src:3|projection:7|wind:2|angle:") + c.key_angle) << c.angle;
        // The first case asks again for the key already cached by generation 1, so an 8 here shows
        // that the generation comes from the request and not from the cache.
        EXPECT_EQ(g.generation, 8u);
        EXPECT_EQ(g.logs[0].rotation_deg == 0.0, std::string(c.key_angle) == "0000000000000000");
    }
    // A hit hands out the cached bytes themselves with the request's generation.
    const TrackPreparedGeometry a = ready(store.prepare_geometry(geometry_request(0, 9, 2)));
    const TrackPreparedGeometry b = ready(store.prepare_geometry(geometry_request(-0.0, 10, 2)));
    EXPECT_EQ(a.logs[0].packed_bytes.get(), b.logs[0].packed_bytes.get());
    EXPECT_EQ(b.generation, 10u);
    // Another wind revision is another key.
    const TrackPreparedGeometry c = ready(store.prepare_geometry(geometry_request(0, 11, 3)));
    EXPECT_NE(a.logs[0].packed_bytes.get(), c.logs[0].packed_bytes.get());
    EXPECT_EQ(log_bytes(a), log_bytes(c));

    TrackPrepareGeometryRequest bad = geometry_request(0);
    bad.contractVersion = 2;
    EXPECT_EQ(std::get<TrackGeometryFailed>(store.prepare_geometry(bad)).message,
              "Unsupported Track prepare geometry contract.");
}

TEST(TrackPreparedStore, SupersededGenerations) {
    TrackPreparedStore store;
    ASSERT_TRUE(store.replace_sources(track_source({zigzag_log("a", 40)})).ok());
    ready(store.prepare_geometry(geometry_request(15, 5)));
    // Sets the watermark to 6. A request with a lower generation is superseded even when, as here,
    // its angle is already cached; a generation equal to the watermark passes.
    store.cancel_before(6);
    const auto outcome = store.prepare_geometry(geometry_request(15, 5));
    ASSERT_TRUE(std::holds_alternative<TrackGeometrySuperseded>(outcome));
    EXPECT_EQ(std::get<TrackGeometrySuperseded>(outcome).generation, 5u);
    EXPECT_EQ(std::get<TrackGeometrySuperseded>(outcome).watermark, 6u);
    EXPECT_EQ(ready(store.prepare_geometry(geometry_request(15, 6))).generation, 6u);
}

TEST(TrackPreparedStore, EmptySourceAndSkippedLogs) {
    TrackPreparedStore store;
    // An installed source without logs differs from having no source: it yields a ready geometry
    // with zero counts.
    ASSERT_TRUE(store.replace_sources(TrackPreparedSourceRequest::make(0, 0, {}, {})).ok());
    const TrackPreparedGeometry empty = ready(store.prepare_geometry(geometry_request(0)));
    EXPECT_TRUE(empty.logs.empty());
    EXPECT_EQ(empty.packed_byte_length, 0u);
    EXPECT_EQ(empty.log_count, 0u);

    // A log with a blank id and a log without rows are both left out of the geometry. The
    // remaining log keeps its place in the source as log_index 1, and log_count still counts all
    // three. row_count covers only the prepared log: the blank one has 5 rows too, and they are
    // not added.
    TrackLogRows blank = zigzag_log("  ", 5);
    TrackLogRows none = zigzag_log("none", 0);
    ASSERT_TRUE(store.replace_sources(track_source({blank, zigzag_log("b", 5), none})).ok());
    const TrackPreparedGeometry g = ready(store.prepare_geometry(geometry_request(0)));
    ASSERT_EQ(g.logs.size(), 1u);
    EXPECT_EQ(g.logs[0].logId, "b");
    EXPECT_EQ(g.logs[0].log_index, 1u);
    EXPECT_EQ(g.log_count, 3u);
    EXPECT_EQ(g.row_count, 5u);
}

TEST(TrackPreparedStore, LogBuffersAndLevelContents) {
    TrackLogRows a = zigzag_log("a", 5);
    TrackLogRows b = zigzag_log("b", 333);
    b.seq.assign(333, 0);
    // Starts at 1000 so that a sequence number can be told from a source row when the level is
    // read back.
    for (int i = 0; i < 333; ++i) b.seq[i] = 1000 + i;
    TrackPreparedStore store;
    const TrackPreparedSourceRequest source = track_source({a, b}, 2, 3);
    ASSERT_TRUE(store.replace_sources(source).ok());
    const TrackPreparedGeometry g = ready(store.prepare_geometry(geometry_request(90, 1, 4)));
    ASSERT_EQ(g.logs.size(), 2u);

    // Each log's own buffer, as the log alone would pack it.
    for (uint32_t i = 0; i < 2; ++i) {
        // Preparing the log by itself, with the rows the store chose and the same angle and
        // revisions, gives the reference for its buffer. It only matches if offsets count from the
        // start of each log's own buffer, so the second log begins at 0 as well.
        const auto alone = compute_track_log_rotated_lods(source.packedBytes, source.logs[i],
                                                          store.source()->whole_level_rows(i), 90, 4, 3);
        ASSERT_TRUE(alone);
        EXPECT_EQ(log_bytes(g)[i], alone->packed_bytes) << i;
        EXPECT_EQ(g.logs[i].lods[0].columns.x.bytes.offset, 0u) << i;
    }
    EXPECT_EQ(g.packed_byte_length, g.logs[0].bytes().size() + g.logs[1].bytes().size());
    EXPECT_EQ(g.source_byte_length, source.packedBytes.size());
    EXPECT_EQ(g.log_count, 2u);
    EXPECT_EQ(g.row_count, 338u);
    EXPECT_EQ(g.source_revision, 2u);
    EXPECT_EQ(g.projection_revision, 3u);
    EXPECT_EQ(g.wind_revision, 4u);
    EXPECT_EQ(g.coordinate_space, "rotated_absolute_v1");

    // Simplification tolerance in metres by level. Only level 0 carries a bounds index.
    const double eps[] = {0, 0.8, 2, 5, 12};
    uint32_t points = 0;
    for (const TrackPreparedLog& log : g.logs) {
        ASSERT_EQ(log.lods.size(), 5u);
        for (uint32_t level = 0; level < 5; ++level) {
            const TrackPreparedLevel& lod = log.lods[level];
            EXPECT_EQ(lod.lod, level);
            EXPECT_EQ(lod.epsilonMeters, eps[level]);
            EXPECT_EQ(lod.bounds.has_value(), level == 0);
            EXPECT_EQ(lod.columns.x.length, lod.pointCount);
            EXPECT_EQ(lod.pointCount, rows_of(*store.source(), log.log_index, level).size());
            points += lod.pointCount;
        }
    }
    // Summed over both logs and all five levels, whereas level_point_counts adds up the logs for
    // one level: 5 + 333 at level 0.
    EXPECT_EQ(g.point_count, points);
    EXPECT_EQ(g.level_point_counts[0], 338u);

    // Level 2 of log b read back through its descriptors.
    const TrackPreparedLevel& lod = g.logs[1].lods[2];
    const std::vector<uint32_t> rows = rows_of(*store.source(), 1, 2);
    const uint8_t* bytes = g.logs[1].bytes().data();
    // Entry i of each array belongs to source row rows[i]. Offsets are in bytes from the start of
    // the log's buffer, with entries 8 bytes wide for ts and 4 for the others.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const uint32_t r = rows[i];
        float x, y, cog;
        double ts;
        int32_t seq, src;
        std::memcpy(&x, bytes + lod.columns.x.bytes.offset + i * 4, 4);
        std::memcpy(&y, bytes + lod.columns.y.bytes.offset + i * 4, 4);
        std::memcpy(&ts, bytes + lod.columns.ts.bytes.offset + i * 8, 8);
        std::memcpy(&seq, bytes + lod.columns.seq.bytes.offset + i * 4, 4);
        std::memcpy(&src, bytes + lod.columns.sourceIndex.bytes.offset + i * 4, 4);
        std::memcpy(&cog, bytes + lod.columns.cog.bytes.offset + i * 4, 4);
        EXPECT_EQ(src, static_cast<int32_t>(r));
        EXPECT_EQ(seq, 1000 + static_cast<int32_t>(r));
        EXPECT_EQ(ts, b.ts[r]);
        // Course is copied as logged; the rotation applies to positions only.
        EXPECT_EQ(cog, b.cog[r]);
        // Turned by 90: east points up.
        EXPECT_NEAR(x, -b.y[r], 1e-3);
        EXPECT_NEAR(y, b.x[r], 1e-3);
    }
}

// Every array of a packed level, and its bounds index, read back as bytes.
std::vector<uint8_t> level_bytes(const std::vector<uint8_t>& buffer, const TrackPreparedLevel& level) {
    // Only the ranges the descriptors name are copied, one after the other. Offsets and alignment
    // padding drop out, so a level inside a larger buffer can be compared with one packed alone.
    std::vector<uint8_t> out;
    auto take = [&](const TrackPackedColumn& c) {
        out.insert(out.end(), buffer.begin() + static_cast<std::ptrdiff_t>(c.bytes.offset),
                   buffer.begin() + static_cast<std::ptrdiff_t>(c.bytes.offset + c.bytes.byteLength));
    };
    const TrackPackedLevelColumns& c = level.columns;
    for (const TrackPackedColumn* column : {&c.x, &c.y, &c.ts, &c.seq, &c.sourceIndex, &c.cog, &c.heading}) take(*column);
    if (level.bounds) {
        const TrackWindowSpatialIndex& b = *level.bounds;
        for (const TrackPackedColumn* column : {&b.minX, &b.maxX, &b.minY, &b.maxY, &b.finiteCount}) take(*column);
    }
    return out;
}

// Points that cannot be turned, spread over several blocks of the writer and inside leaves.
TrackLogRows awkward_log(std::string id, std::size_t n) {
    TrackLogRows rows = zigzag_log(std::move(id), n);
    // The strides 97, 131 and 173 are primes, so the unusable rows fall at ever different places
    // within any block of rows.
    for (std::size_t i = 0; i < n; i += 97) rows.x[i] = kStoreNaN;
    for (std::size_t i = 5; i < n; i += 131) rows.y[i] = 1e8;
    for (std::size_t i = 9; i < n; i += 173) rows.x[i] = 99'999'999.0;  // turned past 1e8 at some angles
    if (n > 300) rows.x[300] = std::numeric_limits<double>::infinity();
    return rows;
}

TEST(TrackPreparedStore, PackedLevelsMatchTheReferencePacking) {
    // Log "a" of 3 rows shifts log "b" to an offset that is no multiple of 8.
    const TrackPreparedSourceRequest source = track_source({zigzag_log("a", 3), awkward_log("b", 1000)});
    TrackPreparedStore store;
    ASSERT_TRUE(store.replace_sources(source).ok());
    for (double angle : {0.0, 33.0, 90.0, 251.5}) {
        const auto result = compute_track_log_rotated_lods(source.packedBytes, source.logs[1],
                                                           store.source()->whole_level_rows(1), angle, 0, 1);
        ASSERT_TRUE(result);
        ASSERT_EQ(result->lods.size(), 5u);
        for (uint32_t level = 0; level < 5; ++level) {
            const std::vector<uint32_t> rows = rows_of(*store.source(), 1, level);
            // The reference takes the slower way: build the turned level as separate arrays, pack
            // it, then build the index. The index is built from and appended to the bytes
            // pack_level has just written, so that order matters.
            const RotatedTrackLod lod = build_rotated_lod(source.packedBytes, source.logs[1], rows, level, angle);
            std::vector<uint8_t> expected;
            TrackPreparedLevel reference;
            reference.columns = pack_level(expected, source.packedBytes, source.logs[1], lod);
            if (level == 0) reference.bounds = build_bounds_index(expected, lod);
            const TrackPreparedLevel& packed = result->lods[level];
            EXPECT_EQ(level_bytes(result->packed_bytes, packed), level_bytes(expected, reference))
                << "angle " << angle << ", level " << level;
            if (level == 0) {
                ASSERT_TRUE(packed.bounds);
                EXPECT_EQ(packed.bounds->invalidCoordinateCount, reference.bounds->invalidCoordinateCount);
                EXPECT_EQ(packed.bounds->firstInvalidSrcIdx, reference.bounds->firstInvalidSrcIdx);
                // Among 1000 rows, 0, 97, ... 970 are eleven rows without x, and none of them is
                // overwritten by the later loops. The count therefore exceeds 10 whatever the
                // angle does to the large coordinates.
                EXPECT_GT(packed.bounds->invalidCoordinateCount, 10u);
            }
        }
    }
}

TEST(TrackPreparedStore, PreparedLevelViewsMatchTheReferencePacking) {
    // Viewing a prepared level's course, heading and index where they lie gives the bytes and
    // descriptors that packing its points again gives, from an unaligned start; a column out of
    // place is refused with nothing appended.
    const TrackPreparedSourceRequest source = track_source({zigzag_log("a", 3), awkward_log("b", 1000)});
    TrackPreparedStore store;
    ASSERT_TRUE(store.replace_sources(source).ok());
    const auto result =
        compute_track_log_rotated_lods(source.packedBytes, source.logs[1], store.source()->whole_level_rows(1), 251.5, 0, 1);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->lods.size(), 5u);
    const std::span<const uint8_t> prepared_bytes = result->packed_bytes;
    for (uint32_t level = 0; level < 5; ++level) {
        const TrackPreparedLevel& prepared = result->lods[level];
        const RotatedTrackLod lod =
            build_rotated_lod(source.packedBytes, source.logs[1], rows_of(*store.source(), 1, level), level, 251.5);
        // Three leading bytes put the start off every 4 and 8 byte boundary, so the padding before
        // each array is tested too. The viewed side begins with the same three.
        std::vector<uint8_t> expected = {1, 2, 3};
        PiecedBytes viewed;
        viewed.append(expected);
        const TrackPackedLevelColumns reference = pack_level(expected, source.packedBytes, source.logs[1], lod);
        // Nothing is copied for course and heading: the result refers to the prepared bytes, which
        // therefore have to outlive it. The null argument stands where an owner could be passed to
        // keep them alive.
        const std::optional<TrackPackedLevelColumns> columns = view_prepared_level(viewed, prepared_bytes, nullptr, prepared, lod);
        ASSERT_TRUE(columns) << "level " << level;
        EXPECT_EQ(columns->cog, reference.cog);
        EXPECT_EQ(columns->heading, reference.heading);
        EXPECT_EQ(prepared.bounds.has_value(), level == 0);
        if (prepared.bounds) {
            // Appends the index to expected, just as the view below appends it to viewed. Both
            // must happen before the whole buffers are compared at the end of the loop.
            const TrackWindowSpatialIndex index = build_bounds_index(expected, lod);
            const std::optional<TrackWindowSpatialIndex> view = view_bounds_index(viewed, prepared_bytes, nullptr, *prepared.bounds);
            ASSERT_TRUE(view);
            for (auto column : {&TrackWindowSpatialIndex::minX, &TrackWindowSpatialIndex::maxX, &TrackWindowSpatialIndex::minY,
                                &TrackWindowSpatialIndex::maxY, &TrackWindowSpatialIndex::finiteCount}) {
                EXPECT_EQ((*view).*column, index.*column);
            }
            EXPECT_EQ(view->nodeCount, index.nodeCount);
            EXPECT_EQ(view->invalidCoordinateCount, index.invalidCoordinateCount);
            EXPECT_EQ(view->firstInvalidSrcIdx, index.firstInvalidSrcIdx);
        }
        // gathered joins the pieces into one buffer, so equality covers padding and order as well
        // as the arrays themselves.
        EXPECT_EQ(viewed.gathered(), expected) << "level " << level;
    }

    const RotatedTrackLod lod0 = build_rotated_lod(source.packedBytes, source.logs[1], rows_of(*store.source(), 1, 0), 0, 251.5);
    PiecedBytes untouched;
    untouched.append(std::vector<uint8_t>{7});
    TrackPreparedLevel past_the_end = result->lods[0];
    // Two bytes before the end leave no room for even one 4-byte float.
    past_the_end.columns.heading.bytes.offset = result->packed_bytes.size() - 2;
    EXPECT_FALSE(view_prepared_level(untouched, prepared_bytes, nullptr, past_the_end, lod0));
    const TrackPreparedLevel& coarsest = result->lods[4];
    // The next check needs two levels of different length; if the coarsest level kept every row,
    // it would prove nothing.
    ASSERT_NE(coarsest.pointCount, lod0.sourceIndex.size());
    EXPECT_FALSE(view_prepared_level(untouched, prepared_bytes, nullptr, coarsest, lod0));  // another level's length
    TrackWindowSpatialIndex retyped = *result->lods[0].bounds;
    retyped.finiteCount.type = "float32";
    EXPECT_FALSE(view_bounds_index(untouched, prepared_bytes, nullptr, retyped));
    // After three refusals the buffer still holds its single byte, so a caller can fall back to
    // packing without undoing anything.
    EXPECT_EQ(untouched.gathered(), std::vector<uint8_t>{7});
}

// Array `k` of a level (in the order of level_columns), then its bounds index, as bytes, read
// from wherever each descriptor addresses.
std::vector<std::vector<uint8_t>> level_arrays(const TrackPreparedLog& log, const TrackPreparedLevel& level) {
    std::vector<std::vector<uint8_t>> out;
    auto take = [&](const TrackPackedColumn& c, std::span<const uint8_t> in) {
        out.emplace_back(in.begin() + static_cast<std::ptrdiff_t>(c.bytes.offset),
                         in.begin() + static_cast<std::ptrdiff_t>(c.bytes.offset + c.bytes.byteLength));
    };
    const auto columns = level_columns(level.columns);
    // An array read in place has an offset that counts from its source column, not from the log's
    // buffer, so column_bytes has to pick the span for each k. The bounds index is always in the
    // log's own buffer.
    for (std::size_t k = 0; k < columns.size(); ++k) take(*columns[k], level.column_bytes(k, log.bytes()));
    if (level.bounds) {
        const TrackWindowSpatialIndex& b = *level.bounds;
        for (const TrackPackedColumn* column : {&b.minX, &b.maxX, &b.minY, &b.maxY, &b.finiteCount}) take(*column, log.bytes());
    }
    return out;
}

TEST(TrackPreparedStore, ConsecutiveLevelsReadTheSourceColumnsInPlace) {
    // A level of consecutive rows reads the source's time, sequence, course and heading where
    // they lie (a column the source copies stays copied), and its source rows from the sequence
    // where it counts the rows (not log b's); other levels are written. Each array holds what a
    // store of copied columns holds, at each angle as the store turns and reuses its buffers.
    TrackLogRows b = zigzag_log("b", 333);
    // Log b counts from 1000, so its sequence cannot stand in for the source row numbers and that
    // array has to be written.
    for (int i = 0; i < 333; ++i) b.seq.push_back(1000 + i);
    const std::vector<TrackLogRows> logs = {awkward_log("a", 1000), b, zigzag_log("c", 3)};
    for (bool cog_in_place : {true, false}) {
        TrackPreparedStore store;
        // The flags say for each source column whether it is handed over in place; the fifth is
        // course. With it false, the level must copy course while the other columns are still read
        // where they lie.
        ASSERT_TRUE(store.replace_sources(in_place_track_source(logs, {true, true, true, true, cog_in_place, true})).ok());
        uint64_t generation = 1;
        for (double angle : {33.0, 90.0, 33.0}) {
            // A fresh store for each angle, so the expected bytes cannot depend on buffers reused
            // from an earlier angle.
            TrackPreparedStore copied;
            ASSERT_TRUE(copied.replace_sources(track_source(logs)).ok());
            const TrackPreparedGeometry expected = ready(copied.prepare_geometry(geometry_request(angle)));
            const TrackPreparedGeometry g = ready(store.prepare_geometry(geometry_request(angle, generation++)));
            ASSERT_EQ(g.logs.size(), 3u);
            for (std::size_t i = 0; i < g.logs.size(); ++i) {
                const TrackPreparedLog& log = g.logs[i];
                const TrackPreparedLog& ref = expected.logs[i];
                ASSERT_EQ(log.lods.size(), ref.lods.size());
                std::size_t kept_bytes = 0;
                for (std::size_t l = 0; l < log.lods.size(); ++l) {
                    const TrackPreparedLevel& level = log.lods[l];
                    EXPECT_EQ(level_arrays(log, level), level_arrays(ref, ref.lods[l])) << i << " level " << l;
                    const std::vector<uint32_t> rows = rows_of(*store.source(), i, level.lod);
                    bool consecutive = !rows.empty();
                    // Rows are consecutive when row r equals the first row plus r. Coarser levels
                    // can be consecutive as well, as with a log of three rows that keeps them all,
                    // so this is worked out per level and not assumed from the level number.
                    for (std::size_t r = 0; r < rows.size(); ++r) consecutive = consecutive && rows[r] == rows[0] + r;
                    EXPECT_TRUE(consecutive || level.lod != 0) << i;
                    // Order: x, y, ts, seq, sourceIndex, cog, heading. The positions are turned
                    // and thus always written. The row numbers can be read from the sequence
                    // column only when it counts the rows.
                    const std::array<bool, 7> expect_in_place = {false, false, consecutive, consecutive,
                                                                 consecutive && i != 1, consecutive && cog_in_place,
                                                                 consecutive};
                    for (std::size_t k = 0; k < 7; ++k) {
                        EXPECT_EQ(level.in_place[k].has_value(), expect_in_place[k]) << i << " level " << l << " array " << k;
                        if (level.in_place[k]) kept_bytes += level.in_place[k]->bytes.size();
                    }
                    // The same owner as the store's ts column, which shows that the level shares
                    // the column and does not hold a copy.
                    if (level.in_place[2]) EXPECT_EQ(level.in_place[2]->owner, store.source()->in_place[i][2]->owner);
                }
                // What is read in place is left out of the log's buffer (up to alignment).
                EXPECT_NEAR(static_cast<double>(log.bytes().size() + kept_bytes), static_cast<double>(ref.bytes().size()),
                            8.0 * 7 * static_cast<double>(log.lods.size()))
                    << i;
            }
        }
    }
}

TEST(TrackPreparedStore, InPlaceLevelsAreViewedAndKeepTheirColumns) {
    // The payload views a level read in place where its arrays lie, keeping the source's
    // columns alive, with the bytes a copied store's level gives; the geometry keeps those
    // columns alive once the store is gone.
    const std::vector<TrackLogRows> logs = {awkward_log("a", 700)};
    TrackPreparedStore copied;
    ASSERT_TRUE(copied.replace_sources(track_source(logs)).ok());
    const TrackPreparedGeometry expected = ready(copied.prepare_geometry(geometry_request(251.5)));
    // A weak pointer watches the ts column without keeping it alive, so it can tell when the last
    // real holder lets go.
    std::weak_ptr<const void> ts_owner;
    std::optional<TrackPreparedGeometry> held;
    {
        TrackPreparedStore store;
        ASSERT_TRUE(store.replace_sources(in_place_track_source(logs)).ok());
        // A reference, not a copy: another shared pointer here would add to the use count and keep
        // the column alive.
        const std::shared_ptr<const void>& owner = store.source()->in_place[0][2]->owner;
        ts_owner = owner;
        held = ready(store.prepare_geometry(geometry_request(251.5)));
        for (std::size_t l = 0; l < held->logs[0].lods.size(); ++l) {
            const TrackPreparedLog& log = held->logs[0];
            const TrackPreparedLog& ref = expected.logs[0];
            // Decodes the level and then views it behind three bytes, so that a level read in
            // place and a copied one can be compared as finished buffers.
            auto viewed_bytes = [](const TrackPreparedLog& from, const TrackPreparedLevel& level) {
                const std::optional<RotatedTrackLod> lod = window::decode_packed_log_columns(level, from.bytes());
                EXPECT_TRUE(lod);
                PiecedBytes viewed;
                viewed.append(std::vector<uint8_t>{1, 2, 3});
                EXPECT_TRUE(view_prepared_level(viewed, from.bytes(), from.packed_bytes, level, *lod));
                return viewed.gathered();
            };
            // Taken before kept exists. Viewing the level adds an owner for each column read in
            // place, so the count must rise exactly for the levels that share ts. kept is gone at
            // the end of each pass, and the next one starts from the same count.
            const long before = owner.use_count();
            PiecedBytes kept;
            const std::optional<RotatedTrackLod> lod = window::decode_packed_log_columns(log.lods[l], log.bytes());
            ASSERT_TRUE(lod);
            ASSERT_TRUE(view_prepared_level(kept, log.bytes(), log.packed_bytes, log.lods[l], *lod));
            EXPECT_EQ(owner.use_count() > before, log.lods[l].in_place[2].has_value()) << "level " << l;
            EXPECT_EQ(viewed_bytes(log, log.lods[l]), viewed_bytes(ref, ref.lods[l])) << "level " << l;
        }
    }
    // The store went out of scope with the block above, so the geometry alone now holds the
    // column, and its arrays must still be readable.
    ASSERT_FALSE(ts_owner.expired());
    const TrackPreparedLevel& zero = held->logs[0].lods[0];
    EXPECT_EQ(level_arrays(held->logs[0], zero), level_arrays(expected.logs[0], expected.logs[0].lods[0]));
    // Dropping the geometry releases the last holder; a column still alive afterwards would mean
    // that something else had kept it.
    held.reset();
    EXPECT_TRUE(ts_owner.expired());
}

TEST(TrackPreparedStore, NewAnglesMatchAFreshStore) {
    const TrackPreparedSourceRequest source =
        track_source({awkward_log("a", 517), zigzag_log("b", 7), awkward_log("c", 1200)}, 4, 5);
    TrackPreparedStore turning;
    ASSERT_TRUE(turning.replace_sources(source).ok());
    uint64_t generation = 1;
    // Each new angle reuses a log's buffer of the previous geometry once nobody holds it any
    // more; a log's buffer still held elsewhere is left as it is.
    std::shared_ptr<const std::vector<uint8_t>> held;
    std::vector<uint8_t> held_bytes;
    // The second 45 is answered from the cache. At the other steps the previous geometry has
    // already gone out of scope, so its buffers are free to be written again.
    for (double angle : {0.0, 45.0, 45.0, 190.0, 359.5, 12.0}) {
        const TrackPreparedGeometry turned = ready(turning.prepare_geometry(geometry_request(angle, generation++)));
        TrackPreparedStore fresh;
        ASSERT_TRUE(fresh.replace_sources(source).ok());
        const TrackPreparedGeometry expected = ready(fresh.prepare_geometry(geometry_request(angle)));
        EXPECT_EQ(log_bytes(turned), log_bytes(expected)) << angle;
        if (held) {
            // This buffer was taken at angle 0 and is still shared with the test, so the store
            // must leave it alone and write log c elsewhere.
            EXPECT_EQ(*held, held_bytes) << angle;
        } else {
            // Holds the third log only. The first two stay free for reuse, so both ways run in the
            // same loop.
            held = turned.logs[2].packed_bytes;
            held_bytes = *held;
        }
    }
    // From here on no buffer is held outside the store, and reuse is possible for every log.
    held.reset();
    // A superseded request and a new source in between change nothing of that.
    turning.cancel_before(100);
    EXPECT_TRUE(std::holds_alternative<TrackGeometrySuperseded>(turning.prepare_geometry(geometry_request(70, 99))));
    // Log a grows from 517 to 600 rows, c shrinks from 1200 to 300 and b is gone, so buffers left
    // from the old source have neither the right sizes nor the right places.
    const TrackPreparedSourceRequest other = track_source({zigzag_log("a", 600), awkward_log("c", 300)}, 5, 6);
    ASSERT_TRUE(turning.replace_sources(other).ok());
    for (double angle : {70.0, 71.0}) {
        // Generation 100 equals the watermark set above and is accepted for both angles. The first
        // is the angle refused a moment ago, so the refusal must have left nothing behind.
        const TrackPreparedGeometry turned = ready(turning.prepare_geometry(geometry_request(angle, 100)));
        TrackPreparedStore fresh;
        ASSERT_TRUE(fresh.replace_sources(other).ok());
        EXPECT_EQ(log_bytes(turned), log_bytes(ready(fresh.prepare_geometry(geometry_request(angle))))) << angle;
    }
}

}  // namespace
}  // namespace tillerwise::core::track
