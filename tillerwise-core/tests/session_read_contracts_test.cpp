// JSON contracts of the read requests (from text and from parsed values) and of the records
// that only the reads write.

#include "contract_outcome.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "model/reads/log_integrity_request.hpp"
#include "model/reads/metric_read.hpp"
#include "model/reads/projection.hpp"
#include "model/reads/projection_source.hpp"
#include "model/reads/registry.hpp"

#include <gtest/gtest.h>

namespace tillerwise::core::session {

using namespace diagnostics;
using namespace model;

namespace {

using testing::expect_text_outcomes;
using testing::expect_value_outcomes;

// Decoding checks shape and types only, so an empty `queryId` or an odd contract name passes here
// and is left to the read itself. A text error gives the column of the last character consumed:
// the missing `queries` is found at the closing brace, column 40, and 4294967296, one above the
// largest u32, is reported at its last digit, column 48.
TEST(ReadRequestContractTest, MetricBatchRequestText) {
    // A fragment without braces, so that a case can add further fields before closing the object.
    const std::string q = R"("queryId":"","logHandle":1,"requestedKey":"k")";
    expect_text_outcomes<MetricBatchReadRequest>({
        {R"({"contractName":"x","contractVersion":1,"queries":[]})", "ok"},
        {R"({"contractName":"x","contractVersion":1})", "missing field `queries` at line 1 column 40"},
        {R"({"contractName":"x","contractVersion":4294967296,"queries":[]})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 48"},
        {R"(["x",1])", "invalid length 2, expected struct MetricBatchReadRequest with 3 elements at line 1 column 7"},
        {R"(7)", "invalid type: integer `7`, expected struct MetricBatchReadRequest at line 1 column 1"},
    });
    // In the object form an unknown field is skipped, and `resolvedKey` may be absent or null. The
    // array form has no names to tell a gap by, so its five elements must be there, with null
    // standing for no resolved key. A repeated field is refused as soon as its second name is
    // read, at column 24, before its value and before the check for missing fields.
    expect_text_outcomes<MetricReadQuery>({
        {"{" + q + R"(,"spans":[],"logId":"skipped"})", "ok"},
        {"{" + q + R"(,"resolvedKey":null,"spans":[{"startRow":0,"endRowExclusive":2}]})", "ok"},
        {R"({"queryId":"a","queryId":"b"})", "duplicate field `queryId` at line 1 column 24"},
        {R"({"queryId":"a","logHandle":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 29"},
        {R"({"queryId":"a","logHandle":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 30"},
        {R"(["a",1,"k",null])", "invalid length 4, expected struct MetricReadQuery with 5 elements at line 1 column 16"},
        {R"(["a",1,"k"])", "invalid length 3, expected struct MetricReadQuery with 5 elements at line 1 column 11"},
        {R"(["a",1,"k",null,[[0,2]]])", "ok"},
    });
    auto decoded = json::decode_text<MetricReadQuery>("{" + q + R"(,"spans":[[3,4]]})");
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->resolved_key);
    // A span written as a pair takes its numbers in declaration order: the first row, then the
    // exclusive end.
    EXPECT_EQ(decoded->spans, (std::vector<MetricRowSpan>{{3, 4}}));
}

TEST(ReadRequestContractTest, RegistryAndIntegrityRequestText) {
    expect_text_outcomes<ValueRegistryBatchReadRequest>({
        {R"({"contractName":"x","contractVersion":1,"queries":[{"queryId":"","key":"sog"}]})", "ok"},
        {R"({"contractName":"x","contractVersion":1,"queries":[["q"]]})",
         "invalid length 1, expected struct ValueRegistryReadQuery with 2 elements at line 1 column 56"},
    });
    // The trailing `ignoreLargeTimeGaps` has a default, so the array form may stop after two
    // elements, though the message still names three. The flag is not coerced: both 1 and "true"
    // are refused.
    expect_text_outcomes<LogIntegrityQuery>({
        {R"({"queryId":"q","logHandle":1})", "ok"},
        {R"(["q",1])", "ok"},
        {R"(["q"])", "invalid length 1, expected struct LogIntegrityQuery with 3 elements at line 1 column 5"},
        {R"({"queryId":"q","logHandle":1,"ignoreLargeTimeGaps":1})",
         "invalid type: integer `1`, expected a boolean at line 1 column 52"},
        {R"({"queryId":"q","logHandle":1,"ignoreLargeTimeGaps":"true"})",
         "invalid type: string \"true\", expected a boolean at line 1 column 57"},
    });
    // `nowMs` may be absent or null in an object, but it sits before the required `queries`, so an
    // array must hold its place. Text after the closing brace is an error too: the object ends at
    // column 53 and the stray character is at 55.
    expect_text_outcomes<LogIntegrityBatchRequest>({
        {R"({"contractName":"x","contractVersion":1,"queries":[]})", "ok"},
        {R"({"contractName":"x","contractVersion":1,"nowMs":null,"queries":[]})", "ok"},
        {R"({"contractName":"x","contractVersion":1,"nowMs":"now","queries":[]})",
         "invalid type: string \"now\", expected f64 at line 1 column 53"},
        {R"(["x",1,null])", "invalid length 3, expected struct LogIntegrityBatchRequest with 4 elements at line 1 column 12"},
        {R"(["x",1])", "invalid length 2, expected struct LogIntegrityBatchRequest with 4 elements at line 1 column 7"},
        {R"({"contractName":"x","contractVersion":1,"queries":[]} x)", "trailing characters at line 1 column 55"},
    });
    auto request = json::decode_text<LogIntegrityBatchRequest>(
        R"({"contractName":"x","contractVersion":1,"nowMs":5,"queries":[{"queryId":"q","logHandle":2}]})");
    ASSERT_TRUE(request);
    // A whole number in the text is accepted for an f64 field, and a flag that is left out reads
    // as false.
    EXPECT_EQ(request->now_ms, 5.0);
    EXPECT_FALSE(request->queries[0].ignore_large_time_gaps);
}

// These requests are decoded from an already parsed tree, so the messages carry no line or column.
// The last field has a default, which lets an array of three pass, while two are too few and five
// too many. Leaving the flag out is allowed, but an explicit null is not.
TEST(ReadRequestContractTest, ProjectionRequestsFromValues) {
    expect_value_outcomes<IncrementalReadProjectionRequest>({
        {R"({"contractName":"x","contractVersion":2,"knownAuxiliary":[],"includeSourceFingerprints":null})",
         "invalid type: null, expected a boolean"},
        {R"({"contractName":"x","contractVersion":2})", "missing field `knownAuxiliary`"},
        {R"(["x",2,[]])", "ok"},
        {R"(["x",2])", "invalid length 2, expected struct IncrementalReadProjectionRequest with 4 elements"},
        {R"(["x",2,[],true,1])", "invalid length 5, expected fewer elements in array"},
        {R"({"contractName":"x","contractVersion":2,"knownAuxiliary":null})", "invalid type: null, expected a sequence"},
        {R"({"contractName":"x","contractVersion":2,"knownAuxiliary":[null]})",
         "invalid type: null, expected struct KnownAuxiliaryState"},
    });
    // 18446744073709551615 is the largest u64 and must survive parsing without rounding. A bad
    // value is reported before missing fields, as with the handle -1 in an object that also lacks
    // the last three.
    expect_value_outcomes<KnownAuxiliaryState>({
        {R"({"logId":"a","logHandle":18446744073709551615,"residentIdentity":"","maneuverRevision":0,"annotationRevision":0,"x":1})",
         "ok"},
        {R"({"logId":"a","logHandle":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"logId":"a","logHandle":1,"residentIdentity":"r","maneuverRevision":0})", "missing field `annotationRevision`"},
        {R"({"logId":"a","logHandle":"1"})", "invalid type: string \"1\", expected u64"},
    });
    expect_value_outcomes<ProjectionSourceBatchReadRequest>({
        {R"({"contractVersion":1})", "missing field `contractName`"},
        {R"({"contractName":"x","contractVersion":1,"queries":[]})", "ok"},
        {R"({"contractName":"x","contractVersion":1.5,"queries":[]})", "invalid type: floating point `1.5`, expected u32"},
    });
    // `levelId` may be left out of an object, but an array must carry it, if only as null.
    expect_value_outcomes<ProjectionSourceReadQuery>({
        {R"({"queryId":"q","logHandle":1,"sourceKind":"value","key":"k"})", "ok"},
        {R"(["q",1,"value","k"])", "invalid length 4, expected struct ProjectionSourceReadQuery with 5 elements"},
        {R"(["q",1,"value","k",null])", "ok"},
    });

    // The outcome lists show only that a request is accepted; these decodes check the values.
    // Fingerprints are on unless switched off, so a caller who does not want them must send false.
    auto defaulted = deserialize_incremental_read_projection_request_value(
        testing::parse_or_die(R"({"contractName":"x","contractVersion":2,"knownAuxiliary":[]})"));
    ASSERT_TRUE(defaulted);
    EXPECT_TRUE(defaulted->include_source_fingerprints);
    auto off = deserialize_incremental_read_projection_request_value(testing::parse_or_die(
        R"({"contractName":"x","contractVersion":2,"knownAuxiliary":[],"includeSourceFingerprints":false})"));
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->include_source_fingerprints);
    auto query = deserialize_projection_source_read_query_value(
        testing::parse_or_die(R"({"queryId":"q","logHandle":1,"sourceKind":"multiscale","key":"k","levelId":null})"));
    ASSERT_TRUE(query);
    EXPECT_FALSE(query->level_id);
}

