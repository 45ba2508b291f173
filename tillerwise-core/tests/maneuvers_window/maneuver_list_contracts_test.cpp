// The JSON forms of the maneuvers list records: the window request from text and from a value,
// the selection state and action, the detail read request from a value, and the writers.

#include "../contract_outcome.hpp"
#include "json/record.hpp"
#include "windows/maneuvers_window/detail_read.hpp"
#include "windows/maneuvers_window/maneuvers_window.hpp"
#include "windows/maneuvers_window/selection_reducer.hpp"

#include <gtest/gtest.h>

namespace tillerwise::core::session {
using namespace model;
using namespace windows;
namespace {

using testing::expect_text_outcomes;
using testing::expect_value_outcomes;

// Feeds literal JSON to the record decoders and compares the fields, or the exact error text, with
// fixed expectations; the last test runs the other way and compares encoded records with whole
// strings. Records decode either from text or from an already parsed value, and from an object or
// a positional array. Errors from text end in a line and column, while errors from a parsed value
// carry no position. The request text below is the base of the first test: it is decoded as text,
// decoded as a value and extended with extra members.
constexpr std::string_view kMinimalRequest =
    R"({"contractName":"TillerwiseManeuversWindowRequest","contractVersion":1,"allowedTypeIds":["tack"]})";

TEST(ManeuverListContracts, WindowRequestDefaultsAndForms) {
    auto object = json::decode_text<ManeuversWindowRequest>(kMinimalRequest);
    ASSERT_TRUE(object) << object.error().text();
    EXPECT_EQ(object->active_type, "tack");
    EXPECT_EQ(object->view_mode, "detail");
    EXPECT_EQ(object->aggregate_mode, "median");
    EXPECT_EQ(object->sort_key, "time");
    EXPECT_EQ(object->sort_direction, "asc");
    EXPECT_EQ(object->speed_unit, "kn");
    EXPECT_TRUE(object->allowed_type_prefixes.empty() && object->selected_event_ids.empty());
    EXPECT_EQ(object->fleet_role_scope, FleetRoleScope::default_scope());
    // The array stops after three of the thirteen positions. Equality with the object form proves
    // that trailing positions get the same defaults as absent members.
    auto array = json::decode_text<ManeuversWindowRequest>(R"(["TillerwiseManeuversWindowRequest",1,["tack"]])");
    ASSERT_TRUE(array);
    EXPECT_EQ(*array, *object);
    auto value = deserialize_maneuvers_window_request_value(*json::parse(kMinimalRequest));
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, *object);
    // The contract name is present here, so the first gap is the version.
    EXPECT_EQ(deserialize_maneuvers_window_request_value(*json::parse(R"({"contractName":"a"})")).error(),
              "missing field `contractVersion`");
    // Eight positions reach exactly as far as the sort key. The fourth is the prefix list, and the
    // sort direction after the eighth still defaults to "asc".
    auto eight = json::decode_text<ManeuversWindowRequest>(
        R"(["n",1,["tack"],[],"gybe","overall","average","lossm"])");
    ASSERT_TRUE(eight);
    EXPECT_EQ(eight->sort_key, "lossm");
    EXPECT_EQ(eight->sort_direction, "asc");
    // Decoding keeps strings as sent: "DESC" is not lowercased and an empty view mode does not
    // turn into "detail". The unknown member `x` is skipped together with its nested content.
    auto kept = json::decode_text<ManeuversWindowRequest>(
        testing::object_text_with(kMinimalRequest, R"("sortDirection":"DESC","viewMode":"","x":{"y":[[{}]]})"));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->sort_direction, "DESC");
    EXPECT_EQ(kept->view_mode, "");

