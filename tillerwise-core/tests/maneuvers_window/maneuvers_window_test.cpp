// The maneuvers window payload over hand-made datasets: request checks, type options and the
// active type, the gathered rows with their cells and display texts, sorting, the overall rows,
// fleet roles and the counts.

#include "../chart_window/graph_fixture.hpp"
#include "json/record.hpp"
#include "windows/maneuvers_window/maneuver_events.hpp"
#include "windows/maneuvers_window/maneuvers_window.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tillerwise::core::session {
using namespace windows;

using namespace model;

namespace {

using testing::chart_log;
using testing::chart_snapshot;

// Builds small sessions from JSON text, prepares a window payload and compares its rows, cells,
// counts and messages with values worked out by hand. Dataset text is parsed into a snapshot, the
// snapshot is restored into a session, and a valid request is then adjusted per test. Each log
// gets these ten times, 1000 apart, so an event at 3000 falls on row 3. The tests for overall
// cells and event rows skip the payload and call the underlying functions directly.
const std::vector<double> kTimes = {0, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000};

// A dataset whose "eventsByType" is `by_type` (JSON object text), with optional "typeSpecs".
json::Value dataset(const std::string& by_type, const std::string& specs = "{}") {
    // Both arguments are pasted in as they stand and the parse result is dereferenced at once, so
    // each must be a complete JSON object.
    return *json::parse(R"({"contractName":"TillerwiseManeuverDataset","contractVersion":1,"key":"k","windKey":"w",)"
                        R"("generation":1,"updatedAtMs":0,"eventsByType":)" +
                        by_type + R"(,"typeSpecs":)" + specs + "}");
}

// `metadata` is either empty or starts with a comma, as it continues an existing member list. An
// empty `by_type` differs from `{"tack":[]}`, which is a dataset that has no events.
struct Boat {
    std::string id;
    std::string metadata;  // extra metadata members
    std::string by_type;   // "" for a log without a dataset
};

CoreSession session_of(const std::vector<Boat>& boats) {
    std::vector<portable_state::LeanLogSnapshot> logs;
    for (const Boat& b : boats) logs.push_back(chart_log(b.id, kTimes, {}, b.metadata));
    auto snapshot = chart_snapshot(std::move(logs));
    // Datasets are attached by position, which relies on the snapshot keeping its logs in the
    // order of `boats`.
    for (std::size_t i = 0; i < boats.size(); ++i) {
        if (!boats[i].by_type.empty()) snapshot.logs[i].auxiliary_state.maneuver_data = dataset(boats[i].by_type);
    }
    return testing::restore(std::move(snapshot));
}

// Fills in what the request checks demand; everything else keeps its default, such as ascending
// order by time and knots.
ManeuversWindowRequest request(std::vector<std::string> allowed = {"tack", "gybe"}) {
    ManeuversWindowRequest r;
    r.contract_name = std::string(kManeuversWindowRequestContract);
    r.contract_version = 1;
    r.allowed_type_ids = std::move(allowed);
    return r;
}

// A refused request is recorded as a test failure and yields an empty payload. `ASSERT_TRUE` can't
// be used here because it returns without a value.
ManeuversWindowPayload payload_of(const CoreSession& s, const ManeuversWindowRequest& r) {
    auto p = prepare_maneuvers_window_payload(s, r);
    EXPECT_TRUE(p) << (p ? "" : p.error().front().message);
    return p ? std::move(*p) : ManeuversWindowPayload{};
}

std::vector<std::string> ids_of(const std::vector<ManeuversWindowDetailRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.event_id);
    return out;
}

template <typename Row>
std::string display(const Row& row, std::string_view key) {
    for (const auto& c : row.cells) {
        if (c.key == key) return c.display_value;
    }
    return "<none>";
}

TEST(ManeuversWindow, RequestChecksCollectEveryFailure) {
    const CoreSession s = session_of({{"a", "", ""}});
    // Four things are wrong at once: no allowed types, the name, the version and the scope
    // version. The expected codes also fix the order in which the failures are reported.
    ManeuversWindowRequest r = request({});
    r.contract_name = "Other";
    r.contract_version = 2;
    r.fleet_role_scope.contract_version = 9;
    auto refused = prepare_maneuvers_window_payload(s, r);
    ASSERT_FALSE(refused);
    std::vector<std::string> codes, messages;
    for (const auto& d : refused.error()) {
        codes.push_back(d.code);
        messages.push_back(d.message);
    }
    EXPECT_EQ(codes, (std::vector<std::string>{"maneuvers_window_request_contract_name",
                                               "maneuvers_window_request_contract_version",
                                               "maneuvers_window_fleet_role_scope", "maneuvers_window_allowed_types"}));
    EXPECT_EQ(messages[0], "Expected TillerwiseManeuversWindowRequest, got Other");
    EXPECT_EQ(messages[1], "Expected Maneuvers request version 1, got 2");
    EXPECT_EQ(messages[2], "fleet role scope contract is incompatible");
    EXPECT_EQ(messages[3], "Maneuvers request requires an explicit non-empty allowedTypeIds");
}

