// The analysis pipeline: the steps each intent runs with their stages and labels, the wind
// resolution, the settlement checks, all-or-nothing commits and the result writer.

#include "analyses/analysis_control/pipeline.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "model/core_session.hpp"
#include "model/mutations/session_editor.hpp"
#include "wind/wind_session_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace tillerwise::core::session {
using namespace analyses;

using namespace model;

namespace {

using testing::ColumnSpec;
using testing::LogSpec;
using testing::ramp;

// Time of row 0; the boat's rows follow at steps of 1000 ms.
constexpr double kT0 = 1.7e12;

// A boat beating on alternate tacks: 60 rows per tack, course 45 / 315 at 6 / 6.2 kn.
LogSpec pipeline_boat(const std::string& id, std::string metadata = "", std::size_t n = 240) {
    std::vector<double> x(n), y(n), cog(n), sog(n), heel(n), seq(n);
    double px = 0, py = 0;
    for (std::size_t r = 0; r < n; ++r) {
        // Integer division groups the rows by 60: rows 0 to 59 give 0 and are starboard, rows 60
        // to 119 give 1 and are port. Course, speed and heel all switch on the same row.
        const bool stb = (r / 60) % 2 == 0;
        cog[r] = stb ? 45 : 315;
        sog[r] = stb ? 6.0 : 6.2;
        heel[r] = stb ? -12 : 12;
        // The position is summed from the course, 3 per row, so the track agrees with the cog
        // column. That is close to what 6 kn covers in metres in one second.
        px += std::sin(cog[r] * M_PI / 180) * 3;
        py += std::cos(cog[r] * M_PI / 180) * 3;
        x[r] = px;
        y[r] = py;
        seq[r] = static_cast<double>(r);
    }
    return LogSpec{id,
                   {{"core", "ts", ramp(n, kT0, 1000)},
                    {"core", "x", x},
                    {"core", "y", y},
                    {"value", "cog", cog},
                    {"value", "sog", sog},
                    {"value", "heel", heel},
                    {"value", "leg", std::vector<double>(n, 1)}},
                   std::move(metadata)};
}

// All switches stay at their defaults, so a test turns on just the steps it is about. The default
// wind of 10 lies between the two courses, 315 and 45, so the boat is beating.
AnalysisControlIntent base_intent(double wind = 10) {
    AnalysisControlIntent i;
    i.contract_name = std::string(kAnalysisControlIntentContract);
    i.contract_version = 1;
    // The blanks around the reason are deliberate: results are expected to carry the trimmed
    // "test", also inside derived names such as "test:legs".
    i.reason = "  test ";
    i.wind_deg = wind;
    return i;
}

// One stage of the profile, with how its time is accounted: the tests here meet "step", "skipped"
// and "inclusive".
struct StageRow {
    std::string stage;
    std::string accounting;
    friend bool operator==(const StageRow&, const StageRow&) = default;
};

std::vector<StageRow> stages_of(const std::string& profile_message) {
    auto doc = json::parse(profile_message);
    EXPECT_TRUE(doc.ok());
    std::vector<StageRow> out;
    // The EXPECT above does not stop the helper, so a message that fails to parse has to leave
    // here, before the document is dereferenced.
    if (!doc) return out;
    for (const json::Value& s : doc->find("stages")->as_array()) {
        out.push_back({s.find("stage")->as_string(), s.find("accounting")->as_string()});
    }
    return out;
}

// The profile is expected as the last diagnostic, so a diagnostic appended after it would break
// each test that reads stages through this helper.
std::vector<StageRow> stages_of(const AnalysisControlResult& r) {
    EXPECT_FALSE(r.selection.diagnostics.empty());
    // Calling back() on an empty vector is undefined, and the EXPECT alone would not prevent it.
    if (r.selection.diagnostics.empty()) return {};
    EXPECT_EQ(r.selection.diagnostics.back().code, "wind_calculation_profile");
    return stages_of(r.selection.diagnostics.back().message);
}

// The pipeline's own stages only (the SWD code adds its own before its step).
std::vector<std::string> pipeline_accounting(const std::vector<StageRow>& rows) {
    // The order here fixes the order of the expected `accounting` lists below; a stage added or
    // moved has to be changed in both places.
    static const std::vector<std::string> kOwn = {"projection", "wind_base",    "legs",
                                                  "cross_log",  "maneuvers",    "auto_derived",
                                                  "selection",  "swd_recommendation", "swd_fill"};
    std::vector<std::string> out;
    for (const std::string& name : kOwn) {
        // A stage missing from the profile shows as "-", which differs from one reported as
        // "skipped". If a name occurs twice, its last row counts.
        std::string found = "-";
        for (const StageRow& r : rows) {
            if (r.stage == name) found = r.accounting;
        }
        out.push_back(found);
    }
    return out;
}

TEST(AnalysisPipeline, OperationsAndStagesForEachCombination) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*set)(AnalysisControlIntent&);
        std::vector<std::string> operations;
        std::vector<std::string> accounting;  // projection .. swd_fill
        bool wind_committed;
    };
    // Each accounting list has nine entries in the order of kOwn. In "commit wind", for example,
    // projection, wind_base, maneuvers and selection are steps and the other five are skipped. The
    // operations are listed separately: "session:project" appears even where the projection stage
    // is skipped, and a detached intent ends in "selection:evaluate" instead of
    // "selection:commit". With a stored wind, both SWD stages are skipped although the
    // recommendation was asked for.
    const std::vector<Case> cases = {
        {"nothing", [](AnalysisControlIntent&) {}, {"session:project", "selection:commit"},
         {"skipped", "skipped", "skipped", "skipped", "skipped", "skipped", "step", "skipped", "skipped"}, false},
        {"detached stored wind", [](AnalysisControlIntent& i) { i.detached = i.use_stored_wind = true; },
         {"session:project", "selection:evaluate"},
         {"skipped", "skipped", "skipped", "skipped", "skipped", "skipped", "step", "skipped", "skipped"}, false},
        {"commit wind", [](AnalysisControlIntent& i) { i.commit_wind = true; },
         {"wind:commit", "maneuvers:detect", "session:project", "selection:commit"},
         {"step", "step", "skipped", "skipped", "step", "skipped", "step", "skipped", "skipped"}, true},
        {"legs and maneuvers",
         [](AnalysisControlIntent& i) {
             // Both switches call for maneuver detection, yet "maneuvers:detect" is expected once,
             // after the legs.
             i.commit_wind = i.recompute_maneuvers = true;
             i.leg_calculation = AnalysisLegCalculationOptions{};
         },
         {"wind:commit", "legs:calculate", "maneuvers:detect", "session:project", "selection:commit"},
         {"step", "step", "step", "skipped", "step", "skipped", "step", "skipped", "skipped"}, true},
        {"cross-log", [](AnalysisControlIntent& i) { i.recompute_cross_log = i.commit_wind = true; },
         {"wind:commit", "cross-log:none", "maneuvers:detect", "session:project", "selection:commit"},
         {"step", "step", "skipped", "step", "step", "skipped", "step", "skipped", "skipped"}, true},
        {"auto-derived", [](AnalysisControlIntent& i) { i.auto_derived_scope = AutoDerivedScope::wind_dependent; },
         {"auto-derived:wind-dependent", "session:project", "selection:commit"},
         {"skipped", "skipped", "skipped", "skipped", "skipped", "step", "step", "skipped", "skipped"}, false},
        {"swd", [](AnalysisControlIntent& i) { i.recommend_swd = true; i.fill_swd_settings = wind::SwdSeriesSettings{120, 10, 20}; },
         {"session:project", "selection:commit", "swd:recommend"},
         {"skipped", "skipped", "skipped", "skipped", "skipped", "skipped", "step", "inclusive", "inclusive"}, false},
        {"swd with stored wind", [](AnalysisControlIntent& i) { i.recommend_swd = i.use_stored_wind = true; },
         {"session:project", "selection:commit"},
         {"skipped", "skipped", "skipped", "skipped", "skipped", "skipped", "step", "skipped", "skipped"}, false},
    };
    for (const Case& c : cases) {
        // A fresh session for each case keeps the columns and revisions committed by one case out
        // of the next.
        CoreSession session = testing::spec_session({pipeline_boat("a")});
        AnalysisControlIntent intent = base_intent();
        c.set(intent);
        auto result = apply_analysis_control_intent(session, intent);
        ASSERT_TRUE(result) << c.name << ": " << result.error().front().message;
        EXPECT_EQ(result->operations, c.operations) << c.name;
        EXPECT_EQ(pipeline_accounting(stages_of(*result)), c.accounting) << c.name;
        EXPECT_EQ(result->reason, "test");
        EXPECT_EQ(result->wind_committed, c.wind_committed) << c.name;
        // The session holds one log, so a committed wind counts 1 and an uncommitted one 0.
        EXPECT_EQ(result->wind_applied_log_count, c.wind_committed ? 1u : 0u) << c.name;
        // The selection must use the resolved wind of the result, whether or not that wind was
        // committed.
        EXPECT_EQ(result->selection.wind_angle_deg, result->wind_deg);
        if (c.wind_committed) {
            // wind_result may be dereferenced here because a committed wind implies that it is
            // set.
            EXPECT_EQ(result->wind_result->wind_deg, result->wind_deg);
        }
        // The result reports the revisions after the commit, so a caller can compare them with the
        // session directly.
        EXPECT_EQ(result->revisions, session.revisions());
        // The expectation hangs on the case name, so renaming that case means changing this string
        // as well.
        EXPECT_EQ(result->leg_calculation_result.has_value(), std::string(c.name) == "legs and maneuvers") << c.name;
        // The maneuvers step runs after every wind commit.
        EXPECT_EQ(result->maneuver_detection_result.has_value(), c.wind_committed) << c.name;
    }
}

