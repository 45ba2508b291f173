#include "session/track_window/board_movements.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace tillerwise::core::session {
namespace {

// Heights fed at 100 ms steps; the detection times of the movements, as (ts, rose).
std::vector<std::pair<double, bool>> feed(const std::vector<double>& heights, double step_ms = 100.0) {
    BoardMovementState state;
    std::vector<std::pair<double, bool>> out;
    for (std::size_t i = 0; i < heights.size(); ++i) {
        const BoardMovementStep step = board_movement_step(state, true, step_ms * static_cast<double>(i), heights[i]);
        if (const auto* e = std::get_if<BoardMovementEvent>(&step)) out.emplace_back(e->detection_ts, e->rose);
    }
    return out;
}

TEST(BoardMovements, DetectorEdges) {
    // 100 mm up to 450 mm: one downward movement at the first sample 300 mm above the minimum.
    EXPECT_EQ(feed({100, 200, 300, 399, 400, 450}), (std::vector<std::pair<double, bool>>{{400.0, true}}));
    // Then back up by 300 mm: an upward movement.
    EXPECT_EQ(feed({100, 450, 300, 150}), (std::vector<std::pair<double, bool>>{{100.0, true}, {300.0, false}}));
    // A 2000 mm change within 500 ms is a jump: the stretch restarts without a movement.
    EXPECT_TRUE(feed({100, 2100, 2150}, 500).empty());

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
