#include "feature_settings/picker_state.hpp"

#include "json/value.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tillerwise::host::feature_settings {
namespace {

namespace json = core::json;

json::Value picked(std::string_view input) {
    auto v = json::parse(input);
    EXPECT_TRUE(v) << input;
    return normalize_picker_state(&*v);
}

std::string picker(const json::Value& state, std::string_view id) {
    const json::Value* v = state.find("pickers")->find(id);
    return v == nullptr ? "absent" : json::to_text(*v);
}

TEST(PickerStateTest, DefaultsHoldTheSeventeenBuiltInPickers) {
    const json::Value state = normalize_picker_state(nullptr);
    EXPECT_EQ(state.find("pickers")->members().size(), 17u);
    EXPECT_EQ(json::to_text(*state.find("revision")), "0");
    EXPECT_EQ(json::to_text(*state.find("v")), "1");
    EXPECT_EQ(picker(state, "tableValues"),
              R"(["!Time","!StartRank","!NetRank","!Dist","!Progress","!Mans","sog","vmg","atw","heel",)"
              R"("heeltravel","pitch","pitchtravel"])");
    EXPECT_EQ(picker(state, "raceCutSailingClass"), R"("__source__")");
    EXPECT_EQ(picker(state, "maneuverGraphBoat"), R"("__all")");
    EXPECT_EQ(normalize_picker_state(&state), state);
}

TEST(PickerStateTest, SelectionsAreCleanedCappedAndMarkersHandled) {
    struct Case {
        std::string_view input, id, expected;
    };
    std::string many = R"({"pickers":{"graphValues":[)";
    std::string many_table = R"({"pickers":{"tableValues":[)";
    std::string video = R"({"pickers":{"videoValues":[)";
    for (int i = 0; i < 300; ++i) {
        const std::string item = (i ? ",\"v" : "\"v") + std::to_string(i) + "\"";
        if (i < 30) many += item;
        many_table += item;
        if (i < 10) video += item;
    }
    many += "]}}";
    many_table += "]}}";
    video += "]}}";
    const std::string default_table = picker(normalize_picker_state(nullptr), "tableValues");
    const Case cases[] = {
        {R"({"pickers":{"graphValues":[" sog ","sog","",5,"!Time","divider:1","vmg"]}})", "graphValues", R"(["sog","vmg"])"},
        {R"({"pickers":{"tableValues":["!UpDist","!progress","!Progress","divider:a"]}})", "tableValues",
         R"(["!Progress","!progress","divider:a"])"},
        {R"({"pickers":{"xyXValueKey":"!Time"}})", "xyXValueKey", R"("sog")"},
        {R"({"pickers":{"xyXValueKey":"  "}})", "xyXValueKey", R"("sog")"},
        {R"({"pickers":{"xyXValueKey":4}})", "xyXValueKey", R"("sog")"},
        {R"({"pickers":{"xyXValueKey":" heel "}})", "xyXValueKey", R"("heel")"},
        {R"({"pickers":{"boxplotValues":["vmg","heel"],"boxplotSortValueKey":"sog"}})", "boxplotSortValueKey", R"("vmg")"},
        {R"({"pickers":{"boxplotValues":[],"boxplotSortValueKey":"sog"}})", "boxplotSortValueKey", R"("sog")"},
        {R"({"pickers":{"buttonsCrewGroup":7}})", "buttonsCrewGroup", "absent"},
        {R"({"pickers":{"buttonsCrewGroup":"!x"}})", "buttonsCrewGroup", "null"},
        {R"({"pickers":{"buttonsCrewGroup":" grinders "}})", "buttonsCrewGroup", R"("grinders")"},
        {R"({"tableMetricKeys":["sog"," atw "]})", "tableValues", R"(["sog","atw"])"},
        {R"({"tableMetricKeys":"sog"})", "tableValues", "[]"},
        {R"({"pickers":{},"tableMetricKeys":["sog"]})", "tableValues", default_table},
        {many, "graphValues", ""},
        {many_table, "tableValues", ""},
        {video, "videoValues", ""},
    };
    for (const Case& c : cases) {
        const json::Value out = picked(c.input);
        if (c.expected.empty()) continue;
        EXPECT_EQ(picker(out, c.id), c.expected) << c.input;
    }
    EXPECT_EQ(picked(many).find("pickers")->find("graphValues")->as_array().size(), 16u);
    EXPECT_EQ(picked(many_table).find("pickers")->find("tableValues")->as_array().size(), 200u);
    EXPECT_EQ(picked(video).find("pickers")->find("videoValues")->as_array().size(), 6u);
}

TEST(PickerStateTest, RevisionIsANonNegativeInteger) {
    EXPECT_EQ(json::to_text(*picked(R"({"revision":7})").find("revision")), "7");
    EXPECT_EQ(json::to_text(*picked(R"({"revision":-3})").find("revision")), "0");
    EXPECT_EQ(json::to_text(*picked(R"({"revision":2.5})").find("revision")), "0");
}

TEST(PickerStateTest, PresentationDocumentNamesTwentyOnePickers) {
    const json::Value& doc = picker_presentation();
    EXPECT_EQ(doc.find("contractName")->as_string(), "TillerwiseValuePickerPresentation");
    EXPECT_EQ(doc.find("pickers")->as_array().size(), 21u);
}

}  // namespace
}  // namespace tillerwise::host::feature_settings
