// The leg calculation of the resident session: request checks, leg sources, the committed
// columns and annotations, the result and the all-or-nothing commit.

#include "analyses/leg_calculation/leg_calculation.hpp"

#include "edits/mutation_batch.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "legs_fixture.hpp"
#include "model/core_session.hpp"
#include "model/reads/projection.hpp"
#include "windows/track_window/leg_preview.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tillerwise::core::session {
using namespace analyses;
using namespace diagnostics;
using namespace windows;

using namespace edits;
using namespace model;

namespace {

using testing::LegsLogShape;
using testing::legs_session;

const double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kT0 = 1.7e12;
// The first row after the prestart. Rows are one second apart, so it falls exactly on the race
// start time, 60000 ms after the first row.
constexpr std::size_t kStartRow = 60;

// One boat with the wind from the north: a minute of prestart, then up to 600 m, down, up and
// down again, one row a second; x apart by boat. `metadata` as metadata members.
LegsLogShape boat_track(const std::string& id, double lane_x, std::string metadata) {
    LegsLogShape shape;
    shape.log_id = id;
    shape.metadata_members = std::move(metadata);
    std::vector<double> ts, x, y, lat, lon, up, changes, hints;
    // The rows where the track reverses. Row 60 is not among them, so the first upwind leg begins
    // without a change mark.
    const std::size_t turns[] = {360, 600, 900};
    // 60 rows of prestart, then 300 up, 240 down, 300 up and 240 down make 1140.
    for (std::size_t i = 0; i < 1140; ++i) {
        double py = 0, hint = 0;
        if (i < kStartRow) {
            // Climbs from -50 to -20.5 m, so the prestart stays below the start line at 0; the
            // position then jumps to 0 at row 60.
            py = -50.0 + static_cast<double>(i) * 0.5;
        } else if (i < 360) {
            py = 2.0 * static_cast<double>(i - kStartRow);
            hint = 1;
        } else if (i < 600) {
            // 2.5 m a row over 240 rows uses up the 600 m exactly: row 599 is at 2.5 m, and row
            // 600 starts the next climb at 0.
            py = 600.0 - 2.5 * static_cast<double>(i - 360);
            hint = -1;
        } else if (i < 900) {
            py = 2.0 * static_cast<double>(i - 600);
            hint = 1;
        } else {
            py = 600.0 - 2.5 * static_cast<double>(i - 900);
            hint = -1;
        }
        // A swing of 15 m to either side repeats about every 126 rows, so the track is not a
        // straight line across the wind.
        const double px = lane_x + 15.0 * std::sin(static_cast<double>(i) / 20.0);
        ts.push_back(kT0 + 1000.0 * static_cast<double>(i));
        x.push_back(px);
        y.push_back(py);
        lat.push_back(52.0 + py / 111200.0);
        // Longitude is divided by the cosine of the latitude, so that metres east in x and in lon
        // agree at 52 degrees north.
        lon.push_back(4.0 + px / (111200.0 * std::cos(52.0 * M_PI / 180.0)));
        // With the wind from the north, the distance upwind is simply y.
        up.push_back(py);
        // 1 on the turn row alone and 0 elsewhere. The leg sources need this column, as the test
        // that removes it shows.
        changes.push_back(std::find(std::begin(turns), std::end(turns), i) != std::end(turns) ? 1.0 : 0.0);
        hints.push_back(hint);
    }
    shape.columns = {{"ts", ts},         {"x", x},     {"y", y},
                     {"lat", lat},       {"lon", lon}, {"updistabs", up},
                     {"updistabschanges", changes}, {"upwindleg", hints}};
    return shape;
}

// A boat of a windward/leeward race (race 3, start after the first minute).
LegsLogShape race_boat(const std::string& id, double lane_x, std::string extra_metadata = "") {
    // The start time is turned into an integer first, because to_string on a double would add six
    // decimals. Extra metadata is spliced in behind it and therefore has to begin with a comma.
    return boat_track(id, lane_x,
                      R"(,"raceType":"ww/lw","raceNumber":3,"sailingClass":"49er","raceStartTime":)" +
                          std::to_string(static_cast<int64_t>(kT0) + 60000) + extra_metadata);
}

// A boat of a practice day: no race type.
LegsLogShape day_boat(const std::string& id, double lane_x) { return boat_track(id, lane_x, ""); }

CoreSession race_session() {
    // The same track three times, 30 m apart across the wind, so all boats turn on the same rows.
    return legs_session({race_boat("a", 0), race_boat("b", 30), race_boat("c", 60)});
}

LegCalculationRequest request(std::string reason = "wind:legs") {
    // Name, version and reason are what validation insists on; a test changes only the fields it
    // is about.
    LegCalculationRequest r;
    r.contract_name = std::string(kLegCalculationRequestContract);
    r.contract_version = 1;
    r.reason = std::move(reason);
    return r;
}

std::vector<std::string> codes(const SessionDiagnostics& d) {
    std::vector<std::string> out;
    for (const auto& x : d) out.push_back(x.code);
    return out;
}

// Gives the keys in the order the object holds them, so an order check needs a document read with
// parse_ordered.
std::vector<std::string> keys_of(const json::Value& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.members()) out.push_back(key);
    return out;
}

// What a reader of the session sees: the projection and every log's annotations and columns.
std::string session_picture(const CoreSession& s) {
    // Columns enter by key and not by value, and the revisions are left out; the rollback tests
    // compare those separately.
    std::string out = json::encode_text(model::read_projection(s));
    for (const ResidentLeanLog& log : s.logs()) {
        for (const auto& [key, value] : log.annotations) out += "|" + key + "=" + json::to_text(value);
        for (const ResidentMetricColumn& c : log.columns) out += "|" + c.key;
    }
    out += s.shared_day_legs().enabled ? "|day" : "|no-day";
    return out;
}