    // Columns count from 1 and point at the last character read. The two-element array fails on
    // its closing bracket, character 38, and the repeated `sortKey` fails at the end of the second
    // key, column 83, before its value is read. Version 7 decodes, because the decoder checks only
    // the number's type.
    expect_text_outcomes<ManeuversWindowRequest>({
        {R"(["TillerwiseManeuversWindowRequest",1])",
         "invalid length 2, expected struct ManeuversWindowRequest with 13 elements at line 1 column 38"},
        {R"({"contractVersion":1,"allowedTypeIds":[]})", "missing field `contractName` at line 1 column 41"},
        {R"({"contractName":"a","contractVersion":7,"allowedTypeIds":[]})", "ok"},
        {R"({"contractName":"a","contractVersion":1.0,"allowedTypeIds":[]})",
         "invalid type: floating point `1.0`, expected u32 at line 1 column 41"},
        {R"({"contractName":"a","contractVersion":1,"allowedTypeIds":[],"speedUnit":null})",
         "invalid type: null, expected a string at line 1 column 76"},
        {R"({"contractName":"a","contractVersion":1,"allowedTypeIds":[],"sortKey":"a","sortKey":"a"})",
         "duplicate field `sortKey` at line 1 column 83"},
    });
}

TEST(ManeuverListContracts, SelectionStateAndAction) {
    auto state = json::decode_text<ManeuverSelectionState>(R"(["TillerwiseManeuverSelectionState",1])");
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->selected_event_ids.empty() && state->alternate_color_event_ids.empty());
    EXPECT_EQ(state->selected_draw_mode, "emphasize");
    // The two rows use both forms. Object members may come in any order, here log first, but the
    // array form is fixed as event id, then log id.
    auto action = json::decode_text<ManeuverSelectionAction>(
        R"({"contractName":"a","contractVersion":1,"actionId":"sync","orderedRows":[{"logId":"L","eventId":"L|1"},["L|2","L"]]})");
    ASSERT_TRUE(action);
    EXPECT_EQ(action->target_event_id, "");
    EXPECT_EQ(action->ordered_rows,
              (std::vector<ManeuverSelectionOrderedRow>{{"L|1", "L"}, {"L|2", "L"}}));
    // A missing action id is named in the object form, but in the array form it appears only as a
    // length error. The short row inside `orderedRows` is reported against the row's own struct,
    // at its inner bracket.
    expect_text_outcomes<ManeuverSelectionAction>({
        {R"({"contractName":"a","contractVersion":1})", "missing field `actionId` at line 1 column 40"},
        {R"(["a",1])", "invalid length 2, expected struct ManeuverSelectionAction with 5 elements at line 1 column 7"},
        {R"({"contractName":"a","contractVersion":1,"actionId":"x","orderedRows":[["L|1"]]})",
         "invalid length 1, expected struct ManeuverSelectionOrderedRow with 2 elements at line 1 column 77"},
    });
    expect_text_outcomes<ManeuverSelectionState>({
        {R"({"contractName":"a","contractVersion":1,"contractName":"b"})", "duplicate field `contractName` at line 1 column 54"},
        {"7", "invalid type: integer `7`, expected struct ManeuverSelectionState at line 1 column 1"},
    });
}