TEST(ManeuversWindow, WithoutDatasetsTheAllowedTypesAreOfferedEmpty) {
    const CoreSession s = session_of({{"a", "", ""}});
    // Request texts are trimmed and lowercased before use, so " GYBE " is offered as "gybe" and "
    // Desc" becomes "desc". Values that are not recognised fall back instead of failing: "Weird"
    // to the detail view and "mph" to knots.
    ManeuversWindowRequest r = request({"tack", " GYBE ", "h2h1"});
    r.active_type = "gybe";
    r.view_mode = "Weird";
    r.aggregate_mode = " AVERAGE ";
    r.sort_direction = " Desc";
    r.sort_key = "  lossm ";
    r.speed_unit = "mph";
    const ManeuversWindowPayload p = payload_of(s, r);
    std::vector<std::string> types;
    for (const auto& o : p.type_options) {
        types.push_back(o.type);
        EXPECT_EQ(o.event_count, 0u);
    }
    // The options keep the order of the request, and types without a single event are still
    // listed.
    EXPECT_EQ(types, (std::vector<std::string>{"tack", "gybe", "h2h1"}));
    EXPECT_EQ(p.active_type, "gybe");
    EXPECT_EQ(p.active_type_presentation.label, "Gybes");
    EXPECT_EQ(p.view_mode, "detail");
    EXPECT_EQ(p.aggregate_mode, "average");
    EXPECT_EQ(p.sort_direction, "desc");
    EXPECT_EQ(p.sort_key, "lossm");
    EXPECT_EQ(p.speed_unit, "kn");
    EXPECT_TRUE(p.detail_rows.empty() && p.overall_rows.empty());
    EXPECT_EQ(p.total_count, 0u);
    EXPECT_EQ(p.empty_reason, "No maneuvers in current selection.");
    EXPECT_EQ(p.filter_context_label, "");
    std::vector<std::string> columns;
    for (const auto& c : p.detail_columns) columns.push_back(c.key);
    // These columns are present without any events; value keys found in events, such as `zeta` in
    // the next test, come on top.
    EXPECT_EQ(columns, (std::vector<std::string>{"time", "boat", "dir", "tws_sgp_km_h_1", "updistm", "lossm",
                                                 "benchmarkvmg", "maneuvervmg", "prevmg", "postvmg", "entrySpeed",
                                                 "minSpeed"}));
    EXPECT_EQ(p.overall_columns.front().key, "count");
    EXPECT_NE(json::encode_text(p).find(R"("typeOptions":[{"type":"tack","family":"side_change","label":"Tacks")"),
              std::string::npos);

    // A blank allowed id offers nothing; the active type falls back to "tack".
    const ManeuversWindowPayload blank = payload_of(s, request({" "}));
    EXPECT_TRUE(blank.type_options.empty());
    EXPECT_EQ(blank.active_type, "tack");
    // An active type that is not offered falls back to the contract's default type.
    ManeuversWindowRequest other = request();
    other.active_type = "roundup";
    EXPECT_EQ(payload_of(s, other).active_type, "tack");
}

