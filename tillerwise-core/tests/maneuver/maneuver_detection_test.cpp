// Maneuver detection over resident logs: the checks of both entries, the clamps, the request
// decoders, the stamp of the pipeline entry, the batch of every log and a refused batch.

#include "analyses/maneuver_detection/detection.hpp"
#include "edits/mutation_dispatch.hpp"
#include "json/record.hpp"
#include "model/core_session.hpp"
#include "model/mutations/mutation_request.hpp"
#include "model/mutations/mutation_result.hpp"
#include "model/mutations/session_editor.hpp"
#include "model/reads/projection.hpp"
#include "tests/wind/wind_session_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace tillerwise::core::session {
using namespace analyses;
using namespace diagnostics;

using namespace model;

namespace {

using testing::ColumnSpec;
using testing::LogSpec;

// Stands for non-finite input, here a wind direction and a threshold that the checks have to
// refuse.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// One row a second, wind from the north: each leg (seconds, starboard flag, wind angle); the
// boat moves across the wind 1 m a second, one way on starboard and the other on port.
LogSpec zigzag_log(const std::string& id, const std::vector<std::tuple<int, double, double>>& legs,
                   std::string metadata = "") {
    // The six vectors grow together, one value per second, so the row count is the sum of the
    // legs' seconds: 180 rows for three legs of 60. `across` and `second` live outside the leg
    // loop, so position and time run on from one leg into the next.
    std::vector<double> ts, x, y, rot, atw, stbd;
    double across = 0;
    int second = 0;
    for (const auto& [seconds, starboard, angle] : legs) {
        for (int k = 0; k < seconds; ++k, ++second) {
            // Times are in milliseconds and rise by 1000 a row without a gap between legs, so row
            // 60 is exactly 60 s after row 0.
            ts.push_back(1.7e12 + second * 1000.0);
            // With the wind from the north the axis across the wind is x itself, so "rotated_x"
            // and "x" hold the same numbers. The value is stored before the step is added: in
            // `two_tacks` it runs 0 to 59 on the first leg, peaks at 60 on row 60, falls back to 0
            // on row 120 and ends at 59.
            rot.push_back(across);
            x.push_back(across);
            y.push_back(second);
            atw.push_back(angle);
            stbd.push_back(starboard);
            // The side flag is a double because it also fills a column, so it is compared with 0.5
            // rather than tested for equality.
            across += starboard > 0.5 ? 1.0 : -1.0;
        }
    }
    // The column order matters to the test of disabled runs, which cuts the list down to its first
    // three entries and expects ts, x and y to remain.
    return {id,
            {{"core", "ts", ts},
             {"core", "x", x},
             {"core", "y", y},
             {"value", "rotated_x", rot},
             {"value", "atw", atw},
             {"value", "starboard", stbd}},
            std::move(metadata)};
}

// Two tacks 60 s apart, upwind at 40 degrees to the wind.
LogSpec two_tacks(const std::string& id) { return zigzag_log(id, {{60, 1, 40}, {60, 0, -40}, {60, 1, 40}}); }

// Turns findings into "code|message" texts, so one comparison checks their number, order and
// wording and a failure prints them readably.
std::vector<std::string> codes(const SessionDiagnostics& d) {
    std::vector<std::string> out;
    for (const SessionDiagnostic& x : d) out.push_back(x.code + "|" + x.message);
    return out;
}

// A text picture of the session for "nothing changed" checks: projection, revisions, then per log
// the maneuver dataset and the column keys. For the columns it appends keys without values, so it
// shows an added or removed series.
std::string state_text(const CoreSession& s) {
    std::string out = json::encode_text(model::read_projection(s)) + json::encode_text(s.revisions());
    for (const ResidentLeanLog& log : s.logs()) {
        // The dash keeps a log without a dataset distinct from one that has gained a dataset.
        out += log.maneuver_data ? json::to_text(*log.maneuver_data) : "-";
        for (const ResidentMetricColumn& c : log.columns) out += "|" + c.key;
    }
    return out;
}

// A request that passes the checks of the stamped entry; tests alter single fields of it to
// provoke findings.
ManeuverRecomputeRequest recompute_request(const CoreSession& s, std::vector<uint64_t> handles) {
    ManeuverRecomputeRequest r;
    r.contract_name = "TillerwiseManeuverRecomputeRequest";
    r.contract_version = 1;
    r.reason = "wind:maneuver-recompute";
    r.log_handles = std::move(handles);
    r.wind_deg = 0;
    r.dataset_key = "page:0";
    r.wind_key = "0.000";
    r.generation = 3;
    r.updated_at_ms = 1000.0;
    // The revision is read when the helper is called, so build the request after the last change
    // to the session. One built before a commit that moves the revision is refused as stale.
    r.expected_model_revision = s.revisions().model_revision;
    return r;
}

// Contract name and version keep the defaults of the struct, which the entry accepts. The degree
// sign and the spaces in the reason are deliberate: they show up as underscores in the transaction
// id.
ManeuverDetectionRequest detection_request(std::vector<uint64_t> handles, double wind = 0) {
    ManeuverDetectionRequest r;
    r.reason = "Wind shift 5\u00b0";
    r.wind_deg = wind;
    r.log_handles = std::move(handles);
    return r;
}

// Both entries gather their findings into a list instead of stopping at the first one, and the
// comparisons below also fix the order of that list.
TEST(ManeuverDetection, EachGroupOfChecksReportsEveryFindingAndRunsNothing) {
    CoreSession s = testing::spec_session({two_tacks("a")});
    const std::string before = state_text(s);

    // Two stamp fields are altered, the wind key to blanks including a no-break space and the
    // generation to 0, yet one stamp finding is expected for them. The revision raised by one adds
    // the second finding.
    ManeuverRecomputeRequest stamped = recompute_request(s, {1});
    stamped.wind_key = " \u00a0";
    stamped.generation = 0;
    stamped.expected_model_revision += 1;
    auto refused = recompute_maneuvers_v1(s, stamped);
    ASSERT_FALSE(refused);
    EXPECT_EQ(codes(refused.error()),
              (std::vector<std::string>{
                  "maneuver_recompute_stamp|Maneuver recompute requires finite stamped readiness metadata",
                  "maneuver_recompute_stale_revision|Maneuver recompute expectedModelRevision is stale"}));

    // Handle 1 appears twice and is reported once as a duplicate; handle 99 does not exist in a
    // session of one log. Together with the fields changed below this request yields eight
    // findings.
    ManeuverDetectionRequest bad = detection_request({1, 1, 99}, kNan);
    bad.contract_name = "X";
    bad.contract_version = 2;
    bad.reason = "  ";
    bad.config.tack.pre_sec = -1;
    // Negative zero compares equal to zero, so a check for "non-negative" lets it through, while
    // the -1 of the tack is reported.
    bad.config.gybe.pre_sec = -0.0;  // passes
    // Entry 0 stays at its defaults and gives no finding. Entry 1 has the bad threshold and the
    // message says "Special Moment 1", so the number in the text counts from zero.
    bad.config.special_moments.resize(2);
    bad.config.special_moments[1].threshold = kNan;
    auto findings = recompute_maneuvers(s, bad);
    ASSERT_FALSE(findings);
    EXPECT_EQ(codes(findings.error()),
              (std::vector<std::string>{
                  "maneuver_detection_contract_name|Expected TillerwiseManeuverDetectionRequest, got X",
                  "maneuver_detection_contract_version|Expected maneuver detection version 1, got 2",
                  "maneuver_detection_reason|Maneuver detection reason must be non-empty",
                  "maneuver_detection_wind|Maneuver detection windDeg must be finite",
                  "maneuver_detection_duplicate_handle|Duplicate maneuver log handle 1",
                  "maneuver_detection_unknown_handle|Unknown maneuver log handle 99",
                  "maneuver_detection_config|Maneuver configuration tack.preSec must be finite and non-negative",
                  "maneuver_special_moment_config|Special Moment 1 threshold must be finite"}));
    // A request without handles is refused by itself, not treated as a run over no logs.
    auto empty = recompute_maneuvers(s, detection_request({}));
    ASSERT_FALSE(empty);
    EXPECT_EQ(codes(empty.error()),
              (std::vector<std::string>{"maneuver_detection_handles|Maneuver detection requires at least one log handle"}));
    // Compared once after the three refusals, so a write by any of them would show here.
    EXPECT_EQ(state_text(s), before);
}

TEST(ManeuverDetection, ConfigurationNumbersAreClampedForTheSteps) {
    ManeuverDetectionConfig c;
    // Zero is not clamped to the lower bound but replaced by the default angle: 45 for tacks and
    // 20 for gybes. A small positive number such as 3 is raised to the bound of 5 instead, as the
    // second half of the test shows.
    c.tack.min_angle_deg = 0;
    c.gybe.min_angle_deg = 0;
    // For the time gaps zero has no such meaning and becomes the lower bound of 1 s; 100 s comes
    // down to 60 s.
    c.min_time_between_tacks_sec = 0;
    c.min_time_between_gybes_sec = 100;
    c.tack.min_lateral_dist_bl = 30;
    // The 8 s given here come out as 5 s, the same as the stable time set on the next line.
    c.sail_gp_transition_pre_hiccup_max_sec = 8;
    c.sail_gp_transition_pre_stable_sec = 5;
    c.rounding_post_sec = 61;
    ManeuverDetectionConfig n = normalize_maneuver_config(c);
    EXPECT_EQ(n.tack.min_angle_deg, 45);
    EXPECT_EQ(n.gybe.min_angle_deg, 20);
    EXPECT_EQ(n.min_time_between_tacks_sec, 1);
    EXPECT_EQ(n.min_time_between_gybes_sec, 60);
    EXPECT_EQ(n.tack.min_lateral_dist_bl, 20);
    EXPECT_EQ(n.sail_gp_transition_pre_hiccup_max_sec, 5);
    EXPECT_EQ(n.rounding_post_sec, 60);
    // The same object is changed and normalised again to reach the other ends of the angle range:
    // 3 becomes 5, and 120 becomes 90.
    c.tack.min_angle_deg = 3;
    c.gybe.min_angle_deg = 120;
    n = normalize_maneuver_config(c);
    EXPECT_EQ(n.tack.min_angle_deg, 5);
    EXPECT_EQ(n.gybe.min_angle_deg, 90);
    EXPECT_EQ(c.tack.min_angle_deg, 3);  // the request itself keeps its numbers
}

TEST(ManeuverDetection, RequestAndConfigurationDecodeWithTheirDefaults) {
    // The text stops before its closing brace, so a case can append a "config" member or just
    // close the object.
    const std::string head =
        R"({"contractName":"TillerwiseManeuverRecomputeRequest","contractVersion":1,"reason":"r","logHandles":[1],)"
        R"("windDeg":10,"datasetKey":"d","windKey":"w","generation":2,"updatedAtMs":5,"expectedModelRevision":4)";
    // No "config" at all is accepted, and the checks that follow pin the defaults a caller then
    // gets.
    auto plain = json::decode_text<ManeuverRecomputeRequest>(head + "}");
    ASSERT_TRUE(plain) << plain.error().message;
    const ManeuverDetectionConfig& c = plain->config;
    EXPECT_TRUE(c.enabled && c.gybe_enabled && c.sail_gp_transitions_enabled);
    // Tying the fields compares six numbers at once; their order here must match the order in the
    // expected tuple.
    EXPECT_EQ(std::tie(c.tack.min_angle_deg, c.tack.min_lateral_dist_bl, c.tack.pre_sec, c.tack.post_sec,
                       c.tack.sail_before_sec, c.tack.sail_after_sec),
              std::make_tuple(45.0, 1.0, 5.0, 15.0, 20.0, 20.0));
    // The gybe angle has its own default and does not follow the 45 degrees of the tack.
    EXPECT_EQ(c.gybe.min_angle_deg, 20);
    EXPECT_EQ(std::tie(c.min_time_between_tacks_sec, c.rounding_pre_sec, c.rounding_post_sec,
                       c.sail_gp_transition_pre_hiccup_max_sec),
              std::make_tuple(5.0, 10.0, 10.0, 3.0));
    EXPECT_EQ(c.sail_gp_port_starboard_source, "twa_sgp_deg");
    EXPECT_TRUE(c.special_moments.empty());

    // A configuration may also come as an array read by position. One shorter than the struct is
    // accepted: `false` fills `enabled` and the rest keep their defaults.
    auto array_config = json::decode_text<ManeuverDetectionConfig>("[false]");
    ASSERT_TRUE(array_config);
    EXPECT_FALSE(array_config->enabled);
    EXPECT_EQ(array_config->gybe.min_angle_deg, 20);
    // The spelling "minLateralDistBl" fills the same field as "minLateralDistBL". The value 3
    // differs from the default of 1, so the check proves that the number was really read.
    auto alias = json::decode_text<ManeuverDetectionConfig>(
        R"({"tack":{"minAngleDeg":45,"minLateralDistBl":3,"preSec":1,"postSec":2,"sailBeforeSec":3,"sailAfterSec":4}})");
    ASSERT_TRUE(alias);
    EXPECT_EQ(alias->tack.min_lateral_dist_bl, 3);

    // Each case pairs a request text with a piece of the expected error. A type configuration,
    // once given, must be complete: an object without "postSec" or an array of five fails instead
    // of taking defaults. Both spellings of the lateral distance in one object count as a
    // duplicate, and an explicit null is an error although leaving "config" out is not.
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {head + R"(,"config":{"tack":{"minAngleDeg":45,"minLateralDistBL":1,"preSec":5,"sailBeforeSec":1,"sailAfterSec":1}}})",
         "missing field `postSec`"},
        {head + R"(,"config":{"gybe":[1,2,3,4,5]}})", "invalid length 5, expected struct ManeuverDetectionTypeConfig with 6 elements"},
        {head + R"(,"config":{"tack":{"minLateralDistBL":1,"minLateralDistBl":1}}})", "duplicate field `minLateralDistBL`"},
        {head + R"(,"config":null})", "invalid type: null, expected struct ManeuverDetectionConfig"},
        {R"({"contractName":"x","contractVersion":1,"reason":"r","logHandles":[1],"windDeg":1})", "missing field `datasetKey`"},
        {std::string(head).replace(head.find("\"generation\":2"), 14, "\"generation\":-1") + "}", "-1"},
    };
    for (const Case& k : cases) {
        auto decoded = json::decode_text<ManeuverRecomputeRequest>(k.text);
        ASSERT_FALSE(decoded) << k.text;
        // The expected text need only occur somewhere in the message, so wording around it may
        // differ.
        EXPECT_NE(decoded.error().message.find(k.message), std::string::npos) << decoded.error().message;
    }
}

