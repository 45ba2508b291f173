#include "application_read/application_read.hpp"
#include "library_management/library_management.hpp"

#include "json/value.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tillerwise::host::application_read {
namespace {

namespace json = core::json;

std::string request(std::string_view operation, std::string_view fields = "") {
    std::string text = R"({"contractName":"TillerwiseApplicationReadRequest","contractVersion":1,"operation":")";
    text += operation;
    text += "\"";
    if (!fields.empty()) text += "," + std::string(fields);
    return text + "}";
}

std::string read(std::string_view text) {
    auto out = application_read_json(text);
    return out ? *out : "error: " + out.error();
}

TEST(ApplicationReadTest, FrameChecksTheRequestContract) {
    struct Case {
        std::string_view text, expected;
    };
    const Case cases[] = {
        {"[]", "error: application read request must be a JSON object"},
        {"not json", ""},
        {R"({"contractName":"TillerwiseApplicationReadRequest","contractVersion":1})",
         "error: application read request lacks its `operation`"},
        {R"({"contractName":"TillerwiseApplicationReadRequest","contractVersion":1,"operation":7})",
         "error: application read request lacks its `operation`"},
        {R"({"contractName":"TillerwiseOther","contractVersion":1,"operation":"refresh-policy"})",
         "error: application read request contract is incompatible"},
        {R"({"contractName":"TillerwiseApplicationReadRequest","contractVersion":2,"operation":"refresh-policy"})",
         "error: application read request contract is incompatible"},
        {R"({"contractName":"TillerwiseApplicationReadRequest","contractVersion":1.0,"operation":"refresh-policy"})",
         "error: application read request contract is incompatible"},
        {R"({"operation":"refresh-policy"})", "error: application read request contract is incompatible"},
        {"", ""},
    };
    for (const Case& c : cases) {
        const std::string out = read(c.text);
        if (c.expected.empty()) {
            EXPECT_TRUE(out.starts_with("error: application read request is invalid: ")) << c.text << " -> " << out;
        } else {
            EXPECT_EQ(out, c.expected) << c.text;
        }
    }
    EXPECT_EQ(read(request("library-query")), "error: unknown application read operation library-query");
}

TEST(ApplicationReadTest, LogTimeOffsetAnswersAsTheParser) {
    for (std::string_view text : {"", "90", "1:30", "-0:05", "1:90", "abc", " 2 "}) {
        auto parsed = library_management::parse_time_offset(text);
        const std::string out = read(request("log-time-offset", R"("value":")" + std::string(text) + "\""));
        if (!parsed) {
            EXPECT_EQ(out, "error: " + parsed.error()) << text;
            continue;
        }
        const std::string offset = *parsed ? json::to_text(json::Value::floating(**parsed)) : "null";
        EXPECT_EQ(out, R"({"contractName":"TillerwiseApplicationReadResult","contractVersion":1,)"
                       R"("operation":"log-time-offset","result":{"offsetMs":)" + offset + "}}")
            << text;
    }
    EXPECT_EQ(read(request("log-time-offset", R"("value":"1:30")")).find(R"("offsetMs":90000.0)") != std::string::npos,
              true);
    EXPECT_EQ(read(request("log-time-offset", R"("value":12)")), "error: log-time-offset needs a text `value`");
}

TEST(ApplicationReadTest, LibraryManagementPlanAndRefreshPolicy) {
    const std::string plan = read(request(
        "library-management-plan",
        R"("action":"archive","itemIds":["a","b","a"],"records":[{"logId":"a","isOpen":true},{"logId":"b"}])"));
    auto value = json::parse(plan);
    ASSERT_TRUE(value) << plan;
    const json::Value* result = value->find("result");
    ASSERT_NE(result, nullptr) << plan;
    EXPECT_EQ(json::to_text(*result->find("closeLogIds")), R"(["a"])");
    EXPECT_TRUE(result->find("confirmationMessage")->is_string()) << plan;
    EXPECT_EQ(read(request("library-management-plan", R"("action":"archive","itemIds":"a","records":[])"))
                  .starts_with("error: "),
              true);

    EXPECT_EQ(read(request("refresh-policy", R"("keys":["track","graph","buttons"])")),
              R"({"contractName":"TillerwiseApplicationReadResult","contractVersion":1,"operation":"refresh-policy",)"
              R"("result":{"phases":{"buttons":"settled-secondary","graph":"settled-analysis","track":"interactive-primary"}}})");
    auto all = json::parse(read(request("refresh-policy")));
    ASSERT_TRUE(all);
    EXPECT_EQ(all->find("result")->find("phases")->members().size(), 15u);
    EXPECT_EQ(read(request("refresh-policy", R"("keys":["map"])")), "error: unknown window refresh key map");
    EXPECT_EQ(read(request("refresh-policy", R"("keys":"track")")),
              "error: refresh-policy `keys` must be a list of window refresh keys");
}

}  // namespace
}  // namespace tillerwise::host::application_read