TEST(ManeuversWindow, RowsCellsAndDisplayTexts) {
    // Log a has two usable tacks, one timed by `eventTs` and one by `htwTs`. Log b has two without
    // a usable time: a null `eventTs` is not replaced by the `htwTs` beside it, and the other
    // event has neither.
    const CoreSession s = session_of({
        {"a", R"(,"teamName":" Alpha ","boatNumber":7,"sailingClass":" F50 ","timeZone":"Europe/Rome")",
         R"({"tack":[{"type":"tack","eventTs":3000.5,"sourceIndex":2.0,"fromTack":" p","toTack":"S","invertTimeSec":0.5,)"
         R"("values":{"lossm":-12.345,"tws_sgp_km_h_1":30,"entrySpeed":10,"benchmarkvmg":100,"maneuvervmg":100.08,)"
         R"("sailgpmode":2,"zeta":123.456}},)"
         R"({"type":"tack","htwTs":6000,"sourceIndex":6,"label":"S->P","values":{"lossm":3}}],"gybe":[]})"},
        {"b", R"(,"teamName":"")", R"({"tack":[{"type":"tack","eventTs":null,"htwTs":2000},{"type":"tack"}]})"},
    });
    ManeuversWindowRequest r = request();
    r.speed_unit = " KPH ";
    r.selected_event_ids = {"a|3001"};
    const ManeuversWindowPayload p = payload_of(s, r);
    // The total counts all four stored tacks, while only the two with a usable time become rows.
    // The id rounds the time, so 3000.5 gives "a|3001", and the selection must use that rounded
    // form.
    EXPECT_EQ(p.total_count, 4u);
    EXPECT_EQ(ids_of(p.detail_rows), (std::vector<std::string>{"a|3001", "a|6000"}));
    const ManeuversWindowDetailRow& first = p.detail_rows[0];
    // The key joins the trimmed, lowercased sailing class and the boat number.
    EXPECT_EQ(first.boat_identity_key, "f50|boat:7");
    EXPECT_EQ(first.team_name, "Alpha");
    EXPECT_EQ(first.log_name, "Log a");
    EXPECT_EQ(first.time_zone, "Europe/Rome");
    EXPECT_EQ(first.source_index, std::nullopt);  // 2.0 is not an index
    EXPECT_EQ(p.detail_rows[1].source_index, 6u);
    EXPECT_TRUE(first.selected);
    // The first direction is assembled from " p" and "S" after trimming and uppercasing; the
    // second comes from the event's label.
    EXPECT_EQ(display(first, "dir"), "P->S");
    EXPECT_EQ(display(p.detail_rows[1], "dir"), "S->P");
    EXPECT_EQ(display(first, "invertTimeSec"), "+0.50s");
    // One finite invert time is enough to add the column, so the row without one has an empty cell
    // instead of none.
    EXPECT_EQ(display(p.detail_rows[1], "invertTimeSec"), "");
    EXPECT_EQ(display(first, "lossm"), "-12.35");
    EXPECT_EQ(display(first, "tws_sgp_km_h_1"), "30.00");  // stored in km/h already
    // 10 knots × 1.852 = 18.52.
    EXPECT_EQ(display(first, "entrySpeed"), "18.52");      // knots shown in km/h
    // 100 × 3.6 = 360.
    EXPECT_EQ(display(first, "benchmarkvmg"), "360.0");    // m/s shown in km/h
    EXPECT_EQ(display(first, "zeta"), "123.5");
    EXPECT_EQ(display(first, "sailgpmode"), "<none>");  // a hidden value key
    EXPECT_EQ(p.boat_count, 1u);
    EXPECT_EQ(p.selected_count, 1u);
    EXPECT_EQ(p.empty_reason, "");

    r.speed_unit = "m/s";
    const ManeuversWindowPayload ms = payload_of(s, r);
    // Exactly 100 keeps two decimals, but 100.08 is above it and is cut to one, giving "100.1".
    EXPECT_EQ(display(ms.detail_rows[0], "benchmarkvmg"), "100.00");
    EXPECT_EQ(display(ms.detail_rows[0], "maneuvervmg"), "100.1");
    EXPECT_EQ(display(ms.detail_rows[0], "tws_sgp_km_h_1"), "30.00");

    // Without a finite invert time there is no invert time column; the metadata's fallback boat
    // number names the boat.
    const CoreSession plain = session_of({{"c", R"(,"teamName":" ")", R"({"tack":[{"eventTs":1000,"invertTimeSec":"x"}]})"}});
    const ManeuversWindowPayload q = payload_of(plain, request());
    ASSERT_EQ(q.detail_rows.size(), 1u);
    // No sailing class is given, so that part of the key becomes "unknown".
    EXPECT_EQ(q.detail_rows[0].boat_identity_key, "unknown|boat:1");
    EXPECT_EQ(q.detail_rows[0].team_name, "Unnamed");
    EXPECT_EQ(display(q.detail_rows[0], "invertTimeSec"), "<none>");
    // A row is listed but not checked. The overall table is built from checked rows only, so it
    // stays empty and the message differs from the one for no maneuvers at all.
    EXPECT_EQ(q.empty_reason, "No checked maneuvers in current selection.");
    EXPECT_TRUE(q.overall_rows.empty());
}

