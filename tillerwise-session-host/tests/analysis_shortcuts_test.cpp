// Analysis shortcut plans for the keys "c" and "r".

#include "analysis_shortcuts/analysis_shortcuts.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tillerwise::host::analysis_shortcuts {
namespace {

// Every flag is false, so no log is open. With a known key that state still yields a plan, as the
// first case of the next test shows, so an error here proves that the key is checked first. The
// list covers upper case, a repeated letter and the empty key.
TEST(AnalysisShortcutsTest, UnknownKeysFailBeforeTheOpenLogsCheck) {
    for (const char* key : {"C", "R", "x", "cc", ""}) {
        auto p = plan(key, false, false, false, false);
        ASSERT_FALSE(p) << key;
        EXPECT_EQ(p.error(), "unsupported analysis shortcut");
    }
}

TEST(AnalysisShortcutsTest, Plans) {
    struct Case {
        const char* key;
        bool open, filters, track, coloring;
        const char* json;
    };
    const std::string head = R"({"contractName":"TillerwiseAnalysisShortcutPlan","contractVersion":1,)";
    // With no log open, "r" is unhandled even though filters are set. With one open it resets the
    // whole filter patch and asks for a wind recompute. For "c", active filters come first: they
    // are cleared and the coloring stays null, meaning unchanged, although it is on. Only without
    // filters does "c" switch the coloring off, and without a track it does nothing.
    const Case cases[] = {
        {"r", false, true, true, true,
         R"("handled":false,"filterPatch":{},"percentileColoringEnabled":null,"recomputeWind":false,"dismissFilters":false})"},
        {"r", true, false, false, true,
         R"("handled":true,"filterPatch":{"commonPolarEnabled":false,"commonPolarSliderPct":25,"legs":"both",)"
         R"("logMoments":[],"maneuvers":"nofilter","polarSpeedFilters":[],"polarStateKey":"off","raceLegsOnly":false,)"
         R"("roundingSide":"both","roundings":"nofilter","sailGpInRaceOnly":false,"sailGpMode":"none",)"
         R"("selectedRace":"all","tacks":"both","valueFilters":[]},"percentileColoringEnabled":null,)"
         R"("recomputeWind":true,"dismissFilters":true})"},
        {"c", true, true, true, true,
         R"("handled":true,"filterPatch":{"maneuvers":"nofilter","roundings":"nofilter"},)"
         R"("percentileColoringEnabled":null,"recomputeWind":false,"dismissFilters":true})"},
        {"c", true, false, true, true,
         R"("handled":true,"filterPatch":{},"percentileColoringEnabled":false,"recomputeWind":false,"dismissFilters":false})"},
        {"c", true, false, false, true,
         R"("handled":false,"filterPatch":{},"percentileColoringEnabled":null,"recomputeWind":false,"dismissFilters":false})"},
    };
    for (const auto& c : cases) {
        auto p = plan(c.key, c.open, c.filters, c.track, c.coloring);
        // Stops the test before a failed plan is dereferenced. The comparison below is an EXPECT,
        // so one wrong plan does not hide the later cases; it compares whole text, so field order
        // and spacing count.
        ASSERT_TRUE(p);
        EXPECT_EQ(analysis_shortcut_plan_json(*p), head + c.json) << c.key;
    }
}

}  // namespace
}  // namespace tillerwise::host::analysis_shortcuts
