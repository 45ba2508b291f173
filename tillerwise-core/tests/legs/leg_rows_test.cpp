/*
 * Checks the steps that turn per-row leg series into stored results. A series is reduced to its
 * changes, the changes become leg rows with times and positions, and builders wrap columns, series
 * and rows in mutation requests for a session. The second half covers the keys that group logs
 * into fleets: a text key from metadata and time, then a split by start position. Sessions come
 * from hand-made logs in which short columns are padded with NaN, and many expectations rest on
 * that padding.
 */
#include "legs/fleet_keys.hpp"
#include "legs/leg_rows.hpp"
#include "legs/mutation_requests.hpp"

#include "legs_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tillerwise::core::legs {

using namespace model;
namespace {

using testing::LegsLogShape;
using testing::legs_session;

const double kRowsNaN = std::numeric_limits<double>::quiet_NaN();

TEST(LegChangeSeries, KeepsFiniteChanges) {
    struct Case {
        std::vector<double> values;
        std::vector<double> ts;
        // The three lists run in parallel: row index, time and value. Values are narrowed to
        // float, hence 2.9f. In the last case row 6 is dropped because there are only six times,
        // and row 3 because its time is NaN.
        ChangeSeries expected;
    } cases[] = {
        {{kRowsNaN, kRowsNaN}, {1, 2}, {}},
        {{kRowsNaN, 4, 4, 4}, {1, 2, 3, 4}, {{1}, {2}, {4.0f}}},
        // Equal values across NaN rows are one entry; a row without a time is skipped; the
        // shorter list bounds the rows.
        {{1, kRowsNaN, 1, 2, 3, 2.9, 7}, {10, 11, 12, kRowsNaN, 14, 15}, {{0, 4, 5}, {10, 14, 15}, {1.0f, 3.0f, 2.9f}}},
    };
    for (const Case& c : cases) EXPECT_EQ(leg_change_series(c.values, c.ts), c.expected);
}

TEST(LegRows, FromChangeSeries) {
    // Six rows; the time column holds four, "lat" is missing, "y" is NaN at the last row.
    auto session = legs_session({{"log-1",
                                  "",
                                  {{"ts", {100, 200, 300, 400}},
                                   {"lon", {4, 4.1, 4.2, 4.3, 4.4, 4.5}},
                                   {"x", {0, 1, 2, 3, 4, 5}},
                                   {"y", {0, -1, -2, -3, -4, kRowsNaN}}},
                                  6}});
    const model::ResidentLeanLog& log = session.logs().front();
    // A leg runs to the row before the next entry, but never ends before its own start: two
    // entries share row 2, so the first would end at row 1 and is held at 2. The empty entry at
    // row 3 yields no row of its own yet still ends the leg before it. The last leg runs to the
    // log's last row, 5.
    const ChangeSeries legs{{0, 1, 2, 2, 3, 4}, {100, 200, 300, 300, 400, kRowsNaN},
                            {5.0f, 0.0f, 2.9f, 1.0f, std::nullopt, 7.0f}};
    const ChangeSeries kinds{{1, 2, 4}, {200, 300, kRowsNaN}, {-0.4f, 2.5f, 4.0f}};
    const std::vector<LegSummary> rows = build_leg_rows(log, legs, kinds);
    ASSERT_EQ(rows.size(), 5u);
    struct Expected {
        int32_t leg_no;
        const char* kind;
        uint64_t start, end;
    } expected[] = {{5, "", 0, 0}, {0, "prestart", 1, 1}, {2, "offset", 2, 2}, {1, "offset", 2, 2}, {7, "", 4, 5}};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].leg_no, expected[i].leg_no) << i;
        EXPECT_EQ(rows[i].kind, expected[i].kind) << i;
        EXPECT_EQ(rows[i].start_index, expected[i].start) << i;
        EXPECT_EQ(rows[i].end_index, expected[i].end) << i;
    }
    EXPECT_EQ(rows[1].start_ts_ms, 200.0);
    // The fields are lat, lon, x, y. A NaN cell becomes an absent value, so the missing "lat"
    // column costs only that field and not the whole location.
    EXPECT_EQ(rows[1].start_location, (LegLocation{std::nullopt, 4.1, 1.0, -1.0}));
    EXPECT_EQ(rows[4].start_ts_ms, std::nullopt);  // beyond the time column
    EXPECT_EQ(rows[4].end_location, (LegLocation{std::nullopt, 4.5, 5.0, std::nullopt}));

    // Absent values are written as null instead of being left out, so the object has the same keys
    // for each leg.
    const json::Value v = serialize_leg_row_value(rows[4]);
    EXPECT_EQ(json::to_text(v),
              R"({"endIndex":5,"endLocation":{"lat":null,"lon":4.5,"x":5.0,"y":null},"endTsMs":null,"kind":"",)"
              R"("legNo":7,"startIndex":4,"startLocation":{"lat":null,"lon":4.4,"x":4.0,"y":-4.0},"startTsMs":null})");

    // An empty log: every leg starts and ends at row 0.
    auto empty = legs_session({{"log-0", "", {}, 0}});
    // The entry points at row 3 of a log with no rows, so both ends are held at 0 and no time can
    // be read.
    const auto none = build_leg_rows(empty.logs().front(), {{3}, {0}, {1.0f}}, {});
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].start_index, 0u);
    EXPECT_EQ(none[0].end_index, 0u);
    EXPECT_EQ(none[0].start_ts_ms, std::nullopt);
}

