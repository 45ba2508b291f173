// The values, boxplot, compass and segments window operations of the resident session: request
// decoding, refusals with their diagnostics and the JSON payloads.

#include "resident_session_slot.hpp"

#include "json/record.hpp"
#include "tests/portable_state_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tillerwise::host {
namespace {

namespace json = core::json;

TEST(ResidentSessionSummaryWindows, PayloadsAndRefusals) {
    ResidentSessionSlot slot;
    core::testing::LogShape shape;
    shape.rows = 12;
    ASSERT_TRUE(slot.load_snapshot_json(json::encode_text(core::testing::generated_snapshot({"a", "b"}, shape))));
    auto contract_of = [](const std::string& text) {
        auto parsed = json::parse(text);
        return parsed && parsed->is_object() ? parsed->find("contractName")->as_string() : std::string();
    };

    auto values = slot.build_values_window_payload_json(R"(["TillerwiseValuesWindowRequest",3])");
    ASSERT_TRUE(values) << values.error().detail;
    EXPECT_EQ(contract_of(*values), "TillerwiseValuesWindowPayload");
    auto values_refused = slot.build_values_window_payload_json(R"(["TillerwiseValuesWindowRequest",2,"mph"])");
    ASSERT_FALSE(values_refused);
    EXPECT_EQ(values_refused.error().code, "core_rejected");
    EXPECT_EQ(values_refused.error().diagnostics.size(), 2u);
    EXPECT_EQ(slot.build_values_window_payload_json("[]").error().code, "invalid_json");

    auto boxplot = slot.build_boxplot_window_payload_json(
        R"({"contractName":"TillerwiseBoxplotWindowRequest","contractVersion":1,"metricKeys":["v00","vmg"]})");
    ASSERT_TRUE(boxplot) << boxplot.error().detail;
    EXPECT_EQ(contract_of(*boxplot), "TillerwiseBoxplotWindowPayload");
    auto boxplot_refused = slot.build_boxplot_window_payload_json(
        R"({"contractName":"TillerwiseBoxplotWindowRequest","contractVersion":1,"metricKeys":[]})");
    ASSERT_FALSE(boxplot_refused);
    EXPECT_EQ(boxplot_refused.error().operation, "buildBoxplotWindowPayload");
    EXPECT_EQ(boxplot_refused.error().diagnostics.at(0).code, "boxplot_window_metric_keys");

    const std::string segments =
        R"({"contractName":"TillerwiseSegmentsWindowRequest","contractVersion":1,"metricKey":"v01","mode":"max",)"
        R"("durationSeconds":[0,0.5],"sort":{"kind":"duration","durationMs":500,"direction":"desc"}})";
    auto segmented = slot.build_segments_window_payload_json(segments);
    ASSERT_TRUE(segmented) << segmented.error().detail;
    EXPECT_EQ(contract_of(*segmented), "TillerwiseSegmentsWindowPayload");
    auto segments_refused = slot.build_segments_window_payload_json(
        R"({"contractName":"TillerwiseSegmentsWindowRequest","contractVersion":1,"metricKey":"v01","mode":"mean",)"
        R"("durationSeconds":[],"sort":{"kind":"boat","direction":"asc"}})");
    ASSERT_FALSE(segments_refused);
    EXPECT_EQ(segments_refused.error().diagnostics.size(), 2u);
    auto no_sort = slot.build_segments_window_payload_json(
        R"({"contractName":"TillerwiseSegmentsWindowRequest","contractVersion":1,"metricKey":"v01","mode":"max","durationSeconds":[1]})");
    ASSERT_FALSE(no_sort);
    EXPECT_EQ(no_sort.error().code, "invalid_json");
    EXPECT_NE(no_sort.error().detail.find("missing field `sort`"), std::string::npos);

    auto compass = slot.prepare_compass_window_json(R"(["TillerwiseCompassWindowRequest",1,"a"])");
    ASSERT_TRUE(compass) << compass.error().detail;
    auto parsed = json::parse(*compass);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->find("contractName")->as_string(), "TillerwiseCompassWindowPayload");
    EXPECT_EQ(parsed->find("sectors")->as_array().size(), 12u);
    EXPECT_TRUE(parsed->find("headingKey")->is_null());
    for (const char* request : {R"(["TillerwiseCompassWindowRequest",1,"zz"])",
                                R"({"contractName":"TillerwiseCompassWindowRequest","contractVersion":1,"logId":"a","maxPoints":0})"}) {
        auto refused = slot.prepare_compass_window_json(request);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, "core_rejected");
        EXPECT_EQ(refused.error().operation, "prepareCompassWindow");
        ASSERT_EQ(refused.error().diagnostics.size(), 1u);
        EXPECT_EQ(refused.error().diagnostics[0].code, "compass_request_rejected");
        EXPECT_EQ(refused.error().detail, refused.error().diagnostics[0].message);
    }
    EXPECT_EQ(slot.prepare_compass_window_json(R"(["TillerwiseCompassWindowRequest",1])").error().code, "invalid_json");
    EXPECT_EQ(slot.prepare_compass_window_json(R"(["TillerwiseCompassWindowRequest",1,"zz"])").error().detail,
              "Compass log is not open");
}

}  // namespace
}  // namespace tillerwise::host
