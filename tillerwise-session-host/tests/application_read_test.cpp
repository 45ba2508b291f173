#include "application_read/application_read.hpp"
#include "library_management/library_management.hpp"

#include "json/value.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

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
    EXPECT_EQ(read(request("library-shelf")), "error: unknown application read operation library-shelf");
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

TEST(ApplicationReadTest, LibraryQueryFiltersSortsGroupsAndCountsFacets) {
    // 2024-06-11 and 2024-06-10 (UTC); one record without a start; an archived one; a mark.
    const std::string records =
        R"("records":[)"
        R"({"id":"a","title":"Morning race","eventName":"Régate d'Été","sailingClass":"J70","startTs":1718100000000,"importOrder":1},)"
        R"({"id":"b","title":"Evening","eventName":"Regatta","sailingClass":"J70","startTs":1718110000000,"importOrder":2,"isOpen":true},)"
        R"({"id":"c","title":"Training","sailingClass":"ILCA","startTs":1718000000000,"importOrder":3},)"
        R"({"id":"d","title":"No date","importOrder":4},)"
        R"({"id":"e","title":"Old","archived":true,"startTs":1718100000000},)"
        R"({"id":"f","title":"Pin end","logKind":"mark","startTs":1718100000000}])";
    auto run = [&](std::string_view extra) {
        auto value = json::parse(read(request("library-query", records + std::string(extra))));
        EXPECT_TRUE(value);
        return value ? *value->find("result") : json::Value();
    };
    json::Value all = run("");
    EXPECT_EQ(json::to_text(*all.find("visibleIds")), R"(["b","a","c","d"])");
    EXPECT_EQ(json::to_text(*all.find("sections")),
              R"([{"dateKey":"2024-06-11","ids":["b","a"]},{"dateKey":"2024-06-10","ids":["c"]},)"
              R"({"dateKey":"Unknown","ids":["d"]}])");
    EXPECT_FALSE(all.find("lifecycleAffectsMembership")->as_bool());
    EXPECT_EQ(json::to_text(*all.find("facetOptions")->find("class")),
              R"([{"count":2,"label":"J70","selected":false,"value":"J70"},)"
              R"({"count":1,"label":"ILCA","selected":false,"value":"ILCA"}])");

    // A word typed without accents finds the accented event; tokens must all match.
    EXPECT_EQ(json::to_text(*run(R"(,"query":"regate ETE")").find("visibleIds")), R"(["a"])");
    EXPECT_EQ(json::to_text(*run(R"(,"query":"j70 evening")").find("visibleIds")), R"(["b"])");
    EXPECT_EQ(json::to_text(*run(R"(,"query":"2024-06-10")").find("visibleIds")), R"(["c"])");

    // Facet counts ignore the facet's own selection; a selected value with no match stays listed.
    json::Value faceted = run(R"(,"filters":{"facets":{"class":["ILCA","Dragon"]}})");
    EXPECT_EQ(json::to_text(*faceted.find("visibleIds")), R"(["c"])");
    EXPECT_EQ(json::to_text(*faceted.find("facetOptions")->find("class")),
              R"([{"count":2,"label":"J70","selected":false,"value":"J70"},)"
              R"({"count":1,"label":"ILCA","selected":true,"value":"ILCA"},)"
              R"({"count":0,"label":"Dragon","selected":true,"value":"Dragon"}])");

    json::Value open = run(R"(,"filters":{"openState":"open"})");
    EXPECT_EQ(json::to_text(*open.find("visibleIds")), R"(["b"])");
    EXPECT_TRUE(open.find("lifecycleAffectsMembership")->as_bool());
    EXPECT_EQ(json::to_text(*run(R"(,"filters":{"showMarks":true,"dateFrom":"2024-06-11","dateTo":"2024-06-11"})")
                                 .find("visibleIds")),
              R"(["b","f","a"])");
    EXPECT_EQ(json::to_text(*run(R"(,"filters":{"archivedView":true})").find("visibleIds")), R"(["e"])");

    // SailGP logs: the log type keeps them apart and their wind range is a facet.
    auto sailgp = json::parse(read(request("library-query",
        R"("records":[{"id":"s1","isSailGpCsv":true,"sailGpTwsKmhBucketSummary":"10-25 km/h","startTs":1718100000000},)"
        R"({"id":"s2","isSailGpCsv":true,"sailGpTwsKmhBucketSummary":"10-25 km/h"},{"id":"n","startTs":1718100000000}],)"
        R"("filters":{"logType":"sailgp","facets":{"wind":["10-25 km/h"]}})")));
    ASSERT_TRUE(sailgp);
    EXPECT_EQ(json::to_text(*sailgp->find("result")->find("visibleIds")), R"(["s1","s2"])");
    EXPECT_EQ(json::to_text(*sailgp->find("result")->find("facetOptions")->find("wind")),
              R"([{"count":2,"label":"10-25 km/h","selected":true,"value":"10-25 km/h"}])");

    EXPECT_EQ(read(request("library-query", R"("records":[{"title":"x"}])")),
              "error: library-query record 0 has no `id`");
    EXPECT_EQ(read(request("library-query", R"("records":[],"filters":{"openState":"maybe"})")),
              "error: library-query open state maybe is unknown");
    EXPECT_EQ(read(request("library-query")), "error: library-query needs a `records` list");
}