TEST(LegRows, SourceColumns) {
    auto session = legs_session({{"log-1", "", {{"ts", {1, 2}}, {"updistabs", {3, kRowsNaN}}}, 3}});
    const model::ResidentLeanLog& log = session.logs().front();
    const auto values = required_leg_source_column(log, "updistabs");
    ASSERT_TRUE(values.ok());
    ASSERT_EQ(values->size(), 3u);
    EXPECT_EQ((*values)[0], 3.0);
    // Row 1 is NaN in the input and row 2 comes from padding to three rows; the reader can't tell
    // them apart.
    EXPECT_TRUE(std::isnan((*values)[1]) && std::isnan((*values)[2]));
    const auto missing = required_leg_source_column(log, "upwindleg");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(),
              diagnostics::SessionDiagnostic::error("leg_source_missing", "Log log-1 has no resident upwindleg metric"));
    // The plain lookup reports a missing column as an empty optional, while the required one above
    // turns it into a diagnostic that names the log and the metric.
    EXPECT_FALSE(metric_column_values(log, "sailgp_leg").has_value());
}

TEST(LegRows, SmallTexts) {
    EXPECT_EQ(race_key_for_number(std::nullopt), "all");
    EXPECT_EQ(race_key_for_number(0), "all");
    EXPECT_EQ(race_key_for_number(-3), "all");
    EXPECT_EQ(race_key_for_number(7), "7");

    struct Case {
        const char* in;
        // Other characters than ASCII letters, digits and underscores turn into hyphens in these
        // cases, and hyphens at the ends are removed. In the accented word the first é leaves one
        // hyphen, and the closing é and exclamation mark vanish with the trimming.
        const char* out;
    } cases[] = {{"---", ""},           {"  pipeline run:1 ", "pipeline-run-1"}, {"a_b", "a_b"},
                 {"-x-", "x"},          {"r\u00E9sum\u00E9!", "r-sum"},          {"", ""},
                 {"\tmanual legs\n", "manual-legs"}};
    for (const Case& c : cases) EXPECT_EQ(reason_token(c.in), c.out) << c.in;

    EXPECT_EQ(median_of({3, 1, 2}), 2.0);
    // An even count averages the middle pair: sorted 1, 2, 3, 4 gives (2 + 3) / 2. The input need
    // not be sorted.
    EXPECT_EQ(median_of({4, 1, 3, 2}), 2.5);
    EXPECT_EQ(median_of({-1}), -1.0);
}

