/*
 * Lays plain vectors out as one packed payload with column references into it, and turns the
 * float32 ranges of a response back into doubles. The columns of one log after another are
 * appended to a shared byte buffer; a reference records its offset just before its bytes go in, so
 * those two steps can't be swapped. Nothing is validated here, which lets tests spoil a finished
 * request to reach the kernel's checks. The ready-made two-leg course has levels that can be
 * worked out by hand from the row number.
 */
#pragma once
// Builds packed cross-log requests from plain vectors and reads the float32 outputs back.

#include "crosslog/kernel.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tillerwise::core::crosslog::testing {

inline const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct FixtureLog {
    std::string id;
    std::vector<double> ts, x, y, up;
    std::vector<std::pair<int32_t, double>> leg, kind;  // (row, value) changes
    bool race = true;
    std::optional<double> race_start;
    // Leaves both series references unset even when leg and kind hold changes.
    bool no_series = false;
};

inline void fixture_put_f64(std::vector<uint8_t>& out, double v) {
    uint8_t b[8];
    std::memcpy(b, &v, 8);
    out.insert(out.end(), b, b + 8);
}
inline void fixture_put_i32(std::vector<uint8_t>& out, int32_t v) {
    uint8_t b[4];
    std::memcpy(b, &v, 4);
    out.insert(out.end(), b, b + 4);
}

inline CrossLogInputColumnRef fixture_f64_column(std::vector<uint8_t>& bytes, const std::vector<double>& v) {
    CrossLogInputColumnRef ref;
    ref.type = "float64";
    ref.bytes = {bytes.size(), 8 * v.size()};
    ref.length = v.size();
    for (double d : v) fixture_put_f64(bytes, d);
    return ref;
}

inline std::optional<CrossLogSeriesRef> fixture_series(std::vector<uint8_t>& bytes,
                                                       const std::vector<std::pair<int32_t, double>>& s) {
    // An empty list gives no reference at all rather than one of length 0.
    if (s.empty()) return std::nullopt;
    CrossLogSeriesRef ref;
    ref.idx.type = "int32";
    ref.idx.bytes = {bytes.size(), 4 * s.size()};
    ref.idx.length = s.size();
    for (const auto& [row, value] : s) fixture_put_i32(bytes, row);
    // The indexes take 4 bytes each, so after an odd number of changes the values start at an
    // offset that isn't a multiple of 8 when the series itself began on one. They can't be relied
    // on to be aligned for a double.
    ref.val.type = "float64";
    ref.val.bytes = {bytes.size(), 8 * s.size()};
    ref.val.length = s.size();
    for (const auto& [row, value] : s) fixture_put_f64(bytes, value);
    return ref;
}

inline CrossLogDerivedPackedRequest fixture_request(const std::vector<FixtureLog>& logs) {
    CrossLogDerivedPackedRequest r;
    for (const FixtureLog& log : logs) {
        CurrentLegEntryRequest e;
        e.log_id = log.id;
        e.length = log.ts.size();
        e.ts = fixture_f64_column(r.packed_bytes, log.ts);
        e.x = fixture_f64_column(r.packed_bytes, log.x);
        e.y = fixture_f64_column(r.packed_bytes, log.y);
        e.updistabs = fixture_f64_column(r.packed_bytes, log.up);
        if (!log.no_series) {
            e.leg_series = fixture_series(r.packed_bytes, log.leg);
            e.leg_kind_series = fixture_series(r.packed_bytes, log.kind);
        }
        e.is_race_log = log.race;
        e.race_start_time = log.race_start;
        r.entries.push_back(std::move(e));
        r.open_log_ids.push_back(log.id);
    }
    return r;
}

// One output column of one log as doubles (NaN kept).
inline std::vector<double> fixture_column(const CrossLogDerivedPackedResponse& response, const std::string& id,
                                          const std::string& key) {
    for (const CrossLogDerivedOutput& out : response.outputs) {
        if (out.log_id != id) continue;
        // The pointers must stay in the order of kOutputKeys, since a position found in one
        // indexes the other. An unknown log or key gives an empty vector, so a loop over it checks
        // nothing.
        const CrossLogOutputColumnRef* refs[7] = {&out.toturn, &out.currentlegsailed, &out.vmc, &out.dtl,
                                                  &out.ttl,    &out.leader,           &out.rank};
        for (int i = 0; i < 7; ++i) {
            if (kOutputKeys[i] != key) continue;
            std::vector<double> v(refs[i]->length);
            for (std::size_t j = 0; j < v.size(); ++j) {
                float f;
                std::memcpy(&f, response.packed_bytes.data() + refs[i]->bytes.offset + 4 * j, 4);
                v[j] = f;
            }
            return v;
        }
    }
    return {};
}

// A straight upwind leg along y (updistabs = y), one row per second from `t0`, then a
// downwind leg back; leg 1 upwind (kind 1), leg 2 downwind (kind -1).
inline FixtureLog fixture_windward_leeward(std::string id, double t0, int rows_per_leg, double speed = 5.0) {
    FixtureLog log;
    log.id = std::move(id);
    for (int i = 0; i < 2 * rows_per_leg; ++i) {
        log.ts.push_back(t0 + 1000.0 * i);
        // The turn level appears twice: with 20 rows a leg at speed 5, rows 19 and 20 are both at
        // 95 m, and row 39 is back at 0.
        const double y = i < rows_per_leg ? speed * i : speed * (2 * rows_per_leg - 1 - i);
        log.x.push_back(0);
        log.y.push_back(y);
        log.up.push_back(y);
    }
    log.leg = {{0, 1}, {rows_per_leg, 2}};
    log.kind = {{0, 1}, {rows_per_leg, -1}};
    return log;
}

}  // namespace tillerwise::core::crosslog::testing
