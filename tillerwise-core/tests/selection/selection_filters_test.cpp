// The filter state read from the advanced object, the filter key text, and the polar speed
// filter's row test.

#include "selection/filter_key.hpp"
#include "selection/filter_state.hpp"
#include "selection/polar_speed_filter.hpp"
#include "selection_fixture.hpp"

#include <gtest/gtest.h>

namespace tillerwise::core::selection {
namespace {

using testing::kNone;
using testing::parse_value;

// The literal goes through parse_value first, so malformed JSON fails the test there and reaches
// the state parser as a default Value. That reads as the default state, so a typo in a literal can
// look like a passing default check next to the parse failure.
SelectionFilterState state_of(std::string_view advanced) { return parse_selection_filter_state(parse_value(advanced)); }

TEST(SelectionFilterState, DefaultsAndReadRules) {
    const SelectionFilterState defaults;
    EXPECT_EQ(parse_selection_filter_state(json::Value()), defaults);
    // A value that is not an object gives the complete default state. Within an object a bad
    // member costs only its own field: lower-casing turns "ONLY" into "only", but " only" is not
    // trimmed, matches no known word and leaves "nofilter".
    EXPECT_EQ(state_of("[1,2]"), defaults);
    EXPECT_EQ(state_of(R"({"roundings":"ONLY"})").roundings, "only");
    EXPECT_EQ(state_of(R"({"roundings":" only"})").roundings, "nofilter");
    // The unknown maneuvers word "x" is the one member missing from the expected state, so it
    // falls back alone while its three neighbours are lower-cased and kept.
    EXPECT_EQ(state_of(R"({"legs":"UPWIND","tacks":"Port","maneuvers":"x","sailGpMode":"FOILING"})"),
              ([] {
                  SelectionFilterState s;
                  s.legs = "upwind";
                  s.tacks = "port";
                  s.sail_gp_mode = "foiling";
                  return s;
              }()));
    struct Number {
        std::string json;
        double before;
    };
    // Negative distances clamp to 0 and 12.5 rounds up to 13. A number written as a string is not
    // converted: "12" leaves the default of 100, which the key text below also shows as rb:100.
    for (const Number& n : std::vector<Number>{{"-5", 0}, {"12.5", 13}, {"\"12\"", 100}, {"7", 7}}) {
        EXPECT_EQ(state_of(R"({"roundBeforeM":)" + n.json + "}").round_before_m, n.before) << n.json;
    }
    // The slider is held within 0 to 100: 150 becomes 100 here and -3 becomes 0 in the next check.
    EXPECT_EQ(state_of(R"({"commonPolar":{"sliderPct":150}})").common_polar.slider_pct, 100);
    EXPECT_EQ(state_of(R"({"commonPolar":{"sliderPct":-3,"enabled":true,"mode":"TOP_PERCENTAGE","grouping":"boat"}})")
                  .common_polar,
              (SelectionCommonPolar{"top_percentage", "boat", 0, true}));
    // Only a JSON boolean switches the filter on; the number 1 leaves it off.
    EXPECT_EQ(state_of(R"({"commonPolar":{"enabled":1}})").common_polar.enabled, false);
    // Unicode lower-casing, trimming and sorting of the text lists.
    const auto lists = state_of(R"({"logMoments":["  Moment:Start ","moment:start","gun","MOMENT:ÉTÉ",3],)"
                                R"("sailGpTransitions":["H2H1","h1f","x"]})");
    // Both spellings of moment:start collapse to one entry after trimming and lower-casing, while
    // "gun" and the number 3 are dropped. The order is by bytes, so the accented é comes after s.
    EXPECT_EQ(lists.log_moments, (std::vector<std::string>{"moment:start", "moment:été"}));
    EXPECT_EQ(lists.sail_gp_transitions, (std::vector<std::string>{"h1f", "h2h1"}));
}

TEST(SelectionFilterState, ValueFilters) {
    // Nine entries go in and four come out, in their input order. Entries are dropped when the key
    // is not a string or has nothing left after normalizing ("--"), when no bound is given (tws),
    // when "between" has one bound (aws), or when the entry is not an object.
    const auto s = state_of(R"({"valueFilters":[
        {"key":"Boat Speed","mode":"between","min":12,"max":8},
        {"key":"sog","mode":"range","min":5},
        {"key":"--","min":1},
        {"key":"vmg","mode":"BELOW","min":4},
        {"key":"twa","mode":"below","min":4,"max":9},
        {"key":"aws","mode":"between","min":4},
        {"key":"tws"},
        {"key":3,"min":1},
        "sog"]})");
    // The members are min, max, key, mode. Swapped bounds are put in order, so 12 and 8 become 8
    // to 12, and the unknown mode "range" with a min becomes "above". For "below" the limit
    // belongs in max: vmg's lone min of 4 moves there, while twa keeps its own max of 9 and loses
    // the min.
    const std::vector<SelectionValueFilter> expected = {
        {8, 12, "boat_speed", "between"},
        {5, std::nullopt, "sog", "above"},
        {std::nullopt, 4, "vmg", "below"},
        {std::nullopt, 9, "twa", "below"},
    };
    EXPECT_EQ(s.value_filters, expected);
}

