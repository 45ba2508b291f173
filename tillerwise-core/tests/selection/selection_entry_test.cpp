// The stored selection: evaluation, reuse, detached runs, filter-stage rebuilds, projections,
// and the filter rows of logs attached after an evaluation.

#include "model/mutations/sw2_v4_attach.hpp"
#include "model/selection.hpp"
#include "selection/entry.hpp"
#include "selection_fixture.hpp"
#include "sw2_v4/encoder.hpp"
#include "sw2_v4_log_builder.hpp"

#include <gtest/gtest.h>

namespace tillerwise::core::selection {
namespace {

using testing::default_request;
using testing::kT0;
using testing::parse_value;
using testing::session_of;

// "b" is created before "a" so that handle order and id order differ, which the checks on result
// order depend on. With a lower limit of 4 on "sog", rows 3 to 5 of "b" and all four rows of "a"
// remain.
model::CoreSession two_logs() {
    return session_of({{.id = "b", .rows = 6, .values = {{"sog", {1, 2, 3, 4, 5, 6}}}},
                       {.id = "a", .rows = 4, .values = {{"sog", {4, 5, 6, 7}}}}});
}

// A failed call is recorded without ending the test and yields an empty result, so a caller that
// indexes into the lists has to assert their size first.
SelectionResult ok(Result<SelectionResult, diagnostics::SessionDiagnostics> r) {
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().front().message);
    return r.ok() ? std::move(*r) : SelectionResult{};
}

uint64_t selection_revision(const model::CoreSession& s) { return s.revisions().selection_revision; }

TEST(SelectionEntry, EvaluatesStoresAndReuses) {
    auto s = two_logs();
    model::SelectionRequest r = default_request(s);
    r.filters.advanced = parse_value(R"({"valueFilters":[{"key":"sog","min":4}]})");
    // Read before the first call, because the checks below count stored evaluations by how far
    // this number has moved.
    const uint64_t revision = selection_revision(s);

    const SelectionResult first = ok(get_selection_result(s, r));
    EXPECT_TRUE(first.changed);
    ASSERT_EQ(first.intervals_by_log.size(), 2u);
    EXPECT_EQ(first.intervals_by_log[0].log_id, "a");  // sorted by id, whatever the handles
    EXPECT_EQ(first.intervals_by_log[1].intervals, (std::vector<model::SelectionIntervalRun>{{3, 6, 3}}));
    EXPECT_EQ(first.selected_count, 7u);
    EXPECT_EQ(first.log_count, 2u);
    // The selected key is the range key, a bar and the filter key, so a new range key changes it
    // while the filter part stays the same.
    EXPECT_EQ(first.selected_key, "k|" + first.filter_key);
    EXPECT_EQ(first.effects, (std::vector<SelectionEffect>{{"needsFilteredAverageRefresh", {"a", "b"}, "test"}}));
    EXPECT_EQ(selection_revision(s), revision + 1);
    EXPECT_EQ(s.selection().selection_key, first.selected_key + "|intervals_only");
    // The state holds the revisions as they stand after the store, including the selection
    // revision that the store itself raised. With the earlier value, the next call would see a
    // moved revision and evaluate again.
    EXPECT_EQ(s.selection().revisions_at_evaluation, s.revisions());

    // The same filters under another reason and range key: answered from the state.
    model::SelectionRequest again = r;
    again.reason = "";
    again.time_range.key = "k2";
    const SelectionResult reused = ok(get_selection_result(s, again));
    EXPECT_FALSE(reused.changed);
    EXPECT_TRUE(reused.effects.empty());
    EXPECT_EQ(reused.request_reason, "");
    // Reuse relabels the answer: "k2" goes into the returned key and, two lines on, into the
    // stored key, yet the selection revision stays put because the rows are the same.
    EXPECT_EQ(reused.selected_key, "k2|" + first.filter_key);
    EXPECT_EQ(reused.intervals_by_log, first.intervals_by_log);
    EXPECT_EQ(s.selection().selection_key, reused.selected_key + "|intervals_only");
    EXPECT_EQ(selection_revision(s), revision + 1);

    // Any revision that moved evaluates again; an empty reason then reads "selection_changed".
    s.revisions_mut().value_revision += 1;
    const SelectionResult after_edit = ok(get_selection_result(s, again));
    EXPECT_TRUE(after_edit.changed);
    EXPECT_EQ(after_edit.effects.front().reason, "selection_changed");
    EXPECT_EQ(selection_revision(s), revision + 2);

    // A cleared state evaluates again, filter stage included.
    model::clear_selection_state(s);
    // The second clear runs on a state that is already clear and has to leave it that way.
    model::clear_selection_state(s);
    EXPECT_EQ(s.selection().filter_key, "");
    EXPECT_TRUE(ok(get_selection_result(s, again)).changed);
    EXPECT_FALSE(s.selection().filter_key.empty());

    // A request that differs only in a JSON number's form is another request.
    model::SelectionRequest other = again;
    // 4 and 4.0 select the same rows, but the written form of the number takes part in the
    // comparison, so the stored answer is not used.
    other.filters.advanced = parse_value(R"({"valueFilters":[{"key":"sog","min":4.0}]})");
    EXPECT_TRUE(ok(get_selection_result(s, other)).changed);
}

TEST(SelectionEntry, NoLogsAndRejectedRequests) {
    auto s = two_logs();
    model::SelectionRequest r = default_request(s);
    // An empty log list is a valid request: it gives zero rows without an error and still carries
    // the refresh effect, with no log ids in it.
    r.logs.clear();
    r.open_log_ids.clear();
    const SelectionResult empty = ok(get_selection_result(s, r));
    EXPECT_TRUE(empty.intervals_by_log.empty());
    EXPECT_EQ(empty.selected_count, 0u);
    EXPECT_EQ(empty.effects, (std::vector<SelectionEffect>{{"needsFilteredAverageRefresh", {}, "test"}}));

    // A full copy of what the empty request stored, so that a change to any compared field by a
    // refused request shows up at the end.
    const model::SelectionState stored = s.selection();
    const uint64_t revision = selection_revision(s);
    model::SelectionRequest bad = default_request(s);
    // The request states the row count it was made for. A length of 1 does not match the log, so
    // both the plain and the detached path have to refuse it and store nothing.
    bad.logs[0].length = 1;
    for (bool detached : {false, true}) {
        auto refused = detached ? evaluate_selection_detached(s, bad) : get_selection_result(s, bad);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().front().code, "selection_request_stale_length");
        auto projection = prepare_selection_projection(s, bad, detached);
        ASSERT_FALSE(projection.ok());
    }
    EXPECT_EQ(s.selection(), stored);
    EXPECT_EQ(selection_revision(s), revision);
}

