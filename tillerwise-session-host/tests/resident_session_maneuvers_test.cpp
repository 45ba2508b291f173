// The maneuvers list operations of the resident session: the window payload, the selection
// reducer with its two texts, and the packed detail read, each with its host errors.

#include "resident_session_slot.hpp"

#include "json/portable_binary/portable_binary.hpp"
#include "json/record.hpp"
#include "tests/portable_state_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tillerwise::host {
namespace {

namespace json = core::json;

// Checks three operations on maneuvers: building the list window, reducing a selection and reading
// one log's details page by page. The tests share this dataset, with two tacks at 1000 and 3000
// and no gybes, which loaded_slot puts into the first log before loading the snapshot. The window
// and the reducer take and return JSON text, while the detail read uses portable binary both ways.
// In each test, requests that cannot be decoded or are refused come before the one that succeeds,
// and every test loads its own slot.
constexpr std::string_view kDataset =
    R"({"eventsByType":{"tack":[{"type":"tack","eventTs":1000,"values":{"lossm":2}},)"
    R"({"type":"tack","eventTs":3000,"values":{"lossm":4}}],"gybe":[]},)"
    R"("events":[{"type":"tack","eventTs":1000,"maneuverStartTs":900,"maneuverEndTs":1100,"lossm":2},)"
    R"({"type":"tack","eventTs":3000,"maneuverStartTs":2900,"maneuverEndTs":3100}]})";

// Builds a session with two logs of eight rows. The slot is returned by value, so each test owns
// its session and cannot affect another.
ResidentSessionSlot loaded_slot() {
    core::testing::LogShape shape;
    shape.rows = 8;
    auto snapshot = core::testing::generated_snapshot({"a", "b"}, shape);
    // The dataset must be set before the snapshot is encoded, because the session is built from
    // that text alone. Only log "a" gets it, which is why the event ids below start with "a|".
    snapshot.logs[0].auxiliary_state.maneuver_data = *json::parse(kDataset);
    ResidentSessionSlot slot;
    EXPECT_TRUE(slot.load_snapshot_json(json::encode_text(snapshot)));
    return slot;
}

TEST(ResidentSessionManeuvers, BuildManeuversWindowPayload) {
    ResidentSessionSlot slot = loaded_slot();
    auto undecoded = slot.build_maneuvers_window_payload_json(R"({"contractName":"x","contractVersion":1})");
    ASSERT_FALSE(undecoded);
    EXPECT_EQ(undecoded.error().code, "invalid_json");
    EXPECT_EQ(undecoded.error().operation, "buildManeuversWindowPayload");
    // Column 40 is the closing brace of the 40-character request: a field is known to be missing
    // only once the object ends.
    EXPECT_EQ(undecoded.error().detail, "missing field `allowedTypeIds` at line 1 column 40");

    // The name, the version and the empty type list are all wrong, giving three diagnostics in one
    // refusal; the type list is the last of them.
    auto refused = slot.build_maneuvers_window_payload_json(R"({"contractName":"x","contractVersion":3,"allowedTypeIds":[]})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "core_rejected");
    EXPECT_EQ(refused.error().operation, "buildManeuversWindowPayload");
    ASSERT_EQ(refused.error().diagnostics.size(), 3u);
    EXPECT_EQ(refused.error().diagnostics[2].code, "maneuvers_window_allowed_types");

    auto answered = slot.build_maneuvers_window_payload_json(
        R"({"contractName":"TillerwiseManeuversWindowRequest","contractVersion":1,"allowedTypeIds":["tack","gybe"],)"
        R"("selectedEventIds":["a|3000"],"viewMode":"overall"})");
    ASSERT_TRUE(answered) << answered.error().detail;
    EXPECT_TRUE(answered->starts_with(
        R"({"contractName":"TillerwiseManeuversWindowPayload","contractVersion":1,"modelRevision":)"));
    auto payload = json::parse(*answered);
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->find("viewMode")->as_string(), "overall");
    // The detail rows are filled in the overall view too, one for each tack. Both tacks fold into
    // a single overall row, and the allowed gybe type, having no events, adds none.
    EXPECT_EQ(payload->find("detailRows")->as_array().size(), 2u);
    EXPECT_EQ(payload->find("overallRows")->as_array().size(), 1u);
    EXPECT_EQ(payload->find("totalCount")->as_unsigned(), 2u);
}

TEST(ResidentSessionManeuvers, ReduceManeuverSelection) {
    ResidentSessionSlot slot = loaded_slot();
    // The second selected id, "x|1", matches none of the ordered rows that the action brings
    // along, so it shows what happens to a leftover selection.
    const std::string state = R"({"contractName":"TillerwiseManeuverSelectionState","contractVersion":1,)"
                              R"("selectedEventIds":["a|3000","x|1"]})";
    // The target is the first ordered row, so no row lies above it, and the result shows that the
    // target itself is selected as well.
    const std::string action = R"({"contractName":"TillerwiseManeuverSelectionAction","contractVersion":1,)"
                               R"("actionId":"select_above","targetEventId":"a|1000",)"
                               R"("orderedRows":[{"eventId":"a|1000","logId":"a"},{"eventId":"a|3000","logId":"a"}]})";
    // Both texts are broken, and the error names the state: it is decoded first, and the suffix of
    // the operation tells which text failed.
    auto both_broken = slot.reduce_maneuver_selection_json("{", "{");
    ASSERT_FALSE(both_broken);
    EXPECT_EQ(both_broken.error().code, "invalid_json");
    EXPECT_EQ(both_broken.error().operation, "reduceManeuverSelection.state");
    auto action_broken = slot.reduce_maneuver_selection_json(state, R"({"contractName":"a","contractVersion":1})");
    ASSERT_FALSE(action_broken);
    EXPECT_EQ(action_broken.error().operation, "reduceManeuverSelection.action");
    auto reduced = slot.reduce_maneuver_selection_json(state, action);
    ASSERT_TRUE(reduced) << reduced.error().detail;
    // The new "a|1000" joins the selected "a|3000", while "x|1" is dropped. Comparing the whole
    // text also pins the key order and the defaults for the two fields that the input state leaves
    // out.
    EXPECT_EQ(*reduced,
              R"({"contractName":"TillerwiseManeuverSelectionResult","contractVersion":1,"state":)"
              R"({"contractName":"TillerwiseManeuverSelectionState","contractVersion":1,)"
              R"("selectedEventIds":["a|1000","a|3000"],"alternateColorEventIds":[],"selectedDrawMode":"emphasize"},)"
              R"("changed":true,"diagnostics":[]})");
}

TEST(ResidentSessionManeuvers, ReadManeuverDetailPacked) {
    ResidentSessionSlot slot = loaded_slot();
    // Handle, identity text and revision are taken from the loaded log and not written as
    // literals, so each request below differs from a valid one only where its case intends.
    const core::model::ResidentLeanLog& log = *slot.session()->core().log(slot.session()->core().handle_order()[0]);
    // Requests are written as JSON for readability and converted to portable binary. The text must
    // be valid JSON, because both results are dereferenced unchecked.
    auto packed = [](const std::string& text) { return *core::json::portable_binary::encode_value(*json::parse(text)); };
    // The outer braces are left out so that each case can append its own fields before closing the
    // object.
    const std::string identity = R"("contractName":"TillerwiseManeuverDetailReadRequest","contractVersion":1,"logHandle":)" +
                                 std::to_string(log.log_handle) + R"(,"residentIdentity":")" + log.handle_text + "\"";