namespace tillerwise::host::application_read {
namespace {

TEST(ApplicationReadCrossLogDemand, EligibilityAndWhenToRun) {
    struct Case {
        const char* name;
        std::string fields;
        std::string expected;  // the answer's result
    };
    const std::string two_race = R"("logs":[{"logId":"a","raceType":"fleet"},{"logId":"b","raceType":"fleet"}])";
    const Case cases[] = {
        {"a single log",
         R"("logs":[{"logId":"a","raceType":"fleet"}],"metricKeys":["dtl"])",
         R"({"contractName":"TillerwiseCrossLogDemandResult","contractVersion":1,)"
         R"("metricDemands":[{"metricKey":"dtl","requiresCrossLog":true}],"eligibility":{"eligible":false,)"
         R"("status":"none","openLogIds":["a"],"selectedLogIds":[],"hasAnyRaceOpenLog":true,)"
         R"("hasAnyNonRaceOpenLog":false},"shouldRunNow":false})"},
        {"two race logs, a cross-log key asked",
         two_race + R"(,"metricKeys":["sog"," RANK "])",
         R"({"contractName":"TillerwiseCrossLogDemandResult","contractVersion":1,)"
         R"("metricDemands":[{"metricKey":"sog","requiresCrossLog":false},{"metricKey":" RANK ","requiresCrossLog":true}],)"
         R"("eligibility":{"eligible":true,"status":"race","openLogIds":["a","b"],"selectedLogIds":["a","b"],)"
         R"("hasAnyRaceOpenLog":true,"hasAnyNonRaceOpenLog":false},"shouldRunNow":true})"},
        {"a visible window showing a cross-log key",
         two_race + R"(,"state":{"windows":[{"id":"table","visible":false,"metricKeys":["sog"]},)"
                    R"({"id":"graph","visible":true,"metricKeys":["ttl"]}]})",
         R"({"contractName":"TillerwiseCrossLogDemandResult","contractVersion":1,"metricDemands":[],)"
         R"("eligibility":{"eligible":true,"status":"race","openLogIds":["a","b"],"selectedLogIds":["a","b"],)"
         R"("hasAnyRaceOpenLog":true,"hasAnyNonRaceOpenLog":false},"shouldRunNow":true})"},
        {"SailGP CSV only when exactly true",
         R"("logs":[{"logId":"a","raceType":"fleet","isSailGpCsv":"yes"},{"logId":"b","raceType":"fleet","isSailGpCsv":true}],"metricKeys":["vmc"])",
         R"({"contractName":"TillerwiseCrossLogDemandResult","contractVersion":1,)"
         R"("metricDemands":[{"metricKey":"vmc","requiresCrossLog":true}],"eligibility":{"eligible":false,)"
         R"("status":"none","openLogIds":["a","b"],"selectedLogIds":[],"hasAnyRaceOpenLog":true,)"
         R"("hasAnyNonRaceOpenLog":true},"shouldRunNow":false})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = application_read_json(R"({"contractName":"TillerwiseApplicationReadRequest","contractVersion":1,)"
                                         R"("operation":"cross-log-demand",)" + c.fields + "}");
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(*out, R"({"contractName":"TillerwiseApplicationReadResult","contractVersion":1,)"
                        R"("operation":"cross-log-demand","result":)" + c.expected + "}");
    }
    auto bad = application_read_json(
        R"({"contractName":"TillerwiseApplicationReadRequest","contractVersion":1,"operation":"cross-log-demand"})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "cross-log-demand needs a list of `logs`");
}

}  // namespace
}  // namespace tillerwise::host::application_read