TEST(SelectionEntry, DetachedRunsLeaveTheStateAsItWas) {
    auto s = two_logs();
    const model::SelectionRequest r = default_request(s);
    ok(get_selection_result(s, r));
    const model::SelectionState stored = s.selection();
    const uint64_t revision = selection_revision(s);

    model::SelectionRequest narrowed = r;
    // The end of the range is inclusive: 1000 ms keeps rows 0 and 1 of each log, four rows in all.
    narrowed.time_range.to_ts_ms = kT0 + 1000;
    const SelectionResult detached = ok(evaluate_selection_detached(s, narrowed));
    EXPECT_TRUE(detached.changed);
    EXPECT_EQ(detached.selected_count, 4u);
    EXPECT_EQ(s.selection(), stored);
    EXPECT_EQ(selection_revision(s), revision);
    // Had the detached run replaced the stored answer, this call would need to evaluate the wide
    // request again and would report a change.
    EXPECT_FALSE(ok(get_selection_result(s, r)).changed);

    // The detached answer is what the plain call then stores.
    EXPECT_EQ(ok(get_selection_result(s, narrowed)).intervals_by_log, detached.intervals_by_log);

    // The state now holds the narrowed selection, one revision further on. The detached projection
    // answers the wide request with all 10 rows, and the last check shows that the narrowed answer
    // is still there to reuse.
    auto projection = prepare_selection_projection(s, r, true);
    ASSERT_TRUE(projection.ok());
    EXPECT_EQ(projection->selection.selected_count, 10u);
    EXPECT_EQ(selection_revision(s), revision + 1);
    EXPECT_FALSE(ok(get_selection_result(s, narrowed)).changed);
}

TEST(SelectionEntry, FilterStageRebuildsOnlyWhenItsKeyChanges) {
    auto s = two_logs();
    model::SelectionRequest r = default_request(s);
    // "tacks":"both" is spelled out here and left out of the next request, which still gets the
    // same filter key: writing out a default does not cause a rebuild.
    r.filters.advanced = parse_value(R"({"tacks":"both","valueFilters":[{"key":"sog","min":5}]})");
    ok(get_selection_result(s, r));
    const std::string f0 = s.selection().filter_key;
    const auto filter_rows = s.selection().filter_intervals_by_log;

    // The time range and the common polar settings are not part of the filter stage.
    model::SelectionRequest ranged = r;
    ranged.time_range.from_ts_ms = kT0 + 2000;
    ranged.filters.advanced = parse_value(
        R"({"valueFilters":[{"key":"sog","min":5}],"commonPolar":{"enabled":false,"sliderPct":70}})");
    // A limit of 5 leaves rows 4 and 5 of "b" and rows 1 to 3 of "a". Starting at 2000 ms takes
    // row 1 of "a" away, which makes four.
    const SelectionResult narrowed = ok(get_selection_result(s, ranged));
    EXPECT_TRUE(narrowed.changed);
    EXPECT_EQ(s.selection().filter_key, f0);
    EXPECT_EQ(s.selection().filter_intervals_by_log, filter_rows);
    EXPECT_EQ(narrowed.selected_count, 4u);

    // Skipping the refresh keeps the old filter rows although the key changed.
    model::SelectionRequest wider = r;
    wider.filters.advanced = parse_value(R"({"valueFilters":[{"key":"sog","min":1}]})");
    // The 5 rows expected next belong to the old limit, two from "b" and three from "a". With the
    // skip turned off the same filters give all 10, so an answer built on old filter rows is not
    // reused.
    wider.options.skip_filter_refresh = true;
    EXPECT_EQ(ok(get_selection_result(s, wider)).selected_count, 5u);
    EXPECT_EQ(s.selection().filter_key, f0);
    wider.options.skip_filter_refresh = false;
    EXPECT_EQ(ok(get_selection_result(s, wider)).selected_count, 10u);

    // Never rebuilt, not even the first time: no filter rows, nothing selected.
    auto fresh = two_logs();
    model::SelectionRequest frozen = r;
    frozen.options.allow_filter_rebuild = false;
    EXPECT_EQ(ok(get_selection_result(fresh, frozen)).log_count, 0u);
    auto projection = prepare_selection_projection(fresh, frozen, false);
    ASSERT_TRUE(projection.ok());
    EXPECT_TRUE(projection->filter_intervals_by_log.empty());
}

