// The export document over sessions: every window of a small synthetic race gives its golden
// document (with its CSV and HTML), every failure of the export with its code and message, the
// request's decoding, and a real race log whose XY, segments and maneuvers documents hold the
// sections built from their own payloads.

#include "../golden_file.hpp"
#include "../maneuver/real_detection_fixture.hpp"
#include "../race_window/race_fixture.hpp"
#include "../start_window/start_fixture.hpp"

#include "json/record.hpp"
#include "json/writer.hpp"
#include "windows/chart_window/xy_payload.hpp"
#include "windows/export_document/export_document.hpp"
#include "windows/maneuvers_window/maneuvers_window.hpp"
#include "windows/segments_window/segments_window.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace tillerwise::core::session {
using namespace diagnostics;
using namespace model;
using namespace windows;
namespace {

using testing::RaceBoatPlan;
using testing::kRaceFixtureStart;

// The gun five rows into the logs; the boats below the start line (y = 0) before it.
constexpr double kExportT0 = kRaceFixtureStart - 5000;

// The time is cut to whole milliseconds because the event time goes into the JSON as an integer,
// while the loss is written with six decimals, so 2.5 becomes 2.500000. The caller dereferences
// the parse result unchecked, so the text must stay valid JSON.
std::string tack_dataset(double ts, double loss) {
    return R"({"contractName":"TillerwiseManeuverDataset","contractVersion":1,"key":"k","windKey":"w","generation":1,)"
           R"("updatedAtMs":0,"eventsByType":{"tack":[{"type":"tack","eventTs":)" +
           std::to_string(static_cast<int64_t>(ts)) + R"(,"values":{"lossm":)" + std::to_string(loss) + "}}]}}";
}

// Three boats over an upwind leg, a reach and a downwind leg, with texts that need escaping,
// one tack each and the start line selected with the gun at the race start.
CoreSession export_race_session() {
    // One set of start members serves all three boats, so they share the same gun time.
    const std::string start = testing::race_fixture_start_members(kRaceFixtureStart);
    // The backslashes in the first name are real characters of the raw string: the name is put
    // into JSON text, and decoding turns \" into a plain quote. The third name is blank on
    // purpose, to reach the handling of a boat without a usable name.
    const std::vector<RaceBoatPlan> plans = {
        {"a", R"(Alpha & \"Co\", <1>)", 1, 10, -20, 1, {{14, 0, 5, 1, 10}, {8, 6, 0, 2, 12}, {6, 0, -4, -1, 8}}, {8}, start, {}},
        {"b", "Bravo", 2, 30, -22, 1, {{16, 0, 4, 1, 8}, {5, 7, 0, 2, 14}, {8, 0, -5, -1, 10}}, {10}, start, {}},
        {"c", "  ", 3, 50, -18, 1, {{15, 0, 4.5, 1, 9}, {9, 5, 0, 2, 10}, {3, 0, -6, -1, 12}}, {}, start, {}},
    };
    std::vector<testing::LeanLogSnapshot> logs;
    // Logs begin at kExportT0, 5000 ms before the gun, so the start window has rows from before
    // the start to work on.
    for (const RaceBoatPlan& p : plans) logs.push_back(testing::race_log(p, kExportT0));
    testing::CoreStateSnapshot snapshot = testing::race_snapshot(std::move(logs));
    // Log i gets its tack 3, 6 or 9 seconds after the gun with a loss of 2.5, 5 or 7.5. The
    // maneuver requests below name these events by log id and time, as in a|1700000003000, so a
    // change of the spacing or of the log order must be carried over to them.
    for (std::size_t i = 0; i < snapshot.logs.size(); ++i) {
        snapshot.logs[i].auxiliary_state.maneuver_data =
            *json::parse(tack_dataset(kRaceFixtureStart + 3000.0 * static_cast<double>(i + 1), 2.5 * static_cast<double>(i + 1)));
    }
    // The snapshot is moved into the session, so the maneuver data has to be in place before this
    // call.
    CoreSession session = testing::restore(std::move(snapshot));
    // Both ends lie on y = 0, 80 apart in x, which is the line the boats cross after the gun.
    testing::select_start_line(session, testing::start_lat_lon(0, 0), testing::start_lat_lon(80, 0), kRaceFixtureStart);
    return session;
}

// Puts the request together as plain text. The window id is inserted without escaping, and the
// window request and options must already be JSON. The last argument goes in just before the
// closing brace, so it has to begin with a comma, as in ,"expectedModelRevision":99. The default
// colours are two valid hex values and the word red, which must be dropped.
std::string export_request_text(std::string_view window_id, std::string_view window_request,
                                 std::string_view options = R"({"boatColorsByLogId":{"a":"#d62728","b":"#1F77B4","c":"red"}})",
                                 std::string_view more = "") {
    // The two header lines carry angle brackets, an ampersand and quotes, so the HTML escaping of
    // headers is exercised by every request made here.
    return std::string(R"({"contractName":"TillerwiseExportDocumentRequest","contractVersion":1,"windowId":")") +
           std::string(window_id) + R"(","windowRequest":)" + std::string(window_request) +
           R"(,"headerLines":["Export <test>","Boats: \"A\" & B, C"],"options":)" + std::string(options) +
           std::string(more) + "}";
}

