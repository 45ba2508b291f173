// The polar comparison of the stand-alone comparison page, over small sources of our own: an
// official curve as the baseline, a derived model's band compared with it, refused sources and
// requests.

#include "chart_window/polar_comparison.hpp"

#include "json/value.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tillerwise::host {
namespace {

const core::json::Value& member(const core::json::Value& v, std::string_view key) {
    const core::json::Value* found = v.find(key);
    EXPECT_NE(found, nullptr) << key;
    static const core::json::Value null;
    return found != nullptr ? *found : null;
}

core::json::Value run(const std::string& sources, double wind = 16.25, const std::string& extra = "") {
    const std::string request = R"({"contractName":"TillerwisePolarComparisonRequest","contractVersion":1,"modeClass":"Foiling","topPercent":10,"windSpeedKph":)"
                                + std::to_string(wind) + extra + R"(,"sources":[)" + sources + "]}";
    auto answer = prepare_polar_comparison_json(request);
    EXPECT_TRUE(static_cast<bool>(answer));
    auto parsed = core::json::parse(static_cast<bool>(answer) ? *answer : std::string("{}"));
    EXPECT_TRUE(static_cast<bool>(parsed));
    return static_cast<bool>(parsed) ? std::move(*parsed) : core::json::Value();
}

constexpr const char* kCurve =
    R"({"id":"off","label":"Official","kind":"official","modeClass":"Foiling","csv":"twsKph,twaDeg,boatSpeedKph\n15,40,40\n15,90,50\n17.5,40,44\n17.5,90,56\n",)"
    R"("targetsCsv":"twsKph,course,twaDeg,boatSpeedKph\n15,upwind,44,40\n17.5,upwind,42,44\n"})";
constexpr const char* kModel =
    R"({"id":"emp","label":"Derived","kind":"empirical","modeClass":"Foiling","model":{"contractName":"SailGpEmpiricalPolarModel","contractVersion":2,)"
    R"("configurations":[{"id":"m21_LAW2_LAB2_LARW2","profiles":[{"topPercent":10,"courses":{"upwind":{"cells":[)"
    R"({"windLowerKph":15,"windUpperKph":17.5,"twaCenterDeg":65,"supportStatus":"supported","boatCount":3,"smoothedBoatSpeedKph":50},)"
    R"({"windLowerKph":15,"windUpperKph":17.5,"twaCenterDeg":120,"supportStatus":"supported","smoothedBoatSpeedKph":55},)"
    R"({"windLowerKph":15,"windUpperKph":17.5,"twaCenterDeg":80,"supportStatus":"provisional","smoothedBoatSpeedKph":52}]}}}]}]}})";

TEST(PolarComparison, CurvesAtTheWindSpeedAndDifferencesAgainstTheOfficialBaseline) {
    const auto result = run(std::string(kCurve) + "," + kModel);
    EXPECT_EQ(member(result, "contractName").as_string(), "TillerwisePolarComparisonResult");
    EXPECT_TRUE(member(result, "errors").as_array().empty());
    const auto& series = member(result, "series").as_array();
    ASSERT_EQ(series.size(), 2u);
    // The curve halfway between 15 and 17.5 kph; the derived band's supported cells only.
    const auto& official = member(series[0], "points").as_array();
    ASSERT_EQ(official.size(), 2u);
    EXPECT_DOUBLE_EQ(member(official[1], "boatSpeedKph").to_double(), 53.0);
    EXPECT_TRUE(member(series[1], "nativeBand").as_bool());
    EXPECT_DOUBLE_EQ(member(series[1], "windSpeedKph").to_double(), 16.25);
    ASSERT_EQ(member(series[1], "points").as_array().size(), 2u);
    // 65° lies inside the baseline (40..90: 42 + 25/50 × 11 = 47.5), 120° outside it.
    const auto& deltas = member(result, "deltas").as_array();
    ASSERT_EQ(deltas.size(), 1u);
    EXPECT_DOUBLE_EQ(member(deltas[0], "twaDeg").to_double(), 65.0);
    EXPECT_DOUBLE_EQ(member(deltas[0], "boatSpeedDeltaKph").to_double(), 2.5);
    const auto& comparison = member(member(result, "counts"), "comparisons").as_array().at(0);
    EXPECT_EQ(member(comparison, "comparedCells").as_unsigned(), 1u);
    EXPECT_EQ(member(comparison, "missingOfficialCells").as_unsigned(), 1u);
    const auto& targets = member(result, "ownTargets").as_array();
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_DOUBLE_EQ(member(targets[0], "twaDeg").to_double(), 43.0);
    EXPECT_EQ(member(targets[0], "kind").as_string(), "supplied-official");
    EXPECT_EQ(member(targets[0], "vmgBasis").as_string(), "computed");
}

TEST(PolarComparison, UnreadableSourcesAreListedAndLowWindLeavesFoilingOut) {
    const auto refused = run(R"({"id":"a","kind":"official","csv":"wind,angle\n1,2\n"},{"id":"b","kind":"official","configId":"other","csv":"x"},)"
                             R"({"id":"c","kind":"empirical"},{"id":"d","kind":"official","unit":"furlongs","csv":"x"})");
    const auto& errors = member(refused, "errors").as_array();
    ASSERT_EQ(errors.size(), 4u);
    EXPECT_EQ(member(errors[0], "message").as_string(), "Curve CSV needs twsKph, twaDeg and boatSpeedKph columns");
    EXPECT_EQ(member(errors[1], "message").as_string(), "Source configuration other is not m21_LAW2_LAB2_LARW2");
    EXPECT_EQ(member(errors[2], "message").as_string(), "An empirical source needs a derived model");
    EXPECT_EQ(member(errors[3], "message").as_string(), "Source unit must be kph or kts");

    const auto low = run(kCurve, 10.0);
    EXPECT_TRUE(member(member(low, "policy"), "foilingExcluded").as_bool());
    EXPECT_TRUE(member(low, "series").as_array().empty());
    const auto asked = run(kCurve, 10.0, R"(,"includeLowWindFoiling":true)");
    EXPECT_TRUE(member(member(asked, "policy"), "lowWind").as_bool());
    EXPECT_FALSE(member(member(asked, "policy"), "foilingExcluded").as_bool());

    EXPECT_FALSE(prepare_polar_comparison_json(R"({"contractName":"Other","contractVersion":1})") ? true : false);
    EXPECT_FALSE(prepare_polar_comparison_json("not json") ? true : false);
}

}  // namespace
}  // namespace tillerwise::host
