#pragma once
// Boats sailed at 1 Hz for the shared-day tests: stretches of constant velocity (north towards a
// wind from 0 degrees), written as ts, lat, lon and local x, y metres.

#include "legs/legs_fixture.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace tillerwise::core::testing {

constexpr double kDayT0 = 1.7e12;

struct DayStretch {
    double seconds = 0;
    double north_mps = 0;
    double east_mps = 0;
    double gap_ms = 0;  // added to the time before the stretch's first row
};

struct DayTrack {
    std::vector<double> ts, lat, lon, x, y;
};

// Metres per degree at 52 degrees north, as the detection's scale polynomials give them.
inline double day_m_lat() {
    const double L = 52.0;
    return -4.87305676e-7 * L * L * L * L - 0.0033668574 * L * L * L + 0.4601181791 * L * L - 1.4558127346 * L +
           110579.25662316;
}
inline double day_m_lon() {
    const double L = 52.0;
    return 0.0003121092 * L * L * L * L + 0.0101182384 * L * L * L - 17.2385140059 * L * L + 5.5485277537 * L +
           111301.967182595;
}

inline void day_push(DayTrack& t, double ts, double east, double north) {
    t.ts.push_back(ts);
    t.lat.push_back(52.0 + north / day_m_lat());
    t.lon.push_back(4.0 + east / day_m_lon());
    t.x.push_back(east);
    t.y.push_back(north);
}

// The first row at `t0` and (east, north), then one row per second of each stretch.
inline DayTrack sail(double t0, double east, double north, const std::vector<DayStretch>& stretches) {
    DayTrack t;
    double ts = t0;
    day_push(t, ts, east, north);
    for (const DayStretch& s : stretches) {
        ts += s.gap_ms;
        for (int k = 0; k < static_cast<int>(s.seconds); ++k) {
            ts += 1000.0;
            east += s.east_mps;
            north += s.north_mps;
            day_push(t, ts, east, north);
        }
    }
    return t;
}

inline LegsLogShape day_log(std::string id, const DayTrack& t, std::string metadata = "") {
    return LegsLogShape{std::move(id), std::move(metadata),
                        {{"ts", t.ts}, {"lat", t.lat}, {"lon", t.lon}, {"x", t.x}, {"y", t.y}}};
}

}  // namespace tillerwise::core::testing