// Runs the two stages a caller goes through: decoding the request text, then building the
// document. A failure of the build is returned for the test to examine, whereas a failure of the
// decoding is reported here as a test failure.
Result<ExportDocument, SessionDiagnostics> export_of(CoreSession& session, const std::string& text) {
    auto request = json::decode_text<ExportDocumentRequest>(text);
    EXPECT_TRUE(request) << request.error().text();
    // The empty diagnostics just let the function return a failed result. A test that expects
    // exactly one diagnostic therefore still notices that the request was not decoded.
    if (!request) return Err{SessionDiagnostics{}};
    return build_export_document(session, *request);
}

// Without TW_FIXTURES the text itself comes back, so the comparison with the golden holds
// trivially and the explicit checks of the test carry the weight. With it, the file under
// export_document is read or, in update mode, rewritten.
std::string golden_of(const std::string& name, const std::string& text) {
    const char* fixtures = std::getenv("TW_FIXTURES");
    if (fixtures == nullptr) return text;
    return testing::read_or_update_golden_file(std::string(fixtures) + "/export_document/" + name, text);
}

constexpr std::string_view kRaceRequest =
    R"({"contractName":"TillerwiseRaceWindowRequest","contractVersion":2,"metricKeys":["sog"]})";
constexpr std::string_view kStartRequest =
    R"({"contractName":"TillerwiseStartWindowRequest","contractVersion":1,"windAngleDeg":0})";
constexpr std::string_view kValuesRequest = R"({"contractName":"TillerwiseValuesWindowRequest","contractVersion":3})";
// This request is an array, with the struct's fields by position instead of by name, so the order
// of the elements matters. It runs the export through the positional decoding too.
constexpr std::string_view kSegmentsRequest =
    R"(["TillerwiseSegmentsWindowRequest",1,"sog","max",[5,10],{"kind":"boat","direction":"asc"}])";
// It has no viewMode, so the window id decides between list and summary. Event c is both selected
// and marked for the alternate colour, while b is neither.
constexpr std::string_view kManeuversRequest =
    R"({"contractName":"TillerwiseManeuversWindowRequest","contractVersion":1,"allowedTypeIds":["tack"],)"
    R"("selectedEventIds":["a|1700000003000","c|1700000009000"],"alternateColorEventIds":["c|1700000009000"]})";
// The overall view mode makes even the maneuvers-list window id give the document titled Maneuvers
// Summary, as the case with this request below expects.
constexpr std::string_view kSummaryRequest =
    R"({"contractName":"TillerwiseManeuversWindowRequest","contractVersion":1,"allowedTypeIds":["tack"],)"
    R"("selectedEventIds":["a|1700000003000","b|1700000006000","c|1700000009000"],"viewMode":"overall"})";
