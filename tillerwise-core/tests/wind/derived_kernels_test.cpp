// The derived value kernels, the SailGP platform mode and the port/starboard key pairs.

#include "auto_derived/derived_kernels.hpp"
#include "portstarboard_aliases/portstarboard_aliases.hpp"
#include "wind/sailgp_mode.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace tillerwise::core {
namespace {

// Checks small fixed cases whose expected results stand beside the input. The kernel tests turn
// most series into text through entries, so empty rows, values and the point count are compared at
// once. The changes table runs each case with double and with float values. The platform mode and
// the key pairs are mostly tested as tables too, where NaN, nullopt or an empty list means no
// result.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Entries as text ("-" for empty) for a compact comparison.
std::string entries(const auto_derived::DerivedSeries& s) {
    std::string out;
    for (float v : s.values) {
        if (!out.empty()) out += ' ';
        // The cast drops fractions, so cases need whole results that fit in an int; a difference
        // below one would not show.
        out += std::isnan(v) ? std::string("-") : std::to_string(static_cast<int>(v));
    }
    return out + " | " + std::to_string(s.point_count);
}

using V = std::vector<double>;

// The entries are milliseconds, one second apart: seconds(3) gives 1000, 2000, 3000. The default
// start is not 0, which the search for changes treats like a missing first time.
std::vector<double> seconds(std::size_t n, double first = 1000) {
    std::vector<double> t(n);
    for (std::size_t i = 0; i < n; ++i) t[i] = first + 1000.0 * static_cast<double>(i);
    return t;
}

TEST(DerivedKernels, TravelAndRate) {
    using auto_derived::compute_rate_series;
    using auto_derived::compute_travel_series;
    const std::vector<double> t3 = {0, 1000, 2000};
    // Travel is per minute and sits on the later row: 10 in 1000 ms is 600, and 20 is 1200. Rate
    // is per second and sits on the earlier row, so the empty entry moves from the first place to
    // the last.
    EXPECT_EQ(entries(compute_travel_series(3, t3, V{0, 10, 30}, false)), "- 600 1200 | 2");
    EXPECT_EQ(entries(compute_rate_series(3, t3, V{0, 10, 30}, false)), "10 20 - | 2");
    // Angular: the short way round across north.
    EXPECT_EQ(entries(compute_rate_series(2, V{0, 1000}, V{350, 10}, true)), "20 - | 1");
    // From 350 to 10 is 20 degrees across north, not 340 back, and 20 in one second is 1200 per
    // minute.
    EXPECT_EQ(entries(compute_travel_series(2, V{0, 1000}, V{350, 10}, true)), "- 1200 | 1");
    // The step is always the adjacent one; the look-back finds row 0.
    EXPECT_EQ(entries(compute_travel_series(4, V{0, 1000, 2000, 3000}, V{0, kNan, kNan, 6}, false)), "- - - 360 | 1");
    // A value 20 rows back is out of reach.
    std::vector<double> far(21, kNan);
    far[0] = 0;
    // Row 20 looks back over rows 19 to 1, all empty, and so never reaches the value in row 0.
    far[20] = 5;
    EXPECT_EQ(compute_travel_series(21, seconds(21), far, false).point_count, 0u);
    // Equal times give nothing; n = 0 and n = 1.
    EXPECT_EQ(entries(compute_travel_series(2, V{5, 5}, V{1, 2}, false)), "- - | 0");
    EXPECT_EQ(entries(compute_rate_series(2, V{5, 5}, V{1, 2}, false)), "- - | 0");
    EXPECT_EQ(compute_travel_series(0, V{}, V{}, false).values.size(), 0u);
    EXPECT_EQ(entries(compute_rate_series(1, V{0}, V{3}, false)), "- | 0");
    // Unlike travel and rate, the change series counts a lone value as a point and gives it 0,
    // because only missing values are left empty.
    EXPECT_EQ(entries(auto_derived::compute_changes_series(1, V{0}, V{3}, false, 1, 0, 1)), "0 | 1");
    // A buffer shorter than n is left as it is.
    std::vector<float> two = {7, 7};
    // Three rows do not fit in two entries, so each kernel must return 0 before it writes
    // anything; the 7s show a partial write.
    const std::span<float> out(two);
    EXPECT_EQ(auto_derived::compute_travel_series_into(3, t3, V{0, 10, 30}, false, out), 0u);
    EXPECT_EQ(auto_derived::compute_rate_series_into(3, t3, V{0, 10, 30}, false, out), 0u);
    EXPECT_EQ(auto_derived::compute_changes_series_into(3, t3, V{0, 10, 30}, false, 1, 0, 1, out), 0u);
    EXPECT_EQ(two, (std::vector<float>{7, 7}));
}

// A turn is marked at its own row, but only once a later row confirms it. In the frequency case
// the low at row 8 is the last row, so it stays 0.
TEST(DerivedKernels, ChangesTable) {
    struct Case {
        const char* name;
        std::vector<double> times;
        std::vector<double> values;
        bool angular;
        double min_peak, min_time, frequency;
        std::string expected;
    };
    // In the zigzag, row 3 confirms the low at row 2, and the search for a high then starts afresh
    // at row 4. The 5 in row 3 is therefore passed over and the next mark falls on row 5. With a
    // minimum time of 2500, the triangle's high is confirmed at 7000 ms; the low at 9000 comes
    // only 2000 ms later, so it is not marked.
    const std::vector<Case> cases = {
        {"zigzag", seconds(11), {0, 5, 0, 5, 0, 5, 0, 5, 0, 5, 0}, false, 1, 0, 1, "0 0 60 0 0 60 0 0 60 0 0 | 11"},
        {"triangle", seconds(11), {0, 1, 2, 3, 4, 3, 2, 1, 0, 1, 2}, false, 1, 0, 1, "0 0 0 0 60 0 0 0 60 0 0 | 11"},
        {"minimum time", seconds(11), {0, 1, 2, 3, 4, 3, 2, 1, 0, 1, 2}, false, 1, 2500, 1,
         "0 0 0 0 60 0 0 0 0 0 0 | 11"},
        {"frequency 25", seconds(9), {10, 20, 10, 20, 10, 20, 10, 20, 10}, false, 1, 0, 25,
         "0 0 1500 0 0 1500 0 0 0 | 9"},
        {"across north", seconds(9), {350, 355, 5, 15, 10, 0, 350, 340, 350}, true, 1, 0, 1, "0 0 0 60 0 0 0 60 0 | 9"},
        {"peak too small", seconds(5, 0), {0, 5, 0, 5, 0}, false, 6, 0, 1, "0 0 0 0 0 | 5"},
        {"frequency 0 marks 60", seconds(11), {0, 5, 0, 5, 0, 5, 0, 5, 0, 5, 0}, false, kNan, kNan, 0,
         "0 0 60 0 0 60 0 0 60 0 0 | 11"},
        {"gaps stay empty", seconds(4), {1, kNan, 3, kNan}, false, 1, 0, 1, "0 - 0 - | 2"},
    };
    // The row count comes from the values, so each case needs a time for every value.
    for (const Case& c : cases) {
        EXPECT_EQ(entries(auto_derived::compute_changes_series(c.values.size(), c.times, c.values, c.angular, c.min_peak,
                                                               c.min_time, c.frequency)),
                  c.expected)
            << c.name;
        // Float values read in place give the same marks.
        const std::vector<float> narrow(c.values.begin(), c.values.end());
        EXPECT_EQ(entries(auto_derived::compute_changes_series(narrow.size(), c.times, std::span<const float>(narrow),
                                                               c.angular, c.min_peak, c.min_time, c.frequency)),
                  c.expected)
            << c.name << " (float)";
    }
}

TEST(DerivedKernels, SampleRate) {
    // Steps of 100 ms give 10 Hz. Equal times, a single row and a 3000 ms step, which is slower
    // than 1 Hz, all give 1.
    EXPECT_EQ(auto_derived::sample_rate_hz(4, std::vector<double>{0, 100, 200, 300}), 10);
    EXPECT_EQ(auto_derived::sample_rate_hz(3, std::vector<double>{0, 0, 0}), 1);
    EXPECT_EQ(auto_derived::sample_rate_hz(2, std::vector<double>{0, 3000}), 1);
    EXPECT_EQ(auto_derived::sample_rate_hz(1, std::vector<double>{0}), 1);
}

TEST(SailGpMode, RuleTable) {
    struct Case {
        double a, b, expected;
    };
    // With b at 399, an a of exactly 4 gives no mode, while 3.9 gives 1 and 4.1 gives 2. A
    // non-finite input on either side gives NaN.
    const std::vector<Case> cases = {{3.9, 399, 1}, {4, 399, kNan}, {4.1, 399, 2}, {9, 800, 3},   {9.5, 650, 2},
                                     {12, 750, 3},  {16, 850, 2},   {16, 900, 3},  {2, 400, 3},   {kNan, 100, kNan},
                                     {5, std::numeric_limits<double>::infinity(), kNan}};
    for (const Case& c : cases) {
        const double got = wind::sail_gp_platform_mode_value(c.a, c.b);
        // NaN needs its own branch, because EXPECT_EQ on two NaNs fails.
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(got)) << c.a << "," << c.b;
        } else {
            EXPECT_EQ(got, c.expected) << c.a << "," << c.b;
        }
    }
}

