// The along-wind reference of a mark rounding and the point rotation under it.

#include "geo/rotation.hpp"
#include "json/value.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tillerwise::core::geo {
namespace {

// A text that fails to parse is reported together with the text, but the test runs on with a
// default Value in its place.
json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.ok()) << text;
    return v ? std::move(*v) : json::Value();
}

TEST(PointRotation, RotatesAndRefusesHugeOrNonFiniteInput) {
    EXPECT_EQ(rotate_point_f32(0, 100, 0), (std::pair<float, float>{0.f, 100.f}));
    // A quarter turn takes (100, 0) to (0, 100). The first component gets a tolerance because the
    // cosine of 90 degrees does not come out as exactly 0 in floating point.
    const auto quarter = rotate_point_f32(100, 0, 90);
    EXPECT_NEAR(quarter.first, 0, 1e-4);
    EXPECT_FLOAT_EQ(quarter.second, 100);
    // -270 and 90 degrees are the same turn. The pairs are compared exactly, so equivalent angles
    // must give identical floats, not merely close ones.
    EXPECT_EQ(rotate_point_f32(100, 0, -270), quarter);
    // One coordinate that is too large or not finite makes both results NaN, even when the other
    // is a plain 0. NaN is unequal to itself, hence isnan instead of a comparison.
    for (const auto& bad : {rotate_point_f32(2e8, 0, 0), rotate_point_f32(NAN, 0, 0), rotate_point_f32(0, INFINITY, 0)}) {
        EXPECT_TRUE(std::isnan(bad.first) && std::isnan(bad.second));
    }
    // An angle that is not finite reads as 0.
    EXPECT_EQ(rotate_point_f32(1, 1, INFINITY), (std::pair<float, float>{1.f, 1.f}));
}

TEST(MarkRoundingReference, Table) {
    struct Case {
        std::string rounding;
        std::optional<std::string> kind;
        std::string fallback;
        double wind;
        std::optional<MarkRoundingWindReference> expected;
    };
    // The along-wind value is y after rotation by the wind: (100, 0) at wind 90 gives 100. With
    // marks at 40 and 50, the leeward rows take 50 and the row without a kind takes the mean, 45.
    // The last number is 1 when the favored side names the mark used, 0 when it names the other
    // one and 2 when there is nothing to match.
    const std::vector<Case> cases = {
        {R"({"portMark":{"x":0,"y":100}})", std::nullopt, "", 0, MarkRoundingWindReference{"single-mark", 100, 2}},
        {R"({"portMark":{"x":100,"y":0}})", "leeward", "", 90, MarkRoundingWindReference{"leeward", 100, 2}},
        {R"({"portMark":{"x":0,"y":40},"starboardMark":{"x":1,"y":40},"favoredSide":"Port"})", "leeward", "", 0,
         MarkRoundingWindReference{"leeward", 40, 1}},
        {R"({"portMark":{"x":0,"y":40},"starboardMark":{"x":1,"y":40}})", "windward", "", 0,
         MarkRoundingWindReference{"windward", 40, 2}},
        {R"({"portMark":{"x":0,"y":40},"starboardMark":{"x":1,"y":50},"favoredSide":"Starboard"})", "leeward", "", 0,
         MarkRoundingWindReference{"leeward", 50, 1}},
        {R"({"portMark":{"x":0,"y":40},"starboardMark":{"x":1,"y":50},"favoredSide":"port"})", "leeward", "", 0,
         MarkRoundingWindReference{"leeward", 50, 0}},
        {R"({"portMark":{"x":0,"y":40},"starboardMark":{"x":1,"y":50},"favoredSide":"port"})", std::nullopt, "", 0,
         MarkRoundingWindReference{"transition", 45, 2}},
        {R"({"portMark":{"x":"0","y":40}})", std::nullopt, R"({"x":3,"y":7})", 0, MarkRoundingWindReference{"transition", 7, 2}},
        {R"({})", std::nullopt, R"({"x":3})", 0, std::nullopt},
    };
    for (const Case& c : cases) {
        const json::Value rounding = parse(c.rounding);
        const json::Value fallback = c.fallback.empty() ? json::Value() : parse(c.fallback);
        // An empty fallback text is passed as a null pointer, not as a pointer to an empty Value.
        const auto got = mark_rounding_wind_reference(rounding, c.kind, c.fallback.empty() ? nullptr : &fallback, c.wind);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.rounding;
        if (!got) continue;
        EXPECT_EQ(got->label, c.expected->label) << c.rounding;
        EXPECT_NEAR(got->along_wind_m, c.expected->along_wind_m, 1e-4) << c.rounding;
        EXPECT_EQ(got->favored_side_match, c.expected->favored_side_match) << c.rounding;
    }
    // A mark far out is usable but has no coordinates.
    const auto far = mark_rounding_wind_reference(parse(R"({"portMark":{"x":2e8,"y":0}})"), std::nullopt, nullptr, 0);
    // A present result can still hold NaN, so testing the optional alone does not prove that there
    // is a number.
    ASSERT_TRUE(far.has_value());
    EXPECT_TRUE(std::isnan(far->along_wind_m));
}

}  // namespace
}  // namespace tillerwise::core::geo
