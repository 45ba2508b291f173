/*
 * Checks how a session's columns become the packed source that the track stores read. The tests
 * restore a session from a generated snapshot, change its columns or revisions, and then look at
 * the geometry identity, the packed values or the diagnostics. The last test feeds two window
 * stores from one session, one reading the columns in place and one from copies, and expects equal
 * payload bytes from both. Snapshot edits have to come before the restore, while core columns are
 * dropped from the live session afterwards.
 */
#include "model/core_session.hpp"
#include "portable_state_fixture.hpp"
#include "session_fixture.hpp"
#include "track/packed_columns.hpp"
#include "track/prepared_store.hpp"
#include "windows/track_window/payload.hpp"
#include "windows/track_window/scene_context.hpp"
#include "windows/track_window/track_prepared_source.hpp"
#include "windows/track_window/window_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace tillerwise::core::session {

using namespace diagnostics;
using namespace model;

namespace {

using portable_state::PackedBuffer;

// Generated value columns and extras are turned off, so that the course and heading columns a test
// adds are the ones the builder finds.
testing::LogShape plain(std::size_t rows) {
    testing::LogShape shape;
    shape.rows = rows;
    shape.value_columns = 0;
    shape.extras = false;
    return shape;
}

// The metric source and the buffer carry the same id, which ties the key to its values. The source
// is declared dense over log.length rows, so the vector has to hold that many. Keys and buffers
// are put back in order after each append.
void add_value(portable_state::LeanLogSnapshot& log, const std::string& key, std::vector<float> values) {
    const std::string id = "value:" + key + ":values";
    log.value_keys.push_back(key);
    std::sort(log.value_keys.begin(), log.value_keys.end());
    log.metric_sources.push_back(testing::source("value", key, "dense", log.length, log.length, id));
    log.buffers.push_back(PackedBuffer::of(id, values));
    std::sort(log.buffers.begin(), log.buffers.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
}

// Works on the restored session. Erasing moves the columns behind the erased one, so the metric
// index has to be rebuilt before anything looks a column up again. The log id must exist, since
// the handle is dereferenced unchecked.
void drop_core(CoreSession& s, const std::string& log_id, const std::string& key) {
    ResidentLeanLog* log = s.log_mut(*s.handle_for_log_id(log_id));
    std::erase_if(log->columns, [&](const auto& c) { return c.source_kind == SourceKind::core && c.key == key; });
    log->rebuild_metric_index();
}

// Reads through the packed descriptor whatever its element type and narrows to float, which is
// exact for an f32 column.
std::vector<float> f32_column(const track::TrackPreparedSourceRequest& r, const track::TrackPackedColumn& c) {
    std::vector<float> out;
    for (uint64_t i = 0; i < c.length; ++i) out.push_back(static_cast<float>(track::read_packed_value(r.packedBytes, c, i)));
    return out;
}

TEST(TrackPreparedSource, IdentityIsStableAndAdvancesOnChange) {
    CoreSession s = testing::restore(testing::generated_snapshot({"a", "b"}, plain(6)));
    const auto first = windows::track_prepared_source_identity(s);
    ASSERT_TRUE(first.ok()) << first.error().front().message;
    const std::string prefix = "session:" + std::to_string(s.instance_number()) + "|geometry:";
    // The first call moves the counter to 1, and a repeated call on an unchanged session leaves it
    // there. The cached identity text is what a later state is told apart by: it begins with the
    // session's projection revision, followed by the logs.
    EXPECT_EQ(*first, prefix + "1");
    EXPECT_EQ(*windows::track_prepared_source_identity(s), prefix + "1");
    EXPECT_EQ(s.track_geometry_identity_cache().geometry_counter, 1u);
    EXPECT_TRUE(s.track_geometry_identity_cache().identity_text.starts_with("projection:9|a:"));

    // A new storage buffer for x, even with equal values.
    ResidentMetricColumn* x = nullptr;
    for (ResidentMetricColumn& c : s.log_mut(*s.handle_for_log_id("b"))->columns) {
        if (c.source_kind == SourceKind::core && c.key == "x") x = &c;
    }
    ASSERT_NE(x, nullptr);
    // No value differs, yet the counter goes from 1 to 2, so the identity follows the buffer
    // object and not its contents. The second call finds nothing new and stays at 2.
    x->install_buffers(std::make_shared<const portable_state::TypedBuffer>(*x->values), nullptr, nullptr);
    EXPECT_EQ(*windows::track_prepared_source_identity(s), prefix + "2");
    EXPECT_EQ(*windows::track_prepared_source_identity(s), prefix + "2");

    // The projection revision is part of the identity, so raising it is enough without touching a
    // column.
    s.revisions_mut().projection_revision += 1;
    EXPECT_EQ(*windows::track_prepared_source_identity(s), prefix + "3");
    // The build hands out the current identity without advancing it.
    const auto built = windows::build_track_prepared_source(s);
    ASSERT_TRUE(built.ok());
    EXPECT_EQ(built->geometry_identity, prefix + "3");

    // With the counter at its maximum, the next change has no number left. The call must report
    // this instead of wrapping round, which would hand out an identity already used. The revision
    // is raised as well because an unchanged session would not need to advance.
    s.track_geometry_identity_cache_mut().geometry_counter = std::numeric_limits<uint64_t>::max();
    s.revisions_mut().projection_revision += 1;
    const auto exhausted = windows::track_prepared_source_identity(s);
    ASSERT_FALSE(exhausted.ok());
    EXPECT_EQ(exhausted.error().front().code, "track_geometry_identity_overflow");
    EXPECT_EQ(exhausted.error().front().message, "Track geometry identity cursor exhausted");
}

TEST(TrackPreparedSource, BuildPacksCoalescedCourseAndHeading) {
    auto snapshot = testing::generated_snapshot({"a", "b"}, plain(4));
    add_value(snapshot.logs[0], "cog", {5, 6, 7, 8});
    // heading takes precedence row by row and hdg fills its holes: row 0 gives 10 although hdg has
    // 11, row 1 falls back to 21, row 2 gives 30, and row 3 stays NaN because neither has a value.
    add_value(snapshot.logs[0], "hdg", {11, 21, 31, NAN});
    add_value(snapshot.logs[0], "heading", {10, NAN, 30, NAN});
    CoreSession s = testing::restore(std::move(snapshot));
    // Without a seq column the builder numbers the rows itself, and the loop below expects 0, 1,
    // 2, 3 for this log.
    drop_core(s, "b", "seq");
    const auto built = windows::build_track_prepared_source(s);
    ASSERT_TRUE(built.ok()) << built.error().front().message;
    const track::TrackPreparedSourceRequest& r = built->request;
    EXPECT_EQ(r.contractName, "TillerwiseTrackPreparedSourceRequest");
    EXPECT_EQ(r.sourceRevision, 1u);
    EXPECT_EQ(r.projectionRevision, 9u);
    ASSERT_EQ(r.logs.size(), 2u);
    const track::TrackPreparedLogSource& a = r.logs[0];
    EXPECT_EQ(a.logId, "a");
    EXPECT_EQ(a.rowCount, 4u);
    // The log's own projection revision is 4 and is carried separately from the session's 9
    // checked above.
    EXPECT_EQ(a.projectionRevision, 4u);
    EXPECT_EQ(a.columns.x.type, "f64");
    EXPECT_EQ(a.columns.seq.type, "i32");
    EXPECT_EQ(a.columns.heading.type, "f32");
    const std::vector<float> heading = f32_column(r, a.columns.heading);
    EXPECT_EQ(heading[0], 10.0f);
    EXPECT_EQ(heading[1], 21.0f);
    EXPECT_EQ(heading[2], 30.0f);
    EXPECT_TRUE(std::isnan(heading[3]));
    EXPECT_EQ(f32_column(r, a.columns.cog), (std::vector<float>{5, 6, 7, 8}));
    // Log b has no course at all. The packed source still describes a cog column for it, which
    // reads as NaN.
    EXPECT_TRUE(std::isnan(track::read_packed_value(r.packedBytes, r.logs[1].columns.cog, 0)));
    for (uint64_t row = 0; row < 4; ++row) {
        EXPECT_EQ(track::read_packed_value(r.packedBytes, r.logs[1].columns.seq, row), static_cast<double>(row));
        EXPECT_EQ(track::read_packed_value(r.packedBytes, a.columns.x, row), 1.5 * static_cast<double>(row));
        EXPECT_EQ(track::read_packed_value(r.packedBytes, a.columns.ts, row), 1700000000000.0 + 100.0 * row);
    }
    // Every column is aligned to its element size and the store takes the source as it is.
    for (const auto& log : r.logs) {
        for (const track::TrackPackedColumn* c : {&log.columns.x, &log.columns.ts, &log.columns.seq, &log.columns.cog}) {
            EXPECT_EQ(c->bytes.offset % (c->type == "f64" ? 8 : 4), 0u);
            EXPECT_EQ(c->length, 4u);
        }
    }
    track::TrackPreparedStore store;
    EXPECT_TRUE(store.replace_sources(r).ok());
}

TEST(TrackPreparedSource, EmptySessionAndMissingCoreColumns) {
    CoreSession empty = testing::restore(testing::generated_snapshot({}, plain(4)));
    const auto identity = windows::track_prepared_source_identity(empty);
    ASSERT_TRUE(identity.ok());
    // With no logs the identity text ends after the projection part, and the build succeeds with
    // an empty source instead of failing.
    EXPECT_EQ(empty.track_geometry_identity_cache().identity_text, "projection:9|");
    const auto built = windows::build_track_prepared_source(empty);
    ASSERT_TRUE(built.ok());
    EXPECT_TRUE(built->request.logs.empty());
    EXPECT_TRUE(built->request.packedBytes.empty());

    auto snapshot = testing::generated_snapshot({"ok", "no-ts"}, plain(4));
    CoreSession s = testing::restore(std::move(snapshot));
    drop_core(s, "no-ts", "ts");
    // Both entry points must refuse the session with the same single diagnostic, naming the log at
    // fault even though the other log is complete. The braced list holds its own copies of the two
    // error lists, so d stays valid after the temporary results are gone.
    for (const SessionDiagnostics& d : {windows::track_prepared_source_identity(s).error(), windows::build_track_prepared_source(s).error()}) {
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(d[0].code, "track_prepared_source_missing_core_column");
        EXPECT_EQ(d[0].message, "Log no-ts does not have canonical x/y/ts Track columns");
    }
}


// The payload of the session's columns read in place, against the same columns copied: the
// same bytes, also once the session has replaced a column and is gone (the store keeps the
// buffers it reads).
TEST(TrackPreparedSource, InPlaceColumnsGiveTheCopiedPayloadAndOutliveTheSession) {
    constexpr std::size_t kRows = 40;
    auto snapshot = testing::generated_snapshot({"a", "b"}, plain(kRows));
    std::vector<float> cog(kRows), hdg(kRows), heading(kRows);
    // The holes fall on different rows, so hdg fills most of the gaps in heading. Rows 6, 21 and
    // 36 have neither (divisible by 3 and leaving 1 when divided by 5) and remain NaN in the
    // merged heading.
    for (std::size_t r = 0; r < kRows; ++r) {
        cog[r] = r % 7 == 3 ? NAN : static_cast<float>(10 * r % 360);
        hdg[r] = r % 5 == 1 ? NAN : static_cast<float>(r);
        heading[r] = r % 3 == 0 ? NAN : static_cast<float>(200 + r);
    }
    add_value(snapshot.logs[0], "cog", cog);
    add_value(snapshot.logs[0], "hdg", hdg);
    add_value(snapshot.logs[0], "heading", heading);
    std::vector<float> infinite = cog;
    // Row 5 held 50 and row 6 held 60, so each change adds one special value where the plain
    // course had a finite one. Either is enough to make the builder copy the whole column.
    infinite[5] = -INFINITY;
    std::vector<float> negative_nan = cog;
    negative_nan[6] = -std::numeric_limits<float>::quiet_NaN();
    add_value(snapshot.logs[1], "cog", infinite);
    add_value(snapshot.logs[1], "heading", negative_nan);
    std::optional<CoreSession> s = testing::restore(std::move(snapshot));

    const auto in_place = windows::build_track_prepared_source(*s, windows::TrackSourceColumns::in_place);
    const auto copied = windows::build_track_prepared_source(*s);
    ASSERT_TRUE(in_place.ok() && copied.ok());
    EXPECT_TRUE(copied->request.inPlace.empty());
    const auto& kept = in_place->request.inPlace;
    ASSERT_EQ(kept.size(), 2u);
    // x, y, ts, seq and a lone course in place; a heading that a second candidate fills where
    // the first has none, an infinity and a NaN of another sign copied.
    for (const auto& log : kept) {
        for (std::size_t k = 0; k < 4; ++k) EXPECT_TRUE(log[k].has_value()) << k;
    }
    EXPECT_TRUE(kept[0][4].has_value());
    EXPECT_FALSE(kept[0][5].has_value());
    EXPECT_FALSE(kept[1][4].has_value());
    EXPECT_FALSE(kept[1][5].has_value());
    // In place, x keeps its stored f32 type, while the copying build packs it as f64. The payloads
    // must agree all the same.
    EXPECT_EQ(in_place->request.logs[0].columns.x.type, "f32");
    // Only copied columns take up packed bytes: the merged heading of a (4 * 40) and the course
    // and heading of b (8 * 40), 480 bytes in total.
    EXPECT_EQ(in_place->request.packedBytes.size(), 4 * kRows + 8 * kRows);

    track::TrackWindowStore viewed;
    track::TrackWindowStore owned;
    ASSERT_TRUE(viewed.replace_sources(in_place->request).ok());
    ASSERT_TRUE(owned.replace_sources(copied->request).ok());
    track::window::TrackWindowRequest request;
    request.contractName = std::string(track::window::kTrackWindowRequestContractName);
    request.contractVersion = track::window::kTrackWindowRequestContractVersion;
    request.viewport = {1000, 700, 1};
    request.windAngleDeg = 225;
    auto context = windows::build_track_window_scene_context(*s, request);
    ASSERT_TRUE(context.ok()) << context.error().front().message;
    // Returns an empty vector when the store gives no payload, so the callers assert that the
    // owned result is not empty before comparing. Otherwise two failures would count as equal.
    auto payload = [&](track::TrackWindowStore& store) {
        auto outcome = store.prepare_window_payload(request, *context);
        const auto* result = std::get_if<track::window::TrackWindowPayloadResult>(&outcome.value);
        EXPECT_NE(result, nullptr);
        return result ? result->packed.gathered() : std::vector<uint8_t>{};
    };
    const std::vector<uint8_t> first = payload(owned);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(payload(viewed), first);

    // The session replaces a's time and position buffers, then closes.
    ResidentLeanLog* a = s->log_mut(*s->handle_for_log_id("a"));
    for (ResidentMetricColumn& c : a->columns) {
        if (c.source_kind != SourceKind::core || (c.key != "ts" && c.key != "x")) continue;
        // Zeros differ from the old times and positions, so a store that looked at the session's
        // current buffers would give another payload.
        std::vector<double> zeros(kRows, 0.0);
        c.install_buffers(std::make_shared<const portable_state::TypedBuffer>(portable_state::TypedBuffer::of(zeros)),
                          nullptr, nullptr);
    }
    // From here on, the viewed store has only the buffers it holds itself, and the pointer a must
    // not be used. The scene context is still needed below, so it too has to outlive the session.
    s.reset();
    // Another angle turns the source's rows again.
    request.windAngleDeg = 40;
    const std::vector<uint8_t> turned = payload(owned);
    ASSERT_FALSE(turned.empty());
    // A differing result shows that the new angle was really applied, so the comparison after it
    // does not merely repeat the first payload.
    EXPECT_NE(turned, first);
    EXPECT_EQ(payload(viewed), turned);
}

}  // namespace
}  // namespace tillerwise::core::session
