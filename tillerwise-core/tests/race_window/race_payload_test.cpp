// The race window payload: request checks and decoding, a synthetic race of three boats over an
// upwind, a reach and a downwind leg (its payload kept as a golden), fleet roles and empty states.

#include "../chart_window/graph_fixture.hpp"
#include "../golden_file.hpp"
#include "race_fixture.hpp"

#include "json/record.hpp"
#include "json/writer.hpp"
#include "windows/race_window/race_payload.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <numbers>

namespace tillerwise::core::session {
using namespace diagnostics;
using namespace model;
using namespace windows;
namespace {

using testing::RaceBoatPlan;
using testing::kRaceFixtureStart;

// Knots in one metre per second. Positions are in metres and times in seconds, while the expected
// speeds are in knots.
constexpr double kKnots = 1.943844492;

// Each leg gives its row count, the x and y step per row, the kind code and the boat speed. A
// row's step is that of its own leg, also for the first row after a change of leg: Alpha has 9
// steps of 5 m, 8 of 6 m and 6 of 4 m, 117 m in 23 s. Changing a row count or a step moves the
// expected numbers and the golden.
std::vector<RaceBoatPlan> synthetic_race() {
    const std::string start = testing::race_fixture_start_members();
    RaceBoatPlan a{"a", "Alpha", 1, 0, 0, 1, {{10, 0, 5, 1, 10}, {8, 6, 0, 2, 12}, {6, 0, -4, -1, 8}}, {3, 18},
                   start + R"(,"timeZone":"Europe/Amsterdam")", {}};
    RaceBoatPlan b{"b", "Bravo", 2, 10, 0, 1, {{12, 0, 4, 1, 8}, {5, 7, 0, 2, 14}, {8, 0, -5, -1, 10}}, {5, 16, 17}, start, {}};
    RaceBoatPlan c{"c", "Charlie", 3, -10, 0, 1, {{11, 0, 4.5, 1, 9}, {9, 5, 0, 2, 10}, {3, 0, -6, -1, 12}}, {}, start, {}};
    return {a, b, c};
}

// Rows are one second apart, and the plans' order becomes the log order, which decides the
// baseline boat when a request names no logs.
CoreSession race_session(const std::vector<RaceBoatPlan>& plans) {
    std::vector<testing::LeanLogSnapshot> logs;
    for (const RaceBoatPlan& p : plans) logs.push_back(testing::race_log(p));
    return testing::restore(testing::race_snapshot(std::move(logs)));
}

// A request that passes the checks, so that a test can spoil single members. It leaves the log
// list empty, which takes in the logs of the session.
RaceWindowRequest race_request(std::vector<std::string> keys = {"sog", "vmg", "vmc"}) {
    RaceWindowRequest r;
    r.contract_name = std::string(kRaceWindowRequestContract);
    r.contract_version = 2;
    r.metric_keys = std::move(keys);
    return r;
}

// The reference points into the payload, so the payload must outlive it.
const RaceWindowSection& section(const RaceWindowPayload& p, std::string_view id) {
    for (const RaceWindowSection& s : p.sections) {
        if (s.id == id) return s;
    }
    ADD_FAILURE() << "no section " << id;
    // ADD_FAILURE records the failure but lets the function go on, and there is no section to
    // return a reference to. Aborting ends the whole test program, so later tests do not run.
    std::abort();
}

// The lookup is by key within one section, since the same key occurs in several sections. It
// aborts on a missing key for the same reason as the section lookup.
const RaceWindowRow& row(const RaceWindowSection& s, std::string_view key) {
    for (const RaceWindowRow& r : s.rows) {
        if (r.key == key) return r;
    }
    ADD_FAILURE() << "no row " << key << " in " << s.id;
    std::abort();
}

// The texts come in cell order, which is the section's boat order and can differ from leg to leg.
std::vector<std::string> texts(const RaceWindowRow& r) {
    std::vector<std::string> out;
    for (const RaceWindowCell& c : r.cells) out.push_back(c.display_value);
    return out;
}

// The golden beside the core's test fixtures (TW_FIXTURES); the text itself without them.
std::string read_or_update_golden(const std::string& name, const std::string& text) {
    const char* fixtures = std::getenv("TW_FIXTURES");
    // The caller then compares the text with itself, so the golden check passes without comparing
    // anything when the variable is not set.
    if (fixtures == nullptr) return text;
    return testing::read_or_update_golden_file(std::string(fixtures) + "/race_window/" + name, text);
}

TEST(RacePayload, SyntheticRaceOfThreeBoats) {
    CoreSession session = race_session(synthetic_race());
    // The result holds either a payload or a list of diagnostics, so it must be checked before it
    // is read.
    auto built = prepare_race_window_payload(session, race_request());
    ASSERT_TRUE(built) << built.error().front().message;
    const RaceWindowPayload& p = *built;
    // The four sections are the whole race and the three legs.
    EXPECT_EQ(p.summary_text, "3 boats | 4 sections");
    EXPECT_EQ(p.empty_reason, "");
    EXPECT_EQ(p.race_start_ts, kRaceFixtureStart);
    EXPECT_EQ(p.selected_metric_keys, (std::vector<std::string>{"sog", "vmg", "vmc"}));
    EXPECT_EQ(p.race_diagnostics, (RaceWindowDiagnostics{3, 4, 3, false, 2, 1}));
    ASSERT_EQ(p.logs.size(), 3u);
    EXPECT_EQ(p.logs[0].time_zone, "Europe/Amsterdam");
    // Bravo's metadata names no time zone, so UTC is used.
    EXPECT_EQ(p.logs[1].time_zone, "UTC");
    std::vector<std::string> titles;
    for (const RaceWindowSection& s : p.sections) titles.push_back(s.id + " " + s.title + " " + s.kind_label);
    EXPECT_EQ(titles, (std::vector<std::string>{"race Race Race", "leg:1 Leg 1 Upwind Upwind", "leg:2 Leg 2 Reach Reach",
                                                "leg:3 Leg 3 Downwind Downwind"}));

    // The race: distances 117, 119 and 108 m; 23, 24 and 22 s.
    const RaceWindowSection& race = section(p, "race");
    EXPECT_EQ(race.log_ids, (std::vector<std::string>{"a", "b", "c"}));
    // The first boat shows its own value, the others a signed difference from it: 119 - 117 = +2 m
    // and 108 - 117 = -9 m. The durations work the same way.
    EXPECT_EQ(texts(row(race, "distance")), (std::vector<std::string>{"117 m", "+2 m", "-9 m"}));
    EXPECT_EQ(texts(row(race, "duration")), (std::vector<std::string>{"0:23", "+0:01", "-0:01"}));
    // The first boat has no start difference to show, so its text is empty, while boats that start
    // with it show 0:00.
    EXPECT_EQ(texts(row(race, "start")), (std::vector<std::string>{"", "0:00", "0:00"}));
    // These are plain counts, not differences from the first boat.
    EXPECT_EQ(texts(row(race, "maneuvers")), (std::vector<std::string>{"2", "1", "0"}));
    EXPECT_EQ(texts(row(race, "startAdvantage")), (std::vector<std::string>{"0 m", "0 m", "0 m"}));
    // Alpha: 45 m up the first leg, 4 m from the reach's last row into the downwind leg (no
    // "upwindleg" there), then 20 m down the wind.
    EXPECT_EQ(*row(race, "upwindDistance").cells[0].value, 69.0);
    // The 69 m to and from the wind over 23 s are 3 m/s, or about 5.83 knots.
    EXPECT_NEAR(*row(race, "vmg").cells[0].value, 69.0 / 23.0 * kKnots, 1e-12);
    // Each row's speed counts for the time until the next row, so the last row has no weight: 10 x
    // 10 + 8 x 12 + 5 x 8 = 236 over 23 s. An average over the 24 rows would give a different
    // number.
    EXPECT_NEAR(*row(race, "metric:sog").cells[0].value, 236.0 / 23.0, 1e-12);
    EXPECT_EQ(row(race, "metric:sog").cells[0].display_value, "10.26");
    // A requested metric without a number keeps its row and shows a dash.
    EXPECT_EQ(row(race, "metric:vmc").cells[0].display_value, "-");

    // The reach: boats in the order they started it, VMC toward Bravo's last reach row (45, 44).
    const RaceWindowSection& reach = section(p, "leg:2");
    // Alpha starts the reach after 10 s, Charlie after 11 s and Bravo after 12 s, so the boat
    // order differs from that of the race section.
    EXPECT_EQ(reach.log_ids, (std::vector<std::string>{"a", "c", "b"}));
    EXPECT_EQ(row(reach, "vmcToNextMark").label, "VMC:");
    // Bravo enters the next leg first, at 17 s against 18 s and 20 s, so its last reach row is the
    // mark. Alpha starts the reach about 39.01 m from it and ends about 3.16 m from it.
    const double a_start = std::hypot(6 - 45.0, 45 - 44.0), a_end = std::hypot(48 - 45.0, 45 - 44.0);
    // The eight reach rows span 7 s, so the distance closed is divided by 7: about 35.85 m, or
    // 9.96 knots.
    EXPECT_NEAR(*row(reach, "vmcToNextMark").cells[0].value, (a_start - a_end) / 7.0 * kKnots, 1e-9);
    // This is the distance from the leg's first row to the mark, not to the boat's own last row,
    // which would be 42 m.
    EXPECT_NEAR(*row(reach, "straightLineDistance").cells[0].value, a_start, 1e-9);
    const RaceWindowRow& advantage = row(reach, "startAdvantage");
    // Bravo starts its reach at (17, 44), 28 m from the mark and nearer than the others, so it is
    // the zero of this row although it starts last. Alpha's value is 28 - 39.01, or about -11 m.
    EXPECT_NEAR(*advantage.cells[0].value, 28.0 - a_start, 1e-9);
    EXPECT_NEAR(*advantage.cells[1].value, 28.0 - std::hypot(-5 - 45.0, 45 - 44.0), 1e-9);
    EXPECT_EQ(*advantage.cells[2].value, 0.0);
    EXPECT_EQ(texts(advantage), (std::vector<std::string>{"-11 m", "-22 m", "0 m"}));
    EXPECT_EQ(advantage.cells[2].sign, "neutral");
    // The start row is measured from the earliest starter, Alpha: 12 - 10 = 2 s. The start
    // advantage row has a different reference boat.
    EXPECT_EQ(row(reach, "start").cells[2].display_value, "+0:02");
    // The downwind leg: the earliest start first; no mark after it, so no VMC.
    const RaceWindowSection& down = section(p, "leg:3");
    // The leg starts are at 17 s for Bravo, 18 s for Alpha and 20 s for Charlie.
    EXPECT_EQ(down.log_ids, (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(texts(row(down, "vmcToNextMark")), (std::vector<std::string>{"-", "-", "-"}));
    EXPECT_EQ(*row(down, "downwindDistance").cells[0].value, 35.0);  // Bravo: 7 steps of 5 m

    EXPECT_EQ(p.race_progress.report_logs.coverage_text, "M1 3/3 | Offset 1 3/3 | Measured finish / cut 3/3");
    const std::string text = json::encode_text(p);
    // The golden holds the whole JSON text, so a change to a member's name, order or number format
    // shows up here even when the checks above still pass.
    EXPECT_EQ(read_or_update_golden("synthetic-race-payload.json", text), text)
        << "TW_UPDATE_GOLDEN=1 rewrites the golden";
}

TEST(RacePayload, HiddenLogsLeaveTheCellsButStayTheBaseline) {
    CoreSession session = race_session(synthetic_race());
    RaceWindowRequest request = race_request();
    request.fleet_role_scope.revision = 9;
    // Hiding Alpha, the first log, tests the case where the baseline boat itself has no cell.
    request.fleet_role_scope.assignments = {{"a", FleetRole::hidden}, {"c", FleetRole::focus}};
    request.fleet_role_scope.focus_order = {"c"};
    request.fleet_role_scope.primary_focus_log_id = "c";
    auto built = prepare_race_window_payload(session, request);
    ASSERT_TRUE(built) << built.error().front().message;
    EXPECT_EQ(built->fleet_role_revision, 9u);
    // With Alpha gone, index 0 is Bravo and index 1 is Charlie.
    ASSERT_EQ(built->logs.size(), 2u);
    EXPECT_EQ(built->logs[1].fleet_role, FleetRole::focus);
    // The diagnostics still count the hidden boat, while the summary text counts the boats that
    // are shown.
    EXPECT_EQ(built->race_diagnostics.log_count, 3u);
    EXPECT_EQ(built->summary_text, "2 boats | 4 sections");
    const RaceWindowRow& distance = row(section(*built, "race"), "distance");
    ASSERT_EQ(distance.cells.size(), 2u);
    EXPECT_EQ(distance.cells[0].log_id, "b");
    // Bravo is now the first cell but does not become the baseline, so no difference changes when
    // a boat is hidden.
    EXPECT_FALSE(distance.cells[0].baseline);
    EXPECT_EQ(*distance.cells[0].delta, 2.0);  // against the hidden Alpha
    EXPECT_EQ(texts(distance), (std::vector<std::string>{"+2 m", "-9 m"}));
    // The first log lies later: its start delta to the others is negative.
    RaceWindowRequest reversed = race_request();
    // Naming logs leaves Bravo out, and Charlie comes before Alpha in the request.
    reversed.logs = {{"c", "leg", "leg_kind"}, {"a", "leg", "leg_kind"}};
    auto late = prepare_race_window_payload(session, reversed);
    ASSERT_TRUE(late);
    // Alpha starts the reach one second before Charlie, so its cell comes first in spite of the
    // request order, and Charlie's later start counts as positive.
    const RaceWindowRow& start = row(section(*late, "leg:2"), "start");
    EXPECT_EQ(start.cells[0].log_id, "a");
    EXPECT_EQ(start.cells[1].sign, "positive");
    const RaceWindowRow& down_start = row(section(*late, "leg:3"), "start");
    EXPECT_EQ(down_start.cells[0].log_id, "a");
    EXPECT_EQ(down_start.cells[0].sign, "neutral");
    // Charlie starts the downwind leg at 20 s and Alpha at 18 s. Alpha, the earlier one, is the
    // neutral cell.
    EXPECT_EQ(down_start.cells[1].display_value, "+0:02");
}

// The checks do not stop at the first failure: a refused request gives one list of diagnostics in
// a fixed order, so callers and tests may rely on positions in it.
TEST(RacePayload, RequestChecksRunInOrder) {
    CoreSession session = race_session(synthetic_race());
    RaceWindowRequest three = race_request();
    three.contract_name = "Other";
    three.contract_version = 1;
    three.speed_unit = "mph";
    auto refused = prepare_race_window_payload(session, three);
    ASSERT_FALSE(refused);
    ASSERT_EQ(refused.error().size(), 3u);
    EXPECT_EQ(refused.error()[0], SessionDiagnostic::error("race_window_contract_name",
                                                           "Expected TillerwiseRaceWindowRequest, got Other"));
    EXPECT_EQ(refused.error()[1],
              SessionDiagnostic::error("race_window_contract_version", "Expected Race window version 2, got 1"));
    EXPECT_EQ(refused.error()[2], SessionDiagnostic::error("race_window_speed_unit", "Speed unit must be kn, kmh, or ms"));

    // Neither key leaves anything after normalising, so the list counts as empty even though it
    // has two entries.
    RaceWindowRequest all = race_request({" ", "!"});
    // The version must be exactly 2, so a higher one is refused like a lower one.
    all.contract_version = 3;
    all.fleet_role_scope.assignments = {{"", FleetRole::hidden}};
    all.wind_degrees = std::numeric_limits<double>::infinity();
    // The comparison is case-sensitive: "True" is refused while "true" is the accepted word.
    all.bearing_reference = "True";
    // " zz " and "zz" are the same id after trimming and give one diagnostic, so the two unknown
    // ids give two in all.
    all.logs = {{" zz ", "leg", "leg_kind"}, {"zz", "leg", "leg_kind"}, {"a", "leg", "leg_kind"}, {"yy", "", ""}};
    auto every = prepare_race_window_payload(session, all);
    ASSERT_FALSE(every);
    std::vector<std::string> codes, messages;
    for (const SessionDiagnostic& d : every.error()) {
        codes.push_back(d.code);
        messages.push_back(d.message);
        EXPECT_EQ(d.level, DiagnosticLevel::error);
    }
    EXPECT_EQ(codes, (std::vector<std::string>{"race_window_contract_version", "race_window_fleet_role_scope",
                                               "race_window_wind_degrees", "race_window_bearing_reference",
                                               "race_window_log_id", "race_window_log_id", "race_window_metric_keys"}));
    EXPECT_EQ(messages[1], "fleet role assignments must be unique, non-empty, and non-normal");
    EXPECT_EQ(messages[2], "Race wind degrees must be finite when provided");
    EXPECT_EQ(messages[3], "Race bearing reference must be true or magnetic");
    EXPECT_EQ(messages[4], "Race log zz is not open in this Core session");
    EXPECT_EQ(messages[5], "Race log yy is not open in this Core session");
    EXPECT_EQ(messages[6], "Race window requires at least one metric key");

    // A trimmed bearing reference passes; "VMG", "vmg" and a blank key leave one key "vmg".
    RaceWindowRequest keys = race_request({"VMG", "vmg", " "});
    keys.bearing_reference = " magnetic ";
    // The three entries come down to one: " b " is trimmed, the second "b" is a duplicate and the
    // blank one is ignored. The first entry's keys count, so the legs are still read from "leg".
    keys.logs = {{" b ", "leg", "leg_kind"}, {"b", "x", "y"}, {"  ", "leg", "leg_kind"}};
    auto kept = prepare_race_window_payload(session, keys);
    ASSERT_TRUE(kept) << kept.error().front().message;
    EXPECT_EQ(kept->selected_metric_keys, std::vector<std::string>{"vmg"});
    ASSERT_EQ(kept->logs.size(), 1u);
    EXPECT_EQ(kept->logs[0].log_id, "b");
    const RaceWindowSection& race = section(*kept, "race");
    EXPECT_EQ(row(race, "vmg").key, "vmg");
    // VMG has a row of its own, so asking for it as a metric must not add a second row under the
    // "metric:" prefix.
    for (const RaceWindowRow& r : race.rows) EXPECT_NE(r.key, "metric:vmg");
    EXPECT_EQ(kept->summary_text, "1 boat | 4 sections");
}

TEST(RacePayload, EmptyStatesAndTheSingularSummary) {
    CoreSession empty = testing::restore(testing::race_snapshot({}));
    auto none = prepare_race_window_payload(empty, race_request());
    // A session without logs gives a payload with a reason text, not a refusal.
    ASSERT_TRUE(none);
    EXPECT_EQ(none->empty_reason, "No open race logs.");
    EXPECT_EQ(none->summary_text, "0 boats | 0 sections");
    EXPECT_FALSE(none->race_start_ts);
    EXPECT_EQ(none->race_progress.report_logs.diagnostics,
              std::vector<std::string>{"No boats are available for Race progress."});
    // The text must hold null and empty lists for what is absent, rather than leave the members
    // out.
    const std::string text = json::encode_text(*none);
    for (const char* key : {"\"raceStartTs\":null", "\"raceDiagnostics\":{\"logCount\":0", "\"raceProgress\":{",
                            "\"reportLogs\":{\"fleetCount\":0,\"checkpoints\":[]", "\"diagnostics\":[]}"}) {
        EXPECT_NE(text.find(key), std::string::npos) << key << " in " << text;
    }

    // A log without a time at its last row has no race span; with no leg column, no section.
    CoreSession untimed = testing::restore(testing::race_snapshot(
        {testing::chart_log("a", {1000, 2000, testing::kNoValue}, {})}));
    auto nothing = prepare_race_window_payload(untimed, race_request());
    ASSERT_TRUE(nothing);
    // The log is still listed although it gives no section, so a payload can have logs and an
    // empty reason at the same time.
    EXPECT_EQ(nothing->logs.size(), 1u);
    EXPECT_EQ(nothing->empty_reason, "No race or leg data found for the open logs.");
    // The start time needs no race span: here it is the time of the first row.
    EXPECT_EQ(nothing->race_start_ts, 1000.0);

    CoreSession one = testing::restore(testing::race_snapshot({testing::chart_log("a", {1000, 2000, 3000}, {})}));
    auto single = prepare_race_window_payload(one, race_request());
    ASSERT_TRUE(single);
    // Without a leg column the whole log is still one race section, and both words of the summary
    // are singular.
    EXPECT_EQ(single->summary_text, "1 boat | 1 section");
    EXPECT_EQ(single->race_diagnostics, (RaceWindowDiagnostics{1, 1, 0, false, 0, 0}));
}

TEST(RacePayload, LegOneOrderByMarkOrWindward) {
    // Three boats start an offset first leg (kind 2) at different places; the first to leave it
    // marks the target.
    auto boats = [](int32_t kind) {
        std::vector<RaceBoatPlan> plans;
        const double x0[] = {0, 30, 10};
        const double y0[] = {0, -5, 8};
        for (int i = 0; i < 3; ++i) {
            RaceBoatPlan p{std::string(1, static_cast<char>('a' + i)), "T" + std::to_string(i), i + 1, x0[i], y0[i], 1,
                           {{static_cast<std::size_t>(6 + i), 0, 5, kind, 5}, {4, 0, -5, -1, 5}}, {}, "", {}};
            plans.push_back(p);
        }
        return plans;
    };
    // Reach: the target is where boat a left leg 1 (0, 25); distances at the start 25, 42.4 and 19.7.
    CoreSession reach = race_session(boats(2));
    auto by_mark = prepare_race_window_payload(reach, race_request());
    ASSERT_TRUE(by_mark);
    // Boat c is nearest to (0, 25) with a distance of hypot(10, 17), or 19.7 m, so it goes before
    // a and b.
    EXPECT_EQ(section(*by_mark, "leg:1").log_ids, (std::vector<std::string>{"c", "a", "b"}));
    // Upwind: most to windward ("updistabs" = y) first.
    CoreSession up = race_session(boats(1));
    auto by_wind = prepare_race_window_payload(up, race_request());
    ASSERT_TRUE(by_wind);
    EXPECT_EQ(section(*by_wind, "leg:1").log_ids, (std::vector<std::string>{"c", "a", "b"}));
    // The advantage on an upwind first leg is the difference in y from the boat furthest to
    // windward: 0 - 8 = -8 and -5 - 8 = -13.
    EXPECT_EQ(texts(row(section(*by_wind, "leg:1"), "startAdvantage")), (std::vector<std::string>{"0 m", "-8 m", "-13 m"}));
}

TEST(RacePayload, RequestDecodersTakeTheirDefaults) {
    // The unknown member "sortKey" is ignored, and an empty key list decodes. Decoding checks the
    // shape, while the checks when the payload is prepared refuse an empty list.
    auto decoded = json::decode_text<RaceWindowRequest>(
        R"({"contractName":"TillerwiseRaceWindowRequest","contractVersion":2,"metricKeys":[],"sortKey":"x"})");
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_TRUE(decoded->logs.empty());
    EXPECT_EQ(decoded->race_filter, "all");
    EXPECT_EQ(decoded->speed_unit, "kn");
    EXPECT_EQ(decoded->bearing_reference, "true");
    EXPECT_FALSE(decoded->wind_degrees);
    EXPECT_FALSE(decoded->progress_race_start_ts);
    EXPECT_EQ(decoded->fleet_role_scope, FleetRoleScope::default_scope());

    struct Failure {
        const char* text;
        const char* message;  // the start of the decoder's message
    };
    // A request may also be an array in member order. The length in the message is the index of
    // the first missing member that has no default: in ["x",2] the third member, the logs, may be
    // absent, so it fails at index 3, the metric keys, while ["x"] fails at index 1, the version.
    // A null is not taken as a default for the race filter or a leg key.
    const std::vector<Failure> failures = {
        {R"({"contractName":"x","contractVersion":2})", "missing field `metricKeys`"},
        {R"({"contractVersion":2,"metricKeys":[]})", "missing field `contractName`"},
        {R"({"contractName":"x","contractVersion":2.0,"metricKeys":[]})", "invalid type"},
        {R"({"contractName":"x","contractVersion":-1,"metricKeys":[]})", "invalid value"},
        {R"({"contractName":"x","contractVersion":2,"metricKeys":[],"logs":[],"logs":[]})", "duplicate field `logs`"},
        {R"({"contractName":"x","contractVersion":2,"metricKeys":[],"raceFilter":null})", "invalid type"},
        {R"({"contractName":"x","contractVersion":2,"metricKeys":[],"logs":[{"legKey":"leg"}]})", "missing field `logId`"},
        {R"({"contractName":"x","contractVersion":2,"metricKeys":[],"logs":[{"logId":"a","legKey":null}]})", "invalid type"},
        {R"({"contractName":"x","contractVersion":2,"metricKeys":[],"logs":[[]]})",
         "invalid length 0, expected struct RaceWindowLogRequest with 3 elements"},
        {R"(["x",2])", "invalid length 3, expected struct RaceWindowRequest with 10 elements"},
        {R"(["x"])", "invalid length 1, expected struct RaceWindowRequest with 10 elements"},
    };
    for (const Failure& f : failures) {
        auto failed = json::decode_text<RaceWindowRequest>(f.text);
        ASSERT_FALSE(failed) << f.text;
        // A search with rfind from position 0 matches at the very start or not at all, so this is
        // a prefix test that ignores the position text after the message.
        EXPECT_EQ(failed.error().text().rfind(f.message, 0), 0u) << f.text << ": " << failed.error().text();
    }

    // The third element is the empty log list, and the members after the fourth take their
    // defaults.
    auto array = json::decode_text<RaceWindowRequest>(R"(["x",2,[],["sog"]])");
    ASSERT_TRUE(array) << array.error().text();
    EXPECT_EQ(array->metric_keys, std::vector<std::string>{"sog"});
    EXPECT_EQ(array->race_filter, "all");

    auto value = json::parse(
        R"({"contractName":"x","contractVersion":2,"metricKeys":["a"],"windDegrees":0,"progressRaceStartTs":null,)"
        R"("logs":[{"logId":"a"},["b"],["c","x"],{"logId":"d","LegKey":"x","legKindKey":""}]})");
    ASSERT_TRUE(value);
    // The same request rules apply to an already parsed value, and here the error is a plain
    // string.
    auto from_value = deserialize_race_window_request_value(*value);
    ASSERT_TRUE(from_value) << from_value.error();
    // Zero degrees is a given wind direction and must not be read as absent, while a null start
    // time is absent.
    EXPECT_EQ(from_value->wind_degrees, 0.0);
    EXPECT_FALSE(from_value->progress_race_start_ts);
    // Log entries may mix objects and arrays. For "d" the member "LegKey" has the wrong case and
    // is ignored, so the default stays, but the empty "legKindKey" is kept as it is.
    EXPECT_EQ(from_value->logs, (std::vector<RaceWindowLogRequest>{
                                    {"a", "leg", "leg_kind"}, {"b", "leg", "leg_kind"}, {"c", "x", "leg_kind"}, {"d", "leg", ""}}));
    auto bad = json::parse(R"({"contractName":"x","contractVersion":2})");
    EXPECT_EQ(deserialize_race_window_request_value(*bad).error().rfind("missing field `metricKeys`", 0), 0u);
    // An empty array lacks the log id, the one member of a log request without a default.
    EXPECT_FALSE(deserialize_race_window_log_request_value(json::Value::array()));

    // The value writer: every member, absent numbers as null.
    RaceWindowPayload payload;
    payload.sections.push_back({"race", "race", "Race", std::nullopt, "Race", {"a"}, {{"k", "K:", "meters", true, "", "m", {{"a", {}, {}, true, "-", "empty"}}}}});
    // The members must be present and null: a member left out would give the lookups below nothing
    // to read.
    const json::Value written = race_window_payload_value(payload);
    const json::Value& cell = written.find("sections")->as_array()[0].find("rows")->as_array()[0].find("cells")->as_array()[0];
    EXPECT_TRUE(cell.find("value")->is_null());
    EXPECT_TRUE(cell.find("delta")->is_null());
    EXPECT_TRUE(written.find("sections")->as_array()[0].find("legValue")->is_null());
    EXPECT_TRUE(written.find("raceStartTs")->is_null());
}

}  // namespace
}  // namespace tillerwise::core::session
