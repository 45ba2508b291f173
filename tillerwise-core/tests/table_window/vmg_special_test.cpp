// VMG progress fragment by fragment, and the table's computed columns: keys, steps across
// sequence gaps, maneuver spacing, ranks and the whole-leg test.

#include "table_fixture.hpp"

#include "windows/table_window/special_columns.hpp"
#include "windows/table_window/vmg_progress.hpp"

#include <gtest/gtest.h>

namespace tillerwise::core::session {
using namespace windows;

using namespace model;

namespace {

using testing::ChartColumn;
using testing::kNoValue;

// A log with its own positions and sequence numbers (0, 1, 2, ... unless given).
CoreSession positioned(const std::vector<double>& ts, const std::vector<float>& x, const std::vector<float>& y,
                       std::vector<ChartColumn> columns, std::vector<int32_t> seq = {}) {
    portable_state::LeanLogSnapshot log = testing::table_log("a", "Alpha", 1, ts, columns);
    for (auto& buffer : log.buffers) {
        if (buffer.id == "core:x:values") buffer = portable_state::PackedBuffer::of("core:x:values", x);
        if (buffer.id == "core:y:values") buffer = portable_state::PackedBuffer::of("core:y:values", y);
        if (buffer.id == "core:seq:values" && !seq.empty()) buffer = portable_state::PackedBuffer::of("core:seq:values", seq);
    }
    return testing::restore(testing::chart_snapshot({log}));
}

VmgProgressStats measure(const CoreSession& s, std::vector<VmgMarkTarget> targets = {}, bool split = false,
                         double wind = 0) {
    const ResidentLeanLog& log = *s.log(s.handle_order().front());
    const std::vector<RowRange> spans = {{0, log.length}};
    return measure_vmg_progress(log, spans, targets, split, wind);
}

TEST(VmgProgress, Fragments) {
    // 1 s apart, 10 m north, wind 0: one fragment.
    auto north = positioned({0, 1000}, {0, 0}, {0, 10}, {});
    VmgProgressStats s = measure(north);
    EXPECT_DOUBLE_EQ(*s.progress, 10.0);
    EXPECT_DOUBLE_EQ(s.eligible_seconds, 1.0);
    EXPECT_DOUBLE_EQ(*s.vmg_knots, 19.43844492);
    EXPECT_EQ(s.wind_axis_fragment_count, 1u);
    EXPECT_EQ(progress_diagnostic_for_log("a", s).source, "wind_axis_fallback");
    // Wind from the east: the northward leg gains nothing.
    EXPECT_NEAR(*measure(north, {}, false, 90).progress, 0.0, 1e-9);

    // seq 5, 7: two single-sample fragments, both rejected.
    auto gap = positioned({0, 1000}, {0, 0}, {0, 10}, {}, {5, 7});
    s = measure(gap);
    EXPECT_EQ(s.rejected_fragment_count, 2u);
    EXPECT_FALSE(s.progress.has_value());
    EXPECT_EQ(progress_diagnostic_for_log("a", s).source, "insufficient_geometry");

    // Equal times: duration 0.
    EXPECT_EQ(measure(positioned({0, 0}, {0, 0}, {0, 10}, {})).rejected_fragment_count, 1u);

    // Downwind legs count sailing away from the wind.
    auto down = positioned({0, 1000}, {0, 0}, {0, -10}, {{"leg_kind", {-1, -1}}});
    EXPECT_DOUBLE_EQ(*measure(down).progress, 10.0);

    // Leg kind 2 with a mark: 20 m closer whatever the wind.
    auto mark = positioned({0, 2000}, {0, 0}, {0, 20}, {{"leg", {1, 1}}, {"leg_kind", {2, 2}}});
    s = measure(mark, {{1, 0, 50}}, false, 123);
    EXPECT_NEAR(*s.progress, 20.0, 1e-9);
    EXPECT_EQ(s.exact_target_fragment_count, 1u);
    EXPECT_EQ(progress_diagnostic_for_log("a", s).source, "exact_target");

    // Leg kind 0 changes nothing; no valid kind is measured on the wind axis.
    s = measure(positioned({0, 1000}, {0, 0}, {0, 10}, {{"leg_kind", {0, 0}}}));
    EXPECT_EQ(s.eligible_fragment_count + s.rejected_fragment_count + s.wind_axis_fragment_count, 0u);

    // No positions: nothing at all.
    auto flat = positioned({0, 1000}, {0, 0}, {0, 10}, {});
    ResidentLeanLog& log = *flat.log_mut(flat.handle_order().front());
    std::erase_if(log.columns, [](const ResidentMetricColumn& c) { return c.key == "x"; });
    log.rebuild_metric_index();
    s = measure(flat);
    EXPECT_EQ(s.eligible_fragment_count + s.rejected_fragment_count, 0u);
}

TEST(VmgProgress, SideSplit) {
    // Steps alternate sides by their later row: starboard 1, port 0, starboard 1.
    auto zig = positioned({0, 1000, 2000, 3000}, {0, 0, 0, 0}, {0, 10, 30, 60}, {{"starboard", {0, 1, 0, 1}}});
    VmgProgressStats s = measure(zig, {}, true);
    EXPECT_DOUBLE_EQ(*s.progress, 60.0);
    EXPECT_DOUBLE_EQ(*s.starboard_progress, 40.0);
    EXPECT_DOUBLE_EQ(*s.port_progress, 20.0);
    EXPECT_DOUBLE_EQ(s.starboard_seconds, 2.0);
    EXPECT_DOUBLE_EQ(*s.port_vmg_knots, 20.0 * 1.943844492);
}

TEST(VmgProgress, LegsCompareAsRoundedIntegers) {
    // Legs 0.8 and 1.2 are both leg 1 (one fragment of two rows); 1.6 is leg 2, alone.
    auto legs = positioned({0, 1000, 2000}, {0, 0, 0}, {0, 10, 20}, {{"leg", {0.8, 1.2, 1.6}}, {"leg_kind", {1, 1, 1}}});
    VmgProgressStats s = measure(legs);
    EXPECT_EQ(s.eligible_fragment_count, 1u);
    EXPECT_EQ(s.rejected_fragment_count, 1u);
    EXPECT_DOUBLE_EQ(*s.progress, 10.0);
}

TEST(TableSpecialColumns, Keys) {
    EXPECT_EQ(normalize_table_key(" !startrank "), "!StartRank");
    EXPECT_EQ(normalize_table_key("!UPDIST"), "!Progress");
    EXPECT_EQ(normalize_table_key("Boat Speed"), "boat_speed");
    EXPECT_EQ(table_special_column_format("!NetRank")->point_mode, "signed_integer");
    EXPECT_FALSE(table_special_column_format("sog").has_value());
    TableSpecialValues none;
    EXPECT_FALSE(table_special_value(none, "sog").has_value());
    ASSERT_TRUE(table_special_value(none, "!Time").has_value());
    EXPECT_FALSE(table_special_value(none, "!Time")->has_value());
}

TEST(TableSpecialColumns, StepsManeuversAndRanks) {
    // Maneuvers at 1 s, 11 s (10 s after the counted one: not again)
    // and 24 s (13 s later: again). Row 4's time goes back: no time, but its distance counts.
    auto s = positioned({0, 1000, 11000, 24000, 23000}, {0, 1, 2, 3, 4}, {0, 0, 0, 0, 0},
                        {{"maneuver", {0, 1, 1, 1, 0}}, {"rank", {kNoValue, 4, 3, 2, kNoValue}}});
    const ResidentLeanLog& log = *s.log(s.handle_order().front());
    TableSpecialKeys keys{true, true, true, true, false};
    const std::vector<RowRange> spans = {{0, 5}};
    TableSpecialValues v = measure_table_special_values(log, spans, {}, "kn", keys);
    EXPECT_DOUBLE_EQ(*v.time, 24000.0);
    EXPECT_DOUBLE_EQ(*v.mans, 2.0);
    EXPECT_DOUBLE_EQ(*v.dist, 4.0);
    EXPECT_DOUBLE_EQ(*v.start_rank, 4.0);
    EXPECT_DOUBLE_EQ(*v.end_rank, 2.0);
    EXPECT_DOUBLE_EQ(*v.net_rank, 2.0);

    // A maneuver row is one whose value rounds half away from zero to 1.
    auto rounded = positioned({0, 13000, 26000, 39000, 52000}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0},
                              {{"maneuver", {0, 0.5, 1.49, 1.5, 0.49}}});
    EXPECT_DOUBLE_EQ(*measure_table_special_values(*rounded.log(rounded.handle_order().front()), spans, {}, "kn", keys).mans,
                     2.0);