TEST(LegCalculation, ValidationTable) {
    // Validation collects its failures instead of stopping at the first. The reason of spaces
    // alone counts as empty.
    CoreSession session = race_session();
    // Three failures at once, in table order.
    LegCalculationRequest bad = request("   ");
    bad.contract_name = "TillerwiseLegCalculationRequestX";
    bad.wind_deg = NaN;
    auto refused = calculate_legs(session, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(codes(refused.error()), (std::vector<std::string>{"leg_calculation_contract_name",
                                                                 "leg_calculation_reason", "leg_calculation_wind"}));
    EXPECT_EQ(refused.error()[0].message,
              "Expected TillerwiseLegCalculationRequest, got TillerwiseLegCalculationRequestX");
    EXPECT_EQ(refused.error()[1].message, "Leg calculation reason must be non-empty");

    struct Case {
        // A plain function pointer is enough, since the lambdas in the table capture nothing.
        void (*set)(LegCalculationRequest&);
        const char* code;  // empty: passes
        const char* message;
    } cases[] = {
        {[](LegCalculationRequest& r) { r.mark_search_window_ms = 15000; }, "", ""},
        {[](LegCalculationRequest& r) { r.mark_search_window_ms = 3600000; }, "", ""},
        {[](LegCalculationRequest& r) { r.mark_search_window_ms = 14999; }, "leg_calculation_mark_search_window",
         "Mark search window must be between 15000 and 3600000"},
        {[](LegCalculationRequest& r) { r.ww_mark_search_angle_deg = 180; }, "", ""},
        {[](LegCalculationRequest& r) { r.ww_mark_search_angle_deg = -180; }, "", ""},
        {[](LegCalculationRequest& r) { r.offset_mark_search_angle_deg = 180.5; }, "leg_calculation_offset_search_angle",
         "Offset mark search angle must be between -180 and 180"},
        {[](LegCalculationRequest& r) { r.min_offset_distance_m = -0.0; }, "", ""},
        {[](LegCalculationRequest& r) { r.min_offset_distance_m = 10000.5; }, "leg_calculation_min_offset_distance",
         "Minimum offset distance must be between 0 and 10000"},
        {[](LegCalculationRequest& r) { r.min_leg_dist_m = -0.0; }, "", ""},
        {[](LegCalculationRequest& r) { r.min_leg_dist_m = -1; }, "leg_calculation_min_distance",
         "Minimum leg distance must be finite and non-negative"},
        {[](LegCalculationRequest& r) { r.min_leg_change_ms = INFINITY; }, "leg_calculation_min_time",
         "Minimum leg change time must be finite and non-negative"},
        {[](LegCalculationRequest& r) { r.min_offset_length_bl = NaN; }, "leg_calculation_min_offset_length_bl",
         "Minimum offset length must be finite and non-negative"},
        {[](LegCalculationRequest& r) { r.min_loop_reach_length_m = -INFINITY; }, "leg_calculation_min_loop_reach_length_m",
         "Minimum loop reach length must be finite and non-negative"},
        {[](LegCalculationRequest& r) { r.offset_leg_mode = " GATE "; }, "", ""},
        {[](LegCalculationRequest& r) { r.offset_leg_mode = "None"; }, "", ""},
        {[](LegCalculationRequest& r) { r.offset_leg_mode = "manual"; }, "leg_calculation_offset_mode",
         "Windward arrangement must be auto, offset, single, or gate"},
        {[](LegCalculationRequest& r) { r.offset_leg_mode = ""; }, "leg_calculation_offset_mode",
         "Windward arrangement must be auto, offset, single, or gate"},
        {[](LegCalculationRequest& r) { r.contract_version = 2; }, "leg_calculation_contract_version",
         "Expected leg calculation version 1, got 2"},
        {[](LegCalculationRequest& r) { r.log_handles = {7, 7}; }, "leg_calculation_log_not_found",
         "Resident log handle 7 was not found"},
    };
    // Each case alters one field of a valid request, so it gives one diagnostic or none. Limits
    // are inclusive: 15000 passes and 14999 fails, 180 passes and 180.5 fails. A negative zero
    // counts as zero.
    for (const Case& c : cases) {
        LegCalculationRequest r = request();
        c.set(r);
        // The mode is compared without case or outer spaces, so " GATE " passes, and "None" is
        // taken too. An unknown handle named twice is reported once.
        const SessionDiagnostics found = validate_leg_calculation_request(session, r);
        if (std::string(c.code).empty()) {
            EXPECT_TRUE(found.empty()) << found.front().code;
            continue;
        }
        // An exact count of one also shows that a bad value does not set off a second check.
        ASSERT_EQ(found.size(), 1u) << c.code;
        EXPECT_EQ(found[0].code, c.code);
        EXPECT_EQ(found[0].message, c.message);
    }
}

TEST(LegCalculation, RequestDecodingDefaultsAndShapes) {
    auto decoded = json::decode_text<LegCalculationRequest>(
        R"({"contractName":"TillerwiseLegCalculationRequest","contractVersion":1,"reason":"r"})");
    ASSERT_TRUE(decoded);
    // Only the three required fields were given, so the values from here on are the defaults a
    // caller gets by leaving a field out.
    EXPECT_TRUE(decoded->use_sail_gp_source_legs);
    EXPECT_FALSE(decoded->shared_day_legs);
    EXPECT_EQ(decoded->min_leg_dist_m, 200.0);
    EXPECT_EQ(decoded->min_leg_change_ms, 12000.0);
    EXPECT_EQ(decoded->offset_leg_mode, "auto");
    EXPECT_EQ(decoded->offset_mark_search_angle_deg, -40.0);
    EXPECT_EQ(decoded->mark_search_window_ms, 120000.0);
    EXPECT_EQ(decoded->min_offset_distance_m, 30.0);
    EXPECT_EQ(decoded->min_offset_length_bl, 3.0);
    EXPECT_EQ(decoded->min_loop_reach_length_m, 100.0);
    // Gate options stay unset rather than filled in, which leaves the choice of their defaults to
    // the gate detection.
    EXPECT_FALSE(decoded->gate_detection.min_turn_deg.has_value());

    auto overrides = json::decode_text<LegCalculationRequest>(
        R"({"contractName":"c","contractVersion":1,"reason":"r","manualReachStartM1Overrides":[{"x":1,"y":2,"updatedTs":null}]})");
    ASSERT_TRUE(overrides);
    // An override without a race key applies under "all", the key that gate_race_key_of gives for
    // a log without a race. A null timestamp reads as absent.
    EXPECT_EQ(overrides->manual_reach_start_m1_overrides.at(0).race_key, "all");
    EXPECT_FALSE(overrides->manual_reach_start_m1_overrides.at(0).updated_ts.has_value());

    // Optional does not mean lenient: null is refused for gateDetection and windDeg, an override
    // needs both coordinates, list elements must have the right type, and a repeated key fails the
    // decoding.
    for (const char* bad : {
             R"({"contractName":"c","contractVersion":1})",
             R"({"contractName":"c","contractVersion":1,"reason":"r","offsetMarkOverrides":[1,"x",null]})",
             R"({"contractName":"c","contractVersion":1,"reason":"r","manualReachStartM1Overrides":[{"x":1}]})",
             R"({"contractName":"c","contractVersion":1,"reason":"r","manualReachStartM1Overrides":[true]})",
             R"({"contractName":"c","contractVersion":1,"reason":"r","gateDetection":null})",
             R"({"contractName":"c","contractVersion":1,"reason":"r","gateDetection":{"minTurnDeg":"x"}})",
             R"({"contractName":"c","contractVersion":1,"reason":"r","windDeg":null})",
             R"({"contractName":"c","contractVersion":1,"reason":"r","reason":"again"})",
         }) {
        EXPECT_FALSE(json::decode_text<LegCalculationRequest>(bad)) << bad;
    }
}

TEST(LegCalculation, ThreeBoatRaceEndToEnd) {
    CoreSession session = race_session();
    const portable_state::RevisionSnapshot before = session.revisions();
    // The spaces around the reason are deliberate: the result must hold the trimmed text, and the
    // transaction id is built from it too.
    auto result = calculate_legs(session, request(" wind:legs "));
    ASSERT_TRUE(result) << result.error().front().code << ": " << result.error().front().message;

    // The result's keys in their order.
    auto doc = json::parse_ordered(json::encode_text(*result));
    ASSERT_TRUE(doc);
    // The result of a call with day logs alone, checked further down, differs: it has the
    // shared-day keys and lacks windwardArrangements and mutationBatch.
    EXPECT_EQ(keys_of(*doc), (std::vector<std::string>{"contractName", "contractVersion", "reason", "outputs",
                                                        "offsetDecisions", "windwardArrangements", "gateDetection",
                                                        "mutationBatch", "revisions", "diagnostics"}));
    EXPECT_EQ(result->reason, "wind:legs");
    EXPECT_EQ(keys_of(doc->find("outputs")->as_array().at(0)),
              (std::vector<std::string>{"logHandle", "logId", "sourceMode", "courseLabel", "raceNumber", "legCount",
                                        "changeCount", "legs"}));
    EXPECT_EQ(keys_of(*doc->find("gateDetection")), (std::vector<std::string>{"events", "profile"}));

    ASSERT_EQ(result->outputs.size(), 3u);
    for (const LegCalculationLogOutput& out : result->outputs) {
        EXPECT_EQ(out.source_mode, "calculated_race") << out.log_id;
        EXPECT_EQ(out.race_number, 3);
        // The prestart is an entry in the list but not a counted leg, hence 4 legs and 5 entries.
        EXPECT_EQ(out.leg_count, 4u) << out.log_id;
        ASSERT_EQ(out.legs.size(), 5u);
        EXPECT_EQ(out.legs[0].find("kind")->as_string(), "prestart");
        EXPECT_EQ(out.legs[1].find("kind")->as_string(), "upwind");
        EXPECT_EQ(out.legs[1].find("startIndex")->as_unsigned(), kStartRow);
        EXPECT_EQ(out.legs[2].find("kind")->as_string(), "downwind");
        // The second leg begins on the marked turn row itself.
        EXPECT_EQ(out.legs[2].find("startIndex")->as_unsigned(), 360u);
        EXPECT_EQ(out.legs[4].find("kind")->as_string(), "downwind");
        // The last of 1140 rows is 1139, so the end of a leg in this list is its last row and not
        // one past it.
        EXPECT_EQ(out.legs[4].find("endIndex")->as_unsigned(), 1139u);
        EXPECT_FALSE(out.course_label.empty());
    }
    EXPECT_EQ(result->outputs[0].log_id, "a");
    EXPECT_EQ(result->outputs[2].log_id, "c");

    // One batch: per log the three columns and four annotations, then the gate annotations.
    ASSERT_TRUE(result->mutation_batch);
    const AtomicMutationBatchResult& batch = *result->mutation_batch;
    EXPECT_TRUE(batch.committed);
    // The id holds the model revision from before the commit, and the colon in the reason has
    // become a dash.
    EXPECT_EQ(batch.transaction_id, "legs:" + std::to_string(before.model_revision) + ":wind-legs");
    // 3 logs with 7 mutations each make 21, and one gate annotation per log brings it to 24.
    ASSERT_EQ(batch.mutation_results.size(), 24u);
    std::vector<std::string> commands;
    // Eight entries cover the first log's seven and the first of the second log, which shows that
    // mutations are grouped by log.
    for (std::size_t i = 0; i < 8; ++i) commands.push_back(batch.mutation_results[i].command);
    EXPECT_EQ(commands, (std::vector<std::string>{"setDerivedColumn", "setSubsetSeries", "setSubsetSeries",
                                                  "setWindAnnotations", "setWindAnnotations", "setWindAnnotations",
                                                  "setWindAnnotations", "setDerivedColumn"}));
    // Index 21 is the first entry after the 3 x 7 of the logs, so the gate annotations come last.
    EXPECT_EQ(batch.mutation_results[21].command, "setWindAnnotations");

    // Columns and annotations in the session.
    for (const ResidentLeanLog& log : session.logs()) {
        // The three columns have different source kinds: the upwind hint is derived, while leg and
        // leg_kind are subset series. A lookup under the other kind would not prove the same
        // thing.
        EXPECT_NE(log.metric_entry(SourceKind::derived, "upwindleg"), nullptr) << log.log_id;
        EXPECT_NE(log.metric_entry(SourceKind::subset, "leg"), nullptr) << log.log_id;
        EXPECT_NE(log.metric_entry(SourceKind::subset, "leg_kind"), nullptr) << log.log_id;
        // Four of these come with the log's own mutations; gateDetection is the one added at the
        // end of the batch.
        for (const char* key : {"legList", "reachStartM1", "windwardArrangement", "offsetLegOverlay", "gateDetection"}) {
            EXPECT_TRUE(log.annotations.count(key)) << log.log_id << " " << key;
        }
        EXPECT_EQ(log.annotations.at("legList").as_array().size(), 5u);
        const json::Value& arrangement = log.annotations.at("windwardArrangement");
        // The label in each log has to match the first output, so the whole fleet shares one
        // course.
        EXPECT_EQ(arrangement.find("courseLabel")->as_string(), result->outputs[0].course_label);
        // The first calculation on a fresh session writes arrangement revision 1.
        EXPECT_EQ(arrangement.find("revision")->to_double(), 1.0);
        EXPECT_FALSE(arrangement.find("alignmentUnresolved")->as_bool());
        EXPECT_TRUE(log.annotations.at("offsetLegOverlay").find("searches")->is_array());
        // The count stored with each log is that of the whole call, not of the log's own events.
        EXPECT_EQ(log.annotations.at("gateDetection").find("profile")->find("eventCount")->to_double(),
                  static_cast<double>(result->gate_detection.events.size()));
    }

    // Revisions and the timing profile.
    EXPECT_EQ(result->revisions.before, before);
    EXPECT_EQ(result->revisions.after, session.revisions());
    EXPECT_GT(session.revisions().model_revision, before.model_revision);
    EXPECT_NE(std::find(result->revisions.changed.begin(), result->revisions.changed.end(), "modelRevision"),
              result->revisions.changed.end());
    // The only diagnostic of a successful call is the timing profile, whose message is itself a
    // JSON document.
    ASSERT_EQ(result->diagnostics.size(), 1u);
    auto profile = json::parse(result->diagnostics[0].message);
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->find("operation")->as_string(), "calculateLegs");
    std::vector<std::string> stages;
    for (const json::Value& s : profile->find("stages")->as_array()) {
        const std::string name = s.find("stage")->as_string();
        // Entries named leg_kernel are left out, so the list compared below holds only the
        // remaining stages, in the order they ran.
        if (name != "leg_kernel") stages.push_back(name);
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"leg_source_shared_day_prepare", "leg_source_and_kernels",
                                                "fleet_windward_arrangement_prepare", "offset_and_loop_reaches",
                                                "leg_gate_output_plan", "leg_atomic_commit"}));

    // A second equal call writes the same and still commits.
    auto again = calculate_legs(session, request());
    ASSERT_TRUE(again);
    // The first reason had outer spaces and this one has none; the outputs must not depend on
    // that, nor on the columns and annotations the first call wrote.
    EXPECT_EQ(json::encode_text(again->outputs), json::encode_text(result->outputs));
}

