/*
 * Builds whole log snapshots from plain arithmetic, so a test can work out the expected value of a
 * cell instead of storing it. Data goes into a log as packed buffers, and metric sources refer to
 * those buffers purely by id string, so an id must be spelled the same in both places. The
 * snapshot builder calls the log builder once per id; that fills in core columns, value columns
 * and optional extras, then sorts the buffers by id. Nothing is random, so equal arguments give
 * equal data.
 */
#pragma once
// Generated portable state snapshots: logs with the six core columns, value columns cycling
// through every scalar type, and optionally a derived column, a piecewise constant subset, a
// multiscale value, derived groups and annotations. Shared by the tests and the benchmark.

#include "json/value.hpp"
#include "log_metadata/log_metadata.hpp"
#include "portable_state/snapshot.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace tillerwise::core::testing {

using portable_state::CoreStateSnapshot;
using portable_state::LeanLogSnapshot;
using portable_state::MetricSourceDescriptor;
using portable_state::PackedBuffer;

// The values, indexes and timestamps arguments are buffer ids, not data. For a dense source rows
// and samples are equal and the two optional ids stay unset; a piecewise constant source has fewer
// samples than rows and names all three buffers.
inline MetricSourceDescriptor source(std::string kind, std::string key, std::string storage, uint64_t rows,
                                     uint64_t samples, std::string values, std::optional<std::string> indexes = {},
                                     std::optional<std::string> timestamps = {}) {
    MetricSourceDescriptor s;
    s.key = std::move(key);
    s.source_kind = std::move(kind);
    s.storage_mode = std::move(storage);
    s.row_count = rows;
    s.sample_count = samples;
    s.buffers.values = std::move(values);
    s.buffers.indexes = std::move(indexes);
    s.buffers.timestamps = std::move(timestamps);
    return s;
}

// The six core columns as dense sources over packed buffers: ts, lat and lon as float64, x and y
// as float32, seq as int32.
inline void add_core_columns(LeanLogSnapshot& log, const std::vector<double>& ts, const std::vector<double>& lat,
                             const std::vector<double>& lon, const std::vector<float>& x, const std::vector<float>& y,
                             const std::vector<int32_t>& seq) {
    // The row count comes from ts alone, so the other five columns must have the same length.
    const uint64_t rows = ts.size();
    log.buffers.push_back(PackedBuffer::of("core:ts:values", ts));
    log.buffers.push_back(PackedBuffer::of("core:lat:values", lat));
    log.buffers.push_back(PackedBuffer::of("core:lon:values", lon));
    log.buffers.push_back(PackedBuffer::of("core:x:values", x));
    log.buffers.push_back(PackedBuffer::of("core:y:values", y));
    log.buffers.push_back(PackedBuffer::of("core:seq:values", seq));
    for (const char* key : {"ts", "lat", "lon", "x", "y", "seq"}) {
        log.metric_sources.push_back(source("core", key, "dense", rows, rows, std::string("core:") + key + ":values"));
    }
}

// f64 value columns as dense sources ({key, values} records, one value a row), with the log's
// value keys, sources and buffers sorted again.
template <typename Column>
inline void add_dense_value_columns(LeanLogSnapshot& log, const std::vector<Column>& columns) {
    // Each column needs one value per row, and log.length must already be set, because it becomes
    // both the row and the sample count. A repeated key is appended again, not merged.
    for (const Column& c : columns) {
        const std::string id = "value:" + c.key + ":values";
        log.value_keys.push_back(c.key);
        log.buffers.push_back(PackedBuffer::of(id, c.values));
        log.metric_sources.push_back(source("value", c.key, "dense", log.length, log.length, id));
    }
    // The new entries went in at the end of lists that may already hold others, so all three are
    // put back in order, sources by the library's own comparison and buffers by id.
    std::sort(log.value_keys.begin(), log.value_keys.end());
    std::sort(log.metric_sources.begin(), log.metric_sources.end(), portable_state::canonical_source_less);
    std::sort(log.buffers.begin(), log.buffers.end(),
              [](const PackedBuffer& a, const PackedBuffer& b) { return a.id < b.id; });
}

// A registry row named "<key> name", abbreviated to the key's first three letters.
inline portable_state::ValueDefinition named_definition(std::string key, std::string units, uint8_t digits,
                                                        bool bearing = false, bool absolute = false) {
    portable_state::ValueDefinition d;
    d.key = key;
    d.show_name = key + " name";
    // A key shorter than three letters is used whole.
    d.abbreviation = key.substr(0, 3);
    d.units = std::move(units);
    d.digits_show = digits;
    d.is_360_degrees = bearing;
    d.absolute = absolute;
    return d;
}

// The text is spliced together without escaping, so log_id must not contain a quote or backslash,
// and extra_members must start with its own comma, such as ,"a":1. If the text does not parse,
// normalization starts from an empty object and the log id is lost from the metadata.
inline log_metadata::LogMetadata metadata_for(const std::string& log_id, const std::string& extra_members = "") {
    std::string text = R"({"logId":")" + log_id + R"(","logName":"Log )" + log_id + R"(","teamName":"Team")";
    text += extra_members;
    text += "}";
    auto value = json::parse(text);
    return log_metadata::normalize_log_metadata(value ? *value : json::Value::object());
}