    const std::vector<uint8_t> garbage = {1, 2, 3};
    auto undecodable = slot.read_maneuver_detail_v1_packed(garbage);
    ASSERT_FALSE(undecodable);
    EXPECT_EQ(undecodable.error().code, "invalid_binary");
    EXPECT_EQ(undecodable.error().operation, "readManeuverDetailV1Packed");
    // These bytes decode to a value, but the value is not a complete request. The code is the same
    // as for garbage, and the detail gives no line or column, as binary input has none.
    auto incomplete = slot.read_maneuver_detail_v1_packed(packed("{" + identity + "}"));
    ASSERT_FALSE(incomplete);
    EXPECT_EQ(incomplete.error().code, "invalid_binary");
    EXPECT_EQ(incomplete.error().detail, "missing field `maneuverRevision`");

    auto stale = slot.read_maneuver_detail_v1_packed(packed("{" + identity + R"(,"maneuverRevision":)" +
                                                            std::to_string(log.maneuver_revision + 1) +
                                                            R"(,"kind":"events"})"));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().code, "core_rejected");
    // Decoding errors carry the operation name with "Packed"; a refusal by the core carries it
    // without. A revision one ahead of the log's is enough to be refused as stale.
    EXPECT_EQ(stale.error().operation, "readManeuverDetailV1");
    ASSERT_EQ(stale.error().diagnostics.size(), 1u);
    EXPECT_EQ(stale.error().diagnostics[0].code, "maneuver_detail_stale");

    auto page = slot.read_maneuver_detail_v1_packed(packed("{" + identity + R"(,"maneuverRevision":)" +
                                                           std::to_string(log.maneuver_revision) +
                                                           R"(,"kind":"intervals","limit":1})"));
    ASSERT_TRUE(page) << page.error().detail;
    auto result = core::json::portable_binary::decode_value(*page);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->find("contractName")->as_string(), "TillerwiseManeuverDetailReadResult");
    // The total counts both intervals although the limit allows one item. Starting at 0 and
    // returning one item, the page names offset 1 as the place to go on.
    EXPECT_EQ(result->find("total")->as_unsigned(), 2u);
    EXPECT_EQ(result->find("nextOffset")->as_unsigned(), 1u);
    ASSERT_EQ(result->find("items")->as_array().size(), 1u);
    // An interval holds times and type only, so the event's lossm value is absent. Window bounds
    // that the dataset does not give are written as null and not left out.
    EXPECT_EQ(json::encode_text(result->find("items")->as_array()[0]),
              R"({"eventTs":1000,"maneuverEndTs":1100,"maneuverStartTs":900,"type":"tack","windowEndTs":null,)"
              R"("windowStartTs":null})");
}

}  // namespace
}  // namespace tillerwise::host
