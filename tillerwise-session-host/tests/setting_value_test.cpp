/*
 * Checks how a setting value is forced into the type and shape of its default, how missing members
 * are filled in, how option lists become plain strings, and that the window documents can be read.
 * Most of the rules sit in one table of JSON texts: norm parses the candidate and the default,
 * calls normalize_setting_value and prints the result, so a row is compared as a string. The last
 * test works on documents shared between calls, which it reads by reference and does not change.
 */
#include "feature_settings/setting_value.hpp"
#include "feature_settings/window_documents.hpp"

#include "json/value.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tillerwise::host::feature_settings {
namespace {

namespace json = core::json;

// A failed parse is reported with its text and gives a null value, so the caller goes on without
// reading an empty result.
json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : json::Value();
}

// The normalised candidate as JSON text; "-" for no candidate.
std::string norm(std::optional<std::string_view> feature, std::string_view key, std::string_view candidate,
                 std::string_view fallback) {
    // Kept in a local because the normaliser takes a pointer to it. "-" passes a null pointer,
    // meaning no candidate at all, which is a different input from JSON null.
    const json::Value c = candidate == "-" ? json::Value() : parse(candidate);
    return json::to_text(normalize_setting_value(feature, key, candidate == "-" ? nullptr : &c, parse(fallback)));
}

TEST(SettingValueTest, NormalisesByTheDefaultsType) {
    // The feature is optional because a key can have different choices in different windows:
    // "overall" is accepted for viewMode under maneuvers and falls back to the default under
    // graph.
    struct Case {
        std::optional<std::string_view> feature;
        std::string_view key, candidate, fallback, expected;
    };
    // In the first row "extra" is dropped because the default lacks it, and 25 is cut to 20. A
    // candidate of the wrong type gives way to the default, so 7 against an object yields the
    // object. With nine decimals 5e-10 rounds up to 1e-9 and 4e-10 down to 0. A key without limits
    // keeps 123456.7, but 1e300 comes out as null.
    const Case cases[] = {
        // objects keep exactly the default's members, numbers clamp by key
        {std::nullopt, "", R"({"zoom":25,"extra":true})", R"({"zoom":1})", R"({"zoom":20.0})"},
        {std::nullopt, "", "7", R"({"zoom":1})", R"({"zoom":1.0})"},
        // nine decimals, halfway away from zero
        {std::nullopt, "x", "5e-10", "0", "1e-9"},
        {std::nullopt, "x", "-5e-10", "0", "-1e-9"},
        {std::nullopt, "x", "4e-10", "0", "0.0"},
        {std::nullopt, "x", R"("5")", "3", "3.0"},
        {std::nullopt, "gridColumns", "0", "2", "1.0"},
        {std::nullopt, "heelMinimumDeg", "-120", "0", "-90.0"},
        {std::nullopt, "unbounded", "123456.7", "0", "123456.7"},
        {std::nullopt, "x", "1e300", "0", "null"},
        {std::nullopt, "x", "true", "false", "true"},
        {std::nullopt, "x", "1", "false", "false"},
        // choice lists: document lists, built-in lists, none
        {"display", "speedUnit", R"("  kmh ")", R"("kn")", R"("kmh")"},
        {"display", "speedUnit", R"("mph")", R"("kn")", R"("kn")"},
        {"display", "speedUnit", R"("   ")", R"("kn")", R"("kn")"},
        {std::nullopt, "viewMode", R"("summary")", R"("detail")", R"("summary")"},
        {"graph", "viewMode", R"("overall")", R"("detail")", R"("detail")"},
        {"maneuvers", "viewMode", R"("overall")", R"("detail")", R"("overall")"},
        {"maneuvers", "viewMode", R"("summary")", R"("detail")", R"("detail")"},
        {"online_events", "state", R"("live")", R"("")", R"("live")"},
        {"online_events", "state", R"("LIVE")", R"("")", R"("")"},
        {"values", "state", R"("anything")", R"("")", R"("anything")"},
        {"track", "valuesAlongTrackDensity", R"("dense")", R"("balanced")", R"("dense")"},
        {"track", "valuesAlongTrackDensity", R"("thick")", R"("balanced")", R"("balanced")"},
        {"track", "boatRotationMode", R"("heading")", R"("cog")", R"("heading")"},
        {"track", "boatRotationMode", R"("course")", R"("cog")", R"("cog")"},
        {std::nullopt, "label", R"("  free text ")", R"("x")", R"("free text")"},
        // lists: trimmed texts once, finite numbers rounded
        {std::nullopt, "k", R"([" sog ","sog","",5,1e-10,"vmg",null])", "[]", R"(["sog",5.0,0.0,"vmg"])"},
        {std::nullopt, "k", "[]", R"(["a"])", "[]"},
        {std::nullopt, "k", R"("x")", R"(["a"])", R"(["a"])"},
        // null default
        {std::nullopt, "k", "[1]", "null", "null"},
        {std::nullopt, "k", R"(" t ")", "null", R"(" t ")"},
        {std::nullopt, "k", "-", "null", "null"},
    };
    for (const Case& c : cases) {
        // The key and both inputs are printed with a failure, since the loop gives every row the
        // same line.
        EXPECT_EQ(norm(c.feature, c.key, c.candidate, c.fallback), c.expected)
            << c.key << " " << c.candidate << " against " << c.fallback;
    }
}

