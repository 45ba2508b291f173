#pragma once
// Sessions of hand-made logs for the leg tests: each log holds the columns it is given (dense,
// padded with NaN to the log's length) and metadata members.

#include "portable_state_fixture.hpp"
#include "session_fixture.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace tillerwise::core::testing {

struct LegsLogShape {
    std::string log_id;
    std::string metadata_members;                        // ",\"raceType\":\"ww/lw\"" ...
    std::map<std::string, std::vector<double>> columns;  // core keys and value keys
    uint64_t rows = 0;                                   // 0: the longest column
};

inline LeanLogSnapshot legs_log(const LegsLogShape& shape) {
    uint64_t rows = shape.rows;
    if (rows == 0) {
        for (const auto& [key, values] : shape.columns) rows = std::max<uint64_t>(rows, values.size());
    }
    LeanLogSnapshot log;
    log.log_id = shape.log_id;
    log.length = rows;
    log.metadata = metadata_for(shape.log_id, shape.metadata_members);
    log.revisions = {1, 1};
    // Every log holds the six core columns (x and y as f32, seq as i32), NaN where not given.
    std::map<std::string, std::vector<double>> columns = shape.columns;
    for (const char* key : {"ts", "lat", "lon", "x", "y"}) columns.try_emplace(key);
    for (auto& [key, values] : columns) {
        values.resize(rows, std::nan(""));
        const bool core = key == "ts" || key == "lat" || key == "lon" || key == "x" || key == "y";
        const std::string kind = core ? "core" : "value";
        const std::string id = kind + ":" + key + ":values";
        if (key == "x" || key == "y") {
            log.buffers.push_back(PackedBuffer::of(id, std::vector<float>(values.begin(), values.end())));
        } else {
            log.buffers.push_back(PackedBuffer::of(id, values));
        }
        log.metric_sources.push_back(source(kind, key, "dense", rows, rows, id));
        if (!core) log.value_keys.push_back(key);
    }
    std::vector<int32_t> seq(rows);
    for (uint64_t r = 0; r < rows; ++r) seq[r] = static_cast<int32_t>(r);
    log.buffers.push_back(PackedBuffer::of("core:seq:values", seq));
    log.metric_sources.push_back(source("core", "seq", "dense", rows, rows, "core:seq:values"));
    std::sort(log.metric_sources.begin(), log.metric_sources.end(), portable_state::canonical_source_less);
    std::sort(log.buffers.begin(), log.buffers.end(),
              [](const PackedBuffer& a, const PackedBuffer& b) { return a.id < b.id; });
    return log;
}

inline model::CoreSession legs_session(const std::vector<LegsLogShape>& shapes) {
    CoreStateSnapshot s;
    s.common_origin = portable_state::CommonOrigin{52.0, 4.0};
    s.revisions = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    for (const LegsLogShape& shape : shapes) s.logs.push_back(legs_log(shape));
    return restore(std::move(s));
}

}  // namespace tillerwise::core::testing