TEST(AnalysisPipeline, LegsStepBuildsItsRequest) {
    CoreSession session = testing::spec_session({pipeline_boat("a"), pipeline_boat("b")});
    AnalysisControlIntent intent = base_intent(30);
    intent.commit_wind = true;
    intent.leg_calculation = AnalysisLegCalculationOptions{};
    // Blanks and a capital letter in the mode must not make the step refuse it.
    intent.leg_calculation->offset_leg_mode = " Gate ";
    auto result = apply_analysis_control_intent(session, intent);
    ASSERT_TRUE(result) << result.error().front().message;
    ASSERT_TRUE(result->leg_calculation_result);
    const json::Value& legs = *result->leg_calculation_result;
    EXPECT_EQ(legs.find("contractName")->as_string(), "TillerwiseLegCalculationResult");
    // The step passes on the trimmed reason with ":legs" appended.
    EXPECT_EQ(legs.find("reason")->as_string(), "test:legs");
    // One output for each open log, in the order in which the logs were opened.
    ASSERT_EQ(legs.find("outputs")->as_array().size(), 2u);
    EXPECT_EQ(legs.find("outputs")->as_array()[0].find("logId")->as_string(), "a");
    // Member order is part of the check: the contract name has to come first in the JSON object.
    EXPECT_EQ(legs.members().front().first, "contractName");
    // The step also writes to the session: the "leg_kind" column must exist on the log, not just
    // in the returned document.
    EXPECT_NE(session.log(*session.handle_for_log_id("a"))->metric_entry(SourceKind::subset, "leg_kind"), nullptr);

    // Overrides the leg calculation cannot read fail the pipeline.
    intent.leg_calculation->manual_reach_start_m1_overrides = {json::Value::string("x")};
    auto refused = apply_analysis_control_intent(session, intent);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().front().code, "analysis_leg_options_invalid");
}