TEST(LegMutationRequests, FieldByField) {
    using model::CoreSessionMutationRequest;
    auto base = [](std::string command, std::string key) {
        CoreSessionMutationRequest r;
        r.contract_name = "TillerwiseCoreSessionMutationRequest";
        r.contract_version = 1;
        r.command = std::move(command);
        r.log_handle = 9;
        r.key = std::move(key);
        return r;
    };

    const auto derived = legs_set_derived_column_request(9, "upwindleg", {1.0, kRowsNaN, -1.0, INFINITY});
    CoreSessionMutationRequest expected = base("setDerivedColumn", "upwindleg");
    ASSERT_TRUE(derived.values.has_value());
    ASSERT_EQ(derived.values->size(), 4u);
    EXPECT_EQ((*derived.values)[0], 1.0f);
    // Infinity is stored as NaN as well, so a derived column carries finite numbers or NaN and
    // nothing else.
    EXPECT_TRUE(std::isnan((*derived.values)[1]) && std::isnan((*derived.values)[3]));
    EXPECT_EQ((*derived.values)[2], -1.0f);
    CoreSessionMutationRequest without_values = derived;
    // NaN never equals itself, so a request holding one could not match by ==. The values are
    // checked one by one above and then removed, which lets the remaining fields be compared as a
    // whole.
    without_values.values.reset();
    EXPECT_EQ(without_values, expected);

    const ChangeSeries series{{0, 7}, {100.0, 800.0}, {1.0f, std::nullopt}};
    const auto subset = legs_set_subset_series_request(9, "leg", series);
    expected = base("setSubsetSeries", "leg");
    expected.indexes = std::vector<int32_t>{0, 7};
    expected.timestamps = std::vector<double>{100.0, 800.0};
    expected.subset_metadata = json::parse(R"({"derivedKey":"leg","source":"derived"})").value();
    ASSERT_TRUE(subset.values && subset.values->size() == 2);
    EXPECT_EQ((*subset.values)[0], 1.0f);
    // An entry without a value is kept as NaN, so that values, indexes and timestamps stay equally
    // long.
    EXPECT_TRUE(std::isnan((*subset.values)[1]));
    CoreSessionMutationRequest subset_rest = subset;
    subset_rest.values.reset();
    EXPECT_EQ(subset_rest, expected);

    const auto empty = legs_set_subset_series_request(9, "leg_kind", ChangeSeries{});
    // An empty series still sends all three lists, present but empty, which is different from
    // leaving them out.
    ASSERT_TRUE(empty.values && empty.indexes && empty.timestamps);
    EXPECT_TRUE(empty.values->empty() && empty.indexes->empty() && empty.timestamps->empty());

    LegSummary row;
    row.leg_no = 1;
    row.kind = "upwind";
    const auto annotations = legs_wind_annotations_request(9, {row});
    expected = base("setWindAnnotations", "");
    expected.wind_annotations =
        std::vector<portable_state::PortableAnnotation>{{"legList", json::Value::array({serialize_leg_row_value(row)})}};
    EXPECT_EQ(annotations, expected);
    // No legs gives an empty legList, so the annotation is still sent. Below, a missing reach
    // start mark is likewise sent as an explicit null.
    expected.wind_annotations = std::vector<portable_state::PortableAnnotation>{{"legList", json::Value::array()}};
    EXPECT_EQ(legs_wind_annotations_request(9, {}), expected);

    expected.wind_annotations = std::vector<portable_state::PortableAnnotation>{{"reachStartM1", json::Value()}};
    EXPECT_EQ(reach_start_annotation_request(9, std::nullopt), expected);
    json::Value mark = json::parse(R"({"manual":false,"x":1.5})").value();
    expected.wind_annotations = std::vector<portable_state::PortableAnnotation>{{"reachStartM1", mark}};
    EXPECT_EQ(reach_start_annotation_request(9, mark), expected);

    // The general builder keeps absent parts absent.
    const auto meta = legs_mutation_request(4, "updateMeta", "", std::nullopt, std::nullopt, std::nullopt,
                                            std::nullopt, std::nullopt);
    CoreSessionMutationRequest plain = base("updateMeta", "");
    plain.log_handle = 4;
    EXPECT_EQ(meta, plain);
    EXPECT_TRUE(model::validate_mutation_request(subset).empty());
    EXPECT_TRUE(model::validate_mutation_request(annotations).empty());
}