TEST(SettingValueTest, ListsStopAfterTwoHundredItems) {
    json::Array items;
    // The texts must all differ, as repeats are dropped and would not count towards the limit.
    for (int i = 0; i < 300; ++i) items.push_back(json::Value::string("v" + std::to_string(i)));
    const json::Value candidate = json::Value::array(std::move(items));
    const json::Value out = normalize_setting_value(std::nullopt, "k", &candidate, json::Value::array());
    ASSERT_EQ(out.as_array().size(), 200u);
    // The first 200 items stay, v0 to v199, and the rest are cut without an error.
    EXPECT_EQ(out.as_array().back().as_string(), "v199");
}

// Objects are merged member by member: b keeps its own c of 9 and gains d. Where the types differ
// the target wins, so e stays 4 and does not become the source's list.
TEST(SettingValueTest, FillMissingKeysCompletesWithoutReplacing) {
    const json::Value source = parse(R"({"a":1,"b":{"c":2,"d":3},"e":[1]})");
    json::Value target = parse(R"({"b":{"c":9},"e":4})");
    fill_missing_keys(source, target);
    EXPECT_EQ(json::to_text(target), R"({"a":1,"b":{"c":9,"d":3},"e":4})");
}

TEST(SettingValueTest, OptionValueStringsTakeValuesOrBareTexts) {
    const json::Value options = parse(R"([{"value":"a","label":"A"},"b",{"id":"c"},3,{"value":""},"b"])");
    // The object without "value" and the number 3 are skipped. The empty text and the second "b"
    // stay, unlike in a normalised list setting, where both would go.
    EXPECT_EQ(option_value_strings(options), (std::vector<std::string>{"a", "b", "", "b"}));
}

TEST(WindowDocumentsTest, OptionsTableHoldsTheNineWindows) {
    const auto& table = window_projection_options();
    std::vector<std::string> ids;
    for (const auto& [id, options] : table) {
        ids.push_back(id);
        EXPECT_TRUE(options.is_object()) << id;
    }
    // The comparison includes the order, so the table has to iterate by ascending id.
    EXPECT_EQ(ids, (std::vector<std::string>{"boxplot", "distribution", "graph", "maneuvers", "polar", "segments",
                                             "table", "track", "xy"}));
    // Every document parses and names its own contract.
    for (int d = 0; d <= static_cast<int>(WindowDocument::mobile_settings); ++d) {
        // The loop casts 0 up to mobile_settings, so a document placed after that enumerator would
        // not be visited unless the bound moves too.
        const json::Value& doc = window_document(static_cast<WindowDocument>(d));
        EXPECT_TRUE(doc.find("contractName") != nullptr) << d;
    }
    // Equal addresses show that repeated calls hand out one shared object and not a fresh copy.
    EXPECT_EQ(&window_document(WindowDocument::track), &window_document(WindowDocument::track));
}

}  // namespace
}  // namespace tillerwise::host::feature_settings