TEST(ManeuverDetection, TransactionIdAndWindNormalisation) {
    // The reason is trimmed first, so its outer spaces leave no underscores. The inner spaces and
    // the degree sign are replaced, the sign by one underscore although it takes two bytes in
    // UTF-8.
    EXPECT_EQ(maneuver_transaction_id(45, " Wind shift 5\u00b0 "), "maneuvers:45.000000:Wind_shift_5_");
    // A no-break space is trimmed like a plain one, and a reason with nothing left becomes
    // "settled".
    EXPECT_EQ(maneuver_transaction_id(330, "\u00a0"), "maneuvers:330.000000:settled");
    // Colon, hyphen and underscore survive in the id; the slash is replaced.
    EXPECT_EQ(maneuver_transaction_id(1, "a:b-c_d/e"), "maneuvers:1.000000:a:b-c_d_e");
    // Directions are wrapped into the range from 0 up to but not including 360: -30 + 360 = 330,
    // 360 becomes 0, and 725 - 720 = 5.
    EXPECT_EQ(normalize_maneuver_wind(-30), 330);
    EXPECT_EQ(normalize_maneuver_wind(360), 0);
    EXPECT_EQ(normalize_maneuver_wind(725), 5);
    // Keys are trimmed and put in lower case before duplicates are dropped. The metric and compare
    // keys of the second moment are therefore one key, and the two moments together add one entry
    // to the list.
    ManeuverDetectionConfig c;
    c.special_moments.resize(2);
    c.special_moments[0].metric_key = " Heel_Deg ";
    c.special_moments[1].metric_key = "boat_speed";
    c.special_moments[1].compare_key = "Boat_Speed";
    const std::vector<std::string> keys = maneuver_source_keys(c);
    EXPECT_EQ(keys.size(), 18u);  // heel_deg is in the fixed list already
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_NE(std::find(keys.begin(), keys.end(), "boat_speed"), keys.end());
}

