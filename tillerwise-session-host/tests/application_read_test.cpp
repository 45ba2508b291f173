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