TEST(LegCalculation, RequestFieldsThatNoStageReadsChangeNothing) {
    // Two equal sessions are used because a calculation writes to its session; a second call on
    // the same one would not start from the same state.
    CoreSession one = race_session();
    CoreSession two = race_session();
    auto a = calculate_legs(one, request());
    LegCalculationRequest r = request();
    // The values lie within the validated ranges and far from the defaults, so the request is
    // accepted and an effect would show.
    r.ww_mark_search_angle_deg = -170;
    r.offset_mark_search_angle_deg = 100;
    r.min_offset_distance_m = 9000;
    r.calculate_offset_legs = true;
    auto b = calculate_legs(two, r);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(json::encode_text(a->outputs), json::encode_text(b->outputs));
    EXPECT_EQ(session_picture(one), session_picture(two));
}

TEST(LegCalculation, RollbackChangesNothing) {
    CoreSession session = race_session();
    // Taken before the first refused call and compared after both, so the second failure cannot
    // hide something left by the first.
    const std::string picture = session_picture(session);
    const portable_state::RevisionSnapshot revisions = session.revisions();
    {
        // The batch fails at its third mutation.
        ScopedLegBatchRunnerForTesting runner([](CoreSession& s, AtomicMutationBatchRequest batch) {
            // The index counts from zero, so 2 is the third mutation.
            AtomicMutationFailure failure{2, "setDerivedColumn", "stale_log_length"};
            // The runner itself succeeds and hands back a batch marked as failed. calculate_legs
            // has to turn that into an error, not only pass on errors of the runner.
            return Result<AtomicMutationBatchResult, SessionDiagnostics>(AtomicMutationBatchResult::failed(
                batch.transaction_id, s.revisions(), 3, {}, std::move(failure)));
        });
        auto refused = calculate_legs(session, request());
        ASSERT_FALSE(refused);
        ASSERT_EQ(refused.error().size(), 1u);
        EXPECT_EQ(refused.error()[0].code, "leg_calculation_atomic_rollback");
        EXPECT_EQ(refused.error()[0].message, "Leg calculation rolled back at setDerivedColumn (stale_log_length)");
    }
    EXPECT_EQ(session_picture(session), picture);
    EXPECT_EQ(session.revisions(), revisions);
    {
        // A real rollback: the third mutation cannot be applied after two that were.
        ScopedLegBatchRunnerForTesting runner([](CoreSession& s, AtomicMutationBatchRequest batch) {
            // The third mutation becomes a derived column of two values for a log of 1140 rows.
            // The fields that belong to a subset series are cleared, so that only the command and
            // its values remain.
            batch.mutations.at(2).command = "setDerivedColumn";
            batch.mutations.at(2).values = std::vector<float>{1.0f, 2.0f};
            batch.mutations.at(2).indexes.reset();
            batch.mutations.at(2).timestamps.reset();
            batch.mutations.at(2).subset_metadata.reset();
            // Runs the real batch code, so the unchanged picture afterwards comes from undoing
            // applied mutations and not from a runner that did nothing.
            return run_atomic_mutation_batch(s, batch);
        });
        auto refused = calculate_legs(session, request());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error()[0].code, "leg_calculation_atomic_rollback");
        // rfind with position 0 tests for a prefix. The text in the brackets comes from the batch
        // code and is left open here.
        EXPECT_EQ(refused.error()[0].message.rfind("Leg calculation rolled back at setDerivedColumn (", 0), 0u)
            << refused.error()[0].message;
    }
    EXPECT_EQ(session_picture(session), picture);
    EXPECT_EQ(session.revisions(), revisions);
    // A batch that names no failure gives the bare sentence, without a command or a reason.
    EXPECT_EQ(leg_calculation_rollback_message(AtomicMutationBatchResult{}), "Leg calculation rolled back");
}