constexpr std::string_view kXyRequest =
    R"({"contractName":"TillerwiseXyWindowRequest","contractVersion":2,"xMetricKey":"sog","yMetricKey":"updistabs"})";

// Builds a document per window id and checks its outline, its escaping and then its full text
// against golden files. The direct checks come first, so a broken document is reported by a
// specific expectation as well as by a long text difference.
TEST(ExportDocument, EveryWindowOfASyntheticRaceGivesItsGoldenDocument) {
    struct Case {
        std::string window_id;
        std::string_view request;
        std::string name;
        std::string title;
        std::size_t sections;
    };
    // Window ids match without regard to case, as Maneuvers-LIST and XY-Correlations show, but a
    // leading space makes the id unknown. An empty name marks the case that must fail; other names
    // form golden file names and so must be unique.
    const std::vector<Case> cases = {
        {"race", kRaceRequest, "race", "Race", 4},
        {"start", kStartRequest, "start", "Start", 1},
        {"values", kValuesRequest, "values", "Values", 1},
        {"segments", kSegmentsRequest, "segments", "Segments", 1},
        {"maneuvers-list", kManeuversRequest, "maneuvers-list", "Maneuvers", 1},
        {"maneuvers-summary", kManeuversRequest, "maneuvers-summary", "Maneuvers Summary", 1},
        {" Maneuvers-List", kSummaryRequest, "", "", 0},  // not trimmed: unsupported
        {"Maneuvers-LIST", kSummaryRequest, "maneuvers-list-overall", "Maneuvers Summary", 1},
        {"XY-Correlations", kXyRequest, "xy-correlations", "XY Correlations", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.window_id);
        // A new session for each case keeps whatever one window's build does to the session out of
        // the next golden.
        CoreSession session = export_race_session();
        auto built = export_of(session, export_request_text(c.window_id, c.request));
        if (c.name.empty()) {
            ASSERT_FALSE(built);
            // The message repeats the id exactly as it was sent, with its space and capitals, not
            // the form used for matching.
            EXPECT_EQ(built.error().at(0).message, "Unsupported export window " + c.window_id);
            continue;
        }
        ASSERT_TRUE(built) << built.error().front().code << " " << built.error().front().message;
        const ExportDocument& doc = *built;
        EXPECT_EQ(doc.title, c.title);
        EXPECT_EQ(doc.sections.size(), c.sections);
        // The plot is filled for the start window and absent for the others.
        EXPECT_EQ(doc.plot.has_value(), c.window_id == "start");
        EXPECT_EQ(doc.header_lines.size(), 2u);
        // Rows are summed over the sections, so a single section may be empty but a document
        // without any row fails, even when its golden would be rewritten.
        std::size_t rows = 0;
        for (const ExportSection& s : doc.sections) rows += s.rows.size();
        EXPECT_GT(rows, 0u);
        // Team names escaped in the HTML, quoted in the CSV (the race names its boats in the
        // column labels only); colours only where valid.
        if (c.name != "values") {
            // Both checks are needed: the escaped name could be present in one place while another
            // place still writes the raw tag. The values document is left out because its table
            // shows log counts and no team names.
            EXPECT_EQ(doc.html.find("<1>"), std::string::npos);
            EXPECT_NE(doc.html.find("Alpha &amp; &quot;Co&quot;, &lt;1&gt;"), std::string::npos);
        }
        if (c.name != "values" && c.name != "race") {
            // The name holds a comma and quotes, so the CSV field is enclosed in quotes and its
            // inner quotes are doubled, while & and < stay as they are. The race is excluded
            // because the CSV header is written from column keys, not labels.
            EXPECT_NE(doc.csv.find("\"Alpha & \"\"Co\"\", <1>\""), std::string::npos);
        }
        // Log c has the colour red in the options. It is not a hex colour, so it must not reach a
        // style attribute.
        EXPECT_EQ(doc.html.find("color:red"), std::string::npos);
        EXPECT_NE(doc.html.find("<div>Export &lt;test&gt;</div><div>Boats: &quot;A&quot; &amp; B, C</div>"),
                  std::string::npos);
        const std::string text = json::encode_text(doc);
        EXPECT_EQ(golden_of(c.name + ".json", text), text) << "TW_UPDATE_GOLDEN=1 rewrites the golden";
        EXPECT_EQ(golden_of(c.name + ".csv", doc.csv), doc.csv);
        EXPECT_EQ(golden_of(c.name + ".html", doc.html), doc.html);
    }
}