// An old "tack_change" subset series on the log.
void add_tack_change(CoreSession& s, uint64_t handle) {
    // Goes through the ordinary mutation path, so the series is stored as a real edit would store
    // it. Indexes, timestamps and values are parallel arrays with one sample at row 0.
    CoreSessionMutationRequest r;
    r.command = "setSubsetSeries";
    r.log_handle = handle;
    r.key = "tack_change";
    r.indexes = std::vector<int32_t>{0};
    r.timestamps = std::vector<double>{s.log(handle)->metric_by_key("ts")->has_finite_value_at(0).value_or(0)};
    r.values = std::vector<float>{1};
    auto applied = edits::apply_mutation(s, r);
    // A failed ASSERT in a helper leaves only the helper; the calling test carries on.
    ASSERT_TRUE(applied && applied->changed);
    ASSERT_NE(s.log(handle)->metric_entry(SourceKind::subset, "tack_change"), nullptr);
}

// The flag of a subset series at a row, 0 where the series has no finite value.
double flag_at(const CoreSession& s, uint64_t handle, std::string_view key, uint64_t row) {
    // The -1 sets a missing series apart from a flag of 0, so a check for 0 also proves that the
    // series exists.
    const ResidentMetricColumn* c = s.log(handle)->metric_entry(SourceKind::subset, key);
    if (c == nullptr) return -1;
    return c->has_finite_value_at(row).value_or(0);
}