TEST(ManeuverListContracts, DetailReadRequestFromValues) {
    // These six members are the ones the object form is given in every accepted case below; the
    // rest fall back to empty, zero or no value.
    const std::string required =
        R"("contractName":"n","contractVersion":1,"logHandle":3,"residentIdentity":"r","maneuverRevision":2,"kind":"events")";
    auto read = json::decode_value<ManeuverDetailReadRequest>(*json::parse("{" + required + "}"));
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->types.empty());
    EXPECT_FALSE(read->from_ts_ms || read->to_ts_ms);
    EXPECT_EQ(read->offset, 0u);
    EXPECT_EQ(read->limit, 0u);
    EXPECT_EQ(read->sail_gp_filter, ManeuverSailGpFilterConfig{});
    auto with = [&](std::string members) { return "{" + required + "," + members + "}"; };
    EXPECT_EQ(json::decode_value<ManeuverDetailReadRequest>(*json::parse(with(R"("fromTsMs":5)")))->from_ts_ms, 5.0);
    // A repeated `kind` passes here although text decoding rejects duplicates, since a parsed
    // value no longer exposes the repetition. Null is accepted for a timestamp but not for a list
    // or the filter. Member names are case-sensitive, so "Offset" is ignored and its -1 does no
    // harm. Six array elements fail with length 7, not 6; an empty list and two nulls more are
    // enough. The `c_str()` pointers stay valid because their temporary strings live until the
    // whole call ends.
    expect_value_outcomes<ManeuverDetailReadRequest>({
        {"{}", "missing field `contractName`"},
        {with(R"("kind":"x","kind":"events")").c_str(), "ok"},
        {with(R"("types":null)").c_str(), "invalid type: null, expected a sequence"},
        {with(R"("fromTsMs":null,"Offset":-1)").c_str(), "ok"},
        {with(R"("offset":-1)").c_str(), "invalid value: integer `-1`, expected usize"},
        {with(R"("limit":2.5)").c_str(), "invalid type: floating point `2.5`, expected usize"},
        {with(R"("sailGpFilter":{})").c_str(), "ok"},
        {with(R"("sailGpFilter":null)").c_str(), "invalid type: null, expected struct ManeuverSailGpFilterConfig"},
        {R"({"contractName":"n","contractVersion":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"contractName":"n","contractVersion":1,"logHandle":true})", "invalid type: boolean `true`, expected u64"},
        {R"(["n",1,3,"r",2,"events"])", "invalid length 7, expected struct ManeuverDetailReadRequest with 12 elements"},
        {R"(["n",1,3,"r",2,"events",[],null,null])", "ok"},
    });
}

TEST(ManeuverListContracts, WritersKeepEveryKey) {
    // Only one cell is filled, so the expected text shows how unset fields are written: optional
    // ones as null, strings as "", and the event time as 0.0, not 0.
    ManeuversWindowDetailRow row;
    row.cells.push_back({"lossm", std::nullopt, "", ""});
    EXPECT_EQ(json::encode_text(row),
              R"({"eventId":"","maneuverType":"","family":"","logId":"","logHandle":0,"logName":"",)"
              R"("boatIdentityKey":"","teamName":"","boatNumber":null,"timeZone":"","eventTs":0.0,"sourceIndex":null,)"
              R"("selected":false,"alternateColor":false,"fleetRole":"normal",)"
              R"("cells":[{"key":"lossm","numericValue":null,"textValue":"","displayValue":""}]})");
    EXPECT_EQ(json::encode_text(ManeuversWindowOverallRow{}),
              R"({"boatIdentityKey":"","logId":"","teamName":"","boatNumber":null,"fleetRole":"normal","count":0,"cells":[]})");
    // The result supplies its own contract name and version by default; those of the nested state
    // are set by hand.
    ManeuverSelectionResult result;
    result.state.contract_name = "TillerwiseManeuverSelectionState";
    result.state.contract_version = 1;
    EXPECT_EQ(json::encode_text(result),
              R"({"contractName":"TillerwiseManeuverSelectionResult","contractVersion":1,"state":)"
              R"({"contractName":"TillerwiseManeuverSelectionState","contractVersion":1,"selectedEventIds":[],)"
              R"("alternateColorEventIds":[],"selectedDrawMode":"emphasize"},"changed":false,"diagnostics":[]})");
    // Going through a value first changes the key order: the keys come out alphabetically, unlike
    // the direct encodings above.
    ManeuverDetailReadResult page;
    EXPECT_EQ(json::encode_text(json::encode_value(page)),
              R"({"contractName":"TillerwiseManeuverDetailReadResult","contractVersion":1,"diagnostics":[],)"
              R"("items":[],"kind":"","logHandle":0,"maneuverRevision":0,"nextOffset":null,"residentIdentity":"","total":0})");
}

}  // namespace
}  // namespace tillerwise::core::session
