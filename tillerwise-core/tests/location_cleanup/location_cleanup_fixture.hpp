/*
 * Turns lists of coordinates into a core state snapshot that a session can be restored from.
 * position_snapshot makes one log per list entry, in order, through position_log. Coordinates are
 * copied unchecked, so a test can pass NaN or a latitude of 91.
 */
#pragma once
// Logs made of given positions for the location cleanup tests: one row a second.

#include "../portable_state_fixture.hpp"
#include "../session_fixture.hpp"
#include "model/core_session.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace tillerwise::core::location_cleanup_testing {

inline constexpr double kCleanupT0 = 1700000000000.0;

struct PositionLog {
    std::string log_id;
    std::vector<std::pair<double, double>> positions;  // (lat, lon)
};

inline portable_state::LeanLogSnapshot position_log(const PositionLog& spec) {
    const std::size_t n = spec.positions.size();
    std::vector<double> ts(n), lat(n), lon(n);
    std::vector<float> x(n), y(n);
    std::vector<int32_t> seq(n);
    for (std::size_t r = 0; r < n; ++r) {
        // Row 2, for example, is stamped 1700000002000.
        ts[r] = kCleanupT0 + 1000.0 * static_cast<double>(r);
        lat[r] = spec.positions[r].first;
        lon[r] = spec.positions[r].second;
        seq[r] = static_cast<int32_t>(r);
    }
    portable_state::LeanLogSnapshot log;
    log.log_id = spec.log_id;
    log.length = n;
    log.metadata = testing::metadata_for(spec.log_id);
    log.revisions = {1, 1};
    testing::add_core_columns(log, ts, lat, lon, x, y, seq);
    // Sorting by id makes the buffer order independent of the order in which the columns were
    // added.
    std::sort(log.buffers.begin(), log.buffers.end(),
              [](const portable_state::PackedBuffer& a, const portable_state::PackedBuffer& b) { return a.id < b.id; });
    return log;
}

inline portable_state::CoreStateSnapshot position_snapshot(const std::vector<PositionLog>& logs) {
    portable_state::CoreStateSnapshot s;
    // The plan tests expect model revision 4 in their results, so changing these numbers can break
    // them.
    s.revisions = {4, 2, 3, 4, 5, 6, 7, 8, 9};
    for (const PositionLog& l : logs) s.logs.push_back(position_log(l));
    return s;
}

}  // namespace tillerwise::core::location_cleanup_testing