// The wind angle is set although the filters are at their defaults, so the tests can tell a key
// that leaves the wind out from one that writes it. The maneuver windows are given as pre, post,
// gap.
model::SelectionRequest key_request() {
    model::SelectionRequest r;
    r.revisions.points_revision = 7;
    r.wind_angle_deg = -90;
    r.filters.selected_race = "all";
    r.filters.selected_leg = "all";
    r.filters.polar.state_key = "off";
    r.filters.polar.angle_source = "atw";
    r.filters.maneuver.tack = {0, 0, 5};
    r.filters.maneuver.gybe = {0, 0, 5};
    return r;
}

TEST(SelectionFilterKey, DefaultTextAndItsParts) {
    model::SelectionRequest r = key_request();
    SelectionFilterState s;
    // With default filters the wind and the angle source are written as "na" despite the request's
    // -90 and "atw", so a change of wind does not change the key. Passing true still gives cp:off,
    // because the state has the common polar filter disabled.
    EXPECT_EQ(selection_filter_key(r, s, true),
              "v:7|w:na|ps:na|f:off|r:all|l:all|rl:0|af:legs:both|tacks:both|man:nofilter|lm:|sgt:|rnd:nofilter"
              "|rm:individual|rs:both|rb:100|ra:100|rt:20|ir:0|sgm:none|tg:5|gg:5|tp:0|tq:0|gp:0|gq:0|mdk:|vf:|cp:off");
    r.filters.race_legs_only = true;
    r.filters.maneuver.tack = {1.5, 2, 0.5};
    const std::string key = selection_filter_key(r, s, true);
    // Once the filters are not default, the wind is written as a full-circle angle with two
    // decimals: -90 becomes 270.00.
    EXPECT_EQ(key.substr(0, 28), "v:7|w:270.00|ps:atw|f:off|r:");
    // The window {1.5, 2, 0.5} is spread over tp, tq and tg. The gap is written as a whole number,
    // 0.5 as 1, while the pre time keeps its fraction.
    EXPECT_NE(key.find("|tg:1|gg:5|tp:1.5|tq:2|"), std::string::npos) << key;

    s.common_polar.enabled = true;
    s.value_filters = {{5, std::nullopt, "sog", "above"}, {1, 2.5, "bsp", "between"}};
    const std::string with = selection_filter_key(r, s, true);
    const std::string without = selection_filter_key(r, s, false);
    // Value filters keep their list order, sog before bsp, and a missing max leaves empty text
    // after the last colon. The polar part ends with the slider's default of 25, written with two
    // decimals.
    EXPECT_EQ(with.substr(with.find("|vf:")), "|vf:sog:above:5:,bsp:between:1:2.5|cp:top_percentage:boat:25.00");
    EXPECT_EQ(without.substr(without.find("|cp:")), "|cp:off");
    // With other filters already active, the last argument changes nothing but the cp part.
    EXPECT_EQ(with.substr(0, with.find("|cp:")), without.substr(0, without.find("|cp:")));

    // The common polar filter alone makes the filters non-default.
    model::SelectionRequest plain = key_request();
    SelectionFilterState cp;
    cp.common_polar.enabled = true;
    EXPECT_EQ(selection_filter_key(plain, cp, true).substr(0, 12), "v:7|w:270.00");
    // Passing false also keeps the enabled polar filter out of the default test, so the wind goes
    // back to "na".
    EXPECT_EQ(selection_filter_key(plain, cp, false).substr(0, 8), "v:7|w:na");

    plain.options.exact_rounding_event = model::SelectionRoundingEventRef{"3", 2, 2.5, "windward"};
    const std::string exact = selection_filter_key(plain, SelectionFilterState{}, true);
    // The exact rounding event is appended after cp, so a request without one keeps its text
    // unchanged. Its third member, 2.5, is written as the whole number 3.
    EXPECT_TRUE(exact.ends_with("|cp:off|exact:3:2>3:windward")) << exact;
}