TEST(ApplicationReadTest, LibrarySelectionCountsSelectedMatchingIds) {
    auto result = [&](std::string_view fields) {
        auto value = json::parse(read(request("library-selection", fields)));
        EXPECT_TRUE(value);
        return value ? json::to_text(*value->find("result")) : std::string();
    };
    EXPECT_EQ(result(R"("ids":["a","b","c","a"],"selectedIds":["c","a","z"])"),
              R"({"allSelected":false,"selectedCount":2,"selectedIds":["a","c"]})");
    EXPECT_EQ(result(R"("ids":["a"],"selectedIds":["a"])"), R"({"allSelected":true,"selectedCount":1,"selectedIds":["a"]})");
    EXPECT_EQ(result(R"("ids":[])"), R"({"allSelected":false,"selectedCount":0,"selectedIds":[]})");
    EXPECT_EQ(read(request("library-selection", R"("ids":"a")")), "error: library-selection needs an `ids` list");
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

namespace tillerwise::host::application_read {
namespace {

TEST(ApplicationReadTest, AnalysisWorkPolicyWaitsForTheRunningOperation) {
    struct Case {
        std::string_view fields, expected;
    };
    const Case cases[] = {
        {"", R"({"automaticAnalysisAllowed":true,"operationId":null})"},
        {R"("applicationOperation":null)", R"({"automaticAnalysisAllowed":true,"operationId":null})"},
        {R"("applicationOperation":{"operationId":"web-open-1","phase":"initializing-analysis"})",
         R"({"automaticAnalysisAllowed":false,"operationId":"web-open-1"})"},
        {R"("applicationOperation":{"operationId":"web-open-1","phase":"completed"})", R"({"automaticAnalysisAllowed":true,"operationId":null})"},
        {R"("applicationOperation":{"operationId":"web-close-2","phase":"failed"})", R"({"automaticAnalysisAllowed":true,"operationId":null})"},
    };
    for (const Case& c : cases) {
        auto answer = json::parse(read(request("analysis-work-policy", c.fields)));
        ASSERT_TRUE(answer) << c.fields;
        EXPECT_EQ(json::to_text(*answer->find("result")), c.expected) << c.fields;
    }
    EXPECT_EQ(read(request("analysis-work-policy", R"("applicationOperation":"open")")),
              "error: analysis-work-policy `applicationOperation` must be an application operation or null");
}

TEST(ApplicationReadTest, SettingsEditPolicyNamesPanelFamiliesAndTheirDefaults) {
    auto policy = json::parse(read(request("settings-edit-policy")));
    ASSERT_TRUE(policy);
    const json::Value& result = *policy->find("result");
    EXPECT_EQ(result.find("pickerContractName")->as_string(), "TillerwisePickerState");
    EXPECT_EQ(result.find("pickerContractVersion")->as_unsigned(), 1u);
    const auto& families = result.find("families")->as_array();
    ASSERT_GE(families.size(), 10u);
    std::vector<std::string> ids;
    for (const json::Value& family : families) {
        const std::string& id = family.find("id")->as_string();
        ids.push_back(id);
        // Every family's default carries the family's own contract.
        auto answer = json::parse(read(request("settings-policy", R"("featureId":")" + id + R"(","action":"restore")")));
        ASSERT_TRUE(answer) << id;
        const json::Value& value = *answer->find("result")->find("value");
        ASSERT_TRUE(value.is_object()) << id;
        EXPECT_EQ(value.find("contractName")->as_string(), family.find("contractName")->as_string()) << id;
    }
    for (std::string_view wanted : {"display", "graph", "polar", "table", "track"}) {
        EXPECT_NE(std::find(ids.begin(), ids.end(), wanted), ids.end()) << wanted;
    }
    // Workspaces committed by other flows while a panel is open are not owned by an edit.
    for (std::string_view outside : {"tuning", "video", "help", "lines", "filters", "picker"}) {
        EXPECT_EQ(std::find(ids.begin(), ids.end(), outside), ids.end()) << outside;
    }

    auto picker = json::parse(read(request("settings-policy", R"("featureId":"picker","action":"restore")")));
    ASSERT_TRUE(picker);
    EXPECT_TRUE(picker->find("result")->find("value")->find("pickers")->is_object());
    EXPECT_EQ(read(request("settings-policy", R"("featureId":"sails","action":"restore")")),
              "error: unknown settings feature sails");
    EXPECT_EQ(read(request("settings-policy", R"("featureId":"graph","action":"apply")")),
              R"(error: settings-policy `action` must be "restore")");
    EXPECT_EQ(read(request("settings-policy", R"("action":"restore")")), "error: settings-policy needs a `featureId`");
}

TEST(ApplicationReadTest, VideoMediaNormalizesTheStoredDocument) {
    // No stored document reads as the defaults; a stored one comes back in its canonical form.
    auto defaulted = json::parse(read(request("video-media", R"("action":"normalize","current":null)")));
    ASSERT_TRUE(defaulted);
    const json::Value& doc = *defaulted->find("result");
    EXPECT_EQ(doc.find("contractName")->as_string(), "TillerwiseVideoMediaAssociations");
    EXPECT_EQ(doc.find("contractVersion")->as_unsigned(), 2u);
    auto stored = json::parse(read(request("video-media", R"("action":"normalize","current":{"catalogRevision":3})")));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->find("result")->find("catalogRevision")->as_unsigned(), 3u);
    EXPECT_EQ(read(request("video-media", R"("action":"import")")), "error: video-media action import is not available yet");
    EXPECT_EQ(read(request("video-media")), "error: video-media needs a text `action`");
}

TEST(ApplicationReadTest, BoatColorStyleAnswersTheCoreStyle) {
    const std::string prefix =
        R"({"contractName":"TillerwiseApplicationReadResult","contractVersion":1,"operation":"boat-color-style","result":)";
    struct Case {
        std::string_view fields, result;
    };
    const Case cases[] = {
        // The neutral boat turns light on the dark surface; blue text there gets a white outline.
        {R"("boatNumber":4,"background":"#0F1720")", R"({"fill":"#F5FBFF","outline":null,"outlineOpacity":0.0,"outlineWidth":0.0})"},
        {R"("color":"#0000ff","background":"#0F1720","kind":"text")",
         R"({"fill":"#0000FF","outline":"#FFFFFF","outlineOpacity":0.65,"outlineWidth":0.8})"},
        {R"("color":"#0000ff","background":"#0F1720","kind":"line")",
         R"({"fill":"#0000FF","outline":null,"outlineOpacity":0.0,"outlineWidth":0.0})"},
    };
    for (const Case& c : cases) EXPECT_EQ(read(request("boat-color-style", c.fields)), prefix + std::string(c.result) + "}") << c.fields;
    EXPECT_EQ(read(request("boat-color-style", R"("color":"#000000")")), "error: boat style requires a background");
    EXPECT_EQ(read(request("boat-color-style", R"("boatNumber":0,"color":"#000000","background":"#FFFFFF")")),
              "error: boat number must be a positive safe integer");
}

}  // namespace
}  // namespace tillerwise::host::application_read
