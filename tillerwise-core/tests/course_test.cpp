// Course, geometry and point contracts: object and array forms, the offset set and the
// evidence-window pairs, key positions.

#include "contract_outcome.hpp"
#include "log_metadata/course.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tillerwise::core::course {
namespace {

using testing::expect_text_outcomes;
using testing::expect_value_outcomes;

// Decodes courses, geometries and points from JSON and pins which inputs are accepted, what
// omitted members become and the exact text of each refusal. Most cases are pairs of input and
// outcome, where "ok" means accepted, run either on a parsed value or straight on text; only the
// text route adds a line and column. Objects find members by key and arrays by position, and the
// last test fixes the key order that both rely on.
constexpr std::string_view kCourse = R"({"version":1,"family":"ww-lw","laps":2,"finish":"downwind","top":"mark","bottom":"gate")";

// The base text has no closing brace, so extra members can be appended before it is closed. The
// comma is added only when there are members, since a trailing comma would not be valid JSON.
std::string course_with(std::string_view members) {
    std::string out(kCourse);
    if (!members.empty()) out.append(",").append(members);
    return out + "}";
}

TEST(CourseContractTest, ObjectFormPresenceAndDefaults) {
    auto minimal = json::decode_value<log_metadata::Course>(testing::parse_or_die(course_with("")));
    ASSERT_TRUE(minimal);
    // An absent familyConfirmed reads as true, so the flag turns false only when the input says
    // so.
    EXPECT_TRUE(minimal->family_confirmed);
    EXPECT_TRUE(minimal->positions.empty() && minimal->removed_offsets.empty() && minimal->passages.empty() &&
                minimal->evidence_windows.empty() && minimal->automatic_passages.empty());
    EXPECT_FALSE(json::decode_value<log_metadata::Course>(testing::parse_or_die(course_with(R"("familyConfirmed":false)")))->family_confirmed);

    // Leaving a member out and giving it as null are different: familyConfirmed may be absent but
    // not null. When several required members are missing, the earliest in key order is named, as
    // in the row without family and top. Keys match by exact case, so "Top" is skipped like any
    // unknown key and top is then reported missing. Whole numbers must be written as such, and
    // 4294967296 is one past the largest u32.
    expect_value_outcomes<log_metadata::Course>({
        {course_with(R"("familyConfirmed":null)"), "invalid type: null, expected a boolean"},
        {R"({"version":1,"laps":2,"finish":"d","bottom":"g"})", "missing field `family`"},
        {R"({"family":"f","laps":2,"finish":"d","top":"m"})", "missing field `version`"},
        {R"({"version":1,"family":"f","finish":"d","top":"m","bottom":"g"})", "missing field `laps`"},
        {R"({"version":1,"family":"f","laps":2,"finish":"d","Top":"m","bottom":"g"})", "missing field `top`"},
        {R"({"version":1,"family":"f","laps":2.0,"finish":"d","top":"m","bottom":"g"})",
         "invalid type: floating point `2.0`, expected u32"},
        {R"({"version":1,"family":"f","laps":-1,"finish":"d","top":"m","bottom":"g"})",
         "invalid value: integer `-1`, expected u32"},
        {R"({"version":1,"family":3,"laps":1,"finish":"d","top":"m","bottom":"g"})",
         "invalid type: integer `3`, expected a string"},
        {course_with(R"("positions":{})"), "ok"},
        {course_with(R"("positions":null)"), "invalid type: null, expected a map"},
        {course_with(R"("positions":{"top:1":null})"), "invalid type: null, expected struct Geometry"},
        {course_with(R"("positions":{"top:1":{"a":[1,2],"status":"confirmed"}})"), "missing field `radiusM`"},
        {course_with(R"("removedOffsets":[1,-2])"), "invalid value: integer `-2`, expected u32"},
        {course_with(R"("removedOffsets":[4294967296])"), "invalid value: integer `4294967296`, expected u32"},
        {course_with(R"("removedOffsets":[2.0])"), "invalid type: floating point `2.0`, expected u32"},
        {course_with(R"("removedOffsets":{"a":1})"), "invalid type: map, expected a sequence"},
        {course_with(R"("evidenceWindows":{"b":{"top:1":[10]}})"), "invalid length 1, expected an array of length 2"},
        {course_with(R"("evidenceWindows":{"b":{"top:1":[10,20,30]}})"), "invalid length 3, expected fewer elements in array"},
        {course_with(R"("evidenceWindows":{"b":{"top:1":10}})"), "invalid type: integer `10`, expected an array of length 2"},
        {course_with(R"("unknown":{"deep":[1,{"x":null}]})"), "ok"},
        {"3", "invalid type: integer `3`, expected struct Course"},
    });
}

TEST(CourseContractTest, MembersReadAsTheirKinds) {
    auto course = json::decode_value<log_metadata::Course>(testing::parse_or_die(course_with(
        R"("removedOffsets":[3,1,3],"evidenceWindows":{"b":{"top:1":[10,20]}},)"
        R"("passages":{"b":{"top:1":5}},"automaticPassages":{"b":{"top:1":null}},)"
        R"("positions":{"top:1":{"a":{"lat":1,"lon":2},"status":"s","radiusM":12}})")));
    ASSERT_TRUE(course);
    // The offsets are read into a set, so [3,1,3] loses its repeat and comes out sorted; encoding
    // it again gives [1,3], not the original list.
    EXPECT_EQ(course->removed_offsets, (std::set<uint32_t>{1, 3}));
    EXPECT_EQ(course->evidence_windows.at("b").at("top:1"), (std::array<double, 2>{10.0, 20.0}));
    EXPECT_EQ(course->passages.at("b").at("top:1"), 5.0);
    // Written by the system itself, a time that was not finite comes back as null.
    EXPECT_TRUE(std::isnan(course->automatic_passages.at("b").at("top:1")));
    EXPECT_EQ(course->positions.at("top:1").radius_m, 12.0);
    EXPECT_EQ(json::encode_text(course->removed_offsets), "[1,3]");

    // In text a repeated map key keeps its later value, and inner maps are not merged.
    auto text = json::decode_text<log_metadata::Course>(course_with(R"("passages":{"b":{"x":1},"b":{"y":2}})"));
    ASSERT_TRUE(text);
    // The second "b" replaces the first as a whole, so x is gone and not joined with y.
    EXPECT_EQ(text->passages.at("b"), (std::map<std::string, double>{{"y", 2.0}}));
    // The column points at the last character of the offending token. The base text is 87
    // characters and the comma is the 88th, so the repeated "version" with its quotes ends at 97,
    // and the 2 of -2 stands at 110.
    expect_text_outcomes<log_metadata::Course>({
        {course_with(R"("version":1)"), "duplicate field `version` at line 1 column 97"},
        {course_with(R"("removedOffsets":[1,-2])"), "invalid value: integer `-2`, expected u32 at line 1 column 110"},
    });
}

TEST(CourseContractTest, ArrayForms) {
    // The length in a refusal is the index of the first required member that is absent, not always
    // the size of the input. [1,"ww-lw"] has two elements but reports 3, because familyConfirmed
    // at index 2 has a default and laps at index 3 does not. The first seven elements are enough,
    // and a thirteenth is refused.
    expect_value_outcomes<log_metadata::Course>({
        {R"([1,"ww-lw"])", "invalid length 3, expected struct Course with 12 elements"},
        {R"([1])", "invalid length 1, expected struct Course with 12 elements"},
        {R"([1,"ww-lw",false,2,"downwind","mark"])", "invalid length 6, expected struct Course with 12 elements"},
        {R"([1,"ww-lw",false,2,"downwind","mark","gate"])", "ok"},
        {R"([1,"ww-lw",false,2,"downwind","mark","gate",[]])", "invalid type: sequence, expected a map"},
        {R"([1,"ww-lw",false,2,"d","m","g",{},[],{},{},{},0])", "invalid length 13, expected fewer elements in array"},
    });
    auto seven = json::decode_value<log_metadata::Course>(testing::parse_or_die(R"([1,"ww-lw",false,2,"downwind","mark","gate"])"));
    ASSERT_TRUE(seven);
    // False is the informative value here: the default is true, so it can only have come from the
    // third element.
    EXPECT_FALSE(seven->family_confirmed);
    EXPECT_TRUE(seven->positions.empty() && seven->removed_offsets.empty());

    // The second member is optional, so [[1,2]] passes over it and reports index 2, the status.
    // Evidence may be left off the end but not given as null, while the second member does accept
    // null.
    expect_value_outcomes<log_metadata::Geometry>({
        {R"([[1,2]])", "invalid length 2, expected struct Geometry with 5 elements"},
        {R"([[1,2],null])", "invalid length 2, expected struct Geometry with 5 elements"},
        {R"([[1,2],null,"s"])", "invalid length 3, expected struct Geometry with 5 elements"},
        {R"([[1,2],null,"s",12])", "ok"},
        {R"([[1,2],null,"s",12,null])", "invalid type: null, expected a string"},
        {R"([[1,2],null,"s",12,"",1])", "invalid length 6, expected fewer elements in array"},
        {R"({"b":[1,2],"status":"s","radiusM":1})", "missing field `a`"},
        {R"({"a":{"lat":"1","lon":2},"status":"s","radiusM":1})", "invalid type: string \"1\", expected f64"},
    });
    auto four = json::decode_value<log_metadata::Geometry>(testing::parse_or_die(R"([[1,2],null,"s",12])"));
    ASSERT_TRUE(four);
    EXPECT_EQ(four->evidence, "");
    EXPECT_FALSE(four->b.has_value());
    EXPECT_EQ(four->radius_m, 12.0);

    // Both coordinates are required in either form. The array is latitude then longitude, while
    // object keys may come in any order.
    expect_value_outcomes<log_metadata::Point>({
        {"[52.1,-1.5]", "ok"},
        {"[52.1]", "invalid length 1, expected struct Point with 2 elements"},
        {"[1,2,3]", "invalid length 3, expected fewer elements in array"},
        {R"({"lat":1})", "missing field `lon`"},
        {R"({"lon":2,"lat":1})", "ok"},
    });
    EXPECT_EQ(json::decode_text<log_metadata::Point>("[1,2]")->lon, 2.0);
}

TEST(CourseContractTest, KeyPositions) {
    const std::string_view keys[] = {"version",  "family",         "familyConfirmed", "laps",
                                     "finish",   "top",            "bottom",          "positions",
                                     "removedOffsets", "passages", "evidenceWindows", "automaticPassages"};
    // A key's index equals its place in the array form, so reordering the members would change how
    // existing arrays are read.
    for (std::size_t i = 0; i < std::size(keys); ++i) EXPECT_EQ(json::match_key<log_metadata::Course>(keys[i]), i) << keys[i];
    for (std::string_view other : {"Top", "tops", "", "Family", "removedoffsets"}) {
        // Twelve, one past the last index, means that no key matched. Different case, an extra
        // letter and the empty string all end there.
        EXPECT_EQ(json::match_key<log_metadata::Course>(other), 12u) << other;
    }
}

}  // namespace
}  // namespace tillerwise::core::course
