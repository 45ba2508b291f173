// Selection requests: both JSON forms with their exact decoder messages, and the validation
// with every finding in check order.

#include "json/record.hpp"
#include "model/selection_request.hpp"
#include "selection_fixture.hpp"

#include <gtest/gtest.h>

namespace tillerwise::core::selection {

using namespace model;
namespace {

using testing::default_request;
using testing::session_of;

// Feeds the selection request decoder one well-formed text and a table of broken ones, and checks
// the decoded record or the words of the error. Validation then runs on typed requests made for a
// two-log session, and its findings are flattened to pairs of code and message so that a whole
// list is compared at once. The text below mixes both forms of a record: revisions, options and
// tack are arrays, while timeRange, filters and gybe are objects. Its exact spelling matters,
// because the broken variants are made by searching it for literal pieces.
constexpr std::string_view kRequest = R"({
  "contractName":"TillerwiseSelectionRequest","contractVersion":1,"reason":"r","windAngleDeg":10,
  "timeRange":{"key":"k"},
  "filters":{"selectedRace":"all","selectedLeg":"all","raceLegsOnly":false,"focusLogId":"",
    "advanced":null,"polar":{"stateKey":"off","angleSource":"atw","speedFilter":null},
    "maneuver":{"datasetKey":"","tack":[10,20,5],"gybe":{"preSec":1,"postSec":2,"minGapSec":3}}},
  "revisions":[7],
  "logs":[{"logId":"a","length":3,"derivedRevision":0,"activeLegKey":"leg","activeLegKindKey":"leg_kind",
    "boatKey":"","maneuverWindows":[{"type":"tack"},1,null]}],
  "openLogIds":["a"],"legTypeLabels":[["1","Upwind"]],
  "options":[false,true,true],"extra":{"any":[1,2]},"detached":true})";

// Swaps the first occurrence only. A piece that is not found fails the test and returns the text
// unchanged, so rewording kRequest cannot quietly turn a broken variant into the valid request.
std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
    std::string s(text);
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

TEST(SelectionRequestDecode, ObjectAndArrayFormsDecodeToTheSameRecord) {
    auto r = json::decode_text<model::SelectionRequest>(kRequest);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->revisions.points_revision, 7u);
    // The timeRange object holds just a key, so an absent time bound decodes to no value and is
    // not an error.
    EXPECT_FALSE(r->time_range.from_ts_ms.has_value());
    EXPECT_EQ(r->filters.maneuver.tack, (model::SelectionManeuverWindow{10, 20, 5}));
    // The window entries are an object, a number and a null. They are kept as raw JSON and not
    // checked for shape, so the count stays 3.
    EXPECT_EQ(r->logs[0].maneuver_windows.size(), 3u);
    EXPECT_TRUE(r->logs[0].maneuver_windows[2].is_null());
    EXPECT_TRUE(r->filters.advanced.is_null());
    EXPECT_EQ(r->leg_type_labels[0].label, "Upwind");
    // The options array has three elements and leaves out the fourth, the rounding event, which
    // then counts as absent. With two elements the decoder refuses it, as the failure table shows.
    EXPECT_FALSE(r->options.exact_rounding_event.has_value());
    // The exact rounding event of the options, and a null one.
    auto exact = json::decode_text<model::SelectionOptions>(
        R"({"skipFilterRefresh":false,"allowFilterRebuild":true,"intervalsOnly":false,"exactRoundingEvent":["r1",1.5,2,"mark"]})");
    ASSERT_TRUE(exact.ok()) << exact.error().text();
    EXPECT_EQ(exact->exact_rounding_event, (model::SelectionRoundingEventRef{"r1", 1.5, 2, "mark"}));
    auto null_exact = json::decode_text<model::SelectionOptions>(
        R"({"skipFilterRefresh":false,"allowFilterRebuild":true,"intervalsOnly":false,"exactRoundingEvent":null})");
    ASSERT_TRUE(null_exact.ok());
    EXPECT_FALSE(null_exact->exact_rounding_event.has_value());
    auto range = json::decode_text<model::SelectionTimeRange>(R"([null,2.5,"k"])");
    ASSERT_TRUE(range.ok());
    EXPECT_EQ(range->to_ts_ms, 2.5);
}

