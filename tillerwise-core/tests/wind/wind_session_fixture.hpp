/*
 * Turns short column lists into a restored session, so that a test states only the columns it
 * cares about. Each log spec becomes a snapshot with the missing core columns filled in and its
 * lists sorted; the snapshots then go through restore together with a sorted registry. Tests
 * address the logs by handles that count from 1 in the order of the specs. Columns the snapshot
 * form insists on can be taken away only afterwards, from the live session.
 */
#pragma once
// Sessions of logs built column by column (dense f64 columns of any kind and key), for the wind
// recompute and the automatically derived values.

#include "model/core_session.hpp"
#include "model/mutations/session_editor.hpp"
#include "portable_state_fixture.hpp"
#include "session_fixture.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::testing {

struct ColumnSpec {
    std::string kind;  // "core", "value", "derived", "subset"
    std::string key;
    std::vector<double> values;
};

struct LogSpec {
    std::string log_id;
    std::vector<ColumnSpec> columns;
    std::string metadata_members;
};

// Ranks the kinds for sorting; whatever is not one of the first three counts as "subset".
inline int wind_fixture_kind_rank(const std::string& kind) {
    if (kind == "core") return 0;
    if (kind == "value") return 1;
    if (kind == "derived") return 2;
    return 3;
}

// The longest column sets the row count, and every column is registered as dense with that count.
// Shorter columns are not padded, so the columns of one spec should have equal lengths.
inline portable_state::LeanLogSnapshot spec_log(const LogSpec& spec) {
    portable_state::LeanLogSnapshot log;
    log.log_id = spec.log_id;
    log.metadata = metadata_for(spec.log_id, spec.metadata_members);
    log.revisions = {1, 1};
    uint64_t rows = 0;
    for (const ColumnSpec& c : spec.columns) rows = std::max<uint64_t>(rows, c.values.size());
    log.length = rows;
    std::vector<ColumnSpec> sorted = spec.columns;
    std::sort(sorted.begin(), sorted.end(), [](const ColumnSpec& a, const ColumnSpec& b) {
        const int ra = wind_fixture_kind_rank(a.kind), rb = wind_fixture_kind_rank(b.kind);
        return ra != rb ? ra < rb : a.key < b.key;
    });
    // Every log has the six core columns in their stored types; missing ones are filled in.
    for (const char* key : {"ts", "lat", "lon", "x", "y", "seq"}) {
        const bool given = std::any_of(sorted.begin(), sorted.end(),
                                       [&](const ColumnSpec& c) { return c.kind == "core" && c.key == key; });
        if (given) continue;
        std::vector<double> filled(rows);
        // For three rows this gives ts 0, 1000, 2000 and seq 0, 1, 2; the other core columns are
        // all 0.
        for (uint64_t r = 0; r < rows; ++r) filled[r] = std::string_view(key) == "ts" ? 1000.0 * static_cast<double>(r)
                                                        : std::string_view(key) == "seq" ? static_cast<double>(r)
                                                                                         : 0.0;
        sorted.push_back({"core", key, filled});
    }
    // Sorted again because the filled columns were appended at the end, behind the values and
    // derived columns.
    std::sort(sorted.begin(), sorted.end(), [](const ColumnSpec& a, const ColumnSpec& b) {
        const int ra = wind_fixture_kind_rank(a.kind), rb = wind_fixture_kind_rank(b.kind);
        return ra != rb ? ra < rb : a.key < b.key;
    });
    for (const ColumnSpec& c : sorted) {
        const std::string id = c.kind + ":" + c.key + ":values";
        if (c.kind == "core" && (c.key == "x" || c.key == "y")) {
            log.buffers.push_back(portable_state::PackedBuffer::of(id, std::vector<float>(c.values.begin(), c.values.end())));
        } else if (c.kind == "core" && c.key == "seq") {
            // The conversion to int32 is undefined for NaN and for values out of range, so a given
            // seq must hold finite numbers that fit.
            std::vector<int32_t> seq(c.values.size());
            for (std::size_t i = 0; i < seq.size(); ++i) seq[i] = static_cast<int32_t>(c.values[i]);
            log.buffers.push_back(portable_state::PackedBuffer::of(id, seq));
        } else {
            log.buffers.push_back(portable_state::PackedBuffer::of(id, c.values));
        }
        log.metric_sources.push_back(source(c.kind, c.key, "dense", rows, rows, id));
        if (c.kind == "value") log.value_keys.push_back(c.key);
    }
    std::sort(log.value_keys.begin(), log.value_keys.end());
    std::sort(log.metric_sources.begin(), log.metric_sources.end(), portable_state::canonical_source_less);
    // Buffers go by id text and not by kind rank: "derived:" sorts before "value:" here, although
    // value ranks first in the column order. The order of the loop above is therefore not enough.
    std::sort(log.buffers.begin(), log.buffers.end(),
              [](const portable_state::PackedBuffer& a, const portable_state::PackedBuffer& b) { return a.id < b.id; });
    return log;
}

inline model::CoreSession spec_session(const std::vector<LogSpec>& logs,
                                         std::vector<portable_state::ValueDefinition> registry = {}) {
    portable_state::CoreStateSnapshot s;
    s.common_origin = portable_state::CommonOrigin{52.0, 4.0};
    s.revisions = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (const LogSpec& l : logs) s.logs.push_back(spec_log(l));
    std::sort(registry.begin(), registry.end(),
              [](const portable_state::ValueDefinition& a, const portable_state::ValueDefinition& b) {
                  return a.key < b.key;
              });
    s.value_registry.rows = std::move(registry);
    return restore(std::move(s));
}

// Removes a column from a restored log (the snapshot form requires the core columns).
inline void drop_column(model::CoreSession& s, uint64_t handle, model::SourceKind kind, std::string_view key) {
    for (model::ResidentLeanLog& log : model::SessionEditor::logs(s)) {
        if (log.log_handle != handle) continue;
        // Erasing moves the later columns down, so the index has to be rebuilt before the next
        // lookup by key. A handle or key that does not match leaves the columns as they are.
        std::erase_if(log.columns, [&](const model::ResidentMetricColumn& c) { return c.source_kind == kind && c.key == key; });
        log.rebuild_metric_index();
    }
}

// Times 0, step, 2 step, ... from `start`.
inline std::vector<double> ramp(std::size_t n, double start, double step) {
    std::vector<double> out(n);
    // Multiplies anew for each row instead of adding up, so rounding errors do not accumulate. A
    // step of 0 gives a constant column.
    for (std::size_t i = 0; i < n; ++i) out[i] = start + step * static_cast<double>(i);
    return out;
}

}  // namespace tillerwise::core::testing
