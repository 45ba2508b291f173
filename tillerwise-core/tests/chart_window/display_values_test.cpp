// Display texts by kind, a request's row spans, spans by tack side and ordinary metric keys.

#include "graph_fixture.hpp"

#include "windows/display_values.hpp"

#include <gtest/gtest.h>

namespace tillerwise::core::session {
using namespace windows;

using namespace model;

namespace {

using testing::chart_log;
using testing::chart_snapshot;
using testing::kNoValue;

// Expected texts are compared exactly, so each row fixes both rounding and sign. Durations drop
// the part second: 59999 ms reads 0:59, and a negative one reads 0:00. Signed integers round
// halves upwards, so 0.5 gives +1 but -1.5 gives -1. A side letter replaces the minus sign, as in
// 12.3W for -12.34, and -0.04 at one decimal loses its sign. Both 2e38 and an absent value read as
// a dash.
TEST(DisplayValues, FormatByKind) {
    struct Case {
        std::optional<double> value;
        DisplayValueColumn column;
        const char* text;
    };
    const std::vector<Case> cases = {
        {59999, {"t", "duration_ms", 0}, "0:59"},
        {3600000, {"t", " Duration_MS ", 0}, "1:00:00"},
        {-5000, {"t", "duration_ms", 0}, "0:00"},
        {0.2, {"r", "rank", 0}, "1"},
        {0.4, {"s", "signed_integer", 0}, "0"},
        {0.5, {"s", "signed_integer", 0}, "+1"},
        {-1.5, {"s", "signed_integer", 0}, "-1"},
        {-12.34, {"v", "windward", 1}, "12.3W"},
        {250, {"v", "wwlw", 2}, "250.0L"},
        {0, {"v", "windward", 1}, "0.0W"},
        {2e38, {"v", "normal", 2}, "-"},
        {std::nullopt, {"v", "normal", 2}, "-"},
        {-0.04, {"v", "normal", 1}, "0.0"},
        {-3.25, {"v", "absolute", 2}, "3.25"},
        {12.6, {"Leg", "normal", 3}, "13"},
        {1.234, {"dtl", "normal", 3}, "1.2"},
        {1.234, {"ttl", "normal", 0}, "1.23"},
        {0.4, {"rank", "normal", 0}, "1"},
        {150.55, {"v", "normal", 0}, "151"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_display_value(c.value, c.column), c.text) << c.column.point_mode;
}

TEST(DisplayValues, SelectionSpansAndSides) {
    // Row 3 of log a has no starboard value, and log b has no starboard column.
    auto session = testing::restore(
        chart_snapshot({chart_log("a", {0, 1, 2, 3, 4, 5}, {{"starboard", {1, 1, 0, kNoValue, 1, 1}}}),
                        chart_log("b", {0, 1}, {})}));
    const uint64_t a = session.handle_order()[0];
    const ResidentLeanLog& log = *session.log(a);
    // The spans for a are unsorted, touching and nested, and {10, 20} lies past its six rows; they
    // must merge to {0, 4}, with the end exclusive.
    const std::vector<SelectionLogEntry> entries = {{"a", {{10, 20}, {0, 3}, {3, 4}, {1, 2}}}, {"b", {{0, 1}}}};
    EXPECT_EQ(collect_selection_row_spans(session, entries, a, log), (std::vector<RowRange>{{0, 4}}));
    // An empty entry list selects the whole log, whereas a list that names only other logs selects
    // nothing.
    EXPECT_EQ(collect_selection_row_spans(session, {}, a, log), (std::vector<RowRange>{{0, 6}}));
    const std::vector<SelectionLogEntry> other = {{"b", {{0, 1}}}};
    EXPECT_TRUE(collect_selection_row_spans(session, other, a, log).empty());
    const std::vector<RowRange> five = {{0, 5}};
    const SideSpans sides = split_spans_by_side(log, five);
    // Row 5 is starboard too but lies outside {0, 5}. Row 3, the missing one, goes with row 2 to
    // port.
    EXPECT_EQ(sides.starboard, (std::vector<RowRange>{{0, 2}, {4, 5}}));
    EXPECT_EQ(sides.port, (std::vector<RowRange>{{2, 4}}));
    // Without the column both of b's rows count as port here; the distribution window instead
    // counts such rows as unclassified.
    const SideSpans none = split_spans_by_side(*session.log(session.handle_order()[1]), five);
    EXPECT_EQ(none.port, (std::vector<RowRange>{{0, 2}}));
    // The match is case-sensitive: "!Time" goes, "!time" stays, and the order is kept.
    EXPECT_EQ(ordinary_metric_keys({"sog", "vmg", "!Time", "!time", "twa"}),
              (std::vector<std::string>{"sog", "!time", "twa"}));
}

}  // namespace
}  // namespace tillerwise::core::session
