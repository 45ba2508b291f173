// The table window operations of the resident session: request decoding, refusals with their
// diagnostics and the JSON results of the aggregate batch, the table and its export.

#include "resident_session_slot.hpp"

#include "json/record.hpp"
#include "tests/portable_state_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tillerwise::host {
namespace {

namespace json = core::json;

TEST(ResidentSessionTable, AggregateTableAndExport) {
    ResidentSessionSlot slot;
    core::testing::LogShape shape;
    shape.rows = 12;
    ASSERT_TRUE(slot.load_snapshot_json(json::encode_text(core::testing::generated_snapshot({"a", "b"}, shape))));
    const uint64_t handle = slot.session()->core().handle_order().front();

    auto bad = slot.aggregate_metrics_json(R"({"contractName":"TillerwiseMetricAggregateBatchRequest"})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, "invalid_json");
    EXPECT_EQ(bad.error().operation, "aggregateMetrics");

    const std::string queries = R"(,"queries":[{"queryId":"q","logHandle":)" + std::to_string(handle) +
                                R"(,"requestedKey":"v00","spans":[{"startRow":0,"endRowExclusive":12}],"mode":"median","useAbsolute":false}]})";
    auto refused = slot.aggregate_metrics_json(R"({"contractName":"x","contractVersion":1)" + queries);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "core_rejected");
    EXPECT_EQ(refused.error().diagnostics.at(0).code, "metric_aggregate_request_contract_name");

    auto answered =
        slot.aggregate_metrics_json(R"({"contractName":"TillerwiseMetricAggregateBatchRequest","contractVersion":1)" + queries);
    ASSERT_TRUE(answered) << answered.error().detail;
    auto result = json::parse(*answered);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->find("contractName")->as_string(), "TillerwiseMetricAggregateBatchResult");
    const json::Value& first = result->find("results")->as_array().at(0);
    EXPECT_EQ(first.find("queryId")->as_string(), "q");
    EXPECT_TRUE(first.find("value")->is_number());

    const std::string table = R"({"contractName":"TillerwiseTableWindowRequest","contractVersion":2,"metricKeys":["v00","!Time"],"aggregateMode":"avg"})";
    auto payload = slot.build_table_window_payload_json(table);
    ASSERT_TRUE(payload) << payload.error().detail;
    auto parsed = json::parse(*payload);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->find("contractName")->as_string(), "TillerwiseTableWindowPayload");
    EXPECT_EQ(parsed->find("rows")->as_array().size(), 2u);
    auto wrong_table = slot.build_table_window_payload_json(
        R"({"contractName":"TillerwiseTableWindowRequest","contractVersion":1,"metricKeys":[],"aggregateMode":"avg"})");
    ASSERT_FALSE(wrong_table);
    EXPECT_EQ(wrong_table.error().operation, "buildTableWindowPayload");
    EXPECT_EQ(wrong_table.error().diagnostics.size(), 2u);

    auto document = slot.build_table_export_document_json(
        R"({"contractName":"TillerwiseTableExportDocumentRequest","contractVersion":1,"tableRequest":)" + table +
        R"(,"headerLines":["<h>"]})");
    ASSERT_TRUE(document) << document.error().detail;
    auto doc = json::parse(*document);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->find("contractName")->as_string(), "TillerwiseTableExportDocument");
    EXPECT_NE(doc->find("html")->as_string().find("<div>&lt;h&gt;</div>"), std::string::npos);
    EXPECT_EQ(doc->find("csv")->as_string().rfind("Aggregation: Average,,\r\n", 0), 0u);
}

}  // namespace
}  // namespace tillerwise::host