TEST(AnalysisPipeline, ManeuversStepStampsItselfOrChecksTheResidentWindsDataset) {
    CoreSession session = testing::spec_session({pipeline_boat("a")});
    // Starting at 41 makes the stamp predictable: the step raises the revision by one, and the
    // dataset key below ends in 42.
    session.revisions_mut().maneuver_revision = 41;
    // With the wind at 0 the courses 45 and 315 lie evenly on either side of it, so each course
    // change is a clear tack.
    AnalysisControlIntent intent = base_intent(0);
    intent.commit_wind = true;
    intent.maneuver_detection = json::parse(R"({"gybeEnabled":false})").value();
    auto result = apply_analysis_control_intent(session, intent);
    ASSERT_TRUE(result) << result.error().front().message;
    ASSERT_TRUE(result->maneuver_detection_result);
    const json::Value& detection = *result->maneuver_detection_result;
    EXPECT_EQ(detection.find("contractName")->as_string(), "TillerwiseManeuverDetectionResult");
    // The wind is written with six decimals in the transaction id but with three in the dataset
    // key, so the two strings cannot be compared piece by piece.
    EXPECT_EQ(detection.find("mutation")->find("transactionId")->as_string(), "maneuvers:0.000000:test:maneuvers");
    const json::Value& summary = detection.find("summaries")->as_array().at(0);
    EXPECT_EQ(summary.find("datasetKey")->as_string(), "core:0.000:42");
    // Four runs of 60 rows have three changes between them, and each counts as a tack.
    EXPECT_EQ(detection.find("logs")->as_array().at(0).find("tackCount")->as_unsigned(), 3u);
    const ResidentLeanLog& log = *session.log(*session.handle_for_log_id("a"));
    ASSERT_TRUE(log.maneuver_data);
    // Detection leaves both the maneuver data and the "in_tack" column on the log.
    EXPECT_NE(log.metric_entry(SourceKind::subset, "in_tack"), nullptr);

    // With the resident wind's dataset the stamp is the page's, checked against the revision;
    // a configuration the decoder refuses fails the pipeline.
    intent.resident_wind = AnalysisResidentWindOptions{};
    intent.resident_wind->contract_name = std::string(kAnalysisResidentWindOptionsContract);
    intent.resident_wind->contract_version = 1;
    // The wind key "0.000" fits the intent's wind of 0, and generation 9 is the value that must
    // come back in the summary in place of the session's own count.
    intent.resident_wind->maneuver_dataset = AnalysisManeuverDataset{"page:1", "0.000", 9, 5.0};
    auto stamped = apply_analysis_control_intent(session, intent);
    ASSERT_TRUE(stamped) << stamped.error().front().message;
    EXPECT_EQ(stamped->maneuver_detection_result->find("summaries")->as_array().at(0).find("generation")->as_unsigned(), 9u);
    // Changing just the generation, from 9 to 0, is enough to have the stamp refused.
    intent.resident_wind->maneuver_dataset->generation = 0;
    auto refused = apply_analysis_control_intent(session, intent);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().front().code, "maneuver_recompute_stamp");
    // The dataset is dropped first; otherwise the refused stamp could hide the configuration error
    // tested next.
    intent.resident_wind.reset();
    // This parses as JSON, so value() succeeds and the refusal comes from the pipeline's decoding
    // of the configuration.
    intent.maneuver_detection = json::parse(R"({"tack":{"minAngleDeg":1}})").value();
    auto bad = apply_analysis_control_intent(session, intent);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().front().code, "analysis_maneuver_config_invalid");
}