TEST(PortStarboardAliases, CleanAndReplace) {
    using namespace portstarboard_aliases;
    // Letters become lower case, each run of other characters becomes one underscore, and
    // underscores at the ends are dropped.
    EXPECT_EQ(clean_key("  Heel  Port (deg) "), "heel_port_deg");
    EXPECT_EQ(clean_key("__Rudder--Angle__"), "rudder_angle");
    // The bytes of a non-ASCII letter act as separators: the leading one disappears and the inner
    // one leaves an underscore.
    EXPECT_EQ(clean_key("\xC3\x85ngstr\xC3\xB6m"), "ngstr_m");
    struct Case {
        const char* key;
        const char* replacement;
        std::optional<std::string> expected;
    };
    // The side word may be joined to the word before it. A full side name then replaces it in
    // place, as in rudderstbd_angle, while ww and lw gain an underscore, as in rudder_lw_angle. A
    // key that is only the side word, or starts with it, gives nullopt.
    const std::vector<Case> cases = {
        {"heel_port", "stbd", "heel_stbd"},           {"heel_port", "ww", "heel_ww"},
        {"rudder_port_angle", "stbd", "rudder_stbd_angle"}, {"rudderport_angle", "stbd", "rudderstbd_angle"},
        {"rudderport_angle", "lw", "rudder_lw_angle"}, {"heelport", "starboard", "heelstarboard"},
        {"heelport", "ww", "heel_ww"},                 {"port", "stbd", std::nullopt},
        {"port_heel", "stbd", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(replace_semantic_side_token(c.key, "port", c.replacement), c.expected) << c.key << " " << c.replacement;
    }
    EXPECT_EQ(replace_alias_pattern("rake_p_deg", "_p_", "_s_"), "rake_s_deg");
    EXPECT_EQ(replace_alias_pattern("rake_p", "_p", "_s"), "rake_s");
    // The pattern _p must end the key here; in rake_pp another letter follows it, so nothing is
    // replaced.
    EXPECT_EQ(replace_alias_pattern("rake_pp", "_p", "_s"), std::nullopt);
}

TEST(PortStarboardAliases, PairsTable) {
    using namespace portstarboard_aliases;
    using G = PortStarboardGroup;
    struct Case {
        const char* name;
        std::vector<std::string> keys;
        std::vector<G> expected;
    };
    // A group lists the port, starboard, ww and lw keys in that order, whatever the input order.
    // One port key can pair with both starboard spellings, giving two groups, and Heel Starboard
    // appears in its cleaned form. A key without its partner gives no group.
    const std::vector<Case> cases = {
        {"marker infix", {"rake_p_deg", "rake_s_deg"}, {G{"rake_p_deg", "rake_s_deg", "rake_ww_deg", "rake_lw_deg"}}},
        {"partner missing", {"rake_p_deg"}, {}},
        {"semantic, both spellings",
         {"heel_stbd", "heel_port", "Heel Starboard"},
         {G{"heel_port", "heel_stbd", "heel_ww", "heel_lw"}, G{"heel_port", "heel_starboard", "heel_ww", "heel_lw"}}},
        {"never paired prefixes", {"fb_rake_p", "fb_rake_s", "but_heel_port", "but_heel_stbd"}, {}},
        {"marker ending", {"foil_p", "foil_s"}, {G{"foil_p", "foil_s", "foil_ww", "foil_lw"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(build_port_starboard_pairs(c.keys), c.expected) << c.name;
    // Candidates do not need their partner.
    EXPECT_EQ(portstarboard_alias_candidates({"length_rh_p_mm"}),
              (std::vector<G>{G{"length_rh_p_mm", "length_rh_s_mm", "length_rh_ww_mm", "length_rh_lw_mm"}}));
}

}  // namespace
}  // namespace tillerwise::core
