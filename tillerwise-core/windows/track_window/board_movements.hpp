#pragma once
// Daggerboard movements of a log: where a board height column rose or fell by 300 mm.

#include "model/resident_log.hpp"
#include "windows/track_window/scene_context.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tillerwise::core::windows {

struct BoardMovementEvent {
    std::optional<double> end_ts;
    double detection_ts = 0.0;
    double start_ts = 0.0;
    double start_height = 0.0;
    double end_height = 0.0;
    bool rose = false;
};

struct BoardMovementState {
    bool has_last = false;
    double last_ts = 0.0;
    std::optional<double> last_height;
    std::optional<double> stretch_start;
    double min_h = 0.0, min_ts = 0.0, max_h = 0.0, max_ts = 0.0;
    int direction = 0;
    std::vector<BoardMovementEvent> recent;
    uint64_t discontinuities = 0;
};

// Nothing, a movement, or an error text that makes the caller restart the detector.
using BoardMovementStep = std::variant<std::monostate, BoardMovementEvent, std::string>;
BoardMovementStep board_movement_step(BoardMovementState& state, bool valid, double ts, double height);

// The movements of the "LENGTH_DB_H_P_mm" and "LENGTH_DB_H_S_mm" columns, by time.
std::vector<track::window::TrackWindowBoardMovement> daggerboard_height_series(const model::ResidentLeanLog& log);

}  // namespace tillerwise::core::windows