// The value of column `c` at row `r`, as written for its scalar type.
inline double generated_value(std::size_t c, std::size_t r) {
    // Each case yields a number its storage type holds exactly, returned as a double. At row 3,
    // column 0 gives 1.5, column 1 gives 999.625, column 2 gives 3 - 14 = -11 and column 3 gives
    // 12.
    switch (c % 5) {
        case 0: return static_cast<double>(static_cast<float>(0.5 * static_cast<double>(r) + static_cast<double>(c)));
        case 1: return 1000.25 + static_cast<double>(r) * 0.125 - static_cast<double>(c);
        case 2: return static_cast<double>(static_cast<int32_t>(r) - 7 * static_cast<int32_t>(c));
        case 3: return static_cast<double>(static_cast<uint32_t>(r * 3 + c));
        // The modulus keeps the result within 0 to 250, inside a byte: column 4 at row 247 wraps
        // to 0.
        default: return static_cast<double>(static_cast<uint8_t>((r + c) % 251));
    }
}

// The vector's element type decides the scalar type of the buffer, so these cases must stay in
// step with generated_value. The narrowing casts then lose nothing, and a test may compare stored
// cells with generated_value for equality.
inline PackedBuffer generated_buffer(std::string id, std::size_t c, std::size_t rows) {
    switch (c % 5) {
        case 0: {
            std::vector<float> v(rows);
            for (std::size_t r = 0; r < rows; ++r) v[r] = static_cast<float>(generated_value(c, r));
            return PackedBuffer::of(std::move(id), v);
        }
        case 1: {
            std::vector<double> v(rows);
            for (std::size_t r = 0; r < rows; ++r) v[r] = generated_value(c, r);
            return PackedBuffer::of(std::move(id), v);
        }
        case 2: {
            std::vector<int32_t> v(rows);
            for (std::size_t r = 0; r < rows; ++r) v[r] = static_cast<int32_t>(generated_value(c, r));
            return PackedBuffer::of(std::move(id), v);
        }
        case 3: {
            std::vector<uint32_t> v(rows);
            for (std::size_t r = 0; r < rows; ++r) v[r] = static_cast<uint32_t>(generated_value(c, r));
            return PackedBuffer::of(std::move(id), v);
        }
        default: {
            std::vector<uint8_t> v(rows);
            for (std::size_t r = 0; r < rows; ++r) v[r] = static_cast<uint8_t>(generated_value(c, r));
            return PackedBuffer::of(std::move(id), v);
        }
    }
}

// "v00", "v01", ...: value column c.
inline std::string value_key(std::size_t c) {
    // Two padded digits make text order match numeric order, so v02 sorts before v10. This holds
    // for c up to 99; at 100 the first character would no longer be a digit.
    return std::string("v") + static_cast<char>('0' + c / 10) + static_cast<char>('0' + c % 10);
}

// The default five value columns use each scalar type once. The extras need at least four rows and
// are left out below that, even when the flag is set. metadata_members is passed to metadata_for
// and follows its leading comma rule.
struct LogShape {
    std::size_t rows = 8;
    std::size_t value_columns = 5;
    bool extras = true;  // derived, subset, multiscale, groups, annotations
    std::string metadata_members;
};