// One row per case: sog, cog (wind 0, atw source).
double rows_passing(const std::string& speed_filter, std::vector<double> sog, std::vector<double> cog,
                    double wind = 0, std::string angle_source = "atw") {
    std::map<std::string, std::vector<double>> values = {{"sog", sog}};
    // An empty cog list leaves the column out altogether, so the cases without a course test a log
    // that has no angle.
    if (!cog.empty()) values["cog"] = cog;
    auto s = testing::session_of({{.id = "a", .rows = sog.size(), .values = values}});
    model::SelectionPolarFilter polar{"on", std::move(angle_source), parse_value(speed_filter)};
    double count = 0;
    // Intervals are half-open, so the sum of end minus start is the number of passing rows.
    for (const RowInterval& iv : polar_speed_filter_rows(s.logs().front(), polar, wind)) count += iv.end - iv.start;
    return count;
}

// Checks are by row count, not by which rows pass, so a case needs inputs where the wrong rows
// would give another count.
TEST(SelectionPolarSpeedFilter, Conditions) {
    struct Case {
        std::string filter;
        std::vector<double> sog;
        std::vector<double> cog;
        double passing;
    };
    // The centre angle is absolute, so the one circle stands for two, mirrored on port and
    // starboard.
    const std::string circle = R"({"filters":[{"type":"circle","centerAbsAtwDeg":45,"centerSogKn":10,"radiusKn":2}]})";
    // The zero-radius circle still takes 5.05 for a centre of 5 but not 5.2, so there is a small
    // tolerance. An empty filters list still demands a speed and drops the missing one, whereas an
    // object without that list, or null, lets all rows through. Plain modes include the threshold
    // and strict ones exclude it; without a mode, "above" applies. Entries with a text threshold,
    // an unknown type or no object are ignored. A threshold of -90 counts as 90, so course 280
    // (angle 80) passes and 100 does not.
    const std::vector<Case> cases = {
        // angle = wind - cog: 45 (cog -45 = 315) on the port centre, -45 on the starboard one, 0 off both
        {circle, {10, 10, 2}, {315, 45, 0}, 2},
        {R"({"filters":[{"type":"circle","centerAbsAtwDeg":0,"centerSogKn":5,"radiusKn":0}]})", {5, 5.05, 5.2}, {0, 0, 0}, 2},
        {R"({"filters":[{"type":"vmg","thresholdKn":0}]})", {5, 6}, {}, 0},  // no angle
        {R"({"filters":[{"type":"sog","thresholdKn":3}]})", {5, 2}, {}, 1},
        {R"({"filters":[]})", {5, kNone}, {}, 1},
        {R"({"other":1})", {kNone, 1}, {}, 2},
        {"null", {kNone}, {}, 1},
        {R"({"filters":[{"type":"sog","mode":"STRICT_BELOW","thresholdKn":12}]})", {11.9, 12}, {}, 1},
        {R"({"filters":[{"type":"sog","mode":"below","thresholdKn":12}]})", {11.9, 12, 12.1}, {}, 2},
        {R"({"filters":[{"type":"sog","mode":"strict_above","thresholdKn":12}]})", {12, 12.1}, {}, 1},
        {R"({"filters":[{"type":"sog","thresholdKn":"12"},{"type":"x"},3]})", {1}, {}, 1},
        // vmg = |s cos a|: a = 60 gives half the speed
        {R"({"filters":[{"type":"vmg","thresholdKn":2.5}]})", {5, 4}, {300, 300}, 1},
        {R"({"filters":[{"type":"atw","thresholdAbsDeg":-90,"mode":"below"}]})", {5, 5, 5}, {100, 280, 0}, 2},
    };
    for (const Case& c : cases) EXPECT_EQ(rows_passing(c.filter, c.sog, c.cog), c.passing) << c.filter;
    // wind 10, cog 200: -190 folds to 170; wind 350, cog 10: 340 folds to -20.
    EXPECT_EQ(rows_passing(R"({"filters":[{"type":"atw","thresholdAbsDeg":170,"mode":"above"}]})", {5}, {200}, 10), 1);
    EXPECT_EQ(rows_passing(R"({"filters":[{"type":"atw","thresholdAbsDeg":20,"mode":"below"}]})", {5}, {10}, 350), 1);
    // A metric source is the angle itself: 10 here, against -20 from the course.
    const std::string above15 = R"({"filters":[{"type":"atw","thresholdAbsDeg":15}]})";
    EXPECT_EQ(rows_passing(above15, {5}, {10}, 350), 1);
    EXPECT_EQ(rows_passing(above15, {5}, {10}, 350, "metric:cog"), 0);
}

}  // namespace
}  // namespace tillerwise::core::selection
