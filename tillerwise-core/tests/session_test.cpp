// The core session (restore, handles and identities, inserts, lookups, copies), resident logs
// and their column lookups, diagnostics, metric keys, the shared column helpers and row buffers.

#include "diagnostics/diagnostics.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "model/column_helpers.hpp"
#include "model/core_session.hpp"
#include "model/metric_keys.hpp"
#include "model/row_buffer_pool.hpp"
#include "portable_state_fixture.hpp"
#include "portstarboard_aliases/portstarboard_aliases.hpp"
#include "session_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace tillerwise::core::session {

using namespace diagnostics;
using namespace model;

namespace {

using portable_state::CoreStateSnapshot;
using portable_state::PackedBuffer;
using testing::generated_snapshot;
using testing::LogShape;

// The largest value an instance counter can hold; setting the counter to it makes the next session
// number impossible to take.
constexpr uint64_t kSessionMax = std::numeric_limits<uint64_t>::max();
const double kSessionNan = std::numeric_limits<double>::quiet_NaN();

using testing::restore;

// Restoring this gives log a handle 1 and log b handle 2, and leaves both the handle cursor and
// the identity cursor at 3. The tests below rely on those numbers.
CoreStateSnapshot two_log_snapshot() { return generated_snapshot({"a", "b"}, LogShape{6, 2, true, ""}); }

// A resident log built from a generated snapshot log, for inserts.
ResidentLeanLog built_log(const std::string& id, uint64_t handle) {
    // The handle text is left empty because inserting a log writes the text itself, from the
    // session's instance number and identity cursor.
    auto log = ResidentLeanLog::from_snapshot(testing::generated_log(id, LogShape{6, 1, false, ""}), handle, "");
    EXPECT_TRUE(log);
    return std::move(*log);
}

// ---- restore ------------------------------------------------------------------------------

TEST(CoreSessionTest, InstanceNumbersAndHandleTexts) {
    // The instance counter outlives any one session, so its value is saved here and put back at
    // the end; the fixed start of 1 is what makes the literal handle texts below predictable.
    const uint64_t saved = session_instance_counter();
    set_session_instance_counter_for_testing(1);
    CoreSession first = restore(two_log_snapshot());
    EXPECT_EQ(first.instance_number(), 1u);
    EXPECT_EQ(first.log(1)->handle_text, "session-1:resident-1");
    EXPECT_EQ(first.log(2)->handle_text, "session-1:resident-2");

    // A refused snapshot still takes a number.
    CoreStateSnapshot bad = two_log_snapshot();
    // Any snapshot that fails validation would do here. The first session took number 1 and this
    // refusal uses up 2, which is why the next good restore is number 3.
    bad.contract_version = 9;
    EXPECT_FALSE(CoreSession::from_snapshot(bad));
    CoreSession third = restore(two_log_snapshot());
    EXPECT_EQ(third.instance_number(), 3u);
    // Handles depend on the snapshot alone, so two sessions restored from the same one agree on
    // them. Only the instance number in the handle text tells the sessions apart.
    EXPECT_EQ(third.handle_order(), first.handle_order());
    EXPECT_EQ(third.log(2)->handle_text, "session-3:resident-2");

    // With the counter at its maximum there is no next number. The restore must fail with a
    // diagnostic, and the counter must stay where it is instead of wrapping to 0 and giving out
    // numbers already used.
    set_session_instance_counter_for_testing(kSessionMax);
    auto overflow = CoreSession::from_snapshot(two_log_snapshot());
    ASSERT_FALSE(overflow);
    ASSERT_EQ(overflow.error().size(), 1u);
    EXPECT_EQ(overflow.error()[0], SessionDiagnostic::error("session_instance_identity_overflow",
                                                            "Resident session identity cursor overflowed"));
    EXPECT_EQ(session_instance_counter(), kSessionMax);
    set_session_instance_counter_for_testing(saved);
}

// Three separate faults go into one snapshot, to show that validation carries on after the first
// and that each message becomes a diagnostic of its own.
TEST(CoreSessionTest, RefusedSnapshotGivesEveryMessageAsDiagnostic) {
    CoreStateSnapshot s = two_log_snapshot();
    s.contract_name = "Other";
    s.logs[1].log_id = "a";
    // The metadata id is changed together with the log id, so that the duplicate is the only
    // complaint about this log.
    s.logs[1].metadata.log_id = "a";
    s.value_registry.rows[1].is_360_degrees = false;  // twd is circular-locked
    auto refused = CoreSession::from_snapshot(s);
    ASSERT_FALSE(refused);
    // The order matters, since the vectors are compared element by element: contract first, then
    // logs, then the value registry. The circular lock message has its own code, while the other
    // two share the general one.
    const SessionDiagnostics expected = {
        SessionDiagnostic::error("portable_state_invalid", "state.contractName expected TillerwiseCoreStateSnapshot, got Other"),
        SessionDiagnostic::error("portable_state_invalid", "state.logs[1] duplicates log id a"),
        SessionDiagnostic::error("value_registry_circular_lock_invalid",
                                 "state.valueRegistry.rows[1].is360Degrees must be true when circularlocked is true"),
    };
    EXPECT_EQ(refused.error(), expected);
}

TEST(CoreSessionTest, FirstLogThatFailsToBuildIsTheOnlyDiagnostic) {
    // A dense source may name an index buffer that validation does not look for; the builder
    // needs it and refuses the log.
    CoreStateSnapshot s = two_log_snapshot();
    // Both logs are broken, each in a different buffer name, so the single message expected below
    // shows that building stops at the first log.
    s.logs[0].metric_sources[6].buffers.indexes = "nope";
    s.logs[1].metric_sources[6].buffers.timestamps = "gone";
    // Validation has to pass here; otherwise the refusal would come from the validator and not
    // from the builder, which reports under session_decode_failed.
    ASSERT_TRUE(s.validate());
    auto refused = CoreSession::from_snapshot(s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              (SessionDiagnostics{SessionDiagnostic::error("session_decode_failed", "missing indexes buffer nope")}));
}

TEST(CoreSessionTest, EmptySnapshotAndFirstInsert) {
    // With no logs both cursors start at 1, so 0 is not given out as the first handle or identity.
    CoreSession s = restore(generated_snapshot({}, LogShape{}));
    EXPECT_TRUE(s.handle_order().empty());
    EXPECT_EQ(s.identity_cursor(), 1u);
    EXPECT_EQ(s.handle_cursor(), 1u);
    EXPECT_EQ(s.log(1), nullptr);
    // Asking for the next handle text does not use it up: the log inserted below still receives
    // the text with number 1.
    EXPECT_EQ(s.next_resident_handle_text().value(), CoreSession::resident_handle_text(s.instance_number(), 1));

    // The caller picks the handle from the cursor and also passes the advanced cursor, here handle
    // 1 and next cursor 2. The session advances its identity cursor by itself.
    ASSERT_TRUE(s.insert_resident_log(built_log("x", s.handle_cursor()), s.handle_cursor() + 1));
    EXPECT_EQ(s.handle_order(), (std::vector<uint64_t>{1}));
    EXPECT_EQ(s.handle_cursor(), 2u);
    EXPECT_EQ(s.identity_cursor(), 2u);
    EXPECT_EQ(s.handle_for_log_id("x"), 1u);
    EXPECT_EQ(s.log(1)->handle_text, CoreSession::resident_handle_text(s.instance_number(), 1));
}

TEST(CoreSessionTest, InsertAndReplace) {
    CoreSession s = restore(two_log_snapshot());
    const std::string instance = std::to_string(s.instance_number());
    // The two cursors start level but part ways later: a new log moves both, a replacement moves
    // only the identity cursor.
    EXPECT_EQ(s.identity_cursor(), 3u);
    EXPECT_EQ(s.handle_cursor(), 3u);

    // A new log appends with the advanced handle cursor; its identity is the cursor's.
    ASSERT_TRUE(s.insert_resident_log(built_log("c", 3), 4));
    EXPECT_EQ(s.handle_order(), (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(s.log(3)->handle_text, "session-" + instance + ":resident-3");
    EXPECT_EQ(s.identity_cursor(), 4u);
    EXPECT_EQ(s.handle_cursor(), 4u);
    // An insert changes which data the lines were built from, so it must ask for a rebuild and
    // invalidate the open signature.
    EXPECT_TRUE(s.lines_context().rebuild_pending);
    EXPECT_FALSE(s.lines_context().open_signature_valid);

    // Replacing a resident handle keeps its place, handle order and handle cursor, and gives the
    // log a new resident identity.
    s.lines_context_mut() = ResidentLinesContext{};
    ResidentLeanLog replacement = built_log("a", 1);
    // This text must not survive the insert; the check below expects the session's own text in its
    // place.
    replacement.handle_text = "anything";
    ASSERT_TRUE(s.insert_resident_log(std::move(replacement), std::nullopt));
    EXPECT_EQ(s.handle_order(), (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(s.logs()[0].log_handle, 1u);
    EXPECT_EQ(s.logs()[0].length, 6u);
    // Identity 3 went to log c, so the replacement takes 4 although its handle is still 1. The
    // number in a handle text is therefore the identity and need not equal the handle.
    EXPECT_EQ(s.log(1)->handle_text, "session-" + instance + ":resident-4");
    EXPECT_EQ(s.identity_cursor(), 5u);
    // Still 4, as no new handle was given out, while the identity cursor has moved on to 5.
    EXPECT_EQ(s.handle_cursor(), 4u);
    EXPECT_TRUE(s.lines_context().rebuild_pending);

    // A replacement under another id: the old id is no longer found.
    ASSERT_TRUE(s.insert_resident_log(built_log("renamed", 2), std::nullopt));
    EXPECT_EQ(s.handle_for_log_id("renamed"), 2u);
    // The index entry for the old id has to go when the log in its handle changes id, or the
    // lookup would return a handle that now holds another log.
    EXPECT_EQ(s.handle_for_log_id("b"), std::nullopt);
    EXPECT_EQ(s.handle_for_log_id("a"), 1u);
    // Log ids are matched exactly, including case, unlike metric keys, which are normalised first.
    EXPECT_EQ(s.handle_for_log_id("A"), std::nullopt);
    // The result follows the order of the request and repeats what is repeated; handle 99 holds no
    // log and is skipped without leaving a gap.
    EXPECT_EQ(s.log_ids_for_handles({2, 99, 1, 2}), (std::vector<std::string>{"renamed", "a", "renamed"}));

    // A new log without the advanced cursor changes nothing.
    const uint64_t identity = s.identity_cursor();
    // Handle 9 is not resident, so this counts as a new log and needs an advanced cursor. The
    // refusal must come before anything is changed, which the identity cursor and the missing
    // handle 9 confirm.
    EXPECT_EQ(s.insert_resident_log(built_log("d", 9), std::nullopt).error(), "new log advances the session handle cursor");
    EXPECT_EQ(s.identity_cursor(), identity);
    EXPECT_EQ(s.log(9), nullptr);
}

TEST(CoreSessionTest, LogIdIndexDropsAReplacedId) {
    // The same id moved to another handle: the handle that lost it no longer answers for it.
    CoreSession s = restore(two_log_snapshot());
    // Handle 2 held b and now holds a, so two handles hold a log with id a. The index has room for
    // one of them, and the latest insert wins.
    ASSERT_TRUE(s.insert_resident_log(built_log("a", 2), std::nullopt));
    EXPECT_EQ(s.handle_for_log_id("a"), 2u);
    EXPECT_EQ(s.handle_for_log_id("b"), std::nullopt);
    // Handle 1 still holds a log with id a; replacing it under id z drops nothing of handle 2.
    ASSERT_TRUE(s.insert_resident_log(built_log("z", 1), std::nullopt));
    // Replacing the log in handle 1 removes its old id a from the index only if the entry still
    // points at handle 1. Here it points at handle 2, so removing it by id alone would lose a log
    // that is still resident.
    EXPECT_EQ(s.handle_for_log_id("a"), 2u);
    EXPECT_EQ(s.handle_for_log_id("z"), 1u);
}

TEST(CoreSessionTest, CopiesShareColumnBuffers) {
    CoreSession original = restore(two_log_snapshot());
    const CoreSession copy = original;
    const ResidentLeanLog& a = *original.log(1);
    const ResidentLeanLog& b = *copy.log(1);
    ASSERT_EQ(a.columns.size(), b.columns.size());
    for (std::size_t i = 0; i < a.columns.size(); ++i) {
        // These checks compare pointers, not contents: equal values in separate buffers would
        // fail. Copying a session must not duplicate column data.
        EXPECT_EQ(a.columns[i].values.get(), b.columns[i].values.get());
        EXPECT_EQ(a.columns[i].indexes.get(), b.columns[i].indexes.get());
        EXPECT_EQ(a.columns[i].values->storage().get(), b.columns[i].values->storage().get());
    }
    // The multiscale levels and the fingerprint receipt are shared between copies in the same way
    // as the columns.
    EXPECT_EQ(a.multiscale.at("v00").levels[0].values.get(), b.multiscale.at("v00").levels[0].values.get());
    EXPECT_EQ(a.fingerprint_receipt.get(), b.fingerprint_receipt.get());
    // Changing the original leaves the copy as it was.
    ASSERT_TRUE(original.insert_resident_log(built_log("q", 1), std::nullopt));
    // The insert swaps the log held by the original and does not write into the shared buffers, so
    // the copy keeps its old log and its own id index.
    EXPECT_EQ(copy.log(1)->log_id, "a");
    EXPECT_EQ(copy.handle_for_log_id("a"), 1u);
}

TEST(CoreSessionTest, SelectedRowRanges) {
    CoreSession s = restore(two_log_snapshot());
    // Until a selection has been evaluated, the whole log counts as selected. Ranges include their
    // start and exclude their end, so ten rows give 0 to 10.
    EXPECT_EQ(s.selected_row_ranges(1, 10), (std::vector<RowRange>{{0, 10}}));
    EXPECT_TRUE(s.selected_row_ranges(1, 0).empty());
    s.selection_mut().evaluated = true;
    // The intervals are out of order and overlap on purpose. Sorted they are 0 to 3, 2 to 6 and 5
    // to 9, which join into 0 to 9; the row count then cuts that to 0 to 8 or 0 to 4.
    s.selection_mut().intervals_by_log[1] = {{5, 9, 4}, {0, 3, 3}, {2, 6, 4}};
    // For ten rows, 4 to 6 and 6 to 7 join into 4 to 7, the empty 9 to 9 is dropped, and 12 to 20
    // starts past the end. For fifteen rows the last one is kept but cut to 12 to 15.
    s.selection_mut().intervals_by_log[2] = {{4, 6, 2}, {6, 7, 1}, {0, 1, 1}, {12, 20, 8}, {9, 9, 0}};
    struct Case {
        uint64_t handle;
        uint64_t rows;
        std::vector<RowRange> ranges;
    };
    // The final case separates an evaluated selection without intervals, which selects nothing,
    // from no evaluated selection, which selects everything.
    const Case cases[] = {
        {1, 8, {{0, 8}}},
        {1, 4, {{0, 4}}},
        {1, 0, {}},
        {2, 10, {{0, 1}, {4, 7}}},  // touching ranges merge; empty and out-of-range ones drop
        {2, 15, {{0, 1}, {4, 7}, {12, 15}}},
        {3, 10, {}},  // active selection, nothing for this log
    };
    for (const Case& c : cases) EXPECT_EQ(s.selected_row_ranges(c.handle, c.rows), c.ranges) << c.handle << " " << c.rows;
}

TEST(CoreSessionTest, ValueDefinitionLookup) {
    CoreStateSnapshot snapshot = two_log_snapshot();
    CoreSession s = restore(snapshot);
    // Keys are normalised before the lookup, so spaces and capitals do not matter, but short
    // aliases such as bsp are not resolved here. A key that normalises to nothing finds nothing.
    const std::pair<std::string_view, const char*> cases[] = {
        {" Boat Speed ", "boat_speed"}, {"boat_speed", "boat_speed"}, {"TWD", "twd"},
        {"defaultvalues", nullptr},     {"--", nullptr},              {"bsp", nullptr},
    };
    for (const auto& [key, found] : cases) {
        const auto* d = s.value_definition(key);
        if (found) {
            // An assertion that stops the test, because the pointer is dereferenced on the next
            // line.
            ASSERT_NE(d, nullptr) << key;
            EXPECT_EQ(d->key, found);
        } else {
            EXPECT_EQ(d, nullptr) << key;
        }
    }
}

// ---- resident logs --------------------------------------------------------------------------

// A log with the given extra columns; every column's values are its own number, so a lookup
// shows which column it found.
ResidentLeanLog log_with(const std::vector<std::pair<SourceKind, std::string>>& columns) {
    // Only the fields that key lookups and single-row reads need are filled in. The same key may
    // be given several times under different source kinds, which is how the precedence cases are
    // set up.
    ResidentLeanLog log;
    log.length = 1;
    double tag = 0;
    for (const auto& [kind, key] : columns) {
        ResidentMetricColumn c;
        c.key = key;
        c.source_kind = kind;
        c.storage_mode = kind == SourceKind::subset ? StorageMode::piecewise_constant : StorageMode::dense;
        c.row_count = 1;
        c.sample_count = 1;
        c.values = std::make_shared<const TypedBuffer>(TypedBuffer::of(std::vector<double>{tag++}));
        // Subset columns are piecewise constant and need change rows as well as values; one change
        // at row 0 makes the single value hold from the start.
        if (kind == SourceKind::subset) c.indexes = std::make_shared<const TypedBuffer>(TypedBuffer::of(std::vector<int32_t>{0}));
        log.columns.push_back(std::move(c));
    }
    // The columns were pushed straight into the vector, so the key index has to be built after the
    // last of them and before any lookup.
    log.rebuild_metric_index();
    return log;
}

std::string found(const ResidentLeanLog& log, std::string_view key, std::optional<std::string_view> preferred = {}) {
    // The kind is put in front of the key because several columns share a key, and the key alone
    // would not show which of them was chosen.
    const ResidentMetricColumn* c = log.metric_by_key(key, preferred);
    if (!c) return "none";
    return std::string(source_kind_name(c->source_kind)) + ":" + c->key;
}

TEST(ResidentLogTest, MetricByKeyLookupOrder) {
    using K = SourceKind;
    // Column order is arranged so that position cannot explain the result. Heel has value before
    // derived and derived wins; atw has subset before derived and derived wins; sog has value
    // before subset and subset wins. The precedence is therefore derived, subset, value, with core
    // ahead of them for its own keys.
    const ResidentLeanLog log = log_with({
        {K::core, "ts"},          {K::core, "lat"},          {K::core, "lon"},
        {K::value, "heel"},       {K::derived, "heel"},      {K::subset, "heel_deg"},
        {K::subset, "atw"},       {K::derived, "atw"},       {K::value, "sog"},
        {K::subset, "sog"},       {K::derived, "vmg"},       {K::value, "vmg"},
        {K::derived, "trk_leg_num_unk"}, {K::subset, "sailgp_leg"}, {K::value, "trk_race_num_unk"},
        {K::value, "bsp"},        {K::value, "lat"},
    });
    struct Case {
        std::string_view key;
        std::optional<std::string_view> preferred;
        std::string_view found;
    };
    // A usable preferred key is tried first, even when the requested key has a column too: sog
    // with preferred vmg gives vmg. If the preferred key finds nothing, the requested key is
    // tried. The leg number key is an exception, going to the sailgp_leg subset ahead of its own
    // derived column, while the race number key uses its own column when no such subset is
    // present.
    const Case cases[] = {
        {"Latitude", {}, "core:lat"},
        {"longitude", {}, "core:lon"},
        {"lat", {}, "core:lat"},  // the core column wins over a value column of that name
        {"TS", {}, "core:ts"},
        {"heel", "heel_deg", "subset:heel_deg"},
        {"heel", {}, "derived:heel"},
        {"heel", "  ", "derived:heel"},  // a preferred key that normalises to nothing is ignored
        {"atw", {}, "derived:atw"},
        {"sog", {}, "subset:sog"},
        {"vmg", {}, "derived:vmg"},
        {"trk_leg_num_unk", {}, "subset:sailgp_leg"},
        {"trk_race_num_unk", {}, "value:trk_race_num_unk"},
        {"Boat Speed", "bsp", "value:bsp"},
        {"bsp", "missing", "value:bsp"},
        {"missing", "heel_deg", "subset:heel_deg"},
        {"sog", "vmg", "derived:vmg"},
        {"x", {}, "none"},
        {"", {}, "none"},
    };
    for (const Case& c : cases) EXPECT_EQ(found(log, c.key, c.preferred), c.found) << c.key;
}

TEST(ResidentLogTest, PiecewiseAndDenseReads) {
    ResidentMetricColumn pc;
    pc.storage_mode = StorageMode::piecewise_constant;
    pc.source_kind = SourceKind::subset;
    pc.row_count = 10;
    pc.sample_count = 2;
    // Each value holds from its change row up to the next change. So 10 covers rows 3 to 6, the
    // NaN covers rows 7 to 9, and rows 0 to 2 come before the first change and have no value.
    pc.indexes = std::make_shared<const TypedBuffer>(portable_state::TypedBuffer::of(std::vector<int32_t>{3, 7}));
    pc.values = std::make_shared<const TypedBuffer>(portable_state::TypedBuffer::of(std::vector<float>{10, std::nanf("")}));
    // The loop runs one row past the row count of 10, so that row 10 is also checked to have no
    // value instead of inheriting the last change.
    for (uint64_t row = 0; row < 11; ++row) {
        const auto v = pc.has_finite_value_at(row);
        if (row >= 3 && row <= 6) {
            EXPECT_EQ(v, 10.0) << row;
        } else {
            EXPECT_FALSE(v) << row;
        }
    }
    // Asking for more rows than the column has gives exactly the length asked for, with NaN in the
    // rest.
    const std::vector<double> dense = pc.dense_f64_values(12);
    ASSERT_EQ(dense.size(), 12u);
    for (std::size_t i = 0; i < dense.size(); ++i) {
        if (i >= 3 && i <= 6) {
            EXPECT_EQ(dense[i], 10.0);
        } else {
            EXPECT_TRUE(std::isnan(dense[i])) << i;
        }
    }
    // Change indexes of another type read as no value.
    ResidentMetricColumn wrong = pc;
    wrong.indexes = std::make_shared<const TypedBuffer>(portable_state::TypedBuffer::of(std::vector<uint32_t>{3, 7}));
    EXPECT_FALSE(wrong.has_finite_value_at(4));
    EXPECT_TRUE(std::isnan(wrong.dense_f64_values(5)[4]));

    ResidentMetricColumn u8;
    u8.row_count = 4;
    u8.sample_count = 4;
    // Three values for a column that claims four rows, so the buffer end and the row count are
    // tested as separate limits. The values 0 and 255 are ordinary numbers here and do not mark a
    // gap.
    u8.values = std::make_shared<const TypedBuffer>(portable_state::TypedBuffer::of(std::vector<uint8_t>{0, 255, 7}));
    EXPECT_EQ(u8.has_finite_value_at(1), 255.0);
    EXPECT_FALSE(u8.has_finite_value_at(3));  // past the buffer
    EXPECT_FALSE(u8.has_finite_value_at(4));  // past the row count
    const std::vector<double> expanded = u8.dense_f64_values(5);
    EXPECT_EQ(expanded[2], 7.0);
    EXPECT_TRUE(std::isnan(expanded[3]) && std::isnan(expanded[4]));
    EXPECT_EQ(u8.finite_range(), std::make_pair(0.0, 255.0));

    ResidentMetricColumn empty;
    empty.row_count = 3;
    EXPECT_FALSE(empty.has_finite_value_at(0));
    EXPECT_EQ(empty.dense_f64_values(2).size(), 2u);
    // This call comes before the install on purpose: the lazy range has now been worked out as
    // absent, and that answer must not outlive the new buffers.
    EXPECT_FALSE(empty.finite_range());
    // Installing buffers starts the lazily computed range over.
    empty.install_buffers(std::make_shared<const TypedBuffer>(portable_state::TypedBuffer::of(std::vector<double>{kSessionNan, -2, 5})), nullptr,
                          nullptr);
    // The NaN is left out of the range, which leaves -2 and 5.
    EXPECT_EQ(empty.finite_range(), std::make_pair(-2.0, 5.0));
}

TEST(ResidentLogTest, BuildFailures) {
    using portable_state::LeanLogSnapshot;
    // The changes below address the first buffer and first metric source, which belong to
    // core:lat, and the first multiscale level, so the base log must contain all of these.
    const LeanLogSnapshot base = testing::generated_log("a", LogShape{4, 1, true, ""});
    struct Case {
        std::string name;
        std::function<void(LeanLogSnapshot&)> change;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"f16", [](LeanLogSnapshot& l) { l.buffers[0].scalar_type = "f16"; },
         "buffer core:lat:values uses unsupported scalar type f16"},
        {"bad hex", [](LeanLogSnapshot& l) { l.buffers[0].data_hex = portable_state::HexData::from_text("x"); },
         "buffer core:lat:values has invalid lowercase hex"},
        {"length", [](LeanLogSnapshot& l) { l.buffers[0].length = 5; }, "decoded buffer core:lat:values length mismatch"},
        {"kind", [](LeanLogSnapshot& l) { l.metric_sources[0].source_kind = "other"; },
         "unsupported metric source kind other"},
        {"mode", [](LeanLogSnapshot& l) { l.metric_sources[0].storage_mode = "sparse"; },
         "unsupported metric storage mode sparse"},
        {"values", [](LeanLogSnapshot& l) { l.metric_sources[0].buffers.values = "v"; }, "missing values buffer v"},
        {"indexes", [](LeanLogSnapshot& l) { l.metric_sources[0].buffers.indexes = "i"; }, "missing indexes buffer i"},
        {"timestamps", [](LeanLogSnapshot& l) { l.metric_sources[0].buffers.timestamps = "t"; },
         "missing timestamps buffer t"},
        {"multiscale timestamps", [](LeanLogSnapshot& l) { l.multiscale[0].levels[0].buffers.timestamps = "t"; },
         "missing multiscale timestamps t"},
        {"multiscale values", [](LeanLogSnapshot& l) { l.multiscale[0].levels[0].buffers.values = "v"; },
         "missing multiscale values v"},
        {"multiscale rows", [](LeanLogSnapshot& l) { l.multiscale[0].levels[0].buffers.row_indexes = "r"; },
         "missing multiscale row indexes r"},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh copy of the good log, so that one fault cannot hide or
        // trigger another's message.
        LeanLogSnapshot log = base;
        c.change(log);
        auto built = ResidentLeanLog::from_snapshot(std::move(log), 1, "h");
        ASSERT_FALSE(built) << c.name;
        EXPECT_EQ(built.error(), c.error) << c.name;
    }
    // The unchanged base must build, which shows that each refusal above came from its own change.
    auto good = ResidentLeanLog::from_snapshot(base, 7, "h7");
    ASSERT_TRUE(good);
    EXPECT_EQ(good->log_handle, 7u);
    EXPECT_EQ(good->handle_text, "h7");
    EXPECT_EQ(good->metric_entry(SourceKind::core, "ts")->values->type(), portable_state::ScalarType::f64);
    // Looking up by kind and key takes the stored key only, whereas core_metric also accepts the
    // longer name latitude.
    EXPECT_EQ(good->metric_entry(SourceKind::core, "latitude"), nullptr);
    EXPECT_NE(good->core_metric("latitude"), nullptr);
    // The number is above 2147483647, the largest signed 32-bit value, so reading the buffer as
    // signed would turn it negative.
    EXPECT_EQ(decode_packed_metric_buffer(PackedBuffer::of("u", std::vector<uint32_t>{4000000000u})).value()->at(0),
              4000000000.0);
}

TEST(ResidentLogTest, RestoredBoatNumberIsTheNormalisedOne) {
    CoreStateSnapshot s = two_log_snapshot();
    // One log has no boat number and the other has 42. After the restore the first has been given
    // one, while the second keeps its own.
    s.logs[0].metadata.boat_number.reset();
    s.logs[1].metadata.boat_number = 42;
    s.logs[1].metadata.log_name = "  padded ";
    CoreSession session = restore(s);
    EXPECT_TRUE(session.log(1)->metadata.boat_number.has_value());
    EXPECT_EQ(session.log(2)->metadata.boat_number, 42);
    EXPECT_EQ(session.log(2)->metadata.log_name, "  padded ");  // every other field as given
}

// ---- diagnostics and keys ---------------------------------------------------------------------

TEST(DiagnosticsTest, JsonForm) {
    // The text is compared whole, so the field names and their order are part of the contract, and
    // a diagnostic without a query writes queryId as null instead of leaving it out.
    EXPECT_EQ(json::encode_text(SessionDiagnostic::error("metric_query_key", "Metric requestedKey must be non-empty")),
              R"({"level":"error","code":"metric_query_key","message":"Metric requestedKey must be non-empty","queryId":null})");
    EXPECT_EQ(json::encode_text(SessionDiagnostic::warning_owned("metric_not_found", std::string("m"), "q1")),
              R"({"level":"warning","code":"metric_not_found","message":"m","queryId":"q1"})");
    // The owned form takes a string built at run time and the plain form a literal; once built,
    // the two compare equal and callers need not care which was used.
    const SessionDiagnostic owned = SessionDiagnostic::error_owned("c", std::string("text"), "q");
    EXPECT_EQ(owned, SessionDiagnostic::error("c", "text", "q"));
    EXPECT_EQ(SessionDiagnostic::warning("c", "m").level, DiagnosticLevel::warning);
}

TEST(MetricKeysTest, Normalize) {
    // Capitals become lower case, and each run of other characters becomes one underscore, with
    // none kept at either end. Non-ASCII letters count as separators: the accented letter and the
    // space in the caf case together give a single underscore. One literal is split before its
    // final b because b is a hex digit and would otherwise be read as part of the escape.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"Boat Speed (kn)", "boat_speed_kn"},
        {"TWS", "tws"},
        {"__x__", "x"},
        {"a-b", "a_b"},
        {"A1.B2", "a1_b2"},
        {"   ", ""},
        {"--!!", ""},
        {"\xc3\xa9\xc3\xa8", ""},
        {"caf\xc3\xa9 bar", "caf_bar"},
        {"\xe2\x80\x83 heel \xc2\xa0", "heel"},  // Unicode white space at both ends
        {"a\xe2\x80\x83\xe2\x80\x83" "b", "a_b"},
        {"boat_speed_kn", "boat_speed_kn"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(normalize_metric_key(in), out) << in;
        // Normalising twice must change nothing, since keys that are already normalised are passed
        // through the function again.
        EXPECT_EQ(normalize_metric_key(normalize_metric_key(in)), out) << in;
    }
    EXPECT_EQ(display_name_or_unnamed(" \t "), "Unnamed");
    EXPECT_EQ(display_name_or_unnamed(" Race 1 "), "Race 1");
}

// ---- helpers ----------------------------------------------------------------------------------

std::vector<double> nan_as(std::vector<double> v, double mark) {
    // NaN is not equal to itself, so vectors holding it cannot be compared directly. The mark
    // takes its place and must be a number that does not occur in the data under test.
    for (double& x : v)
        if (std::isnan(x)) x = mark;
    return v;
}

TEST(ColumnHelpersTest, ColumnValuesOrNan) {
    ResidentMetricColumn c;
    c.row_count = 6;
    c.sample_count = 6;
    c.values = std::make_shared<const TypedBuffer>(portable_state::TypedBuffer::of(std::vector<float>{1, std::nanf(""), 3, 4, 5, 6}));
    EXPECT_EQ(collect_column_values_or_nan(c, 2, 5), (std::vector<double>{3, 4, 5}));
    EXPECT_EQ(nan_as(collect_column_values_or_nan(c, 0, 3), -1), (std::vector<double>{1, -1, 3}));
    // The window runs past the six rows. The result still has one entry for each row asked for: 5
    // and 6, then two without a value.
    EXPECT_EQ(nan_as(collect_column_values_or_nan(c, 4, 8), -1), (std::vector<double>{5, 6, -1, -1}));
    EXPECT_TRUE(collect_column_values_or_nan(c, 3, 3).empty());
    // A window whose end lies before its start must give nothing; with unsigned rows, 2 minus 4
    // would otherwise become a huge length.
    EXPECT_TRUE(collect_column_values_or_nan(c, 4, 2).empty());

    // Integers as they are; infinities and rows past a short buffer have no value.
    c.values = std::make_shared<const TypedBuffer>(portable_state::TypedBuffer::of(std::vector<int32_t>{7, -2, 9}));
    c.row_count = 4;
    // Rows 1 and 2 give -2 and 9, row 3 is within the row count but past the three stored values,
    // and row 4 is past the row count as well.
    EXPECT_EQ(nan_as(collect_column_values_or_nan(c, 1, 5), -1), (std::vector<double>{-2, 9, -1, -1}));
    c.values = std::make_shared<const TypedBuffer>(
        portable_state::TypedBuffer::of(std::vector<double>{std::numeric_limits<double>::infinity(), 2, 3, 4}));
    EXPECT_EQ(nan_as(collect_column_values_or_nan(c, 0, 2), -1), (std::vector<double>{-1, 2}));
}

// A piecewise constant column read over every window as has_finite_value_at reads each row: a
// change before row 0, two changes at one row, a value that is not finite, fewer values than
// changes, a change past the last row, a first change after row 0 and change rows out of order.
TEST(ColumnHelpersTest, PiecewiseValuesOrNanMatchRowReads) {
    const float nan = std::nanf("");
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::vector<int32_t> changes;
        std::vector<float> values;
        uint64_t rows;
    };
    // In the second case rows 0 and 1 come before any change, rows 2 and 3 hold an infinity and so
    // have no value, rows 4 to 6 read 6, and rows 7 and 8 read -2. The out-of-order case asks only
    // that both ways of reading agree.
    const std::vector<Case> cases = {
        {{-3, 0, 2, 2, 5, 9}, {1, nan, 3, 4, 5}, 8},
        {{2, 4, 7}, {inf, 6, -2}, 9},
        {{}, {}, 4},
        {{4, 1, 6}, {1, 2, 3}, 8},
    };
    for (const Case& k : cases) {
        ResidentMetricColumn c;
        c.storage_mode = StorageMode::piecewise_constant;
        c.row_count = k.rows;
        // The sample count follows the changes and not the values, so the first case has six
        // samples but only five values to read.
        c.sample_count = k.changes.size();
        c.values = std::make_shared<const TypedBuffer>(TypedBuffer::of(std::vector<float>(k.values)));
        c.indexes = std::make_shared<const TypedBuffer>(TypedBuffer::of(std::vector<int32_t>(k.changes)));
        // The windows include empty ones, ones that cross the last row and ones that lie wholly
        // past it. Starting at every row also catches a reader that finds the wrong change for the
        // start of a window.
        for (uint64_t a = 0; a <= k.rows + 2; ++a) {
            for (uint64_t b = a; b <= k.rows + 3; ++b) {
                std::vector<double> expected;
                // The row reader serves as the reference. A row without a value becomes -100,
                // which no case uses as data and which matches the mark given to nan_as below.
                for (uint64_t r = a; r < b; ++r) expected.push_back(c.has_finite_value_at(r).value_or(-100));
                EXPECT_EQ(nan_as(collect_column_values_or_nan(c, a, b), -100), expected)
                    << "changes " << k.changes.size() << " rows " << a << ".." << b;
            }
        }
    }
}

TEST(ColumnHelpersTest, RowBufferPoolHandsBackKeptBuffers) {
    RowBufferPool pool;
    EXPECT_EQ(pool.take(5).size(), 5u);  // nothing kept: a new buffer
    EXPECT_TRUE(pool.take(0).empty());

    std::vector<double> small(4, 1.0), large(10, 2.0), later(10, 3.0);
    // Moving a vector hands over its allocation without changing its address, so these pointers,
    // taken before the moves, identify each buffer when the pool returns it.
    const double* small_data = small.data();
    const double* large_data = large.data();
    const double* later_data = later.data();
    pool.give(std::move(large));
    pool.give(std::move(small));
    pool.give(std::move(later));
    pool.give(std::vector<double>());  // no capacity: not kept
    EXPECT_EQ(pool.kept_count(), 3u);
    // The byte count is 4 + 10 + 10 = 24 doubles; the vector without capacity adds nothing.
    EXPECT_EQ(pool.kept_bytes(), 24 * sizeof(double));
    // A request for no rows must not use up a kept buffer, as the unchanged count on the next line
    // shows.
    EXPECT_TRUE(pool.take(0).empty());
    EXPECT_EQ(pool.kept_count(), 3u);

    // The smallest buffer that holds the rows (of equal ones the last kept), at the asked size,
    // shorter or longer than it was.
    std::vector<double> three = pool.take(3);
    EXPECT_EQ(three.data(), small_data);
    EXPECT_EQ(three.size(), 3u);
    std::vector<double> eight = pool.take(8);
    // Two buffers of ten could hold eight rows, and the one given last is chosen. The other is
    // left for the request for nine.
    EXPECT_EQ(eight.data(), later_data);
    EXPECT_EQ(eight.size(), 8u);
    EXPECT_EQ(pool.take(9).data(), large_data);
    EXPECT_EQ(pool.kept_count(), 0u);
    // None holds them: a new one, the kept too-small one stays.
    pool.give(std::move(three));
    // The kept buffer has room for four and six are needed. It is left in the pool for a smaller
    // request and is not grown.
    const std::vector<double> fresh = pool.take(6);
    EXPECT_EQ(fresh.size(), 6u);
    EXPECT_NE(fresh.data(), small_data);
    EXPECT_EQ(pool.kept_count(), 1u);

    // A copy starts empty; the original keeps its buffers.
    const RowBufferPool copy = pool;
    // Kept buffers are scratch memory and not state, so copying whatever owns a pool does not copy
    // them.
    EXPECT_EQ(copy.kept_count(), 0u);
    EXPECT_EQ(pool.kept_count(), 1u);
    pool.clear();
    EXPECT_EQ(pool.kept_bytes(), 0u);

    // Nothing past the bound is kept.
    const std::size_t quarter = RowBufferPool::kMaxKeptBytes / sizeof(double) / 4;
    // Four blocks of a quarter each fill the bound exactly and are all kept, so the limit itself
    // is allowed; the fifth would exceed it and is dropped.
    for (int k = 0; k < 5; ++k) {
        std::vector<double> block;
        // Reserving leaves the vector with size 0, so the byte total checked below can only come
        // from capacity.
        block.reserve(quarter);
        pool.give(std::move(block));
    }
    EXPECT_EQ(pool.kept_count(), 4u);
    EXPECT_EQ(pool.kept_bytes(), RowBufferPool::kMaxKeptBytes);
}

TEST(ColumnHelpersTest, TypedBufferConversions) {
    // Fractions are cut towards zero, NaN becomes 0, and values out of range stop at the nearest
    // limit. The smallest integer is written as a subtraction because 2147483648 does not fit an
    // int before the minus sign is applied.
    EXPECT_EQ(typed_buffer_to_i32_values(portable_state::TypedBuffer::of(std::vector<double>{2.9, -2.9, kSessionNan, 3e10, -3e10, -0.5})),
              (std::vector<int32_t>{2, -2, 0, 2147483647, -2147483647 - 1, 0}));
    // Unsigned values above the signed maximum also stop at that maximum and do not wrap to -1.
    EXPECT_EQ(typed_buffer_to_i32_values(portable_state::TypedBuffer::of(std::vector<uint32_t>{4294967295u, 7})),
              (std::vector<int32_t>{2147483647, 7}));
    EXPECT_EQ(typed_buffer_to_i32_values(portable_state::TypedBuffer::of(std::vector<uint8_t>{200})), (std::vector<int32_t>{200}));
    // Here a value that is not finite becomes 0, whereas collect_column_values_or_nan turns it
    // into NaN. The two are not interchangeable where a gap must stay visible.
    EXPECT_EQ(typed_buffer_to_f64_values(portable_state::TypedBuffer::of(std::vector<float>{1.5f, std::numeric_limits<float>::infinity()})),
              (std::vector<double>{1.5, 0.0}));
    EXPECT_EQ(typed_buffer_to_f64_values(portable_state::TypedBuffer::of(std::vector<int32_t>{-4})), (std::vector<double>{-4.0}));
    EXPECT_TRUE(typed_buffer_to_f64_values(portable_state::TypedBuffer()).empty());
}

TEST(ColumnHelpersTest, KeySets) {
    // Keys are normalised and then mapped to their canonical name, so both spellings of sog become
    // one entry, the course over ground name becomes cog, and the empty key is dropped.
    EXPECT_EQ(canonical_value_key_set({"SOG", " sog ", "", "Course Over Ground M"}), (std::set<std::string>{"cog", "sog"}));
    EXPECT_TRUE(canonical_value_key_set({}).empty());
    // This set only cleans the text and resolves no aliases. Five inputs give three entries: two
    // clean to the same heel key, and the one made only of dashes disappears. The leading accented
    // letter is dropped without leaving an underscore.
    EXPECT_EQ(cleaned_key_set({" Heel  Port (deg) ", "__Rudder--Angle__", "\xc3\x85ngstr\xc3\xb6m", "--", "heel_port_deg"}),
              (std::set<std::string>{"heel_port_deg", "ngstr_m", "rudder_angle"}));
    EXPECT_EQ(portstarboard_aliases::clean_key("A__B"), "a_b");
}

TEST(ColumnHelpersTest, Haversine) {
    // The points lie one degree apart across the 180 degree meridian. Taking the plain difference
    // of 359 degrees as the way round would be wrong; the result must equal one degree, about
    // 111195 m.
    const auto across = haversine_distance(0, 179.5, 0, -179.5);
    ASSERT_TRUE(across);
    EXPECT_NEAR(*across, 111195.0, 5.0);
    EXPECT_EQ(haversine_distance(0, 0, 0, 0), 0.0);
    EXPECT_NEAR(*haversine_distance(52, 4, 53, 4), 111195.0, 5.0);
    // Opposite points on the equator are half a circumference apart, which is pi times a radius of
    // about 6371009 m. This is the extreme of the formula, where rounding must not spoil the
    // result.
    EXPECT_NEAR(*haversine_distance(0, 0, 0, 180), 20015115.0, 10.0);
    // A coordinate that is NaN or infinite gives no distance at all, so callers can tell it from
    // the real distance of 0 between equal points.
    EXPECT_FALSE(haversine_distance(kSessionNan, 0, 0, 0));
    EXPECT_FALSE(haversine_distance(0, 0, 0, std::numeric_limits<double>::infinity()));
}

}  // namespace
}  // namespace tillerwise::core::session