TEST(SelectionRequestDecode, FailuresCarryTheDecoderMessages) {
    struct Case {
        std::string text;
        std::string message;
    };
    // Renaming logs to null plus an unknown key keeps the rest of the text valid JSON, so the null
    // itself is what gets reported. For speedFilter, null is accepted in kRequest but leaving the
    // key out is an error.
    const std::vector<Case> cases = {
        {replaced(kRequest, R"("reason":"r",)", ""), "missing field `reason`"},
        {replaced(kRequest, R"("revisions":[7])", R"("revisions":[])"),
         "invalid length 0, expected struct SelectionRevisions with 1 element"},
        {replaced(kRequest, R"("tack":[10,20,5])", R"("tack":[10,20])"),
         "invalid length 2, expected struct SelectionManeuverWindow with 3 elements"},
        {replaced(kRequest, R"("options":[false,true,true])", R"("options":[false,true])"),
         "invalid length 2, expected struct SelectionOptions with 4 elements"},
        {replaced(kRequest, R"("boatKey":"",)", ""), "missing field `boatKey`"},
        {replaced(kRequest, R"("openLogIds":["a"])", R"("openLogIds":["a"],"openLogIds":[])"),
         "duplicate field `openLogIds`"},
        {replaced(kRequest, R"("logs":[)", R"("logs":null,"x":[)"), "invalid type: null, expected a sequence"},
        {replaced(kRequest, R"("polar":{"stateKey":"off","angleSource":"atw","speedFilter":null})", R"("polar":null)"),
         "invalid type: null, expected struct SelectionPolarFilter"},
        {replaced(kRequest, R"("speedFilter":null)", R"("other":1)"), "missing field `speedFilter`"},
        {replaced(kRequest, R"("raceLegsOnly":false)", R"("raceLegsOnly":"no")"), "expected a boolean"},
        {replaced(kRequest, R"("revisions":[7])", R"("revisions":[1.5])"), "invalid type: floating point `1.5`"},
        {replaced(kRequest, R"("revisions":[7])", R"("revisions":[-1])"), "invalid value: integer `-1`"},
        {"5", "invalid type: integer `5`, expected struct SelectionRequest"},
    };
    for (const Case& c : cases) {
        auto r = json::decode_text<model::SelectionRequest>(c.text);
        ASSERT_FALSE(r.ok()) << c.message;
        // The message is searched for within the error text, so anything the decoder puts around
        // it is not checked here.
        EXPECT_NE(r.error().text().find(c.message), std::string::npos) << r.error().text();
    }
}

model::CoreSession two_log_session() {
    // The row counts are part of the expected texts: the stale length finding below quotes 5 as
    // the current length of log a.
    return session_of({{.id = "a", .rows = 5}, {.id = "b", .rows = 4}});
}

std::vector<std::pair<std::string, std::string>> findings(const diagnostics::SessionDiagnostics& d) {
    std::vector<std::pair<std::string, std::string>> out;
    // The query id is added as " @id", so a finding tied to a log differs from the same message
    // without one.
    for (const auto& x : d) out.emplace_back(x.code, x.message + (x.query_id ? " @" + *x.query_id : ""));
    return out;
}