TEST(ManeuversWindow, SortingTiesAndOverallRows) {
    // Events and boats are both given in reverse, so a correct order can't come from the input
    // order.
    const std::string events = R"({"tack":[{"eventTs":5000,"values":{"lossm":4}},{"eventTs":1000,"values":{"lossm":2}}]})";
    const CoreSession s = session_of({{"b", R"(,"teamName":"Bravo")", events}, {"a", R"(,"teamName":"alpha")", events}});
    ManeuversWindowRequest r = request();
    r.selected_event_ids = {"a|1000", "a|5000", "b|5000", "b|1000"};
    EXPECT_EQ(ids_of(payload_of(s, r).detail_rows), (std::vector<std::string>{"a|1000", "b|1000", "a|5000", "b|5000"}));
    r.sort_direction = "desc";
    const ManeuversWindowPayload desc = payload_of(s, r);
    // Descending order reverses the times but not the ties: at equal times a still comes before b.
    EXPECT_EQ(ids_of(desc.detail_rows), (std::vector<std::string>{"a|5000", "b|5000", "a|1000", "b|1000"}));
    // Equal counts: team names ascending in both directions.
    ASSERT_EQ(desc.overall_rows.size(), 2u);
    EXPECT_EQ(desc.overall_rows[0].team_name, "Bravo");  // bytes: "B" < "a"
    EXPECT_EQ(desc.overall_rows[0].count, 2u);
    EXPECT_EQ(display(desc.overall_rows[0], "lossm"), "3");  // median of 4 and 2
    r.aggregate_mode = "average";
    // Sorting by boat groups the rows per boat, with times ascending inside each group. In the
    // overall rows "alpha" now comes first, unlike in the byte-order tie above.
    r.sort_key = "boat";
    r.sort_direction = "asc";
    r.selected_event_ids = {"a|1000", "b|5000"};
    const ManeuversWindowPayload boat = payload_of(s, r);
    EXPECT_EQ(ids_of(boat.detail_rows), (std::vector<std::string>{"a|1000", "a|5000", "b|1000", "b|5000"}));
    EXPECT_EQ(boat.overall_rows[0].team_name, "alpha");
    EXPECT_EQ(boat.overall_rows[0].count, 1u);
    // Only the event at 5000 is checked for Bravo, so the average is that single loss of 4.
    EXPECT_EQ(display(boat.overall_rows[1], "lossm"), "4");
    r.sort_key = "lossm";
    r.sort_direction = "desc";
    // Both losses of 4 lead, then both of 2, with a before b in each pair.
    EXPECT_EQ(ids_of(payload_of(s, r).detail_rows), (std::vector<std::string>{"a|5000", "b|5000", "a|1000", "b|1000"}));
}

TEST(ManeuversWindow, OverallCellsAggregate) {
    const ManeuversWindowColumn number{"lossm", "Loss", "number", "", "m", "right", true};
    const ManeuversWindowColumn dir{"dir", "Dir", "direction", "", "", "left", true};
    auto row = [](std::optional<double> loss, std::string dir_text) {
        ManeuversWindowDetailRow r;
        r.cells = {{"dir", std::nullopt, dir_text, dir_text}, {"lossm", loss, "", ""}};
        return r;
    };
    const std::vector<ManeuversWindowDetailRow> rows = {row(1, "P->S"), row(std::nullopt, ""), row(6, "P->S"), row(2, "")};
    // The group holds pointers into `rows`, which must not be resized or destroyed while the group
    // is in use.
    std::vector<const ManeuversWindowDetailRow*> group;
    for (const auto& r : rows) group.push_back(&r);
    // Rows without a number are left out rather than counted as zero. From 1, 6 and 2 the median
    // is 2 and the average 9 / 3 = 3; a zero would have made them 1.5 and 2.25.
    EXPECT_EQ(build_maneuvers_overall_cell(group, number, false, "kn").numeric_value, 2.0);
    EXPECT_EQ(build_maneuvers_overall_cell(group, number, true, "kn").display_value, "3");
    // Blank directions are ignored, so the two equal ones decide the text.
    EXPECT_EQ(build_maneuvers_overall_cell(group, dir, false, "kn").display_value, "P->S");
    // Removing the last row leaves 1 and 6, an even count, and the median is the midpoint 3.5.
    group.pop_back();
    EXPECT_EQ(build_maneuvers_overall_cell(group, number, false, "kn").numeric_value, 3.5);
    const ManeuversWindowDetailRow other = row(0, "S->P");
    // Now two rows say "P->S" and one says "S->P". The text turns empty, so a majority is not
    // enough: all non-blank directions must agree.
    group.push_back(&other);
    EXPECT_EQ(build_maneuvers_overall_cell(group, dir, false, "kn").text_value, "");
    EXPECT_FALSE(build_maneuvers_overall_cell({}, number, true, "kn").numeric_value);
}