TEST(LegCalculation, LegSourcesAndTheirFailures) {
    // A SailGP source log: its source leg column, or the kernel when the request says so.
    LegsLogShape sail_gp = race_boat("s", 0, R"(,"isSailGpCsv":true)");
    // The column exists but holds only NaN, and that counts as having no source legs.
    sail_gp.columns["sailgp_leg"] = std::vector<double>(1140, NaN);
    {
        CoreSession session = legs_session({sail_gp});
        auto refused = calculate_legs(session, request());
        ASSERT_FALSE(refused);
        EXPECT_EQ(codes(refused.error()), std::vector<std::string>{"leg_sail_gp_source_missing"});
        EXPECT_EQ(refused.error()[0].message, "Log s has no canonical SailGP source leg metric");
        LegCalculationRequest own = request();
        // With the source legs switched off the missing column no longer matters and the legs are
        // calculated from the track.
        own.use_sail_gp_source_legs = false;
        auto result = calculate_legs(session, own);
        ASSERT_TRUE(result) << result.error().front().message;
        EXPECT_EQ(result->outputs.at(0).source_mode, "calculated_race");
    }
    {
        std::vector<double> source(1140, 1.0);
        for (std::size_t i = 0; i < kStartRow; ++i) source[i] = 0;
        // The source numbers are 0 before the start, 1 up to row 360 and 2 from there on. That
        // makes 2 legs, where the calculation from the track would find 4, so the count shows
        // which source was used.
        for (std::size_t i = 360; i < 1140; ++i) source[i] = 2;
        sail_gp.columns["sailgp_leg"] = source;
        CoreSession session = legs_session({sail_gp, race_boat("a", 30)});
        auto result = calculate_legs(session, request());
        ASSERT_TRUE(result) << result.error().front().message;
        EXPECT_EQ(result->outputs.at(0).source_mode, "sailgp_source");
        EXPECT_EQ(result->outputs.at(0).leg_count, 2u);
        // The source is chosen for each log on its own: a boat without a source column is still
        // calculated in the same call.
        EXPECT_EQ(result->outputs.at(1).source_mode, "calculated_race");
    }
    {
        // "None" reads as no race type; one named handle is all that is calculated.
        CoreSession session = legs_session({boat_track("n", 0, R"(,"raceType":"None")"), race_boat("b", 30)});
        LegCalculationRequest only = request();
        // The handle is given twice and must still lead to a single output.
        only.log_handles = {*session.handle_for_log_id("n"), *session.handle_for_log_id("n")};
        auto result = calculate_legs(session, only);
        ASSERT_TRUE(result) << result.error().front().message;
        ASSERT_EQ(result->outputs.size(), 1u);
        EXPECT_EQ(result->outputs[0].source_mode, "calculated_non_race");
    }
    {
        LegsLogShape missing = race_boat("m", 0);
        missing.columns.erase("updistabschanges");
        // The complete log comes first, so work on it may be done before the other one fails; the
        // unchanged picture shows that nothing of it was written.
        CoreSession session = legs_session({race_boat("a", 30), missing});
        const std::string picture = session_picture(session);
        auto refused = calculate_legs(session, request());
        ASSERT_FALSE(refused);
        EXPECT_EQ(codes(refused.error()), std::vector<std::string>{"leg_source_missing"});
        EXPECT_EQ(refused.error()[0].message, "Log m has no resident updistabschanges metric");
        EXPECT_EQ(session_picture(session), picture);
    }
    {
        // A saved course that gives no leg numbers fails the whole call.
        CoreSession session = legs_session(
            {race_boat("a", 30),
             race_boat("k", 0,
                       R"(,"courseCorrections":{"version":1,"family":"outer","laps":0,"finish":"leeward","top":"single","bottom":"single"})")});
        // Makes sure the course was read from the metadata. Otherwise the error below could not
        // come from the course itself.
        ASSERT_TRUE(session.log(*session.handle_for_log_id("k"))->metadata.course_corrections.has_value());
        const std::string picture = session_picture(session);
        auto refused = calculate_legs(session, request());
        ASSERT_FALSE(refused);
        EXPECT_EQ(codes(refused.error()), std::vector<std::string>{"course_corrections_invalid"});
        EXPECT_EQ(session_picture(session), picture);
    }
}