// Each case must stop with a single error-level diagnostic, whose code tells the stage that
// failed: contract, revisions, window id, decoding of the window's request, or the window itself.
TEST(ExportDocument, EveryFailureIsOneDiagnostic) {
    struct Case {
        std::string label;
        std::string text;
        std::string code;
        std::string message;
    };
    const std::string values(kValuesRequest);
    // Starts from a values request that would succeed and adds members to it, so the added
    // revision is the one reason for the failure.
    auto with = [&](std::string_view more) { return export_request_text("values", values, "{}", more); };
    // The version case also has an unknown window id, yet the contract error is expected, so the
    // contract is checked before the window. A window request that does not decode gives
    // export_request_invalid, while one that decodes but is refused gives export_window_failed
    // with the window's own message. In the array case two elements are reported as length 3, so
    // that number is not the count of elements passed.
    const std::vector<Case> cases = {
        {"name", R"({"contractName":"Other","contractVersion":1,"windowId":"values","windowRequest":{}})", "export_contract",
         "Unsupported export document contract"},
        {"version", R"({"contractName":"TillerwiseExportDocumentRequest","contractVersion":2,"windowId":"x","windowRequest":{}})",
         "export_contract", "Unsupported export document contract"},
        {"model", with(R"(,"expectedModelRevision":99)"), "export_revision_mismatch", "Session changed while preparing export"},
        {"selection", with(R"(,"expectedSelectionRevision":99)"), "export_revision_mismatch",
         "Session changed while preparing export"},
        {"window", export_request_text("Boxplot", "{}"), "export_window_unsupported", "Unsupported export window Boxplot"},
        {"request", export_request_text("values", "5"), "export_request_invalid",
         "invalid type: integer `5`, expected struct ValuesWindowRequest"},
        {"request array", export_request_text("race", R"(["x",1])"), "export_request_invalid",
         "invalid length 3, expected struct RaceWindowRequest with 10 elements"},
        {"values window", export_request_text("values", R"({"contractName":"TillerwiseValuesWindowRequest","contractVersion":2})"),
         "export_window_failed", "Expected Values request version 3, got 2"},
        {"race window", export_request_text("race", R"({"contractName":"TillerwiseRaceWindowRequest","contractVersion":2,"metricKeys":[]})"),
         "export_window_failed", "Race window requires at least one metric key"},
        {"fleet roles", with(R"(,"expectedFleetRoleRevision":1)"), "export_revision_mismatch",
         "Fleet-role revision changed while preparing export"},
    };
    for (const Case& c : cases) {
        CoreSession session = export_race_session();
        auto built = export_of(session, c.text);
        ASSERT_FALSE(built) << c.label;
        // This also catches a request text that failed to decode, since export_of then returns no
        // diagnostics at all.
        ASSERT_EQ(built.error().size(), 1u) << c.label;
        EXPECT_EQ(built.error()[0].level, DiagnosticLevel::error) << c.label;
        EXPECT_EQ(built.error()[0].code, c.code) << c.label;
        EXPECT_EQ(built.error()[0].message, c.message) << c.label;
    }
    // The counterpart to the mismatches: revisions read from the very session that is exported
    // must let the export pass. They are taken after the session is fully set up, because
    // restoring it and selecting the line come first.
    CoreSession session = export_race_session();
    const std::string revisions = R"(,"expectedFleetRoleRevision":0,"expectedModelRevision":)" +
                                  std::to_string(session.revisions().model_revision) + R"(,"expectedSelectionRevision":)" +
                                  std::to_string(session.revisions().selection_revision);
    auto passed = export_of(session, with(revisions));
    ASSERT_TRUE(passed) << passed.error().front().message;
    EXPECT_EQ(passed->fleet_role_revision, 0u);
    // The session is asked again after the export, so the document has to carry the revision that
    // the session still has then.
    EXPECT_EQ(passed->model_revision, session.revisions().model_revision);
}