TEST(FleetKeys, KeyParts) {
    const std::string race = R"(,"raceType":"Fleet Race","raceStartTime":1700000000000.5,"raceNumber":3,)"
                             R"("eventName":"Worlds","venueName":"Bay")";
    auto session = legs_session({
        {"a", race + R"(,"sailingClass":"49er")", {{"ts", {1.6e12}}}},
        {"b", race + R"(,"sailingClass":"49erFX")", {{"ts", {1.8e12}}}},
        {"c", R"(,"raceType":"None","sailingClass":"Mystery boat","raceNumber":0)", {{"ts", {kRowsNaN, 2 * 86400000.0 + 5}}}},
        {"d", R"(,"raceType":"ww/lw")", {{"ts", {kRowsNaN}}}},
    });
    auto key = [&](std::size_t i) {
        const model::ResidentLeanLog& log = session.logs()[i];
        return fleet_key_for_log(log, metric_column_values(log, "ts").value_or(std::vector<double>{}));
    };
    // The parts are race type, start, race number, class, event, venue and day. The start is
    // rounded to whole milliseconds, so .5 goes up to 1. The day is whole days since the epoch:
    // 1.7e12 / 86400000 is 19675.9, cut to 19675. Log b's own time would give 20833, so the equal
    // keys prove that the start takes precedence.
    EXPECT_EQ(key(0), "ww/lw:1700000000001:3:49er:Worlds:Bay:19675");
    EXPECT_EQ(key(1), key(0));  // an alias gives the registry's id; the day is the race start's
    // Race type "None" leaves the first part blank, race number 0 reads as "all" and an unlisted
    // class as "unknown". Without a start, the day comes from the first finite time, here just
    // past day 2; log d has no finite time and gets 0.
    EXPECT_EQ(key(2), ":none:all:unknown:::2");
    EXPECT_EQ(key(3), "ww/lw:none:all:unknown:::0");
}

TEST(FleetKeys, StartAreas) {
    // Positions at 52 N: 0.0437 degrees of longitude is about 3 km, 0.175 about 12 km.
    auto track = [](double lon) {
        // Rows 0 and 1 each lack one coordinate, so row 2 is the first usable position.
        return std::map<std::string, std::vector<double>>{{"lat", {kRowsNaN, 52.0, 52.0}}, {"lon", {lon, kRowsNaN, lon}}};
    };
    auto session = legs_session({
        {"c-far", "", track(4.175)},
        {"b-near", "", track(4.0437)},
        {"a-anchor", "", track(4.0)},
        {"d-other-fleet", "", track(4.0)},
        {"e-no-position", "", {{"ts", {1}}}},
    });
    // Handles follow the snapshot order from 1.
    const std::vector<StartAreaEntry> entries = {{"k", 1}, {"k", 2}, {"k", 3}, {"j", 4}, {"k", 5}, {"k", 77}};
    const auto keys = start_area_keys(session, entries);
    // Areas take the id of the log that opens them, and logs are visited by id, not in entry
    // order: a-anchor opens the first area, b-near joins it at 3 km, and c-far at 12 km opens its
    // own. The log without a position lands in the first area. The other fleet shares the anchor's
    // position but keeps a separate area, and handle 77, which is not in the session, gets no key.
    const std::map<uint64_t, std::string> expected = {
        {1, "k:area:c-far"}, {2, "k:area:a-anchor"}, {3, "k:area:a-anchor"},
        {4, "j:area:d-other-fleet"}, {5, "k:area:a-anchor"},
    };
    EXPECT_EQ(keys, expected);

    // A log without a position that comes first opens an area that takes every later log.
    auto open = legs_session({{"a-none", "", {{"ts", {1}}}}, {"b", "", track(4.0)}, {"c", "", track(9.0)}});
    EXPECT_EQ(start_area_keys(open, {{"k", 1}, {"k", 2}, {"k", 3}}),
              (std::map<uint64_t, std::string>{{1, "k:area:a-none"}, {2, "k:area:a-none"}, {3, "k:area:a-none"}}));

    std::vector<LegSourceRecord> records(2);
    records[0].fleet_key = "k";
    records[0].log_handle = 2;
    records[1].fleet_key = "k";
    records[1].log_handle = 99;
    split_start_areas(session, records);
    // Only handle 2 takes part, so b-near now names the area itself. A record whose log is not in
    // the session keeps its fleet key.
    EXPECT_EQ(records[0].fleet_key, "k:area:b-near");
    EXPECT_EQ(records[1].fleet_key, "k");
}

}  // namespace
}  // namespace tillerwise::core::legs