inline LeanLogSnapshot generated_log(const std::string& log_id, const LogShape& shape) {
    const std::size_t rows = shape.rows;
    LeanLogSnapshot log;
    log.log_id = log_id;
    log.length = rows;
    log.metadata = metadata_for(log_id, shape.metadata_members);
    log.revisions = {3, 4};
    log.created_at_ms = 1700000000000.0;

    std::vector<double> ts(rows), lat(rows), lon(rows);
    std::vector<float> x(rows), y(rows);
    std::vector<int32_t> seq(rows);
    for (std::size_t r = 0; r < rows; ++r) {
        ts[r] = 1700000000000.0 + 100.0 * static_cast<double>(r);
        // Row 0 lies at 52, 4, the common origin that generated_snapshot sets.
        lat[r] = 52.0 + 1e-5 * static_cast<double>(r);
        lon[r] = 4.0 + 2e-5 * static_cast<double>(r);
        x[r] = static_cast<float>(r) * 1.5f;
        y[r] = static_cast<float>(r) * -0.5f;
        seq[r] = static_cast<int32_t>(r);
    }
    add_core_columns(log, ts, lat, lon, x, y, seq);
    // Keys are generated in ascending order, so value_keys needs no sort here.
    for (std::size_t c = 0; c < shape.value_columns; ++c) {
        const std::string key = value_key(c);
        log.value_keys.push_back(key);
        log.buffers.push_back(generated_buffer("value:" + key + ":values", c, rows));
        log.metric_sources.push_back(source("value", key, "dense", rows, rows, "value:" + key + ":values"));
    }

    // With four rows the subset changes fall on rows 1 and 2. With three both would fall on row 1,
    // and with fewer than two rows - 2 would wrap around.
    if (shape.extras && rows >= 4) {
        std::vector<double> vmg(rows);
        // Rows 2, 5, 8 and so on hold NaN, giving the derived column gaps; row 4 holds 1.0.
        for (std::size_t r = 0; r < rows; ++r) vmg[r] = r % 3 == 2 ? std::nan("") : 0.25 * static_cast<double>(r);
        log.buffers.push_back(PackedBuffer::of("derived:vmg:values", vmg));
        log.metric_sources.push_back(source("derived", "vmg", "dense", rows, rows, "derived:vmg:values"));
        log.derived_groups.push_back({"performance", {"vmg"}});

        // Changes at rows 1 and rows - 2.
        const std::vector<int32_t> changes = {1, static_cast<int32_t>(rows - 2)};
        log.buffers.push_back(PackedBuffer::of("subset:heel_deg:indexes", changes));
        log.buffers.push_back(PackedBuffer::of("subset:heel_deg:timestamps",
                                               std::vector<double>{ts[1], ts[rows - 2]}));
        log.buffers.push_back(PackedBuffer::of("subset:heel_deg:values", std::vector<float>{12.5f, -8.0f}));
        // The three buffers run in parallel, one entry per change: with 8 rows, 12.5 belongs to
        // row 1 and -8 to row 6.
        auto subset = source("subset", "heel_deg", "piecewise_constant", rows, 2, "subset:heel_deg:values",
                             "subset:heel_deg:indexes", "subset:heel_deg:timestamps");
        // The optional metadata must hold an object before a member can be set through it.
        subset.metadata = json::Value::object();
        subset.metadata->set("label", json::Value::string("Heel"));
        log.metric_sources.push_back(std::move(subset));

        // The level keeps every second row. Both 8 and 9 rows give a half of 4 and source rows 0,
        // 2, 4 and 6, so an odd last row is left out.
        const std::size_t half = rows / 2;
        std::vector<double> level_ts(half);
        std::vector<float> level_values(half);
        std::vector<int32_t> level_rows(half);
        for (std::size_t i = 0; i < half; ++i) {
            level_ts[i] = ts[2 * i];
            level_values[i] = static_cast<float>(generated_value(0, 2 * i));
            level_rows[i] = static_cast<int32_t>(2 * i);
        }
        const std::string base = "multiscale:" + value_key(0) + ":l2:";
        log.buffers.push_back(PackedBuffer::of(base + "row_indexes", level_rows));
        log.buffers.push_back(PackedBuffer::of(base + "timestamps", level_ts));
        log.buffers.push_back(PackedBuffer::of(base + "values", level_values));
        portable_state::MultiscaleLevel level;
        level.level_id = "l2";
        level.stride = 2;
        level.length = half;
        level.source = "decimate";
        level.created_at_ms = 1700000000500.0;
        // The ids are matched by position and are all strings, so swapping two would still
        // compile.
        level.buffers = {base + "timestamps", base + "values", base + "row_indexes"};
        log.multiscale.push_back({value_key(0), 1700000000600.0, {level}});

        log.auxiliary_state.annotations.push_back({"legList", json::Value::array({json::Value::unsigned_integer(1)})});
        log.auxiliary_state.annotations.push_back({"wind", json::Value()});
        log.auxiliary_state.maneuver_data = json::Value::object();
        log.auxiliary_state.maneuver_data->set("key", json::Value::string("m1"));
    }
    // Buffers were appended group by group, so they are sorted once everything is in. The metric
    // sources keep the order in which they were added.
    std::sort(log.buffers.begin(), log.buffers.end(),
              [](const PackedBuffer& a, const PackedBuffer& b) { return a.id < b.id; });
    return log;
}

inline portable_state::ValueDefinition definition(std::string key) {
    portable_state::ValueDefinition d;
    d.key = std::move(key);
    // Reads d.key because the parameter has already been moved from.
    d.show_name = d.key;
    d.digits_show = 2;
    return d;
}

// All logs share one shape, so they differ only in their id and the metadata built from it.
inline CoreStateSnapshot generated_snapshot(const std::vector<std::string>& log_ids, const LogShape& shape) {
    CoreStateSnapshot s;
    s.common_origin = portable_state::CommonOrigin{52.0, 4.0};
    // Nine different numbers, so a revision that lands in the wrong field shows up in a
    // comparison.
    s.revisions = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (const std::string& id : log_ids) s.logs.push_back(generated_log(id, shape));
    s.value_registry.rows.push_back(definition("boat_speed"));
    auto twd = definition("twd");
    twd.is_360_degrees = true;
    // Extension values are stored as text, even the boolean and the number.
    twd.extension_fields = {{"circularlocked", "true"}, {"digitssave", "1"}};
    s.value_registry.rows.push_back(twd);
    return s;
}

}  // namespace tillerwise::core::testing