// The row buffers a calculation keeps in the session for the next: calls on buffers holding
// other values, on logs of other lengths and after a refused call answer and write exactly as
// calls that start without kept buffers, and the kept buffers do not grow from call to call.
TEST(LegCalculation, KeptRowBuffersChangeNoAnswer) {
    LegsLogShape shorter = race_boat("b", 30);
    // Every column is cut to 800 rows, so buffers pass between logs of different length.
    for (auto& [key, values] : shorter.columns) values.resize(800);
    LegsLogShape sail_gp = race_boat("s", 90, R"(,"isSailGpCsv":true)");
    std::vector<double> source(1140, 1.0);
    for (std::size_t i = 0; i < kStartRow; ++i) source[i] = 0;
    // The source legs change at row 600 here, in the middle of the track.
    for (std::size_t i = 600; i < 1140; ++i) source[i] = 2;
    sail_gp.columns["sailgp_leg"] = source;
    LegsLogShape missing = race_boat("m", 120);
    missing.columns.erase("updistabschanges");
    const std::vector<LegsLogShape> shapes = {race_boat("a", 0), shorter, day_boat("c", 60), sail_gp, missing};
    // Both sessions are built from the same shapes in the same order, so their log handles agree
    // and one list of handles serves both.
    CoreSession kept = legs_session(shapes);
    CoreSession plain = legs_session(shapes);
    // Fills the store with buffers that are longer than the logs and hold a value no track
    // contains. A stage that trusted old contents or old length would give a different answer.
    for (int k = 0; k < 40; ++k) kept.row_buffers().give(std::vector<double>(2000, 7.5e6));

    auto handles = [&](std::initializer_list<const char*> ids) {
        std::vector<uint64_t> out;
        for (const char* id : ids) {
            // The calls below pass handles of one session to the other, which only works while
            // they are equal.
            EXPECT_EQ(kept.handle_for_log_id(id), plain.handle_for_log_id(id));
            out.push_back(*kept.handle_for_log_id(id));
        }
        return out;
    };
    // Boils a call down to text: the three result parts that depend on the rows, or the first
    // error code for a refused call.
    auto answer = [](const Result<LegCalculationResult, SessionDiagnostics>& r) {
        return r ? json::encode_text(r->outputs) + json::encode_text(r->offset_decisions) +
                       json::encode_text(r->windward_arrangements)
                 : "refused:" + r.error().front().code;
    };
    // The order matters: all logs, then the short one alone, then a call refused because of the
    // log without its change column, then the first call again.
    const std::vector<std::vector<uint64_t>> calls = {
        handles({"a", "b", "c", "s"}), handles({"b"}), handles({"a", "b", "c", "s", "m"}), handles({"a", "b", "c", "s"})};
    std::vector<std::size_t> kept_counts;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        LegCalculationRequest r = request();
        r.log_handles = calls[i];
        // Cleared before each call, so this session gives the answer without any kept buffer.
        plain.row_buffers().clear();
        const auto expected = calculate_legs(plain, r);
        const auto actual = calculate_legs(kept, r);
        EXPECT_EQ(answer(actual), answer(expected)) << "call " << i;
        EXPECT_EQ(session_picture(kept), session_picture(plain)) << "call " << i;
        kept_counts.push_back(kept.row_buffers().kept_count());
    }
    // A request without handles takes all logs, including the one that lacks a column, so it is
    // refused.
    EXPECT_EQ(answer(calculate_legs(kept, request())), "refused:leg_source_missing");
    EXPECT_GT(kept_counts[0], 0u);
    // The fourth call equals the first, so the same number of kept buffers means that neither the
    // repeats nor the refused call in between let the store grow.
    EXPECT_EQ(kept_counts[3], kept_counts[0]);
}