TEST(ReadResultContractTest, LogCoverageForms) {
    // The order of the two times is not checked: a range from 1 to 0.5 decodes.
    expect_text_outcomes<LogCoverage>({
        {R"({"startTs":1,"endTs":0.5})", "ok"},
        {R"([1,2])", "ok"},
        {R"([1])", "invalid length 1, expected struct LogCoverage with 2 elements at line 1 column 3"},
        {R"({"startTs":"1","endTs":2})", "invalid type: string \"1\", expected f64 at line 1 column 14"},
        {R"({"endTs":2})", "missing field `startTs` at line 1 column 11"},
    });
    // JSON has no NaN, so a NaN time is written as null. The text writer keeps declaration order,
    // while the value tree sorts its keys and puts `endTs` first.
    const LogCoverage coverage{10, std::numeric_limits<double>::quiet_NaN()};
    EXPECT_EQ(json::encode_text(coverage), R"({"startTs":10.0,"endTs":null})");
    EXPECT_EQ(json::to_text(json::encode_value(LogCoverage{1, 2})), R"({"endTs":2.0,"startTs":1.0})");
}

TEST(ReadResultContractTest, NullsAndOmissions) {
    MultiscaleLevelReadDescriptor level{"l", 2, 3, "s", std::numeric_limits<double>::quiet_NaN()};
    EXPECT_EQ(json::to_text(json::encode_value(level)),
              R"({"createdAtMs":null,"length":3,"levelId":"l","source":"s","stride":2})");
    // Most fields are left unset to show that absent parts of this record are written as null and
    // their keys stay in place.
    ProjectionSourcePackedReadResult row;
    row.query_id = "q";
    row.values = {"u8", 0, 3, 3};
    EXPECT_EQ(json::to_text(json::encode_value(row)),
              R"({"indexes":null,"key":"","levelId":null,"logHandle":0,"metadata":null,"queryId":"q",)"
              R"("rowIndexes":null,"sourceKind":"","storageMode":"","timestamps":null,)"
              R"("values":{"byteLength":3,"length":3,"offset":0,"scalarType":"u8"}})");
    // Unlike those nulls, an empty diagnostics list drops its key, so a reader of the tree must
    // expect it to be missing. Within a diagnostic, an absent query id is null again.
    IncrementalSessionReadProjection projection;
    EXPECT_EQ(json::encode_value(projection).find("diagnostics"), nullptr);
    projection.diagnostics.push_back(SessionDiagnostic::warning("c", "m"));
    EXPECT_EQ(json::to_text(*json::encode_value(projection).find("diagnostics")),
              R"([{"code":"c","level":"warning","message":"m","queryId":null}])");
}

}  // namespace
}  // namespace tillerwise::core::session
