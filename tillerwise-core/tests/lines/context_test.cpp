// The resident lines context: refresh with the open logs, rebuilds and the open-context
// auto-selection.

#include "lines_fixture.hpp"
#include "portable_state_fixture.hpp"
#include "session/lines/requests.hpp"
#include "session_fixture.hpp"

#include "json/record.hpp"

#include <gtest/gtest.h>

namespace tillerwise::core::lines {
namespace {

using core::testing::generated_snapshot;
using core::testing::LogShape;
using core::testing::metadata_for;
using core::testing::restore;
using portable_state::PackedBuffer;

// The last generated row is at kT0 + 300, so the kT0 + 50 and kT0 + 100 used below lie inside a
// log's span.
constexpr double kT0 = 1700000000000.0;  // first "ts" of the generated logs (4 rows, 100 ms apart)

// Builds one four-row log per id, in the given order, then overwrites metadata by index. Each
// member string is a raw JSON fragment with a leading comma. The list may be shorter than ids,
// which leaves later logs with their generated metadata, but not longer, because it indexes both
// ids and s.logs.
portable_state::CoreStateSnapshot snapshot_of(const std::vector<std::string>& ids,
                                              const std::vector<std::string>& members = {}) {
    LogShape shape;
    shape.rows = 4;
    shape.value_columns = 1;
    shape.extras = false;
    auto s = generated_snapshot(ids, shape);
    for (std::size_t i = 0; i < members.size(); ++i) s.logs[i].metadata = metadata_for(ids[i], members[i]);
    return s;
}

// Makes from and to the first and last times of one log. Four values are written to match the four
// rows of snapshot_of; the other columns keep that length.
void set_span(portable_state::CoreStateSnapshot& s, std::size_t log, double from, double to) {
    for (auto& b : s.logs[log].buffers) {
        if (b.id == "core:ts:values") b = PackedBuffer::of("core:ts:values", std::vector<double>{from, from, to, to});
    }
}

// Puts the raw fragment in members, which needs its own leading comma, before the closing brace. A
// decode failure is recorded but does not stop the test, which goes on with a default request.
session::LinesRequest request(std::string action, std::string members = "") {
    auto r = json::decode_text<session::LinesRequest>(R"({"contractName":"TillerwiseLinesRequest","contractVersion":1,"action":")" +
                                             action + "\"" + members + "}");
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? std::move(*r) : session::LinesRequest{};
}

std::string start_set(double start) {
    // The integer cast matters: to_string on the double would write "1700000000100.000000" instead
    // of plain whole milliseconds.
    const std::string t = std::to_string(static_cast<int64_t>(start));
    return R"(,"importedStartEvents":{"defaultStartSet":{"startTime":)" + t + R"(,"port":{"ts":)" + t +
           R"(,"lat":45,"lon":-3},"stbd":{"ts":)" + t + R"(,"lat":45.001,"lon":-3}}})";
}

TEST(LinesContextTest, RefreshFollowsOpenLogs) {
    model::CoreSession none = restore(snapshot_of({}));
    ASSERT_TRUE(session::refresh_resident_lines(none));
    EXPECT_EQ(none.lines_context().context_id, "open:none");
    EXPECT_FALSE(none.lines_context().context_selection);  // no log handle: no auto-selection
    EXPECT_TRUE(none.lines_context().projection.rows.empty());

    // The ids are given as b, a to show that the context id and signature are sorted and do not
    // depend on the order of opening.
    model::CoreSession s = restore(snapshot_of({"b", "a"}, {start_set(kT0 + 100), start_set(kT0 + 100)}));
    ASSERT_TRUE(session::refresh_resident_lines(s));
    const auto& c = s.lines_context();
    EXPECT_EQ(c.context_id, "open:a|b");
    EXPECT_EQ(c.open_signature, "a|b");
    // Each log gives its two ends and its gun (the asset key is the log id).
    EXPECT_EQ(c.observations.size(), 6u);
    ASSERT_TRUE(c.context_selection);
    EXPECT_TRUE(c.context_selection->start_port);
    EXPECT_TRUE(c.context_selection->start_starboard);
    ASSERT_TRUE(c.context_selection->start_time);
    EXPECT_EQ(c.projection.selection_source, "session");
    EXPECT_TRUE(c.projection.start_complete);

    // Comparing encoded text catches any drift from a repeated refresh with unchanged logs, such
    // as a raised revision or a new timestamp in the projection.
    const std::string before = json::encode_text(c.projection);
    ASSERT_TRUE(session::refresh_resident_lines(s));
    EXPECT_EQ(json::encode_text(s.lines_context().projection), before);

    auto eff = session::refresh_and_resolve_lines(s);
    ASSERT_TRUE(eff);
    EXPECT_EQ(eff->selection_source, "session");
}

TEST(LinesContextTest, EmbeddedRaceLinesSkipAutoSelection) {
    // The stored start is 50 ms before the imported gun at kT0 + 100, so the final time check
    // tells which source supplied it.
    RaceLines stored = RaceLines::from_selection(LineSelection::default_selection(), kT0 + 50, 0);
    stored.start_port = testing::entry("start_line_end", "port", kT0 + 50);
    const std::string lines = ",\"raceLines\":" + json::to_text(stored.serialize());
    model::CoreSession s = restore(snapshot_of({"a"}, {lines + start_set(kT0 + 100)}));
    ASSERT_TRUE(session::refresh_resident_lines(s));
    const auto& c = s.lines_context();
    EXPECT_EQ(c.embedded_race_lines.size(), 1u);
    // The log also carries a full start set of the kind that is auto-selected in the test above;
    // the embedded lines are what keeps the selection empty.
    EXPECT_FALSE(c.context_selection);
    EXPECT_EQ(c.projection.selection_source, "embedded_race_majority");
    ASSERT_TRUE(c.projection.effective_selection.start_time);
    EXPECT_EQ(c.projection.effective_selection.start_time->value.ts_ms, kT0 + 50);
}

TEST(LinesContextTest, AutoSelectionAnchors) {
    auto snap = snapshot_of({"a", "b", "c"});
    // The spans overlap and log 1, not log 0, starts first, so the anchor of 50,000 has to come
    // from a minimum over the logs.
    set_span(snap, 0, 100000, 200000);
    set_span(snap, 1, 50000, 150000);
    set_span(snap, 2, 80000, 90000);
    model::CoreSession s = restore(std::move(snap));
    using testing::manual_end;
    using testing::manual_port;
    using testing::manual_signal;
    // The ports at 40,000 and 60,000 are both 10,000 from the anchor, but 40,000 is outside the
    // spans, so 60,000 wins. The guns at 51,000 and 64,000 are 9,000 and 4,000 from that port, so
    // 64,000 wins; measured from the log start, 51,000 would have won.
    std::vector<LineObservation> obs = {manual_port("00000000-0000-4000-8000-000000000001", 40000),
                                        manual_port("00000000-0000-4000-8000-000000000002", 60000),
                                        manual_end("00000000-0000-4000-8000-000000000003", "start_line_end", "starboard", 70000),
                                        manual_signal("00000000-0000-4000-8000-000000000004", 51000),
                                        manual_signal("00000000-0000-4000-8000-000000000005", 64000)};
    // The persisted entries test the span filter: the finish port at 85,000 is inside and stays,
    // the finish starboard at 250,000 is past the last end of 200,000 and is dropped. The
    // persisted gun at 60,000 gives way to the observed one.
    session::LinesRequest r = request("project", R"(,"contextId":"open:a|b|c","persistedSelection":{"contractName":"TillerwiseLineSelection","contractVersion":1,)"
                                        R"("finishPort":{"value":{"kind":"finish_line_end","side":"port","tsMs":85000,"lat":1,"lon":1}},)"
                                        R"("finishStarboard":{"value":{"kind":"finish_line_end","side":"starboard","tsMs":250000,"lat":1,"lon":2}},)"
                                        R"("startTime":{"value":{"kind":"start_signal","tsMs":60000}}})");
    r.observations = obs;
    auto result = session::apply_lines_request(s, r);
    ASSERT_TRUE(result) << result.error()[0].code;
    const auto& c = s.lines_context();
    ASSERT_TRUE(c.context_selection);
    const LineSelection& sel = *c.context_selection;
    // The line ends nearest the earliest log start (50,000) within the spans, then the gun
    // nearest the earlier line end (60,000).
    EXPECT_EQ(sel.start_port->observation_id, "00000000-0000-4000-8000-000000000002");
    EXPECT_EQ(sel.start_starboard->observation_id, "00000000-0000-4000-8000-000000000003");
    EXPECT_EQ(sel.start_time->observation_id, "00000000-0000-4000-8000-000000000005");
    EXPECT_TRUE(sel.finish_port);
    EXPECT_FALSE(sel.finish_starboard);
    EXPECT_EQ(c.query.utc_ranges, (std::vector<LinesTimeRange>{}));  // the context's own query is untouched
    EXPECT_EQ(result->projection.selection_source, "session");

    // The same context again: no new auto-selection, the user's selection stays.
    ASSERT_TRUE(session::apply_lines_request(s, request("select", R"(,"observationId":"00000000-0000-4000-8000-000000000001","selectionSlot":"startPort")")));
    // The port just selected lies outside the spans, so auto-selection could not pick it. If this
    // request ran the selection again, the id would return to the one ending in 2.
    ASSERT_TRUE(session::apply_lines_request(s, request("project", R"(,"contextId":"open:a|b|c")")));
    EXPECT_EQ(s.lines_context().context_selection->start_port->observation_id, "00000000-0000-4000-8000-000000000001");

    // A caller's own context is left alone by refreshes.
    ASSERT_TRUE(session::apply_lines_request(s, request("clear_session", R"(,"contextId":"mine")")));
    ASSERT_TRUE(session::refresh_resident_lines(s));
    EXPECT_EQ(s.lines_context().context_id, "mine");
}

TEST(LinesContextTest, NoSpansNoNearestStart) {
    auto snap = snapshot_of({"a"});
    // A NaN start leaves the log without a usable start time to anchor on.
    set_span(snap, 0, NAN, 5);
    model::CoreSession s = restore(std::move(snap));
    session::LinesRequest r = request("project", R"(,"contextId":"open:a","persistedSelection":{"contractName":"TillerwiseLineSelection","contractVersion":1,)"
                                        R"("startPort":{"value":{"kind":"start_line_end","side":"port","tsMs":3,"lat":1,"lon":1}}})");
    r.observations = {testing::manual_port(testing::kUuidA, 3)};
    ASSERT_TRUE(session::apply_lines_request(s, r));
    ASSERT_TRUE(s.lines_context().context_selection);
    // The selection is present but empty: neither the persisted port nor the matching observation
    // at 3 is taken over.
    EXPECT_EQ(*s.lines_context().context_selection, LineSelection::default_selection());
}

TEST(LinesContextTest, RefreshFailureDiagnostic) {
    model::CoreSession s = restore(snapshot_of({"a"}, {R"(,"importedStartEvents":{"events":[{"type":"finish","ts":5}]})"}));
    auto eff = session::refresh_and_resolve_lines(s);
    ASSERT_FALSE(eff);
    // The import error reaches the caller as one diagnostic, with the code of the context step and
    // the message of the import step.
    ASSERT_EQ(eff.error().size(), 1u);
    EXPECT_EQ(eff.error()[0].code, "lines_open_context_initialization_failed");
    EXPECT_EQ(eff.error()[0].message, "Imported Line observation type is unsupported.");
    // The signature is taken, so the same logs do not refresh again.
    EXPECT_TRUE(session::refresh_resident_lines(s));
}

}  // namespace
}  // namespace tillerwise::core::lines