LegCalculationRequest day_request(bool shared) {
    LegCalculationRequest r = request("day");
    r.shared_day_legs = shared;
    return r;
}

TEST(LegCalculation, SharedDayLegsOnAndOff) {
    // d2 is added first, while the outputs are expected as d1, d2.
    CoreSession session = legs_session({day_boat("d2", 30), day_boat("d1", 0)});
    const uint64_t model = session.revisions().model_revision;
    auto on = calculate_legs(session, day_request(true));
    ASSERT_TRUE(on) << on.error().front().code << ": " << on.error().front().message;
    // Every log is a day log: no batch; their legs live in the shared-day state.
    EXPECT_FALSE(on->mutation_batch.has_value());
    ASSERT_EQ(on->outputs.size(), 2u);
    EXPECT_EQ(on->outputs[0].log_id, "d1");
    EXPECT_EQ(on->outputs[1].log_id, "d2");
    for (const LegCalculationLogOutput& out : on->outputs) {
        // The missing race type in the metadata makes these day logs; a race boat in the same kind
        // of call keeps its race source.
        EXPECT_EQ(out.source_mode, "shared_day");
        EXPECT_EQ(out.course_label, "");
        EXPECT_FALSE(out.race_number.has_value());
        // A day leg list has no prestart entry, unlike a race list, so the list and the leg count
        // both give 4.
        ASSERT_EQ(out.legs.size(), 4u) << out.log_id;
        EXPECT_EQ(out.leg_count, 4u);
        EXPECT_EQ(out.change_count, 4u);
        EXPECT_EQ(out.legs[0].find("legNo")->to_double(), 1.0);
        // Day legs write the kind with a capital, the race lists in lower case; a reader that
        // handles both must allow for that.
        EXPECT_EQ(out.legs[0].find("kind")->as_string(), "Upwind");
        EXPECT_EQ(out.legs[1].find("kind")->as_string(), "Downwind");
        EXPECT_TRUE(out.legs[0].find("startLocation")->find("lat")->is_null());
        EXPECT_FALSE(out.legs[0].find("startLocation")->find("x")->is_null());
    }
    EXPECT_EQ(on->column_sources_unchanged_log_ids, (std::vector<std::string>{"d1", "d2"}));
    // The model revision goes up by one although no batch ran, because the day legs are part of
    // what readers see.
    EXPECT_EQ(session.revisions().model_revision, model + 1);
    auto doc = json::parse_ordered(json::encode_text(*on));
    ASSERT_TRUE(doc);
    EXPECT_EQ(keys_of(*doc), (std::vector<std::string>{"contractName", "contractVersion", "reason", "outputs",
                                                        "sharedDayLegs", "columnSourcesUnchangedLogIds",
                                                        "offsetDecisions", "gateDetection", "revisions",
                                                        "diagnostics"}));
    const json::Value& day = *doc->find("sharedDayLegs");
    EXPECT_EQ(keys_of(day), (std::vector<std::string>{"configVersion", "chooser", "episodes", "detections",
                                                      "cacheHits", "samplesInspected"}));
    // The two boats sailed their four legs together: four episodes of two.
    ASSERT_EQ(day.find("episodes")->as_array().size(), 4u);
    // The boats sail 30 m apart on the same rows, so each pair of legs merges into one episode
    // instead of giving eight.
    EXPECT_EQ(day.find("episodes")->as_array()[0].find("participantCount")->as_unsigned(), 2u);
    EXPECT_EQ(day.find("cacheHits")->as_unsigned(), 0u);
    // On the first call the cache is empty and the rows have to be read.
    EXPECT_GT(day.find("samplesInspected")->as_unsigned(), 0u);
    const SharedDayLegState& state = session.shared_day_legs();
    EXPECT_TRUE(state.enabled);
    EXPECT_EQ(state.episodes.size(), 4u);
    EXPECT_EQ(state.legs_by_log.at("d1").size(), 4u);
    // One cache entry for each log, which the repeated call below uses up as its two hits.
    EXPECT_EQ(state.detection_cache.size(), 2u);

    // Unchanged logs: both detections from the cache, nothing changed.
    auto again = calculate_legs(session, day_request(true));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->shared_day_legs->find("cacheHits")->as_unsigned(), 2u);
    EXPECT_EQ(again->shared_day_legs->find("samplesInspected")->as_unsigned(), 0u);
    // The list names logs whose legs changed while their columns did not. A repeat changes no
    // legs, so the list is empty and the revision stays.
    EXPECT_TRUE(again->column_sources_unchanged_log_ids.empty());
    EXPECT_EQ(session.revisions().model_revision, model + 1);

    // Off: the day logs are calculated per log and listed as changed.
    auto off = calculate_legs(session, day_request(false));
    ASSERT_TRUE(off) << off.error().front().message;
    EXPECT_FALSE(off->shared_day_legs.has_value());
    EXPECT_EQ(off->column_sources_unchanged_log_ids, (std::vector<std::string>{"d1", "d2"}));
    ASSERT_EQ(off->outputs.size(), 2u);
    EXPECT_EQ(off->outputs[0].source_mode, "calculated_non_race");
    // Without shared-day legs the same logs are written through a batch like race logs, only with
    // the source calculated_non_race.
    EXPECT_TRUE(off->mutation_batch.has_value());
    EXPECT_FALSE(session.shared_day_legs().enabled);
    // Switching off also empties the day legs, so no reader can find them from the earlier call.
    EXPECT_TRUE(session.shared_day_legs().legs_by_log.empty());
}