// Covers which members may be absent, null or of another type, both in the object form and in the
// positional array form.
TEST(ExportDocument, RequestDecoding) {
    // The object is left open, so each case adds its remaining members and the closing brace.
    const std::string head = R"({"contractName":"TillerwiseExportDocumentRequest","contractVersion":1,"windowId":"w")";
    struct Case {
        std::string text;
        std::string outcome;  // "ok" or the start of the error text
    };
    // Absent and null differ by member: options and the expected revisions accept null, but
    // headerLines does not. 18446744073709551615 is the largest unsigned 64-bit value and must
    // still fit. ExpectedModelRevision with a capital is an unknown member and is ignored, whereas
    // a repeated windowRequest is an error. In the array form the tail may be missing, but not the
    // fourth element, the window request.
    const std::vector<Case> cases = {
        {head + R"(,"windowRequest":{}})", "ok"},
        {head + R"(,"windowRequest":null,"options":null,"expectedModelRevision":null})", "ok"},
        {head + "}", "missing field `windowRequest`"},
        {head + R"(,"windowRequest":1,"headerLines":null})", "invalid type: null, expected a sequence"},
        {head + R"(,"windowRequest":1,"headerLines":"x"})", "invalid type: string \"x\", expected a sequence"},
        {head + R"(,"windowRequest":1,"expectedModelRevision":-1})", "invalid value: integer `-1`, expected u64"},
        {head + R"(,"windowRequest":1,"expectedSelectionRevision":18446744073709551615})", "ok"},
        {head + R"(,"windowRequest":1,"options":[1,"a",{"b":true}],"ExpectedModelRevision":5})", "ok"},
        {head + R"(,"windowRequest":1,"windowRequest":2})", "duplicate field `windowRequest`"},
        {R"(["TillerwiseExportDocumentRequest",1,"w",5])", "ok"},
        {R"(["TillerwiseExportDocumentRequest",1,"w"])", "invalid length 3, expected struct ExportDocumentRequest with 9 elements"},
    };
    for (const Case& c : cases) {
        auto decoded = json::decode_text<ExportDocumentRequest>(c.text);
        if (c.outcome == "ok") {
            EXPECT_TRUE(decoded) << c.text << ": " << decoded.error().text();
        } else {
            ASSERT_FALSE(decoded) << c.text;
            // rfind from position 0 tests for a prefix, so the decoder may add more text after the
            // expected words.
            EXPECT_EQ(decoded.error().text().rfind(c.outcome, 0), 0u) << decoded.error().text();
        }
    }
    auto minimal = json::decode_text<ExportDocumentRequest>(head + R"(,"windowRequest":{}})");
    ASSERT_TRUE(minimal);
    EXPECT_TRUE(minimal->header_lines.empty());
    EXPECT_TRUE(minimal->options.is_null());
    EXPECT_FALSE(minimal->expected_model_revision || minimal->expected_selection_revision ||
                 minimal->expected_fleet_role_revision);
    auto array = json::decode_text<ExportDocumentRequest>(R"(["TillerwiseExportDocumentRequest",1,"w",5])");
    ASSERT_TRUE(array);
    // The window request is kept as a plain JSON value here. Whether it suits the window is
    // decided later, when the document is built, so even the number 5 decodes.
    EXPECT_EQ(array->window_request, json::Value::unsigned_integer(5));
}