    auto gap = positioned({0, 1000, 2000}, {0, 1, 2}, {0, 0, 0}, {{"rank", {kNoValue, 7, kNoValue}}}, {0, 1, 3});
    const ResidentLeanLog& g = *gap.log(gap.handle_order().front());
    const std::vector<RowRange> all = {{0, 3}};
    v = measure_table_special_values(g, all, {}, "kn", keys);
    EXPECT_DOUBLE_EQ(*v.time, 1000.0);
    EXPECT_DOUBLE_EQ(*v.dist, 1.0);
    EXPECT_DOUBLE_EQ(*v.net_rank, 0.0);
}

TEST(TableSpecialColumns, WholeLeg) {
    auto s = positioned({0, 1000, 2000, 3000, 4000, 5000}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0},
                        {{"leg", {2, 3, 3, 3, 3, 4}}, {"leg_kind", {1, -1, -1, -1, -1, 1}}});
    const ResidentLeanLog& log = *s.log(s.handle_order().front());
    const std::vector<RowRange> exact = {{1, 5}};
    SelectionLegTime t = summarize_selection_leg_time(log, exact);
    EXPECT_TRUE(t.whole_leg);
    EXPECT_EQ(t.leg, 3);
    EXPECT_DOUBLE_EQ(t.sailing_ms, 3000.0);
    EXPECT_DOUBLE_EQ(t.downwind_ms, 3000.0);
    const std::vector<RowRange> late = {{2, 5}};
    EXPECT_FALSE(summarize_selection_leg_time(log, late).whole_leg);
}

}  // namespace
}  // namespace tillerwise::core::session
