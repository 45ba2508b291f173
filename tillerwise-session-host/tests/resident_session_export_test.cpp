// The export document operation of the resident session: request decoding, the one diagnostic
// of a failed window request, and the document written exactly as the core builds it.

#include "resident_session_slot.hpp"

#include "json/record.hpp"
#include "tests/race_window/race_fixture.hpp"
#include "tests/session_fixture.hpp"
#include "windows/export_document/export_document.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tillerwise::host {
namespace {

namespace json = core::json;

std::string export_document_request(std::string_view window_request) {
    return std::string(R"({"contractName":"TillerwiseExportDocumentRequest","contractVersion":1,"windowId":"Race",)") +
           R"("windowRequest":)" + std::string(window_request) +
           R"(,"headerLines":["Race <1>"],"options":{"boatColorsByLogId":{"a":"#abc"},"exportLightMode":false}})";
}

TEST(ResidentSessionExport, BuildExportDocument) {
    core::testing::RaceBoatPlan a{"a", "Alpha & Co", 1, 0, 0, 1, {{6, 0, 5, 1, 10}, {5, 0, -5, -1, 11}}, {2}, "", {}};
    core::testing::RaceBoatPlan b{"b", "Bravo", 2, 5, 0, 1, {{7, 0, 4, 1, 9}, {4, 0, -6, -1, 12}}, {}, "", {}};
    const auto snapshot = core::testing::race_snapshot({core::testing::race_log(a), core::testing::race_log(b)});
    ResidentSessionSlot slot;
    ASSERT_TRUE(slot.load_snapshot_json(json::encode_text(snapshot)));

    auto bad = slot.build_export_document_json(R"({"contractName":"TillerwiseExportDocumentRequest","contractVersion":1,"windowId":"race"})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, "invalid_json");
    EXPECT_EQ(bad.error().operation, "buildExportDocument");
    EXPECT_NE(bad.error().detail.find("missing field `windowRequest`"), std::string::npos) << bad.error().detail;

    auto failed = slot.build_export_document_json(export_document_request(
        R"({"contractName":"TillerwiseRaceWindowRequest","contractVersion":1,"metricKeys":[],"logs":[{"logId":"zz"}]})"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "core_rejected");
    ASSERT_EQ(failed.error().diagnostics.size(), 1u);
    EXPECT_EQ(failed.error().diagnostics[0].code, "export_window_failed");
    EXPECT_EQ(failed.error().diagnostics[0].message, "Expected Race window version 2, got 1");

    const std::string request = export_document_request(
        R"({"contractName":"TillerwiseRaceWindowRequest","contractVersion":2,"metricKeys":["sog"]})");
    auto answered = slot.build_export_document_json(request);
    ASSERT_TRUE(answered) << answered.error().detail;
    core::model::CoreSession same = core::testing::restore(snapshot);
    auto direct = core::windows::build_export_document(same, *json::decode_text<core::windows::ExportDocumentRequest>(request));
    ASSERT_TRUE(direct);
    EXPECT_EQ(*answered, json::encode_text(*direct));
    auto parsed = json::parse(*answered);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->find("contractName")->as_string(), "TillerwiseExportDocument");
    EXPECT_EQ(parsed->find("windowId")->as_string(), "race");
    EXPECT_EQ(parsed->find("plot"), nullptr);
    const std::string& html = parsed->find("html")->as_string();
    EXPECT_NE(html.find("background:#0b0f13"), std::string::npos);
    EXPECT_NE(html.find("<div>Race &lt;1&gt;</div>"), std::string::npos);
    EXPECT_NE(html.find("Alpha &amp; Co</th>"), std::string::npos);
}

}  // namespace
}  // namespace tillerwise::host
