// Race-cut finish gap, line point and route point contracts.

#include "contract_outcome.hpp"
#include "log_metadata/finish_gap.hpp"

#include <gtest/gtest.h>

namespace tillerwise::core::race_cut {
namespace {

using testing::expect_text_outcomes;
using testing::expect_value_outcomes;
using testing::parse_or_die;

// Leaves out the optional `recommendation` and `choice`, and mixes array and object forms of the
// points so one parse covers both. Its exact length matters: the duplicate-key check below expects
// a column counted through this text.
constexpr std::string_view kGapMembers =
    R"("key":"k","beforeTs":1,"afterTs":2,"estimatedTs":1.5,"beforePoint":[1,2],"afterPoint":{"lat":3,"lon":4},"estimatedPoint":[2,3],"route":[[1,1,2],{"ts":2,"lat":3,"lon":4}],"requiresDecision":true)";

// `extra` holds raw JSON members and goes last, so it can add a member or repeat one already
// present. The comma is written only when there is something to append, since a trailing comma
// would break the JSON.
std::string gap_with(std::string_view extra) {
    std::string out = "{" + std::string(kGapMembers);
    if (!extra.empty()) out.append(",").append(extra);
    return out + "}";
}

TEST(RaceCutContractTest, FinishGapForms) {
    auto gap = json::decode_value<log_metadata::RaceCutFinishGap>(parse_or_die(gap_with("")));
    ASSERT_TRUE(gap);
    EXPECT_FALSE(gap->recommendation || gap->choice);
    // Array elements are positional: `[1,2]` must equal the point built from `{1, 2}`.
    EXPECT_EQ(gap->before_point, (log_metadata::RaceCutLinePoint{1, 2}));
    EXPECT_EQ(gap->route.size(), 2u);
    // This route entry was written as an object, while entry 0 was an array; both forms may sit in
    // one route.
    EXPECT_EQ(gap->route[1], (log_metadata::RaceCutRoutePoint{2, 3, 4}));

    // Repeated members in these rows show that the later value decides: `"route":null` fails
    // although a valid route precedes it. With several members absent, the first in member order
    // is reported, hence `key`. In array form the optional members still need their `null` slots,
    // so exactly 11 elements pass.
    expect_value_outcomes<log_metadata::RaceCutFinishGap>({
        {gap_with(R"("route":[])"), "ok"},
        {gap_with(R"("route":null)"), "invalid type: null, expected a sequence"},
        {gap_with(R"("route":[[1,2]])"), "invalid length 2, expected struct RaceCutRoutePoint with 3 elements"},
        {gap_with(R"("requiresDecision":0)"), "invalid type: integer `0`, expected a boolean"},
        {gap_with(R"("requiresDecision":"true")"), "invalid type: string \"true\", expected a boolean"},
        {gap_with(R"("beforePoint":{"lat":"1","lon":2})"), "invalid type: string \"1\", expected f64"},
        {gap_with(R"("beforePoint":[52.1])"), "invalid length 1, expected struct RaceCutLinePoint with 2 elements"},
        {gap_with(R"("choice":"interpolated","recommendation":null)"), "ok"},
        {R"({"beforeTs":1})", "missing field `key`"},
        {R"({"key":"k","beforeTs":1,"afterTs":2,"estimatedTs":1,"beforePoint":[1,2],"afterPoint":[1,2],"estimatedPoint":[1,2],"route":[]})",
         "missing field `requiresDecision`"},
        {R"(["k",1,2,1.5,[1,2],[3,4],[2,3],[],null,null])", "invalid length 10, expected struct RaceCutFinishGap with 11 elements"},
        {R"(["k",1,2,1.5,[1,2],[3,4],[2,3],[],null,null,true])", "ok"},
        {R"(["k",1,2,1.5,[1,2],[3,4],[2,3],[],null,null,true,1])", "invalid length 12, expected fewer elements in array"},
        {"5", "invalid type: integer `5`, expected struct RaceCutFinishGap"},
    });
    expect_value_outcomes<log_metadata::RaceCutRoutePoint>({
        {"[1,2,3]", "ok"},
        {R"({"lat":2,"lon":3})", "missing field `ts`"},
        {R"({"ts":1,"lat":2})", "missing field `lon`"},
        {"[1,2]", "invalid length 2, expected struct RaceCutRoutePoint with 3 elements"},
        {"[1,2,3,4]", "invalid length 4, expected fewer elements in array"},
    });
    expect_value_outcomes<log_metadata::RaceCutLinePoint>({
        {"[]", "invalid length 0, expected struct RaceCutLinePoint with 2 elements"},
        {R"({"lat":1})", "missing field `lon`"},
    });
    // An integer literal is accepted for a floating-point member, unlike the quoted number
    // rejected above.
    auto integer_ts = json::decode_value<log_metadata::RaceCutRoutePoint>(parse_or_die(R"({"ts":5,"lat":1.5,"lon":2})"));
    ASSERT_TRUE(integer_ts);
    EXPECT_EQ(integer_ts->ts, 5.0);
    // Decoding from text rejects a repeated key instead of letting the later one win. The opening
    // brace, 193 member characters and the comma fill columns 1 to 195, so the second `"key"`
    // spans 196 to 200 and the error points at its closing quote.
    expect_text_outcomes<log_metadata::RaceCutFinishGap>({
        {gap_with(R"("key":"again")"), "duplicate field `key` at line 1 column 200"},
    });
}

TEST(RaceCutContractTest, FinishGapKeyPositions) {
    const std::string_view keys[] = {"key",        "beforeTs", "afterTs",        "estimatedTs",
                                     "beforePoint", "afterPoint", "estimatedPoint", "route",
                                     "recommendation", "choice", "requiresDecision"};
    // The expected index is the key's place in this list, which must follow the struct's member
    // order.
    for (std::size_t i = 0; i < std::size(keys); ++i) EXPECT_EQ(json::match_key<log_metadata::RaceCutFinishGap>(keys[i]), i) << keys[i];
    // Same length, other bytes.
    EXPECT_EQ(json::match_key<log_metadata::RaceCutFinishGap>("estimatedTs"), 3u);
    EXPECT_EQ(json::match_key<log_metadata::RaceCutFinishGap>("beforePoint"), 4u);
    // 11, the number of keys, means no match. Matching is case-sensitive and refuses a truncated
    // key, so adding a member changes this value too.
    EXPECT_EQ(json::match_key<log_metadata::RaceCutFinishGap>("Key"), 11u);
    EXPECT_EQ(json::match_key<log_metadata::RaceCutFinishGap>("recommendatio"), 11u);
}

}  // namespace
}  // namespace tillerwise::core::race_cut