TEST(SelectionRequestValidate, ReportsEveryFindingInCheckOrder) {
    const auto session = two_log_session();
    model::SelectionRequest r = default_request(session);
    r.contract_name = "Other";
    r.contract_version = 2;
    r.wind_angle_deg = std::nan("");
    r.time_range.from_ts_ms = std::numeric_limits<double>::infinity();
    r.time_range.to_ts_ms = std::nan("");
    // Each window breaks one rule: tack has a gap just under the minimum of 1, and gybe has a
    // negative first value. The zeros beside them are allowed.
    r.filters.maneuver.tack = {0, 0, 0.999};
    r.filters.maneuver.gybe = {-0.001, 0, 1};
    r.options.intervals_only = false;
    // Both values of log a are stale, and both are reported: a wrong length does not end the
    // checks of that log.
    r.logs[0].length = 9;
    r.logs[0].derived_revision = 8;
    model::SelectionRequestLog blank = r.logs[1];
    blank.log_id = "  ";
    model::SelectionRequestLog untrimmed = r.logs[1];
    // Trimmed, this id would be b, which has been seen by then. It is reported as untrimmed and
    // not as another duplicate, with the trimmed id as its query id.
    untrimmed.log_id = " b";
    model::SelectionRequestLog missing = r.logs[1];
    missing.log_id = "zz";
    r.logs.push_back(r.logs[1]);  // duplicate b
    r.logs.push_back(r.logs[1]);  // and again
    r.logs.push_back(blank);
    r.logs.push_back(untrimmed);
    r.logs.push_back(missing);
    // Request-wide checks come first, then the logs in request order, then the open log order.
    // That last finding appears because logs grew from two entries to seven while openLogIds was
    // left alone. Log b stands three times, which gives two duplicate findings, one for each
    // repeat.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"selection_request_contract_name", "Expected TillerwiseSelectionRequest, got Other"},
        {"selection_request_contract_version", "Expected selection request version 1, got 2"},
        {"selection_request_wind_angle", "Selection windAngleDeg must be finite"},
        {"selection_request_time_range", "Selection timeRange.fromTsMs must be finite or null"},
        {"selection_request_time_range", "Selection timeRange.toTsMs must be finite or null"},
        {"selection_request_maneuver_window",
         "Selection tack window must contain finite non-negative pre/post seconds and minGapSec >= 1"},
        {"selection_request_maneuver_window",
         "Selection gybe window must contain finite non-negative pre/post seconds and minGapSec >= 1"},
        {"selection_request_intervals_only", "SelectionRequest v1 supports intervalsOnly results only"},
        {"selection_request_stale_length", "Selection log a expected length 9, current length is 5 @a"},
        {"selection_request_stale_derived_revision",
         "Selection log a expected derived revision 8, current revision is 3 @a"},
        {"selection_request_duplicate_log", "Duplicate selection log id b @b"},
        {"selection_request_duplicate_log", "Duplicate selection log id b @b"},
        {"selection_request_log_id", "Selection log id must be non-empty"},
        {"selection_request_log_id", "Selection log ids must already be trimmed @b"},
        {"selection_request_log_not_resident", "Selection log zz is not resident @zz"},
        {"selection_request_open_log_order", "Selection openLogIds must match logs in request order"},
    };
    EXPECT_EQ(findings(validate_selection_request(session, r)), expected);
}

TEST(SelectionRequestValidate, BoundaryValuesAndOrderPass) {
    const auto session = two_log_session();
    model::SelectionRequest r = default_request(session);
    // The lowest accepted window: zero seconds before and after, and a gap of exactly 1, where
    // 0.999 was refused above.
    r.filters.maneuver.tack = {0, 0, 1};
    r.time_range.from_ts_ms = std::nullopt;
    EXPECT_TRUE(validate_selection_request(session, r).empty());
    std::swap(r.open_log_ids[0], r.open_log_ids[1]);
    EXPECT_EQ(findings(validate_selection_request(session, r)).size(), 1u);
    // A request with no logs is valid as long as openLogIds is empty too.
    r.logs.clear();
    r.open_log_ids.clear();
    EXPECT_TRUE(validate_selection_request(session, r).empty());
}

TEST(SelectionRequestValidate, LogsWithoutTimeOrSequence) {
    auto session = two_log_session();
    model::ResidentLeanLog* log = session.log_mut(*session.handle_for_log_id("b"));
    std::erase_if(log->columns, [](const model::ResidentMetricColumn& c) { return c.key == "ts" || c.key == "seq"; });
    // The columns were erased straight from the vector, so the index has to be rebuilt before a
    // metric is looked up again.
    log->rebuild_metric_index();
    const auto d = findings(validate_selection_request(session, default_request(session)));
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"selection_request_ts_missing", "Selection log b has no timestamp source @b"},
        {"selection_request_seq_missing", "Selection log b has no sequence source @b"},
    };
    EXPECT_EQ(d, expected);
}

}  // namespace
}  // namespace tillerwise::core::selection