TEST(SelectionEntry, ProjectionReportsTheFilterRows) {
    auto s = session_of({{.id = "b", .rows = 4, .values = {{"sog", {5, 5, 5, 5}}, {"cog", {-40, -40, -40, -40}}, {"starboard", {1, 1, 1, 1}}}},
                         {.id = "a", .rows = 3}});
    model::SelectionRequest r = default_request(s);
    // The range cuts each log to two rows, four in all, while the filter rows of "b" still cover 0
    // to 4, because they are taken before the time range applies.
    r.time_range.to_ts_ms = kT0 + 1000;
    auto plain = prepare_selection_projection(s, r, false);
    ASSERT_TRUE(plain.ok());
    ASSERT_EQ(plain->filter_intervals_by_log.size(), 2u);
    EXPECT_EQ(plain->filter_intervals_by_log[0].log_id, "b");  // handle order
    EXPECT_EQ(plain->filter_intervals_by_log[0].intervals, (std::vector<model::SelectionIntervalRun>{{0, 4, 4}}));
    EXPECT_EQ(plain->selection.selected_count, 4u);
    // With the common polar filter the selection's own rows stand for the filter rows.
    r.filters.advanced = parse_value(R"({"commonPolar":{"enabled":true}})");
    auto polar = prepare_selection_projection(s, r, false);
    ASSERT_TRUE(polar.ok());
    EXPECT_EQ(polar->filter_intervals_by_log, polar->selection.intervals_by_log);
    // "a" has no values for speed, course or tack, so the polar filter has nothing to place and
    // only "b" remains.
    EXPECT_EQ(polar->selection.log_count, 1u);
}

TEST(SelectionEntry, LogsAttachedAfterAnEvaluationAreSelected) {
    auto s = session_of({{.id = "a", .rows = 4, .values = {{"sog", {4, 5, 6, 7}}}}});
    // The request lists the logs present at this moment, so it names "a" alone; a new one has to
    // be built once "b" is attached.
    model::SelectionRequest r = default_request(s);
    r.filters.advanced = parse_value(R"({"valueFilters":[{"key":"sog","min":6.5}]})");
    EXPECT_EQ(ok(get_selection_result(s, r)).selected_count, 1u);

    // Ten rows whose "sog" equals the row number, so the limit of 6.5 takes rows 7 to 9, the run
    // {7, 10, 3} expected at the end.
    sw2_v4::testing::LogBuilder builder(10);
    builder.dense("awa", [](uint32_t) { return 30.f; }).dense("sog", [](uint32_t i) { return static_cast<float>(i); });
    auto encoded = sw2_v4::encode_sw2_v4_columnar(builder.log, sw2_v4::Sw2V4WritePolicy::raw_all(),
                                                  sw2_v4::canonical_columnar_provenance());
    ASSERT_TRUE(encoded.ok()) << encoded.error();
    auto file = sw2_v4::open_sw2_v4_bytes(encoded->bytes, sw2_v4::kDefaultDecodedCacheBudget);
    ASSERT_TRUE(file.ok()) << file.error();
    // "sog" stays deferred until the selection loads it.
    auto attached = model::attach_sw2_v4_with_keep_keys(s, *file, std::string("b"), {"awa"});
    ASSERT_TRUE(attached.ok());
    // Guards the setup: if the column were already loaded, the last check would pass without the
    // selection having loaded anything.
    ASSERT_TRUE(s.log(attached->log_handle)->metric_by_key("sog")->is_deferred());

    // The same filters, so the same filter key, now with "b".
    model::SelectionRequest both = default_request(s);
    both.filters.advanced = r.filters.advanced;
    const SelectionResult result = ok(get_selection_result(s, both));
    ASSERT_EQ(result.log_count, 2u);
    EXPECT_EQ(result.intervals_by_log[1].log_id, "b");
    EXPECT_EQ(result.intervals_by_log[1].intervals, (std::vector<model::SelectionIntervalRun>{{7, 10, 3}}));
    EXPECT_FALSE(s.log(attached->log_handle)->metric_by_key("sog")->is_deferred());
}

}  // namespace
}  // namespace tillerwise::core::selection