TEST(AnalysisPipeline, ResolvesTheWindOnce) {
    CoreSession session =
        testing::spec_session({pipeline_boat("a", R"(,"headerTwd":200)"), pipeline_boat("b")});
    struct Case {
        double wind;
        bool stored;
        double expected;
    };
    // Given winds are brought into 0 up to but not including 360: -30 becomes 330, 725 less two
    // turns is 5, and 360 becomes 0. The third case prefers the 200 stored in log "a" to the given
    // 10.
    for (const Case& c : std::vector<Case>{{-30, false, 330}, {725, false, 5}, {10, true, 200}, {360, false, 0}}) {
        AnalysisControlIntent intent = base_intent(c.wind);
        intent.use_stored_wind = c.stored;
        auto read = read_analysis_wind(session, intent);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->wind_deg, c.expected) << c.wind;
        // Reading the wind must not change the session, which is why one session can serve the
        // whole loop.
        EXPECT_EQ(read->revisions, session.revisions());
    }
    CoreSession none = testing::spec_session({pipeline_boat("a"), pipeline_boat("b")});
    AnalysisControlIntent stored = base_intent(40);
    stored.use_stored_wind = true;
    // No log here has a stored or logged wind, so the intent's own 40 stands and the read still
    // succeeds.
    EXPECT_EQ(read_analysis_wind(none, stored)->wind_deg, 40);
    // Applying must arrive at the same wind as reading: -30 is 330 both in the result and in the
    // wind commit.
    auto applied = apply_analysis_control_intent(session, [] {
        AnalysisControlIntent i = base_intent(-30);
        i.commit_wind = true;
        return i;
    }());
    ASSERT_TRUE(applied);
    EXPECT_EQ(applied->wind_deg, 330);
    EXPECT_EQ(applied->wind_result->wind_deg, 330);

    // NaN cannot be brought into range and is refused as an error instead of reaching the
    // calculations.
    AnalysisControlIntent invalid = base_intent(NAN);
    EXPECT_EQ(read_analysis_wind(session, invalid).error().front().code, "analysis_control_wind");
}

