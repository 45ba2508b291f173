// The JSON forms of the SW2 integrity command: its request, the integrity context and the
// written result.

#include "contract_outcome.hpp"
#include "json/record.hpp"
#include "log_integrity/log_integrity.hpp"
#include "sw2_v4/integrity_bytes.hpp"

#include <gtest/gtest.h>

namespace tillerwise::core::sw2 {
namespace {

// Both types can be read from an object or from a positional array, but their strictness differs.
// The request array must have both elements, with null for a missing time, whereas the context
// array is accepted with a single element.
TEST(Sw2IntegrityContractTest, RequestAndContextForms) {
    core::testing::expect_value_outcomes<sw2_v4::AnalyzeSw2IntegrityRequest>({
        {R"({"bytes":[84,87]})", "ok"},
        {R"([[84,87],null])", "ok"},
        {R"([[84,87]])", "invalid length 1, expected struct AnalyzeSw2IntegrityRequest with 2 elements"},
        {R"({"nowMs":1})", "missing field `bytes`"},
        {R"({"bytes":[],"nowMs":"now"})", "invalid type: string \"now\", expected f64"},
        {R"("bytes")", "invalid type: string \"bytes\", expected struct AnalyzeSw2IntegrityRequest"},
    });
    // Leaving nowMs out yields an empty optional, not 0, so a caller can tell an absent time from
    // a real one.
    auto request = json::decode_text<sw2_v4::AnalyzeSw2IntegrityRequest>(R"({"bytes":[84,87]})");
    ASSERT_TRUE(request.ok());
    EXPECT_EQ(request->bytes, (std::vector<uint8_t>{84, 87}));
    EXPECT_FALSE(request->now_ms);

    // Null is accepted for an optional number but not for the boolean. 4294967296 is 2^32, one
    // past the largest u32, and must be refused rather than wrapped to 0.
    core::testing::expect_value_outcomes<log_integrity::LogIntegrityContext>({
        {"{}", "ok"},
        {R"([null])", "ok"},
        {R"({"ignoreLargeTimeGaps":null})", "invalid type: null, expected a boolean"},
        {R"({"invalidCoordinateCount":4294967296})", "invalid value: integer `4294967296`, expected u32"},
    });
    EXPECT_EQ(json::decode_text<log_integrity::LogIntegrityContext>("{}").value(), log_integrity::LogIntegrityContext{});
}

// Three rows one second apart, each about 1.1 m further north, give the analysis nothing to
// report.
TEST(Sw2IntegrityContractTest, ResultWithoutIssues) {
    const std::vector<double> ts = {1.7e12, 1.7e12 + 1000, 1.7e12 + 2000};
    const std::vector<double> lat = {50.0, 50.00001, 50.00002};
    const std::vector<double> lon = {-1.0, -1.0, -1.0};
    log_integrity::LogIntegrityInput input;
    input.timestamps = log_integrity::FloatColumnView::of(ts);
    input.latitudes = log_integrity::FloatColumnView::of(lat);
    input.longitudes = log_integrity::FloatColumnView::of(lon);
    const log_integrity::LogIntegrityResult none = log_integrity::analyze_log_integrity(input);
    // A failed check could also carry no issues, so success is established before the text is
    // examined.
    ASSERT_FALSE(none.check_failed);
    const std::string text = log_integrity::log_integrity_result_to_json_text(none);
    // Empty results are written out as empty containers, null and 0 instead of being omitted.
    // Searching for fragments keeps the test independent of field order.
    for (const char* part : {R"("issueCounts":{})", R"("maxSeverity":null)", R"("issues":[])", R"("omittedIssueCount":0)"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
    }
}

}  // namespace
}  // namespace tillerwise::core::sw2