TEST(ManeuverDetection, TwoLogsCommitOneBatchWithTheirDatasetsAndFlagSeries) {
    // Log b carries an old "tack_change" series, which the batch deletes.
    CoreSession s = testing::spec_session({two_tacks("a"), two_tacks("b")});
    add_tack_change(s, 2);
    // Read after the old series was added, so the later comparison measures the batch alone.
    const uint64_t model_before = s.revisions().model_revision;
    // The handles are given in reverse so that results in request order can be told from results
    // in handle order.
    auto out = recompute_maneuvers_v1(s, recompute_request(s, {2, 1}));
    ASSERT_TRUE(out) << codes(out.error()).front();
    EXPECT_EQ(out->contract_name, "TillerwiseManeuverRecomputeCommitReceipt");
    EXPECT_TRUE(out->mutation.committed);
    EXPECT_EQ(out->mutation.transaction_id, "maneuvers:0.000000:wind:maneuver-recompute");
    std::vector<std::string> commands;
    for (const MutationResult& r : out->mutation.mutation_results) commands.push_back(r.command);
    // Log b gives eight commands: its dataset, the deletion and six flag series. Log a has no old
    // series, so no deletion is issued for it and it gives seven.
    const std::vector<std::string> flags(6, "setSubsetSeries");
    std::vector<std::string> expected = {"setManeuverData", "deleteSubsetSeries"};
    expected.insert(expected.end(), flags.begin(), flags.end());
    expected.push_back("setManeuverData");
    expected.insert(expected.end(), flags.begin(), flags.end());
    EXPECT_EQ(commands, expected);
    EXPECT_GT(s.revisions().model_revision, model_before);

    // One summary per log in request order, the caller's stamp stored as given.
    ASSERT_EQ(out->summaries.size(), 2u);
    EXPECT_EQ(out->summaries[0].log_id, "b");
    EXPECT_EQ(out->summaries[1].log_id, "a");
    EXPECT_EQ(out->summaries[1].dataset_key, "page:0");
    EXPECT_EQ(out->summaries[1].generation, 3u);
    // The side changes at rows 60 and 120 happen at 40 degrees to the wind, ahead of the beam, so
    // both count as tacks. The gybe count is present with 0 rather than left out.
    EXPECT_EQ(out->summaries[1].event_counts.at("tack"), 2u);
    EXPECT_EQ(out->summaries[1].event_counts.at("gybe"), 0u);
    ASSERT_EQ(out->diagnostics.size(), 1u);
    EXPECT_EQ(out->diagnostics[0].level, DiagnosticLevel::debug);
    EXPECT_EQ(out->diagnostics[0].code, "wind_calculation_profile");
    // The diagnostic carries its profile as JSON text inside the message, so it has to be parsed a
    // second time.
    auto profile = json::parse(out->diagnostics[0].message);
    ASSERT_TRUE(profile);
    std::vector<std::string> stages;
    for (const json::Value& st : profile->find("stages")->as_array()) {
        // Keeps the stages that belong to no single log and those of log a. Leaving out log b
        // makes the list read as the path of one log through the run.
        if (st.find("logId") == nullptr || st.find("logId")->is_null() || st.find("logId")->as_string() == "a") {
            stages.push_back(st.find("stage")->as_string());
        }
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"maneuver_source_hydration", "maneuver_candidates",
                                                "maneuver_sources_and_sailgp_transitions", "roundings",
                                                "special_moments", "maneuver_flag_series", "maneuver_dataset_plan",
                                                "maneuver_atomic_commit_and_summaries"}));
    EXPECT_EQ(profile->find("operation")->as_string(), "recomputeManeuversV1");

    // Stored: the dataset, no "tack_change", and "in_tack" 1 on every row inside each tack.
    EXPECT_EQ(s.log(2)->metric_entry(SourceKind::subset, "tack_change"), nullptr);
    const json::Value* tacks = s.log(1)->maneuver_data->find("eventsByType")->find("tack");
    ASSERT_EQ(tacks->as_array().size(), 2u);
    // 180 is the row count of three legs of 60 s.
    const std::vector<double> ts = s.log(1)->metric_by_key("ts")->dense_f64_values(180);
    for (const json::Value& tack : tacks->as_array()) {
        const double from = tack.find("maneuverStartTs")->to_double(), to = tack.find("maneuverEndTs")->to_double();
        for (uint64_t row = 0; row < ts.size(); ++row) {
            // Both ends of the maneuver are inclusive, so the rows exactly at its start and end
            // times must carry the flag too.
            if (ts[row] >= from && ts[row] <= to) {
                EXPECT_EQ(flag_at(s, 1, "in_tack", row), 1) << row;
            }
        }
        EXPECT_EQ(tack.find("type")->as_string(), "tack");
    }
    // Row 60 is the first row on port, inside the first tack: the general flag is set there and
    // the gybe flag is not.
    EXPECT_EQ(flag_at(s, 1, "in_gybe", 60), 0);
    EXPECT_EQ(flag_at(s, 1, "in_maneuver", 60), 1);

    // The same run again stores an equal dataset.
    const json::Value first = *s.log(1)->maneuver_data;
    // The request is built afresh because the first commit moved the model revision. Generation
    // and update time are the same as before, so the datasets can be compared whole, stamp
    // included.
    auto again = recompute_maneuvers_v1(s, recompute_request(s, {1}));
    ASSERT_TRUE(again);
    EXPECT_EQ(json::to_text(*s.log(1)->maneuver_data), json::to_text(first));
}