// The open logs' own wind for an opening: a stored wind or the mean of a logged true wind
// column, taken when the logs that have one agree (within 30 degrees); a log without one does
// not object; logs that disagree keep the intent's wind.
TEST(AnalysisPipeline, StoredOrLoggedWindOfLogsThatAgree) {
    // A logged direction column repeating `pattern`.
    const auto logged = [](const std::string& id, const std::vector<double>& pattern) {
        LogSpec spec = pipeline_boat(id);
        // The front column is "ts", so the new column gets one value for each row of the log.
        std::vector<double> twd(spec.columns.front().values.size());
        // The pattern repeats over 240 rows, so {350, 10} gives 120 of each. Their mean as
        // directions is 0, where a plain average would give 180.
        for (std::size_t r = 0; r < twd.size(); ++r) twd[r] = pattern[r % pattern.size()];
        spec.columns.push_back({"value", "twd_sgp_deg", std::move(twd)});
        return spec;
    };
    struct Case {
        const char* name;
        std::vector<LogSpec> logs;
        double wind;
        bool applied;
    };
    // The fifth case compares the stored 200 with a logged mean of 215; they are 15 degrees apart
    // and the last log's wins. In the sixth, 200 and 60 are 140 apart, so the intent's 40 stays
    // and nothing counts as applied.
    const Case cases[] = {
        {"one stored", {pipeline_boat("a", R"(,"headerTwd":200)")}, 200, true},
        {"stored and none", {pipeline_boat("a", R"(,"headerTwd":200)"), pipeline_boat("b")}, 200, true},
        {"none", {pipeline_boat("a"), pipeline_boat("b")}, 40, false},
        {"logged across north", {logged("a", {350, 10})}, 0, true},
        {"agreeing: the last one's", {pipeline_boat("a", R"(,"headerTwd":200)"), logged("b", {210, 220})}, 215, true},
        {"disagreeing", {pipeline_boat("a", R"(,"headerTwd":200)"), logged("b", {60})}, 40, false},
    };
    for (const Case& c : cases) {
        CoreSession session = testing::spec_session(c.logs);
        AnalysisControlIntent intent = base_intent(40);
        intent.use_stored_wind = true;
        auto read = read_analysis_wind(session, intent);
        ASSERT_TRUE(read) << c.name;
        // Folds the difference into -180 to 180, so a wind just below 360 still matches an
        // expected 0: a difference of 360 gives 900, which leaves 180 after fmod and 0 after the
        // subtraction.
        EXPECT_NEAR(std::fmod(read->wind_deg - c.wind + 540, 360) - 180, 0, 1e-9) << c.name << ": " << read->wind_deg;
        // The flag tells a wind taken from the logs from a fallback to the intent's, which the
        // angle alone would not prove.
        EXPECT_EQ(read->stored_wind_applied, c.applied) << c.name;
    }
}

TEST(AnalysisPipeline, SettlementChecksAndResult) {
    CoreSession session = testing::spec_session({pipeline_boat("a")});
    AnalysisWindSettlementRequest request;
    request.contract_name = std::string(kAnalysisWindSettlementRequestContract);
    request.contract_version = 1;
    request.intent = base_intent(15);
    request.intent.commit_wind = true;
    // A focus log narrows the scope, while a settlement has to cover whole logs; this one field
    // causes the first refusal.
    request.intent.focus_log_id = "a";
    const portable_state::RevisionSnapshot before = session.revisions();
    auto scoped = settle_analysis_wind(session, request);
    ASSERT_FALSE(scoped);
    ASSERT_EQ(scoped.error().size(), 1u);
    EXPECT_EQ(scoped.error()[0].code, "analysis_wind_settlement_scope");
    EXPECT_EQ(scoped.error()[0].message,
              "Wind settlement requires explicit whole-log calculations without Selection or SWD actions");

    // The focus log is still set, so two checks now fail. Both are reported, the contract first,
    // so checking must not stop at the first error.
    request.contract_name = "Other";
    auto both = settle_analysis_wind(session, request);
    ASSERT_EQ(both.error().size(), 2u);
    EXPECT_EQ(both.error()[0].code, "analysis_wind_settlement_contract");
    EXPECT_EQ(both.error()[0].message, "Unsupported wind settlement request");
    EXPECT_EQ(session.revisions(), before);

    request.contract_name = std::string(kAnalysisWindSettlementRequestContract);
    // With the contract name restored and the focus log gone, the same request must pass.
    request.intent.focus_log_id.reset();
    auto settled = settle_analysis_wind(session, request);
    ASSERT_TRUE(settled) << settled.error().front().message;
    EXPECT_TRUE(settled->wind_committed);
    EXPECT_EQ(settled->wind_deg, 15);
    EXPECT_EQ(settled->wind_applied_log_count, 1u);
    // No projection or selection operation may appear: a settlement ends after the maneuvers.
    EXPECT_EQ(settled->operations, (std::vector<std::string>{"wind:commit", "maneuvers:detect"}));
    ASSERT_EQ(settled->diagnostics.size(), 1u);
    EXPECT_EQ(settled->diagnostics[0].code, "wind_calculation_profile");
    EXPECT_NE(settled->diagnostics[0].message.find(R"("operation":"settleAnalysisWind")"), std::string::npos);
    // The model revision rises while the selection revision stays, so what depends on the
    // selection alone is not marked as changed.
    EXPECT_EQ(session.revisions().selection_revision, before.selection_revision);
    EXPECT_GT(session.revisions().model_revision, before.model_revision);
    EXPECT_FALSE(session.selection().evaluated);
    const std::string text = json::encode_text(*settled);
    // The writer leaves the selection out altogether; the quotes in the search string make it
    // match the exact key.
    EXPECT_EQ(text.find("\"selection\""), std::string::npos);
    EXPECT_NE(text.find("\"windResult\":{\"contractName\":\"TillerwiseWindRecomputeResult\""), std::string::npos);
}