TEST(LegCalculation, FailedCallKeepsTheSharedDayStateAndCache) {
    // The race boat is needed here: day logs alone produce no batch, and the failing runner would
    // not be called.
    CoreSession session = legs_session({day_boat("d1", 0), day_boat("d2", 30), race_boat("r", 60)});
    // A copy, not a reference, so that it can be compared after the call.
    const SharedDayLegState before = session.shared_day_legs();
    const std::string picture = session_picture(session);
    {
        ScopedLegBatchRunnerForTesting runner([](CoreSession& s, AtomicMutationBatchRequest batch) {
            return Result<AtomicMutationBatchResult, SessionDiagnostics>(AtomicMutationBatchResult::failed(
                batch.transaction_id, s.revisions(), 1, {}, AtomicMutationFailure{0, "setDerivedColumn", "x"}));
        });
        auto refused = calculate_legs(session, day_request(true));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error()[0].code, "leg_calculation_atomic_rollback");
    }
    EXPECT_TRUE(session.shared_day_legs() == before);
    // Detections made during the failed call must not stay behind either; the state is kept back
    // until the batch has gone through.
    EXPECT_TRUE(session.shared_day_legs().detection_cache.empty());
    EXPECT_EQ(session_picture(session), picture);
    // The failing runner went out of scope with its block, so this call commits normally.
    auto done = calculate_legs(session, day_request(true));
    ASSERT_TRUE(done) << done.error().front().message;
    // No hits confirms that the failed call left nothing to reuse.
    EXPECT_EQ(done->shared_day_legs->find("cacheHits")->as_unsigned(), 0u);
    ASSERT_EQ(done->outputs.size(), 3u);
    EXPECT_EQ(done->outputs[2].log_id, "r");
    EXPECT_EQ(done->outputs[2].source_mode, "calculated_race");

    // A day log without a position column stops the call.
    CoreSession missing = legs_session({day_boat("d3", 0)});
    ResidentLeanLog& d3 = *missing.log_mut(*missing.handle_for_log_id("d3"));
    std::erase_if(d3.columns, [](const ResidentMetricColumn& c) { return c.key == "x"; });
    // Erasing a column moves the ones behind it, so the index has to be rebuilt before the next
    // lookup by key.
    d3.rebuild_metric_index();
    auto refused = calculate_legs(missing, day_request(true));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error()[0].code, "day_leg_detection_failed");
    EXPECT_EQ(refused.error()[0].message, "d3: missing canonical x");
}