TEST(ManeuverDetection, OneRowOrDisabledRunsNeedNoCandidateColumns) {
    // A single row has nothing to compare it with, so this log passes with a time column and
    // nothing else.
    LogSpec one{"one", {{"core", "ts", {1.7e12}}}, ""};
    LogSpec off = two_tacks("off");
    // Relies on the column order of `zigzag_log`. What is cut off is "rotated_x", "atw" and
    // "starboard".
    off.columns.resize(3);  // ts, x, y only
    CoreSession s = testing::spec_session({one, off});
    add_tack_change(s, 2);
    ManeuverDetectionRequest on = detection_request({1});
    auto single = recompute_maneuvers(s, on);
    ASSERT_TRUE(single) << codes(single.error()).front();
    // With 180 rows and detection on, the missing column is an error that names the metric and the
    // log id.
    auto missing = recompute_maneuvers(s, detection_request({2}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(codes(missing.error()),
              (std::vector<std::string>{
                  "maneuver_required_source_missing|Metric rotated_x is required for maneuver detection on log off"}));
    ManeuverDetectionRequest disabled = detection_request({2});
    // Switching detection off lifts the need for those columns but does not skip the writing: the
    // old series is deleted, the flag series are stored and the dataset has empty lists, so no
    // results of an earlier run linger.
    disabled.config.enabled = false;
    auto out = recompute_maneuvers(s, disabled);
    ASSERT_TRUE(out) << codes(out.error()).front();
    EXPECT_EQ(out->logs[0].tack_count, 0u);
    EXPECT_EQ(s.log(2)->metric_entry(SourceKind::subset, "tack_change"), nullptr);
    for (const char* key : {"wind_cross", "maneuver", "head_to_wind_change", "in_maneuver", "in_tack", "in_gybe"}) {
        const ResidentMetricColumn* c = s.log(2)->metric_entry(SourceKind::subset, key);
        ASSERT_NE(c, nullptr) << key;
        // An empty flag series is stored as one sample, not one per row. Row 100 then reads as 0
        // through the fallback in `flag_at`.
        EXPECT_EQ(c->sample_count, 1u) << key;
        EXPECT_EQ(flag_at(s, 2, key, 100), 0) << key;
    }
    const json::Value& data = *s.log(2)->maneuver_data;
    EXPECT_TRUE(data.find("eventsByType")->find("tack")->as_array().empty());
    EXPECT_TRUE(data.find("eventsByType")->find("gybe")->as_array().empty());
}

TEST(ManeuverDetection, PipelineEntryStampsWindKeyAndGeneration) {
    CoreSession s = testing::spec_session({two_tacks("a")});
    // Set by hand to make the stamp predictable: the generation is the maneuver revision plus one,
    // 41 + 1 = 42.
    s.revisions_mut().maneuver_revision = 41;
    // This entry takes no stamp from the caller. It builds one from the wrapped wind: -30 becomes
    // 330, the wind key has three decimals, the dataset key joins "core", wind key and generation,
    // and the update time is 0.
    auto out = recompute_maneuvers(s, detection_request({1}, -30));
    ASSERT_TRUE(out) << codes(out.error()).front();
    EXPECT_EQ(out->wind_deg, 330);
    EXPECT_EQ(out->mutation.transaction_id, "maneuvers:330.000000:Wind_shift_5_");
    ASSERT_EQ(out->summaries.size(), 1u);
    EXPECT_EQ(out->summaries[0].generation, 42u);
    EXPECT_EQ(out->summaries[0].wind_key, "330.000");
    EXPECT_EQ(out->summaries[0].dataset_key, "core:330.000:42");
    EXPECT_EQ(out->summaries[0].updated_at_ms, 0);
    EXPECT_EQ(s.log(1)->maneuver_data->find("windAngle")->to_double(), 330);

    // The largest revision stamps the same largest generation.
    CoreSession t = testing::spec_session({two_tacks("a")});
    // Adding one to the largest 64-bit number would wrap to 0, so the generation has to stay at
    // the maximum.
    t.revisions_mut().maneuver_revision = std::numeric_limits<uint64_t>::max();
    auto saturated = recompute_maneuvers(t, detection_request({1}, 360));
    ASSERT_TRUE(saturated) << codes(saturated.error()).front();
    EXPECT_EQ(saturated->summaries[0].generation, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(saturated->summaries[0].wind_key, "0.000");
}

TEST(ManeuverDetection, ABatchRefusedForAMovedRevisionLeavesTheSessionUnchanged) {
    CoreSession s = testing::spec_session({two_tacks("a"), two_tacks("b")});
    const std::string before = state_text(s);
    // The last field is the expected model revision, one ahead of the real one. Calling the inner
    // run directly passes by the stale check of the stamped entry, so the refusal comes from the
    // commit, with a different code.
    ManeuverDatasetStamp stamp{"k", "w", 1, 0, s.revisions().model_revision + 1};
    auto out = run_maneuver_detection(s, detection_request({1, 2}), stamp);
    ASSERT_FALSE(out);
    ASSERT_EQ(out.error().size(), 1u);
    EXPECT_EQ(out.error()[0].code, "maneuver_mutation_not_committed");
    EXPECT_NE(out.error()[0].message.find("model revision"), std::string::npos) << out.error()[0].message;
    // Detection had already produced changes for two logs by then; equal texts show that neither
    // was stored in part.
    EXPECT_EQ(state_text(s), before);
}

// Six rows of a SailGP boat rising from H2 to H1 (the heel crossing places it), no side change.
LogSpec sail_gp_log(const std::string& id, std::string metadata) {
    const std::vector<double> six(6, 0);
    // The mode goes from 1 to 2 between the third and fourth row, in the same step as the heel
    // goes from 2 to 6. Side and wind angle stay constant, so no tack or gybe can mix into the
    // counts.
    return {id,
            {{"core", "ts", testing::ramp(6, 1.7e12, 1000)},
             {"value", "rotated_x", testing::ramp(6, 0, 3)},
             {"value", "atw", std::vector<double>(6, 40)},
             {"value", "starboard", std::vector<double>(6, 1)},
             {"value", "sailgpmode", {1, 1, 1, 2, 2, 2}},
             {"value", "heel_windward", {2, 2, 2, 6, 6, 6}},
             {"value", "length_rh_lw_mm", std::vector<double>(6, 100)}},
            std::move(metadata)};
}

TEST(ManeuverDetection, SailGpLogsGiveTheirTransitions) {
    // The three logs have identical columns, so the metadata alone decides. The source type is
    // matched after trimming and without regard to case, and the CSV flag qualifies a log by
    // itself. The metadata texts start with a comma because they continue an existing object.
    CoreSession s = testing::spec_session({sail_gp_log("influx", R"(,"sourceType":" Influx ")"),
                                           sail_gp_log("csv", R"(,"isSailGpCsv":true)"),
                                           sail_gp_log("plain", R"(,"sourceType":"nmea")")});
    auto out = recompute_maneuvers(s, detection_request({1, 2, 3}));
    ASSERT_TRUE(out) << codes(out.error()).front();
    ASSERT_EQ(out->logs.size(), 3u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(out->logs[i].sail_gp_transition_count, 1u) << i;
        EXPECT_EQ(out->logs[i].sail_gp_transition_counts, (std::map<std::string, uint64_t>{{"h2h1", 1}})) << i;
        EXPECT_EQ(out->summaries[i].event_counts.at("h2h1"), 1u) << i;
    }
    EXPECT_EQ(out->logs[2].sail_gp_transition_count, 0u);
    // A log that is not SailGP has no "h2h1" entry at all, unlike the gybe count, which is present
    // as 0.
    EXPECT_FALSE(out->summaries[2].event_counts.contains("h2h1"));
    // Runs again on the first log, which has just given a transition, so the 0 comes from the
    // switch and not from the data.
    ManeuverDetectionRequest off = detection_request({1});
    off.config.sail_gp_transitions_enabled = false;
    auto skipped = recompute_maneuvers(s, off);
    ASSERT_TRUE(skipped);
    EXPECT_EQ(skipped->logs[0].sail_gp_transition_count, 0u);
}

TEST(ManeuverDetection, TheSailingClassGivesTheReferenceLength) {
    // Unknown and empty classes fall back to 7 m; a 470 measures 4.7 m.
    CoreSession s = testing::spec_session({zigzag_log("known", {{60, 1, 40}, {60, 0, -40}}, R"(,"sailingClass":"470")"),
                                           zigzag_log("unknown", {{60, 1, 40}, {60, 0, -40}}, R"(,"sailingClass":"Foo")"),
                                           zigzag_log("empty", {{60, 1, 40}, {60, 0, -40}})});
    // One side change per log is enough, because the reference length is read from the candidate
    // diagnostics.
    auto out = recompute_maneuvers(s, detection_request({1, 2, 3}));
    ASSERT_TRUE(out) << codes(out.error()).front();
    // The default lateral distance is one boat length, so the target in metres equals the length
    // itself: 1 x 4.7 = 4.7 for the 470. The order follows the handles, which start at 1.
    const double expected[] = {4.7, 7.0, 7.0};
    for (uint64_t handle = 1; handle <= 3; ++handle) {
        const json::Value* diagnostics = s.log(handle)->maneuver_data->find("candidateDiagnostics");
        ASSERT_FALSE(diagnostics->as_array().empty()) << handle;
        bool seen = false;
        for (const json::Value& d : diagnostics->as_array()) {
            const json::Value* target = d.find("lateralTargetM");
            // A diagnostic need not have a numeric target, so those without one are passed over.
            // `seen` then makes sure that at least one was compared and the loop did not pass by
            // checking nothing.
            if (target == nullptr || !target->is_number()) continue;
            EXPECT_DOUBLE_EQ(target->to_double(), expected[handle - 1]) << handle;
            seen = true;
        }
        EXPECT_TRUE(seen) << handle;
    }
}

}  // namespace
}  // namespace tillerwise::core::session