TEST(ManeuversWindow, HiddenBoatsCountButShowNoRows) {
    const std::string events = R"({"tack":[{"eventTs":1000}],"gybe":[{"eventTs":2000},{"eventTs":3000}]})";
    const CoreSession s = session_of({{"a", "", events}, {"b", "", events}});
    ManeuversWindowRequest r = request();
    r.fleet_role_scope.revision = 5;
    // Hiding b takes away its rows but not its events from the totals: 1 + 1 tacks and 2 + 2 gybes
    // are still counted. Its checked id "b|1000" drops out of the selected count, which is 1.
    r.fleet_role_scope.assignments = {{"b", FleetRole::hidden}};
    r.selected_event_ids = {"a|1000", "b|1000"};
    const ManeuversWindowPayload p = payload_of(s, r);
    EXPECT_EQ(p.total_count, 2u);
    EXPECT_EQ(p.type_options[0].event_count, 2u);
    EXPECT_EQ(p.type_options[1].event_count, 4u);
    EXPECT_EQ(ids_of(p.detail_rows), (std::vector<std::string>{"a|1000"}));
    EXPECT_EQ(p.overall_rows.size(), 1u);
    EXPECT_EQ(p.boat_count, 1u);
    EXPECT_EQ(p.selected_count, 1u);
    EXPECT_EQ(p.fleet_role_revision, 5u);
}

TEST(ManeuversWindow, EventRowsAndSelectionRanges) {
    // The dataset is empty because the events below are passed in directly; only the log's times
    // matter.
    const CoreSession s = session_of({{"a", "", R"({"tack":[]})"}});
    const ResidentLeanLog& log = *s.log(s.handle_order()[0]);
    auto row = [&](const char* event) { return maneuver_event_row(log, *json::parse(event)); };
    // A whole-number `sourceIndex` wins over the time, which would have given row 0.
    EXPECT_EQ(row(R"({"sourceIndex":4,"eventTs":0})"), 4u);
    // 2.0 is no index, so the time decides: 2500 lies midway between rows 2 and 3 and gives row 3.
    EXPECT_EQ(row(R"({"sourceIndex":2.0,"eventTs":2500})"), 3u);
    // A time after the last sample is held at the last row, 9.
    EXPECT_EQ(row(R"({"eventTs":99999})"), 9u);
    // A text `eventTs` gives no row at all. The valid `htwTs` beside it is not tried, or the
    // result would be row 5.
    EXPECT_EQ(row(R"({"eventTs":"1000","htwTs":5000})"), std::nullopt);
    // Ranges include their first row and exclude their end: {1, 3} covers rows 1 and 2, and {5, 6}
    // only row 5.
    const std::vector<RowRange> ranges = {{1, 3}, {5, 6}};
    auto in = [&](const char* event) { return maneuver_event_in_selection(log, *json::parse(event), ranges); };
    EXPECT_TRUE(in(R"({"eventTs":1000})"));
    EXPECT_FALSE(in(R"({"eventTs":3000})"));
    EXPECT_TRUE(in(R"({"sourceIndex":5})"));
    EXPECT_FALSE(in(R"({"sourceIndex":6})"));
    // A copy is edited so that each fallback can be reached in turn: boat number, then team name,
    // then log id.
    ResidentLeanLog bare = log;
    bare.metadata.boat_number.reset();
    bare.metadata.team_name = " Team X ";
    EXPECT_EQ(maneuver_boat_identity_key(bare), "team:team x");
    bare.metadata.team_name = " ";
    EXPECT_EQ(maneuver_boat_identity_key(bare), "log:a");
    // Halves round upwards, so 1000.5 becomes 1001 and -0.5 becomes 0. A time too large for a
    // signed 64-bit integer is held at that type's maximum.
    EXPECT_EQ(maneuver_event_id("a", 1000.5), "a|1001");
    EXPECT_EQ(maneuver_event_id("a", -0.5), "a|0");
    EXPECT_EQ(maneuver_event_id("a", 1e300), "a|9223372036854775807");
}

}  // namespace
}  // namespace tillerwise::core::session
