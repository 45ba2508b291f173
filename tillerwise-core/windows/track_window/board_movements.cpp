/*
 * Detects daggerboard rises and drops with a small state machine fed one sample at a time, and
 * runs it over the two height columns of a log. Each step tracks the extremes of the current
 * stretch and reports a movement once the height is far enough from the opposite extreme. Samples
 * must come in time order: on an error text the column loop clears the state and feeds the same
 * sample again.
 */
#include "windows/track_window/board_movements.hpp"

#include <algorithm>
#include <cmath>

namespace tillerwise::core::windows {

using namespace model;

namespace {
constexpr double kBoardStepMm = 300.0;
constexpr double kBoardJumpMm = 1600.0;
constexpr double kBoardGapMs = 1000.0;
constexpr double kBoardRecentMs = 60000.0;
}  // namespace

BoardMovementStep board_movement_step(BoardMovementState& s, bool valid, double t, double h) {
    if (s.has_last) {
        if (t < s.last_ts) return std::string("board samples precede continuation; replay from source");
        if (t == s.last_ts) {
            // Repeating the last sample exactly changes nothing; the same time with another height
            // is a conflict. Both error returns leave the state untouched.
            if ((valid && s.last_height && *s.last_height == h) || (!valid && !s.last_height)) return std::monostate{};
            return std::string("conflicting board sample; replay from source");
        }
    }
    if (!valid) {
        s.has_last = true;
        s.last_ts = t;
        s.last_height.reset();
        s.stretch_start.reset();
        s.direction = 0;
        ++s.discontinuities;
        return std::monostate{};
    }
    bool jump = false;
    // Only samples close in time can jump; the stretch then restarts at the new height instead of
    // counting the leap as travel.
    if (s.has_last && s.last_height && t - s.last_ts <= kBoardGapMs && std::fabs(h - *s.last_height) > kBoardJumpMm) {
        ++s.discontinuities;
        jump = true;
    }
    BoardMovementStep result = std::monostate{};
    if (!s.stretch_start || !s.last_height || jump) {
        s.stretch_start = t;
        s.min_h = s.max_h = h;
        s.min_ts = s.max_ts = t;
        s.direction = 0;
    } else {
        // While no direction is known both extremes move; after a rise only the maximum does, so a
        // later drop is measured from the top.
        if (s.direction >= 0 && h > s.max_h) {
            s.max_h = h;
            s.max_ts = t;
            if (s.direction == 1 && !s.recent.empty() && s.recent.back().rose) s.recent.back().end_ts = t;
        }
        if (s.direction <= 0 && h < s.min_h) {
            s.min_h = h;
            s.min_ts = t;
            if (s.direction == -1 && !s.recent.empty() && !s.recent.back().rose) s.recent.back().end_ts = t;
        }
        // Heights 0, 200, 350 report a rise from 0 at 350. Going on to 500 only extends its end
        // time, and a drop follows at 200 or lower.
        if (s.direction <= 0 && h - s.min_h >= kBoardStepMm) {
            s.direction = 1;
            const BoardMovementEvent event{t, t, s.min_ts, s.min_h, h, true};
            s.max_h = h;
            s.max_ts = t;
            s.recent.push_back(event);
            result = event;
        } else if (s.direction >= 0 && s.max_h - h >= kBoardStepMm) {
            s.direction = -1;
            const BoardMovementEvent event{t, t, s.max_ts, s.max_h, h, false};
            s.min_h = h;
            s.min_ts = t;
            s.recent.push_back(event);
            result = event;
        }
    }
    s.has_last = true;
    s.last_ts = t;
    s.last_height = h;
    std::erase_if(s.recent, [&](const BoardMovementEvent& e) { return t - e.end_ts.value_or(e.detection_ts) >= kBoardRecentMs; });
    return result;
}

std::vector<track::window::TrackWindowBoardMovement> daggerboard_height_series(const ResidentLeanLog& log) {
    std::vector<track::window::TrackWindowBoardMovement> out;
    const ResidentMetricColumn* ts_column = log.metric_by_key("ts");
    if (ts_column == nullptr || log.length == 0) return out;
    const std::vector<double> ts = ts_column->dense_f64_values(log.length);
    for (const auto& [side, key] : {std::pair{"P", "LENGTH_DB_H_P_mm"}, std::pair{"S", "LENGTH_DB_H_S_mm"}}) {
        const ResidentMetricColumn* column = log.metric_by_key(key);
        if (column == nullptr) continue;
        const std::vector<double> heights = column->dense_f64_values(log.length);
        BoardMovementState state;
        std::optional<double> previous;
        for (std::size_t r = 0; r < ts.size() && r < heights.size(); ++r) {
            if (!std::isfinite(ts[r]) || !std::isfinite(heights[r])) continue;
            // Extremes from before a long gap must not form a movement with heights after it.
            if (previous && ts[r] - *previous > kBoardGapMs) state = BoardMovementState{};
            previous = ts[r];
            BoardMovementStep step = board_movement_step(state, true, ts[r], heights[r]);
            if (std::holds_alternative<std::string>(step)) {
                state = BoardMovementState{};
                // A cleared state has no last sample to contradict, so this second call cannot
                // return an error.
                step = board_movement_step(state, true, ts[r], heights[r]);
            }
            if (const auto* event = std::get_if<BoardMovementEvent>(&step)) {
                out.push_back({event->detection_ts, side, event->rose});
            }
        }
    }
    // The P movements were all added before the S ones; at equal times the stable sort keeps that
    // order.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.timestampMs < b.timestampMs; });
    return out;
}

}  // namespace tillerwise::core::windows
