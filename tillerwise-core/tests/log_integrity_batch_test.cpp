// The integrity batch over resident logs: request checks, per-log results, the decoding of
// deferred speed and course columns first, and the JSON form.

#include "contract_outcome.hpp"
#include "json/record.hpp"
#include "model/core_session.hpp"
#include "model/mutations/sw2_v4_attach.hpp"
#include "model/reads/log_integrity_batch.hpp"
#include "portable_state_fixture.hpp"
#include "session_fixture.hpp"
#include "sw2_v4/encoder.hpp"
#include "sw2_v4_log_builder.hpp"

#include <gtest/gtest.h>

namespace tillerwise::core::session {

using namespace diagnostics;
using namespace model;

namespace {

// Fills in a header that passes the name and version checks, so a test varies the queries alone; a
// test of a bad header overwrites the fields afterwards. now_ms is a fixed number, not a reading
// of the clock.
LogIntegrityBatchRequest request_of(std::vector<LogIntegrityQuery> queries) {
    LogIntegrityBatchRequest r;
    r.contract_name = std::string(kLogIntegrityBatchRequestContract);
    r.contract_version = 1;
    r.now_ms = 1.8e12;
    r.queries = std::move(queries);
    return r;
}

// Flattens each diagnostic to "code|message|query id" so that one comparison covers the content
// and the order. An absent query id shows as "-", which keeps it apart from an id that is a blank
// string.
std::vector<std::string> codes(const SessionDiagnostics& diagnostics) {
    std::vector<std::string> out;
    for (const SessionDiagnostic& d : diagnostics) out.push_back(d.code + "|" + d.message + "|" + d.query_id.value_or("-"));
    return out;
}

TEST(LogIntegrityBatchTest, RequestProblemsAreCollectedAndNothingRuns) {
    CoreSession session = testing::restore(testing::generated_snapshot({"a"}, {}));
    const uint64_t h = session.handle_order().front();
    // Problems are gathered, not cut off at the first one: a single query with a blank id and
    // handle 99 yields two entries. The entry about the id carries no query id, while the one
    // about the handle repeats the blank id as given. In the second case "q", "q" and "q "
    // together yield exactly one duplicate entry.
    const struct {
        LogIntegrityBatchRequest request;
        std::vector<std::string> expected;
    } cases[] = {
        {request_of({{" ", 99, false}}),
         {"log_integrity_query_id|Log integrity query id is required|-",
          "log_integrity_log_handle|Unknown log handle 99| "}},
        {request_of({{"q", h, false}, {"q", h, false}, {"q ", h, false}}),
         {"log_integrity_query_duplicate|Duplicate log integrity query id q|q"}},
        {[] {
             // Starts from a valid header and spoils it, with no queries either, to show that all
             // three request checks report together in the order name, version, queries.
             LogIntegrityBatchRequest r = request_of({});
             r.contract_name = "Other";
             r.contract_version = 2;
             return r;
         }(),
         {"log_integrity_contract_name|Expected TillerwiseLogIntegrityBatchRequest, got Other|-",
          "log_integrity_contract_version|Expected log integrity version 1, got 2|-",
          "log_integrity_queries|Log integrity analysis requires at least one query|-"}},
    };
    for (const auto& c : cases) {
        auto result = model::analyze_log_integrity(session, c.request);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(codes(result.error()), c.expected);
    }
}

TEST(LogIntegrityBatchTest, EachQueryGetsItsLogsResultInOrder) {
    CoreSession session = testing::restore(testing::generated_snapshot({"a", "b"}, {}));
    const uint64_t a = session.handle_order()[0];
    const uint64_t b = session.handle_order()[1];
    // A log whose lat column is not dense cannot be analysed; the batch goes on.
    ResidentLeanLog& broken = *session.log_mut(b);
    // broken refers to the session's own log, so the changed storage mode is what the analysis
    // meets. Log a keeps its dense lat column and serves as the healthy neighbour.
    for (ResidentMetricColumn& column : broken.columns) {
        if (column.key == "lat") column.storage_mode = StorageMode::piecewise_constant;
    }
    // The queries run b before a, against the handle order, so the results below can match only if
    // they follow the request.
    auto result = model::analyze_log_integrity(session, request_of({{"second", b, false}, {"first", a, true}}));
    ASSERT_TRUE(result.ok()) << result.error().front().message;
    EXPECT_EQ(result->model_revision, session.revisions().model_revision);
    // The failure of log b is told inside its own integrity result; the batch as a whole succeeds
    // and its diagnostics stay empty.
    EXPECT_TRUE(result->diagnostics.empty());
    ASSERT_EQ(result->results.size(), 2u);
    EXPECT_EQ(result->results[0].query_id, "second");
    EXPECT_EQ(result->results[0].log_id, "b");
    EXPECT_TRUE(result->results[0].integrity.check_failed);
    EXPECT_EQ(result->results[0].integrity.checked_points, 8u);
    EXPECT_EQ(result->results[0].integrity.failure_reason,
              "resident log is missing dense timestamp/latitude/longitude columns");
    EXPECT_EQ(result->results[1].log_id, "a");
    EXPECT_FALSE(result->results[1].integrity.check_failed);
    EXPECT_EQ(result->results[1].integrity.checked_points, 8u);

    const std::string text = log_integrity_batch_result_to_json_text(*result);
    // rfind with position 0 can match only at the very start, so this is a prefix test that also
    // pins the order of the first keys.
    EXPECT_EQ(text.rfind("{\"contractName\":\"TillerwiseLogIntegrityBatchResult\",\"contractVersion\":1,"
                         "\"modelRevision\":",
                         0),
              0u);
    EXPECT_NE(text.find("\"queryId\":\"first\",\"logHandle\":" + std::to_string(a) +
                        ",\"logId\":\"a\",\"integrity\":{\"contractName\":\"TillerwiseLogIntegrityResult\""),
              std::string::npos);
    // The expected tail is 17 characters long: 13 for the quoted key, then a colon, two brackets
    // and the closing brace. An empty list is therefore written out, as the last key.
    EXPECT_EQ(text.substr(text.size() - 17), "\"diagnostics\":[]}");
}

TEST(LogIntegrityBatchTest, DeferredSpeedAndCourseAreDecodedForTheAnalysis) {
    CoreSession session = testing::restore(testing::generated_snapshot({}, {}));
    sw2_v4::testing::LogBuilder log(50);
    // Row 20 holds 150 among values of 5, a spike that can be found only if the speed column is
    // really decoded. awa is there as the control column that should be left alone.
    log.dense("sog", [](uint32_t r) { return r == 20 ? 150.f : 5.f; })
        .dense("cog", [](uint32_t) { return 10.f; })
        .dense("awa", [](uint32_t) { return 40.f; });
    auto encoded = sw2_v4::encode_sw2_v4_columnar(log.log, sw2_v4::Sw2V4WritePolicy::raw_all(),
                                                  sw2_v4::canonical_columnar_provenance());
    ASSERT_TRUE(encoded.ok());
    auto file = sw2_v4::open_sw2_v4_bytes(encoded->bytes, sw2_v4::kDefaultDecodedCacheBudget);
    ASSERT_TRUE(file.ok());
    // The keep list holds one key that matches none of sog, cog and awa.
    auto attached = model::attach_sw2_v4_with_keep_keys(session, *file, std::nullopt, {"none"});
    ASSERT_TRUE(attached.ok());
    const uint64_t h = attached->log_handle;

    auto result = model::analyze_log_integrity(session, request_of({{"q", h, false}}));
    ASSERT_TRUE(result.ok());
    // The log is read back from the session after the analysis, so these checks show that decoding
    // changed the resident log itself.
    const ResidentLeanLog& resident = *session.log(h);
    EXPECT_FALSE(resident.metric_entry(SourceKind::value, "sog")->is_deferred());
    EXPECT_FALSE(resident.metric_entry(SourceKind::value, "cog")->is_deferred());
    EXPECT_TRUE(resident.metric_entry(SourceKind::value, "awa")->is_deferred());
    // count on the map asks whether the code is present at all; 1 does not mean that one issue was
    // found.
    EXPECT_EQ(result->results[0].integrity.issue_counts.count("impossible_recorded_sog"), 1u);
}

TEST(LogIntegrityBatchTest, RequestFormsNameTheirRecords) {
    // The array form lists name, version, now_ms and queries in that order, and null may stand for
    // now_ms. A query in array form may leave off its third element, but not its second.
    testing::expect_value_outcomes<LogIntegrityBatchRequest>({
        {R"({"contractName":"c","contractVersion":1,"queries":[{"queryId":"q","logHandle":1}]})", "ok"},
        {R"(["c",1,null,[["q",1]]])", "ok"},
        {R"(["c",1,null])", "invalid length 3, expected struct LogIntegrityBatchRequest with 4 elements"},
        {"7", "invalid type: integer `7`, expected struct LogIntegrityBatchRequest"},
        {R"(["c",1,null,[7]])", "invalid type: integer `7`, expected struct LogIntegrityQuery"},
        {R"(["c",1,null,[["q"]]])", "invalid length 1, expected struct LogIntegrityQuery with 3 elements"},
    });
}

}  // namespace
}  // namespace tillerwise::core::session
