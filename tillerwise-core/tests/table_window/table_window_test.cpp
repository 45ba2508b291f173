// The table window payload: key normalisation, the request checks in order, fleet ranks and
// their ties, row order, hidden logs, request selections and the port/starboard split.

#include "table_fixture.hpp"

#include "json/record.hpp"
#include "windows/table_window/table_payload.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tillerwise::core::session {
using namespace diagnostics;
using namespace model;
using namespace windows;
namespace {

using testing::chart_snapshot;
using testing::constant_values;
using testing::table_log;
using testing::table_times;

// Builds table window payloads for small fleets and checks their columns, ranks, row order, splits
// and JSON. The helper three_boats restores logs with constant values, and table_request gives a
// valid request that each test then alters. A request is either refused with an ordered list of
// diagnostics, read through table_codes, or gives a payload whose row order is read through
// row_ids. With this many rows 1 s apart, a log has five steps, which the expected times and
// distances rely on.
constexpr std::size_t kRows = 6;

// Logs a, b, c with a constant "sog" of 5, 5 and 3; teams chosen to test the tie rules.
CoreSession three_boats(std::vector<double> sogs = {5, 5, 3},
                        std::vector<std::string> teams = {"Bravo", "Alpha", "Charlie"}) {
    std::vector<portable_state::LeanLogSnapshot> logs;
    const char* ids[] = {"a", "b", "c", "d"};
    // The fleet size follows sogs, so teams must be at least as long, and there are ids for four
    // boats at most.
    for (std::size_t i = 0; i < sogs.size(); ++i) {
        std::vector<testing::ChartColumn> columns;
        // A NaN speed means that the column is left out altogether, which gives a boat without a
        // value for it.
        if (std::isfinite(sogs[i])) columns.push_back({"sog", constant_values(kRows, sogs[i])});
        // The courses differ from boat to boat (90, 91, 92), so a missing rank on this column
        // cannot be put down to equal values.
        columns.push_back({"cog", constant_values(kRows, 90.0 + static_cast<double>(i))});
        // Rows 2 and 3 are on port and the other four on starboard. The list is written out and
        // has to match the row count.
        columns.push_back({"starboard", {1, 1, 0, 0, 1, 1}});
        logs.push_back(table_log(ids[i], teams[i], static_cast<int32_t>(i + 1), table_times(kRows), columns));
    }
    return testing::restore(chart_snapshot(std::move(logs)));
}

// Fields not set here keep their defaults, so the request passes validation if the keys do.
TableWindowRequest table_request(std::vector<std::string> keys) {
    TableWindowRequest r;
    r.contract_name = std::string(kTableWindowRequestContract);
    r.contract_version = 2;
    r.metric_keys = std::move(keys);
    return r;
}

std::vector<std::string> row_ids(const TableWindowPayload& p) {
    std::vector<std::string> out;
    for (const TableWindowRow& r : p.rows) out.push_back(r.log_id);
    return out;
}

std::vector<std::string> table_codes(const SessionDiagnostics& list) {
    std::vector<std::string> out;
    for (const SessionDiagnostic& d : list) out.push_back(d.code);
    return out;
}

TEST(TableWindow, KeysAndValidation) {
    CoreSession session = three_boats();
    // The first two keys become one "sog" column after trimming and lower-casing, "!TIME" takes
    // its set spelling "!Time", and the empty key is dropped: four keys, two columns.
    auto payload = build_table_window_payload(session, table_request({"SOG", " sog ", "!TIME", ""}));
    ASSERT_TRUE(payload.ok());
    ASSERT_EQ(payload->columns.size(), 2u);
    EXPECT_EQ(payload->columns[0].key, "sog");
    EXPECT_EQ(payload->columns[0].label, "sog name");
    EXPECT_EQ(payload->columns[0].units, "kn");
    EXPECT_EQ(payload->columns[1].key, "!Time");
    EXPECT_EQ(payload->columns[1].point_mode, "duration_ms");
    EXPECT_EQ(payload->rows[0].values[1].display_value, "0:05");  // five 1 s steps

    struct Case {
        const char* name;
        TableWindowRequest request;
        std::vector<std::string> codes;
    };
    // Three faults in one request show that all three are reported, in check order.
    TableWindowRequest three = table_request({"sog"});
    three.contract_name = "Other";
    three.contract_version = 1;
    three.speed_unit = "mph";
    TableWindowRequest bucket = table_request({"sog"});
    bucket.mode_bucket_size = 0.5;
    // The mode aggregate may be asked for without a bucket size, while a bucket size together with
    // avg is refused.
    TableWindowRequest mode_only = table_request({"sog"});
    mode_only.aggregate_mode = MetricAggregateMode::mode;
    TableWindowRequest rest = table_request({"sog"});
    rest.bearing_reference = "grid";
    rest.wind_degrees = std::numeric_limits<double>::infinity();
    // The first entry names an unknown log, and the second has a known log but a span without
    // rows, so the two give different codes.
    rest.selection_logs = {{"zz", {{0, 1}}}, {"a", {{3, 3}}}};
    // A target with a NaN and a target for an unknown log share one code, so it appears twice in
    // the expected list.
    rest.leg_targets = {{"a", 1, 0, std::nan("")}, {"nobody", 1, 0, 0}};
    // The sort key is not among the requested metric keys.
    rest.sort_metric_key = "twa";
    const std::vector<Case> cases = {
        {"three in order", three,
         {"table_window_contract_name", "table_window_contract_version", "table_window_speed_unit"}},
        {"blank keys", table_request({" ", ""}), {"table_window_metric_keys"}},
        {"bucket with avg", bucket, {"table_window_mode_bucket"}},
        {"mode without bucket", mode_only, {}},
        {"the rest", rest,
         {"table_window_bearing_reference", "table_window_wind_degrees", "table_window_selection_log",
          "table_window_selection_span", "table_window_leg_target", "table_window_leg_target", "table_window_sort_key"}},
    };
    for (const Case& c : cases) {
        auto result = build_table_window_payload(session, c.request);
        if (c.codes.empty()) {
            EXPECT_TRUE(result.ok()) << c.name;
            continue;
        }
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(table_codes(result.error()), c.codes) << c.name;
    }
    auto refused = build_table_window_payload(session, three);
    EXPECT_EQ(refused.error()[0].message, "Expected TillerwiseTableWindowRequest, got Other");
    EXPECT_EQ(refused.error()[1].message, "Expected Table window version 2, got 1");
}

TEST(TableWindow, FleetRanksAndTies) {
    CoreSession session = three_boats();
    auto payload = build_table_window_payload(session, table_request({"sog", "cog"}));
    ASSERT_TRUE(payload.ok());
    EXPECT_EQ(payload->comparison_modes.at("sog"), "higher");
    // Rank and kind are collected in row order a, b, c, with speeds 5, 5 and 3.
    std::vector<std::pair<uint64_t, std::string>> ranks;
    for (const TableWindowRow& row : payload->rows) {
        ranks.emplace_back(*row.values[0].fleet_rank, row.values[0].comparison_kind);
        // A 360-degree column is never ranked.
        EXPECT_FALSE(row.values[1].fleet_rank.has_value());
        EXPECT_EQ(row.values[1].comparison_kind, "none");
    }
    // Equal values still get separate ranks, 1 and 2, but the kind goes by value, so both are
    // best.
    EXPECT_EQ(ranks, (std::vector<std::pair<uint64_t, std::string>>{{1, "best"}, {2, "best"}, {3, "worst"}}));

    // If all values are equal, nobody is best or worst, yet the ranks still count up.
    CoreSession equal = three_boats({4, 4});
    auto tied = build_table_window_payload(equal, table_request({"sog"}));
    ASSERT_TRUE(tied.ok());
    EXPECT_EQ(*tied->rows[0].values[0].fleet_rank, 1u);
    EXPECT_EQ(*tied->rows[1].values[0].fleet_rank, 2u);
    EXPECT_EQ(tied->rows[0].values[0].comparison_kind, "none");
    EXPECT_EQ(tied->rows[1].values[0].comparison_kind, "none");
}

TEST(TableWindow, SortOrder) {
    // Equal values order by team name, then log id; descending reverses the whole comparison;
    // rows without a value come last by team and id in both directions.
    CoreSession session = three_boats({5, 5, 3, std::nan("")}, {"Bravo", "Alpha", "Charlie", "Able"});
    TableWindowRequest up = table_request({"sog"});
    up.sort_metric_key = "SOG";
    auto ascending = build_table_window_payload(session, up);
    ASSERT_TRUE(ascending.ok());
    // Boat c has 3. Boats b and a tie at 5 and follow their teams, Alpha before Bravo. Boat d has
    // no speed and comes last, although its team name Able would sort first.
    EXPECT_EQ(row_ids(*ascending), (std::vector<std::string>{"c", "b", "a", "d"}));
    up.sort_descending = true;
    auto descending = build_table_window_payload(session, up);
    // The tie is reversed as well, so Bravo now comes before Alpha, but d stays at the end.
    EXPECT_EQ(row_ids(*descending), (std::vector<std::string>{"a", "b", "c", "d"}));

    // Without race eligibility the rank columns go; their sort key is still accepted.
    TableWindowRequest ranks = table_request({"sog", "!StartRank"});
    ranks.sort_metric_key = "!StartRank";
    auto no_ranks = build_table_window_payload(session, ranks);
    ASSERT_TRUE(no_ranks.ok());
    ASSERT_EQ(no_ranks->columns.size(), 1u);
    // With the sort column gone the rows keep the session's order. Sorting by team would have put
    // d first.
    EXPECT_EQ(row_ids(*no_ranks), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(no_ranks->available_metric_keys.front(), "!Dist");
}

TEST(TableWindow, HiddenLogsSelectionsAndSplit) {
    CoreSession session = three_boats();
    TableWindowRequest request = table_request({"sog", "!Dist"});
    // Hiding c removes its row from the table altogether.
    request.fleet_role_scope.assignments.push_back({"c", FleetRole::hidden});
    // Two entries for the same log are combined. They overlap on row 2, which counts once, so the
    // sample count is 6 and not 3 + 4 = 7.
    request.selection_logs = {{"a", {{0, 3}}}, {"a", {{2, 6}}}};
    request.port_starboard_split = true;
    auto payload = build_table_window_payload(session, request);
    ASSERT_TRUE(payload.ok());
    EXPECT_EQ(row_ids(*payload), (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(payload->progress_diagnostics.size(), 2u);
    EXPECT_EQ(payload->rows[0].selected_sample_count, 6u);
    // Once a request has selections, a log they do not name has no selected rows, instead of
    // falling back to its full length.
    EXPECT_EQ(payload->rows[1].selected_sample_count, 0u);
    EXPECT_FALSE(payload->rows[1].values[0].value.has_value());
    // The split entries exist even for b, which has no selected rows.
    for (const TableWindowRow& row : payload->rows) {
        ASSERT_TRUE(row.split_values.contains("sog"));
        ASSERT_TRUE(row.split_values.contains("!Dist"));
    }
    const TableWindowSplitValue& sog = payload->rows[0].split_values.at("sog");
    EXPECT_DOUBLE_EQ(*sog.port, 5.0);
    EXPECT_DOUBLE_EQ(*sog.starboard, 5.0);
    EXPECT_EQ(sog.port_display_value, "5.00");
    // x = 2r, y = -r: every step is sqrt(5) m; steps end on port at rows 2 and 3.
    const TableWindowSplitValue& dist = payload->rows[0].split_values.at("!Dist");
    // A step belongs to the side of the row it ends on. Rows 2 and 3 give port two steps, about
    // 4.47 m, and rows 1, 4 and 5 give starboard three, about 6.71 m. Together that is 11.18,
    // shown as "11".
    EXPECT_NEAR(*dist.port, 2 * std::sqrt(5.0), 1e-5);
    EXPECT_NEAR(*dist.starboard, 3 * std::sqrt(5.0), 1e-5);
    EXPECT_EQ(payload->rows[0].values[1].display_value, "11");
    EXPECT_EQ(payload->rows[0].values[0].source->key, "sog");

    // The JSON keeps the field order and leaves out empty split maps.
    request.port_starboard_split = false;
    auto plain = build_table_window_payload(session, request);
    const std::string text = json::encode_text(*plain);
    EXPECT_EQ(text.find("splitValues"), std::string::npos);
    EXPECT_LT(text.find("\"fleetRoleRevision\""), text.find("\"selectionRevision\""));
    // This is the row of b: a missing value is written as null with the text "-", but its source
    // is still named.
    EXPECT_NE(text.find(R"("value":null,"displayValue":"-","source":{"key":"sog")"), std::string::npos);
}

TEST(TableWindow, RequestDecoding) {
    // In the positional form the first four elements are enough, and the fields after them take
    // their defaults.
    auto minimal = json::decode_text<TableWindowRequest>(R"(["TillerwiseTableWindowRequest",2,["a"],"avg"])");
    ASSERT_TRUE(minimal) << minimal.error().message;
    EXPECT_EQ(minimal->speed_unit, "kn");
    EXPECT_EQ(minimal->bearing_reference, "true");
    EXPECT_EQ(minimal->fleet_role_scope.contract_version, 1u);
    // Three elements are too few, because the aggregate mode has no default when decoding.
    auto short_form = json::decode_text<TableWindowRequest>(R"(["TillerwiseTableWindowRequest",2,["a"]])");
    ASSERT_FALSE(short_form);
    EXPECT_NE(short_form.error().message.find("invalid length 3"), std::string::npos);
    // Mode names must match exactly: "average" is refused where "avg" is accepted.
    EXPECT_FALSE(json::decode_text<TableWindowRequest>(
        R"({"contractName":"x","contractVersion":2,"metricKeys":[],"aggregateMode":"average"})"));
    // A boolean is not converted to text for a string field.
    EXPECT_FALSE(json::decode_text<TableWindowRequest>(
        R"({"contractName":"x","contractVersion":2,"metricKeys":[],"aggregateMode":"avg","bearingReference":true})"));
    // A row spec may leave out its key, which then decodes as an empty string and not as an error.
    auto spec = json::decode_text<TableExportRowSpec>(R"({"kind":"k","label":"l"})");
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->key, "");
    // The table request is nested as an array inside another array, and the export fields after it
    // may be left out.
    auto export_request = json::decode_text<TableExportDocumentRequest>(
        R"(["TillerwiseTableExportDocumentRequest",1,["TillerwiseTableWindowRequest",2,["a"],"avg"]])");
    ASSERT_TRUE(export_request) << export_request.error().message;
    EXPECT_FALSE(export_request->expected_selection_revision.has_value());
}

}  // namespace
}  // namespace tillerwise::core::session
