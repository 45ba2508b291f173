// Canonical SW2 column keys.

#include "sw2/keys.hpp"

#include <gtest/gtest.h>

namespace tillerwise::core::sw2 {
namespace {

// The plain key lowercases ASCII letters, turns each run of other characters into one underscore
// and drops underscores at both ends. The value key goes further and folds certain course and
// heading spellings into cog.
TEST(Sw2KeysTest, Canonicalisation) {
    struct Case {
        std::string_view input;
        std::string_view key;
        std::string_view value_key;
    };
    // In "a--__--b" six separators collapse to one underscore, giving a_b. The two UTF-8 bytes of
    // é likewise give one underscore, not two. The folding to cog goes by listed spellings:
    // gps_cog_deg becomes cog, but gps_cog stays itself.
    const Case cases[] = {
        {"Course Over Ground (M)", "course_over_ground_m", "cog"},
        {"GPS COG (deg)", "gps_cog_deg", "cog"},
        {"heading_mdss_deg", "heading_mdss_deg", "cog"},
        {"Boat Speed (kn)", "boat_speed_kn", "boat_speed_kn"},
        {" - ", "", ""},
        {"", "", ""},
        {"__x__", "x", "x"},
        {"a--__--b", "a_b", "a_b"},
        {"A1.B2", "a1_b2", "a1_b2"},
        {"caf\xc3\xa9x", "caf_x", "caf_x"},      // é counts as a separator
        {"a\xc3\xa9" "b", "a_b", "a_b"},
        {"\xe2\x80\x83TWS\xe2\x80\x83", "tws", "tws"},  // Unicode white space trimmed
        {"cog", "cog", "cog"},
        {"gps_cog", "gps_cog", "gps_cog"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(canonical_sw2_key(c.input), c.key) << c.input;
        EXPECT_EQ(canonical_sw2_value_key(c.input), c.value_key) << c.input;
        // Canonicalising twice must change nothing, since keys may pass through more than one
        // stage.
        EXPECT_EQ(canonical_sw2_key(c.key), c.key) << c.input;  // already canonical
    }
}

}  // namespace
}  // namespace tillerwise::core::sw2

namespace tillerwise::core::sw2 {
namespace {

TEST(Sw2KeysTest, CandidateCoreAndSailGpTests) {
    for (std::string_view key : {"swd", "leg", "rank", "race", "leader", "in_tack", "in_gybe", "leg_kind", "maneuver",
                                 "starboard", "wind_cross", "sailgp_leg", "in_maneuver", "tack_change", "sailgp_race",
                                 "sailgp_leg_kind", "head_to_wind_change"}) {
        EXPECT_TRUE(is_sw2_candidate_key(key)) << key;
    }
    // Candidate tests match whole lowercase keys, so "SWD" and "in_tack_" fail; callers have to
    // canonicalise first.
    for (std::string_view key : {"", "SWD", "legs", "tack", "sog", "in_tack_"}) EXPECT_FALSE(is_sw2_candidate_key(key)) << key;

    for (std::string_view key : {"timestamp", "latitude", "longitude"}) EXPECT_TRUE(is_sw2_core_key(key));
    for (std::string_view key : {"ts", "lat", "Timestamp"}) EXPECT_FALSE(is_sw2_core_key(key));

    // Here raw column names are accepted: "TRK RACE NUM" matches although it is not canonical. One
    // telling column is enough, but near misses such as "ca" without its digit are not.
    EXPECT_TRUE(is_sailgp_schema({"sog", "TRK RACE NUM"}));
    EXPECT_TRUE(is_sailgp_schema({"Boat Speed (km/h) 1"}));
    EXPECT_TRUE(is_sailgp_schema({"ca1"}));
    EXPECT_FALSE(is_sailgp_schema({"sog", "trk_race", "ca", "boat_speed_km_h"}));
    EXPECT_FALSE(is_sailgp_schema({}));
}

}  // namespace
}  // namespace tillerwise::core::sw2
