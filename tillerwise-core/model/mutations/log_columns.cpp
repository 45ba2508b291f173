#include "model/mutations/log_columns.hpp"

#include "text/unicode.hpp"

#include <algorithm>
#include <memory>
#include <utility>

namespace tillerwise::core::model {
namespace {

template <typename T>
SharedTypedBuffer shared_buffer(const std::vector<T>& values) {
    return std::make_shared<const TypedBuffer>(TypedBuffer::of(values));
}

void put_column(ResidentLeanLog& log, ResidentMetricColumn column) {
    auto it = log.metric_index.find(std::pair<SourceKind, std::string_view>(column.source_kind, column.key));
    if (it != log.metric_index.end() && it->second < log.columns.size()) {
        log.columns[it->second] = std::move(column);
    } else {
        log.columns.push_back(std::move(column));
    }
    log.rebuild_metric_index();
}

}  // namespace

void put_dense_column(ResidentLeanLog& log, std::string_view key, SourceKind kind, std::vector<float> values) {
    put_dense_column(log, key, kind, portable_state::FloatColumn(values));
}

void put_dense_column(ResidentLeanLog& log, std::string_view key, SourceKind kind, portable_state::FloatColumn values) {
    ResidentMetricColumn column;
    column.key = std::string(key);
    column.source_kind = kind;
    column.storage_mode = StorageMode::dense;
    column.row_count = log.length;
    column.sample_count = log.length;
    column.values = std::move(values).share();
    put_column(log, std::move(column));
}

void put_subset_series(ResidentLeanLog& log, std::string_view key, const std::vector<int32_t>& row_indexes,
                       const std::vector<double>& timestamps, const std::vector<float>& values,
                       std::optional<json::Value> metadata) {
    ResidentMetricColumn column;
    column.key = std::string(key);
    column.source_kind = SourceKind::subset;
    // Subset series are held as values at change rows with their times.
    column.storage_mode = StorageMode::piecewise_constant;
    column.row_count = log.length;
    column.sample_count = values.size();
    column.values = shared_buffer(values);
    column.indexes = shared_buffer(row_indexes);
    column.timestamps = shared_buffer(timestamps);
    column.metadata = std::move(metadata);
    put_column(log, std::move(column));
}

void put_multiscale_level(ResidentLeanLog& log, std::string_view key, std::string_view level_id,
                          const MultiscaleLevelMutationPayload& payload, std::optional<double> updated_at_ms) {
    ResidentMultiscaleLevel level;
    level.level_id = std::string(level_id);
    level.stride = payload.stride;
    level.length = payload.length;
    level.source = std::string(text::trim_unicode_whitespace(payload.source));
    level.created_at_ms = payload.created_at_ms;
    level.timestamps = shared_buffer(payload.timestamps);
    level.values = shared_buffer(payload.values);
    level.row_indexes = shared_buffer(payload.row_indexes);

    auto entry = log.multiscale.find(std::string(key));
    if (entry == log.multiscale.end()) {
        ResidentMultiscaleValue value;
        value.updated_at_ms = updated_at_ms;
        value.levels.push_back(std::move(level));
        log.multiscale.emplace(std::string(key), std::move(value));
        return;
    }
    std::vector<ResidentMultiscaleLevel>& levels = entry->second.levels;
    auto same = std::find_if(levels.begin(), levels.end(),
                             [&](const ResidentMultiscaleLevel& l) { return l.level_id == level_id; });
    if (same != levels.end()) {
        *same = std::move(level);
    } else {
        levels.push_back(std::move(level));
    }
    std::stable_sort(levels.begin(), levels.end(), [](const ResidentMultiscaleLevel& a, const ResidentMultiscaleLevel& b) {
        return a.level_id < b.level_id;
    });
    entry->second.updated_at_ms = updated_at_ms;
}

std::optional<std::size_t> core_column_position(const ResidentLeanLog& log, std::string_view name) {
    auto it = log.metric_index.find(std::pair<SourceKind, std::string_view>(SourceKind::core, name));
    if (it == log.metric_index.end() || it->second >= log.columns.size()) return std::nullopt;
    return it->second;
}

}  // namespace tillerwise::core::model