// The result and the session a repeated call leaves, against the same call on a session that
// has the cache but not the last result (so it builds episodes and chooser again).
void expect_repeat_matches_rebuild(CoreSession& session, const LegCalculationRequest& r) {
    // The copy is taken before either call, so both start from the same logs, revisions and
    // detections.
    CoreSession rebuilt = session;
    rebuilt.shared_day_legs_mut().last_result.reset();
    rebuilt.shared_day_legs_mut().enabled = false;
    auto again = calculate_legs(session, r);
    auto fresh = calculate_legs(rebuilt, r);
    // ASSERT leaves only this helper; the test that called it goes on after a failure here.
    ASSERT_TRUE(again && fresh);
    ASSERT_TRUE(again->shared_day_legs && fresh->shared_day_legs);
    EXPECT_EQ(json::to_text(*again->shared_day_legs), json::to_text(*fresh->shared_day_legs));
    ASSERT_EQ(again->outputs.size(), fresh->outputs.size());
    for (std::size_t i = 0; i < again->outputs.size(); ++i) {
        EXPECT_EQ(json::encode_text(again->outputs[i]), json::encode_text(fresh->outputs[i]));
    }
    const SharedDayLegState& a = session.shared_day_legs();
    const SharedDayLegState& b = rebuilt.shared_day_legs();
    EXPECT_TRUE(a.enabled && b.enabled);
    // Compares the stored state besides the answer, since later calls and the leg preview read
    // from it.
    EXPECT_TRUE(a.episodes == b.episodes && a.legs_by_log == b.legs_by_log && a.last_result == b.last_result);
    EXPECT_TRUE(a.detection_cache == b.detection_cache);
}

TEST(LegCalculation, RepeatedSharedDayCallAnswersAsARebuild) {
    CoreSession session = legs_session({day_boat("d1", 0), day_boat("d2", 30), race_boat("r", 60)});
    auto first = calculate_legs(session, day_request(true));
    ASSERT_TRUE(first) << first.error().front().message;
    const uint64_t model = session.revisions().model_revision;
    expect_repeat_matches_rebuild(session, day_request(true));
    EXPECT_EQ(session.shared_day_legs().last_result->cache_hits, 2u);
    EXPECT_EQ(session.shared_day_legs().last_result->samples_inspected, 0u);
    // The race log is written again; the day legs do not change.
    EXPECT_GT(session.revisions().model_revision, model);

    // A new team name reaches the chooser's lane though no detection changes.
    session.log_mut(*session.handle_for_log_id("d2"))->metadata.team_name = "Blue";
    // The name was changed directly in the metadata and the cached detections stay valid, so a
    // repeat cannot simply hand out the last result: the chooser has to be built with the new
    // name.
    expect_repeat_matches_rebuild(session, day_request(true));
    EXPECT_EQ(session.shared_day_legs().last_result->chooser->boats[1].name, "Blue");
    EXPECT_EQ(session.shared_day_legs().last_result->cache_hits, 2u);

    // Another wind: every detection afresh.
    LegCalculationRequest turned = day_request(true);
    turned.wind_deg = 90.0;
    auto other = calculate_legs(session, turned);
    ASSERT_TRUE(other);
    // The cached detections hold for the wind they were made with, so 90 degrees gives no hit.
    EXPECT_EQ(other->shared_day_legs->find("cacheHits")->as_unsigned(), 0u);

    // A log left out of the call drops from the cache and the result.
    LegCalculationRequest one = turned;
    one.log_handles = {*session.handle_for_log_id("d1")};
    auto single = calculate_legs(session, one);
    ASSERT_TRUE(single);
    EXPECT_EQ(session.shared_day_legs().detection_cache.size(), 1u);
    EXPECT_EQ(single->shared_day_legs->find("detections")->members().size(), 1u);
    // The wind is still 90, as in the call before, so the one log left is answered from the cache
    // although the set of logs has changed.
    EXPECT_EQ(single->shared_day_legs->find("cacheHits")->as_unsigned(), 1u);
}

TEST(TrackLegPreview, DayPreviewReadsTheLegCalculationsEpisodes) {
    CoreSession session = legs_session({day_boat("d1", 0), day_boat("d2", 30)});
    auto preview = [&](const std::string& value) {
        track::window::TrackWindowRequest r;
        r.contractName = std::string(track::window::kTrackWindowRequestContractName);
        r.contractVersion = track::window::kTrackWindowRequestContractVersion;
        r.purpose = "day-leg-preview";
        r.legPreviewValue = value;
        return resolve_leg_track_preview(session, r);
    };
    auto before = preview("day:x");
    // No calculation has run yet, so the preview stops at the question whether day episodes are
    // active, before it looks at the value asked for.
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error()[0].message, "Day preview requires an active experimental episode");
    ASSERT_TRUE(calculate_legs(session, day_request(true)));
    // The id is taken from the session because the calculation makes it up; it is copied into a
    // string for the later request.
    const std::string episode = session.shared_day_legs().episodes.at(0).id;
    auto unknown = preview("day:x");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error()[0].message, "Episode no longer exists");
    // The episode is found; only the missing Selection request stops the preview now.
    auto known = preview(episode);
    ASSERT_FALSE(known);
    // Together the three messages give the order of the checks: active episodes first, then the
    // episode by its id, then the Selection request.
    EXPECT_EQ(known.error()[0].message, "Preview requires a fresh Selection request");
}

}  // namespace
}  // namespace tillerwise::core::session