// Checks on a recorded log that the document adds nothing to and drops nothing from the sections.
// Each payload is prepared a second time from the same request and handed to the section builder
// directly, and the results must be equal.
TEST(ExportDocumentRealLog, XySegmentsAndManeuversDocumentsHoldTheirPayloadsSections) {
    const std::string file = "irene-2008-06-18-race.nmea";
    const std::string raw = testing::read_real_log_text("sailing-nmea/" + file);
    // An empty text means the log could not be read, and the test is then skipped instead of
    // failed.
    if (raw.empty()) GTEST_SKIP() << "TW_REAL_LOGS without " << file;
    auto detected = testing::detect_real_nmea_maneuvers(raw, file);
    ASSERT_TRUE(detected) << detected.error();
    // A reference into the detection result, so that result has to live until the end of the test.
    CoreSession& s = detected->session;
    const json::Value options = *json::parse(R"({"boatColorsByLogId":{}})");
    // Sends the options as text, while the comparisons below pass the same value straight to the
    // builders; both sides must use equal options for the sections to match. A failed build is
    // reported and replaced by an empty document, so the remaining windows still run.
    auto document = [&](std::string_view id, std::string_view request) {
        auto built = export_of(s, export_request_text(id, request, json::to_text(options)));
        EXPECT_TRUE(built) << id << ": " << (built ? "" : built.error().front().message);
        return built ? std::move(*built) : ExportDocument{};
    };

    const std::string xy_text = R"({"contractName":"TillerwiseXyWindowRequest","contractVersion":2,"xMetricKey":"aws_kn","yMetricKey":"sog"})";
    const ExportDocument xy = document("xy-correlations", xy_text);
    auto xy_payload = prepare_xy_window_payload(s, *json::decode_text<XyWindowRequest>(xy_text));
    ASSERT_TRUE(xy_payload);
    EXPECT_EQ(xy.sections, build_xy_correlation_section(json::encode_value(xy_payload->payload), options));
    ASSERT_EQ(xy.sections.at(0).rows.size(), 2u);  // all boats and the one boat
    // The first row is the one for all boats, and its third cell sorts by the sample count as a
    // number.
    EXPECT_EQ(xy.sections[0].rows[0].cells[2].sort_value,
              static_cast<double>(xy_payload->payload.overall_stats->sample_count));

    const std::string seg_text = R"(["TillerwiseSegmentsWindowRequest",1,"sog","max",[10,60],{"kind":"boat","direction":"asc"}])";
    const ExportDocument segments = document("segments", seg_text);
    auto seg_payload = prepare_segments_window_payload(s, *json::decode_text<SegmentsWindowRequest>(seg_text));
    ASSERT_TRUE(seg_payload);
    EXPECT_EQ(segments.sections, build_segments_section(json::encode_value(*seg_payload), options));
    ASSERT_EQ(segments.sections.at(0).rows.size(), 1u);
    // A dash stands for a missing segment, so this requires that the log yields a best segment for
    // the first duration.
    EXPECT_NE(segments.sections[0].rows[0].cells.at(1).text, "-");

    const std::string man_text =
        R"({"contractName":"TillerwiseManeuversWindowRequest","contractVersion":1,"allowedTypeIds":["tack","gybe"]})";
    const ExportDocument maneuvers = document("maneuvers-list", man_text);
    auto man_payload = prepare_maneuvers_window_payload(s, *json::decode_text<ManeuversWindowRequest>(man_text));
    ASSERT_TRUE(man_payload);
    // The false argument asks for the list of single maneuvers instead of the summary.
    EXPECT_EQ(maneuvers.sections, build_maneuvers_section(json::encode_value(*man_payload), false, options));
    EXPECT_EQ(maneuvers.sections.at(0).rows.size(), man_payload->detail_rows.size());
    // A minimum of three keeps the checks on rows from passing on an empty list. The line ends
    // counted next equal the rows because the header's line end is included and the last line has
    // none: three rows give three.
    EXPECT_GE(maneuvers.sections[0].rows.size(), 3u);
    // One CSV line a maneuver below the header.
    EXPECT_EQ(static_cast<std::size_t>(std::count(maneuvers.csv.begin(), maneuvers.csv.end(), '\n')),
              maneuvers.sections[0].rows.size());
}

}  // namespace
}  // namespace tillerwise::core::session
