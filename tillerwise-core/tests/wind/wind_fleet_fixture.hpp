#pragma once
// Synthetic boats sailing about a known wind: upwind on both tacks at 45 degrees off the
// wind, downwind on both gybes at 150 degrees off it, 1 Hz, with a deterministic wobble of
// course and speed, and heel to leeward upwind.

#include "wind/swd_estimate.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

namespace tillerwise::core::wind::testing {

struct FleetShape {
    double wind_deg = 0;
    int boats = 3;
    int legs = 4;            // upwind and downwind legs, alternating, upwind first
    int board_seconds = 90;  // seconds on one tack or gybe
    int boards_per_leg = 4;
    double upwind_kn = 6.0;
    double downwind_kn = 8.5;
    double heel_deg = 15.0;  // upwind heel to leeward (positive = to starboard)
    double start_ms = 1.75e12;
};

struct FleetSamples {
    std::vector<SwdTrackSample> track;
    std::vector<SwdHeelSample> heel;
};

inline double fleet_wobble(uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    return static_cast<double>(state >> 8) / static_cast<double>(1u << 24) * 2.0 - 1.0;  // [-1, 1)
}

inline FleetSamples synthetic_fleet(const FleetShape& shape, uint8_t heel_policy = kSwdHeelLeeward) {
    FleetSamples out;
    for (int boat = 0; boat < shape.boats; ++boat) {
        uint32_t state = 12345u + static_cast<uint32_t>(boat) * 7919u;
        double t = shape.start_ms + boat * 250.0;
        for (int leg = 0; leg < shape.legs; ++leg) {
            const bool upwind = leg % 2 == 0;
            for (int board = 0; board < shape.boards_per_leg; ++board) {
                // Board 0 upwind is port tack (wind on the port side: course = wind + 45).
                const bool port = (board + boat) % 2 == 0;
                const double off = upwind ? 45.0 : 150.0;
                const double course = shape.wind_deg + (port ? off : -off);
                for (int s = 0; s < shape.board_seconds; ++s, t += 1000.0) {
                    const double c = std::fmod(course + 3.0 * fleet_wobble(state) + 720.0, 360.0);
                    const double v = (upwind ? shape.upwind_kn : shape.downwind_kn) + 0.3 * fleet_wobble(state);
                    out.track.push_back({t, v, c, boat});
                    // Upwind the boat heels to leeward: to starboard on port tack.
                    const double heel = upwind ? (port ? shape.heel_deg : -shape.heel_deg) : 0.0;
                    out.heel.push_back({t, heel + fleet_wobble(state), boat, heel_policy});
                }
                t += 4000.0;  // the tack or gybe itself is not logged
            }
        }
    }
    return out;
}

}  // namespace tillerwise::core::wind::testing
