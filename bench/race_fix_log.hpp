#pragma once
// A lean log whose rows repeat the fixes of a real race log, for the benchmarks that build
// sessions of many boats.

#include "race_fixes.hpp"

#include "tests/portable_state_fixture.hpp"

#include <cmath>
#include <cstddef>
#include <numbers>
#include <string>
#include <vector>

namespace tillerwise::bench {

// `rows` rows, row i at the fix `fix_at(i)` and the time `ts_at(i)`: x and y in metres from the
// first fix, the fix's cog and sog as f32 values, and heel a sine of `heel_period` rows.
template <typename FixAt, typename TsAt>
core::portable_state::LeanLogSnapshot race_fix_log(const std::vector<RaceFix>& fixes, std::size_t rows,
                                                   const std::string& id, const std::string& metadata_members,
                                                   double heel_period, FixAt fix_at, TsAt ts_at) {
    const double lat0 = fixes.front().lat, lon0 = fixes.front().lon;
    const double m_lon = 111320.0 * std::cos(lat0 * std::numbers::pi / 180.0);
    std::vector<double> ts(rows), lat(rows), lon(rows);
    std::vector<float> x(rows), y(rows), cog(rows), sog(rows), heel(rows);
    std::vector<int32_t> seq(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        const RaceFix& f = fix_at(i);
        ts[i] = ts_at(i);
        lat[i] = f.lat;
        lon[i] = f.lon;
        x[i] = static_cast<float>((f.lon - lon0) * m_lon);
        y[i] = static_cast<float>((f.lat - lat0) * 111320.0);
        seq[i] = static_cast<int32_t>(i);
        cog[i] = static_cast<float>(f.cog);
        sog[i] = static_cast<float>(f.sog);
        heel[i] = static_cast<float>(12 * std::sin(static_cast<double>(i) / heel_period));
    }
    core::portable_state::LeanLogSnapshot log;
    log.log_id = id;
    log.length = rows;
    log.metadata = core::testing::metadata_for(id, metadata_members);
    log.revisions = {1, 1};
    struct FloatColumn {
        std::string key;
        std::vector<float> values;
    };
    core::testing::add_core_columns(log, ts, lat, lon, x, y, seq);
    core::testing::add_dense_value_columns(
        log, std::vector<FloatColumn>{{"cog", std::move(cog)}, {"heel", std::move(heel)}, {"sog", std::move(sog)}});
    return log;
}

}  // namespace tillerwise::bench