TEST(AnalysisPipeline, WindAnnotationKindRanks) {
    const std::vector<std::string> kinds = {"legList",      "offsetLegOverlay", "windwardArrangement", "reachStartM1",
                                            "reachStartDebug", "reachStartFirstLeg", "gateDetection", "LegList", ""};
    // The seven known kinds rank 0 to 6 in this order. Anything else shares rank 7, including
    // "LegList", since matching is case-sensitive, and the empty string.
    std::vector<int> ranks;
    for (const std::string& k : kinds) ranks.push_back(wind_annotation_kind_rank(k));
    EXPECT_EQ(ranks, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 7}));
}

TEST(AnalysisPipeline, AnInvalidIntentChangesNothing) {
    CoreSession session = testing::spec_session({pipeline_boat("a")});
    const portable_state::RevisionSnapshot before = session.revisions();
    AnalysisControlIntent invalid = base_intent(20);
    // A reason of blanks alone counts as missing, because it is trimmed before the check.
    invalid.reason = " ";
    invalid.commit_wind = true;
    // No open log has this id. Together with the blank reason it shows that the errors are
    // collected and keep a fixed order.
    invalid.focus_log_id = "zz";
    auto refused = apply_analysis_control_intent(session, invalid);
    ASSERT_FALSE(refused);
    ASSERT_EQ(refused.error().size(), 2u);
    EXPECT_EQ(refused.error()[0].code, "analysis_control_reason");
    EXPECT_EQ(refused.error()[1].code, "analysis_control_focus_log");
    EXPECT_EQ(session.revisions(), before);
    // commit_wind was on, so a missing wind column shows that the checks run before any step
    // writes.
    EXPECT_EQ(session.log(session.handle_order()[0])->metric_by_key("updistabs"), nullptr);
}

TEST(AnalysisPipeline, ResultWriterLeavesOutAbsentResultsButNotTheSeries) {
    CoreSession session = testing::spec_session({pipeline_boat("a")});
    auto result = apply_analysis_control_intent(session, base_intent());
    ASSERT_TRUE(result);
    const std::string text = json::encode_text(*result);
    // rfind with position 0 can match just at the start, so this is a starts-with test. It pins
    // the order of the first keys and the form of the numbers: the wind is 10.0, the counts are
    // plain integers.
    EXPECT_EQ(text.rfind(R"({"contractName":"TillerwiseAnalysisControlResult","contractVersion":1,"reason":"test","windDeg":10.0,"windCommitted":false,"windAppliedLogCount":0,"revisions":{)", 0), 0u) << text;
    // The three series keys are written as null when absent, unlike the results in the loop below,
    // whose keys disappear.
    EXPECT_NE(text.find(R"(,"swdSeries":null,"swdSeriesStats":null,"swdSeriesDiagnostics":null})"), std::string::npos);
    for (const char* key : {"autoDerivedResult", "windResult", "projectionResult", "timeViewDirective",
                            "legCalculationResult", "maneuverDetectionResult", "crossLogResult", "swdRecommendation"}) {
        // The quotes around the key prevent a match inside a longer name.
        EXPECT_EQ(text.find(std::string("\"") + key + "\""), std::string::npos) << key;
    }
    EXPECT_LT(text.find("\"selection\""), text.find("\"operations\""));
}

}  // namespace
}  // namespace tillerwise::core::session
