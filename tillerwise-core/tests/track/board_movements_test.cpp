/*
 * Feeds board heights to a step-by-step movement detector, first directly and then through a
 * restored session log. The direct tests keep one state across calls, so samples must arrive in
 * time order, and they check thresholds, jumps and the messages for samples that don't fit. The
 * log tests build port and starboard height columns and compare the resulting list of times, sides
 * and directions. There the series itself copes with gaps, repeated times and missing heights.
 */
#include "windows/track_window/board_movements.hpp"

#include "portable_state_fixture.hpp"
#include "session_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

namespace tillerwise::core::session {
using namespace windows;
namespace {

// Heights fed at 100 ms steps; the detection times of the movements, as (ts, rose).
std::vector<std::pair<double, bool>> feed(const std::vector<double>& heights, double step_ms = 100.0) {
    // The state carries the running extremes from sample to sample, so each call to this helper
    // starts a new, independent stretch.
    BoardMovementState state;
    std::vector<std::pair<double, bool>> out;
    for (std::size_t i = 0; i < heights.size(); ++i) {
        const BoardMovementStep step = board_movement_step(state, true, step_ms * static_cast<double>(i), heights[i]);
        // A step yields nothing, an event or an error text. Only events are collected here, so an
        // error text would look the same as no movement; the texts are checked separately below.
        if (const auto* e = std::get_if<BoardMovementEvent>(&step)) out.emplace_back(e->detection_ts, e->rose);
    }
    return out;
}

// The threshold includes 300 mm itself: 399 is 299 above the minimum of 100 and gives nothing, 400
// gives the event. The later 450 adds none, as the search starts again from the event. In the
// reverse case 300 is only 150 below 450, so the upward movement waits for 150.
TEST(BoardMovements, DetectorEdges) {
    // 100 mm up to 450 mm: one downward movement at the first sample 300 mm above the minimum.
    EXPECT_EQ(feed({100, 200, 300, 399, 400, 450}), (std::vector<std::pair<double, bool>>{{400.0, true}}));
    // Then back up by 300 mm: an upward movement.
    EXPECT_EQ(feed({100, 450, 300, 150}), (std::vector<std::pair<double, bool>>{{100.0, true}, {300.0, false}}));
    // A 2000 mm change within 500 ms is a jump: the stretch restarts without a movement.
    EXPECT_TRUE(feed({100, 2100, 2150}, 500).empty());

    // The four calls share this state and depend on their order. The first sample sets time 1000
    // and height 100, an exact repeat is harmless, the same time with height 200 conflicts, and
    // time 900 lies before what was already taken in.
    BoardMovementState state;
    EXPECT_TRUE(std::holds_alternative<std::monostate>(board_movement_step(state, true, 1000, 100)));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(board_movement_step(state, true, 1000, 100)));
    EXPECT_EQ(std::get<std::string>(board_movement_step(state, true, 1000, 200)),
              "conflicting board sample; replay from source");
    EXPECT_EQ(std::get<std::string>(board_movement_step(state, true, 900, 200)),
              "board samples precede continuation; replay from source");
}

}  // namespace
}  // namespace tillerwise::core::session


namespace tillerwise::core::session {

using namespace model;

namespace {

// One log with the given times and board height columns (absent when empty), restored as a session.
CoreSession board_session(const std::vector<double>& ts, const std::vector<float>& port, const std::vector<float>& starboard) {
    portable_state::CoreStateSnapshot s;
    s.revisions = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    portable_state::LeanLogSnapshot log;
    log.log_id = "a";
    log.length = ts.size();
    log.metadata = testing::metadata_for("a");
    const std::size_t n = ts.size();
    testing::add_core_columns(log, ts, std::vector<double>(n, 52.0), std::vector<double>(n, 4.0), std::vector<float>(n, 0.0f),
                              std::vector<float>(n, 0.0f), std::vector<int32_t>(n, 0));
    for (const auto& [key, values] : {std::pair{"length_db_h_p_mm", &port}, std::pair{"length_db_h_s_mm", &starboard}}) {
        // An empty vector leaves out the column altogether, which differs from a column full of
        // NaN. The starboard-only case relies on this.
        if (values->empty()) continue;
        const std::string id = std::string("value:") + key + ":values";
        log.value_keys.push_back(key);
        log.buffers.push_back(portable_state::PackedBuffer::of(id, *values));
        // The source names its buffer by the same id, so the two strings must stay equal. The
        // length is given twice because every row has an entry, even where the height is NaN.
        log.metric_sources.push_back(testing::source("value", key, "dense", n, n, id));
    }
    // The height columns were appended after the core ones, so both lists are put back in order
    // before the restore.
    std::sort(log.metric_sources.begin(), log.metric_sources.end(), portable_state::canonical_source_less);
    std::sort(log.buffers.begin(), log.buffers.end(),
              [](const portable_state::PackedBuffer& a, const portable_state::PackedBuffer& b) { return a.id < b.id; });
    s.logs.push_back(std::move(log));
    return testing::restore(std::move(s));
}

TEST(BoardMovements, HeightSeriesOfALog) {
    const float nan = std::nanf("");
    // Two cases that expect nothing, traced: after the 1500 ms gap the minimum restarts at 450,
    // and 460 is only 10 above it. With two heights at time 100, the detector restarts from the
    // second, 450, and again 460 is too close.
    struct Case {
        const char* name;
        std::vector<double> ts;
        std::vector<float> port, starboard;
        std::vector<std::tuple<double, std::string, bool>> expected;
    } cases[] = {
        {"rise within a second", {0, 1000, 1100}, {100, 450, 460}, {}, {{1000, "P", true}}},
        {"a gap above 1000 ms restarts the detector", {0, 1500, 1600}, {100, 450, 460}, {}, {}},
        {"a repeated sample is ignored", {0, 100, 100, 200}, {100, 150, 150, 450}, {}, {{200, "P", true}}},
        {"the same time with another height replays from it", {0, 100, 100, 200}, {100, 150, 450, 460}, {}, {}},
        {"rows without a height are skipped", {0, 100, 200}, {100, nan, 450}, {}, {{200, "P", true}}},
        {"starboard only", {0, 100, 200}, {}, {500, 100, 90}, {{100, "S", false}}},
        {"port before starboard at one time", {0, 100}, {100, 500}, {100, 500}, {{100, "P", true}, {100, "S", true}}},
    };
    for (const Case& c : cases) {
        CoreSession session = board_session(c.ts, c.port, c.starboard);
        // The pointer refers to a log held by the session, so the session must stay alive while
        // the series is read.
        const ResidentLeanLog* log = session.log(session.handle_order().front());
        ASSERT_NE(log, nullptr);
        std::vector<std::tuple<double, std::string, bool>> got;
        // A rising height is reported as a board going down, so isDown is true for 100 to 450 and
        // false for 500 to 100.
        for (const auto& m : daggerboard_height_series(*log)) got.emplace_back(m.timestampMs, m.side, m.isDown);
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

}  // namespace
}  // namespace tillerwise::core::session
