/*
 * Runs a table of old and new settings payloads through settings_refresh_ids and compares the
 * surface ids it returns with an expected list. Each row goes through refresh, which parses both
 * texts and passes a null pointer when there is no previous value. The results are compared as
 * whole vectors, so the order of the ids counts as well as their presence. Rows that expect every
 * surface compare against the list from refresh_surface_ids instead of spelling it out.
 */
#include "application_read/settings_refresh.hpp"

#include "json/value.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tillerwise::host::application_read {
namespace {

namespace json = core::json;
using Ids = std::vector<std::string>;

// `previous` "-" stands for no previous value.
Ids refresh(std::string_view feature, std::string_view previous, std::string_view next) {
    // Both texts must be valid JSON, since the parsed values are dereferenced below. ASSERT_TRUE
    // cannot stand here because this helper returns a value.
    auto n = json::parse(next);
    EXPECT_TRUE(n) << next;
    if (previous == "-") return settings_refresh_ids(feature, nullptr, *n);
    auto p = json::parse(previous);
    EXPECT_TRUE(p) << previous;
    // p and n are locals, and the ids come back by value, so the pointer is only needed during
    // this call.
    return settings_refresh_ids(feature, &*p, *n);
}

TEST(SettingsRefreshTest, PayloadWholeValueAndMaintainedFeatures) {
    const Ids all(refresh_surface_ids().begin(), refresh_surface_ids().end());
    // The count is pinned, so adding or removing a surface stops the test here, before the rows
    // that expect all of them.
    ASSERT_EQ(all.size(), 16u);
    const Ids none;
    struct Case {
        std::string_view feature, previous, next;
        Ids expected;
    };
    // Some rows hold fine distinctions. An absent portStarboardSplit becoming false refreshes the
    // table, so absent and false differ. For graph, 1 becoming 1.0 is a change although the
    // numbers are equal. In the first picker row videoValues changes too, yet only boxplot and xy
    // are expected.
    const Case cases[] = {
        {"table", R"({"fontSizePx":12,"aggregateMode":"avg"})", R"({"fontSizePx":14,"aggregateMode":"avg"})", none},
        {"table", R"({"sortMetricKey":null})", R"({"sortMetricKey":"sog"})", {"table"}},
        {"table", R"({})", R"({"portStarboardSplit":false})", {"table"}},
        {"table", "-", R"({"fontSizePx":14})", none},
        {"xy", R"({"displayMode":"dots","dotAlpha":0.4})", R"({"displayMode":"dots","dotAlpha":0.9})", none},
        {"xy", R"({"displayMode":"dots"})", R"({"displayMode":"heatmap"})", {"xy"}},
        {"graph", R"({"smoothingSeconds":1})", R"({"smoothingSeconds":1.0})", {"graph"}},
        {"graph", R"({"smoothingSeconds":1.0})", R"({"smoothingSeconds":1.0})", none},
        {"display", "-", R"({"speedUnit":"kn"})", all},
        {"display", R"({"speedUnit":"kn","appLightMode":true})", R"({"speedUnit":"kn","appLightMode":false})", none},
        {"track", R"({"a":1})", R"({"a":1})", none},
        {"track", R"({"a":1})", R"({"a":2})", {"track"}},
        {"track", "-", R"({"a":1})", {"track"}},
        {"filters", R"({"a":1})", R"({"a":2})", all},
        {"boat", R"({"showHeel":true})", R"({"showHeel":false})", none},
        {"video", "-", R"({"a":1})", none},
        {"picker", R"({"pickers":{"xyXValueKey":"sog","boxplotSortValueKey":"vmg","videoValues":[]}})",
         R"({"pickers":{"xyXValueKey":"heel","boxplotSortValueKey":"sog","videoValues":["x"]}})", {"boxplot", "xy"}},
        {"picker", R"({"pickers":{"maneuverValues":["sog"],"maneuverTrackBoat":"__all"}})",
         R"({"pickers":{"maneuverValues":["vmg"],"maneuverTrackBoat":"a"}})",
         {"maneuvers-graph", "maneuvers-list", "maneuvers-summary", "maneuvers-track"}},
        {"picker", "-", R"({"pickers":{"graphValues":["sog"],"trackColorValueKey":"vmg"}})", {"graph", "track"}},
        {"picker", R"({"revision":1})", R"({"pickers":{"raceValues":[]}})", {"race"}},
        {"maneuvers", R"({"track":{"thinOpacity":0.4,"sameSide":false}})", R"({"track":{"thinOpacity":0.9,"sameSide":false}})",
         none},
        {"maneuvers", R"({"track":{"sameSide":false}})", R"({"track":{"sameSide":true}})", {"maneuvers-track"}},
        {"maneuvers", R"({"sortKey":"time"})", R"({"sortKey":"loss"})", {"maneuvers-list", "maneuvers-summary"}},
        {"maneuvers", R"({"selectedDrawMode":"emphasize"})", R"({"selectedDrawMode":"selected_only"})",
         {"maneuvers-graph", "maneuvers-track"}},
        {"maneuvers", "-", R"({"activeType":"tack"})",
         {"maneuvers-graph", "maneuvers-list", "maneuvers-summary", "maneuvers-track"}},
        {"maneuvers", "-", R"({"fontSizePx":12})", none},
    };
    // The message repeats the feature and both payloads, because all rows share this one
    // assertion.
    for (const Case& c : cases) {
        EXPECT_EQ(refresh(c.feature, c.previous, c.next), c.expected) << c.feature << " " << c.previous << " -> " << c.next;
    }
}

}  // namespace
}  // namespace tillerwise::host::application_read
