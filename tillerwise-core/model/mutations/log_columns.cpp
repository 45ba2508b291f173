/*
 * Writes metric columns and multiscale levels into a resident log and picks the storage for each
 * column. A derived column is first tried as a list of changes; otherwise it becomes a dense
 * column, whose buffer may be shared with an equal column of the log or with constant columns
 * across the process. The finished column goes through put_column, which replaces or appends it
 * and rebuilds the index. The table of constant buffers is the one piece of state shared between
 * logs, and a mutex guards it.
 */
#include "model/mutations/log_columns.hpp"

#include "base/bit_cast.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace tillerwise::core::model {
namespace {

// Copies the vector into a new buffer. Subset series and multiscale levels take this path, so
// their buffers are not matched against existing ones.
template <typename T>
SharedTypedBuffer shared_buffer(const std::vector<T>& values) {
    return std::make_shared<const TypedBuffer>(TypedBuffer::of(values));
}

// Identity is the pair of kind and key, so a derived column leaves a subset series of the same key
// alone. Replacing keeps the position, and an index entry beyond the list is treated as absent.
void put_column(ResidentLeanLog& log, ResidentMetricColumn column) {
    auto it = log.metric_index.find(std::pair<SourceKind, std::string_view>(column.source_kind, column.key));
    if (it != log.metric_index.end() && it->second < log.columns.size()) {
        log.columns[it->second] = std::move(column);
    } else {
        log.columns.push_back(std::move(column));
    }
    log.rebuild_metric_index();
}

// Whether two f32 runs of the same length hold the same bits: a few rows spread over them first,
// so that columns that differ are told apart without reading them through.
bool same_f32_bits(const float* a, const float* b, std::size_t n) {
    constexpr std::size_t kProbes = 16;
    for (std::size_t i = 0; i < kProbes && n != 0; ++i) {
        // The probes run from the first row to the last: with 4096 rows they are 0, 273, 546 and
        // so on to 4095. The loop condition excludes n = 0, for which n - 1 would wrap around.
        const std::size_t row = i * (n - 1) / (kProbes - 1);
        if (std::memcmp(a + row, b + row, sizeof(float)) != 0) return false;
    }
    return n == 0 || std::memcmp(a, b, n * sizeof(float)) == 0;
}

// The buffer of another resident dense f32 column of the log with the same bits, if any.
SharedTypedBuffer equal_column_buffer(const ResidentLeanLog& log, std::string_view key, SourceKind kind,
                                      const portable_state::FloatColumn& values) {
    for (const ResidentMetricColumn& c : log.columns) {
        // The column about to be replaced is no candidate, so rewriting it with equal bits does
        // not pick up its own old buffer here.
        if (c.source_kind == kind && c.key == key) continue;
        // Without indexes or times, entry i of a dense buffer is row i, which is what makes a
        // plain comparison of two buffers valid. The tests for a deferred column and for missing
        // values come before the buffer is read.
        if (c.is_deferred() || c.storage_mode != StorageMode::dense || c.indexes || c.timestamps || !c.values ||
            c.values->type() != ScalarType::f32 || c.values->size() != values.size()) {
            continue;
        }
        if (same_f32_bits(c.values->values<float>().data(), values.data(), values.size())) return c.values;
    }
    return nullptr;
}

// Dense f32 columns whose every row holds the same bits (an output with no data, a flag that
// never changes) share one buffer for each length and value while any column holds it.
class ConstantColumns {
public:
    // Needs a non-empty column already known to be constant, since only the first value is read.
    // On a miss it takes the storage out of `values`.
    SharedTypedBuffer share(portable_state::FloatColumn& values) {
        uint32_t bits = 0;
        std::memcpy(&bits, values.data(), sizeof bits);
        // The key uses the bits, not the float: NaN has no place in the ordering of a map, and 0.0
        // and -0.0 must stay apart.
        const std::pair<uint32_t, std::size_t> key{bits, values.size()};
        // Held from the lookup to the insertion, so two threads writing the same constant cannot
        // both create a buffer.
        std::lock_guard<std::mutex> lock(mutex_);
        if (auto it = held_.find(key); it != held_.end()) {
            if (SharedTypedBuffer kept = it->second.lock()) return kept;
        }
        // Entries whose last column is gone are dropped on each miss, which keeps dead entries
        // from piling up.
        std::erase_if(held_, [](const auto& entry) { return entry.second.expired(); });
        SharedTypedBuffer made = std::move(values).share();
        held_[key] = made;
        return made;
    }

private:
    std::mutex mutex_;
    // Weak pointers let a buffer be freed with the last column that holds it; the table alone
    // keeps none alive.
    std::map<std::pair<uint32_t, std::size_t>, std::weak_ptr<const TypedBuffer>> held_;
};

ConstantColumns& constant_columns() {
    static ConstantColumns* columns = new ConstantColumns;  // never destroyed: buffers may outlive exit
    return *columns;
}

bool is_constant_f32(const portable_state::FloatColumn& values) {
    // This minimum also guarantees that the first value, against which the others are compared,
    // exists.
    if (values.size() < kSharedColumnMinimumRows) return false;
    const float* v = values.data();
    for (std::size_t i = 1; i < values.size(); ++i) {
        if (std::memcmp(v + i, v, sizeof(float)) != 0) return false;
    }
    return true;
}

SharedTypedBuffer dense_column_buffer(const ResidentLeanLog& log, std::string_view key, SourceKind kind,
                                      portable_state::FloatColumn values) {
    if (values.size() >= kSharedColumnMinimumRows) {
        // An equal column of the same log is preferred to the constant table. When one is found,
        // the storage passed in is released on return.
        if (SharedTypedBuffer equal = equal_column_buffer(log, key, kind, values)) return equal;
        if (is_constant_f32(values)) return constant_columns().share(values);
    }
    return std::move(values).share();
}

// Whether two stored values read the same: the same bits, or both not finite.
bool reads_alike(float a, float b) {
    // Bits are compared because NaN never equals itself. A NaN next to an infinity reads alike,
    // while 0.0 and -0.0 do not.
    return bit_cast<uint32_t>(a) == bit_cast<uint32_t>(b) || (!std::isfinite(a) && !std::isfinite(b));
}

// The derived column as its changes (their rows and values) when it has few enough; else none.
std::optional<ResidentMetricColumn> derived_as_changes(const ResidentLeanLog& log, std::string_view key,
                                                       const portable_state::FloatColumn& values) {
    const std::size_t n = values.size();
    // Change rows are stored as 32-bit row numbers of the log, so a column of another length or
    // with too many rows stays dense.
    if (n < kSharedColumnMinimumRows || n != log.length || n > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
    const float* v = values.data();
    // With 4096 rows the limit is 1024 changes: 8192 bytes as changes against 16384 dense.
    const std::size_t most = n / kDerivedRowsPerChange;
    // Rows whose bits differ from the row before, a block at a time: at least the changes (values
    // that are not finite may differ in their bits and read alike).
    constexpr std::size_t kBlock = 4096;
    // Starts at 1 because row 0 always opens the first run.
    std::size_t differ = 1;
    for (std::size_t from = 1; from < n; from += kBlock) {
        const std::size_t to = std::min(n, from + kBlock);
        std::size_t in_block = 0;
        for (std::size_t i = from; i < to; ++i) in_block += bit_cast<uint32_t>(v[i]) != bit_cast<uint32_t>(v[i - 1]) ? 1 : 0;
        differ += in_block;
        // Testing once per block ends the count early. With 40960 rows that all differ, the limit
        // is 10240 and the third block, at 12289, gives up.
        if (differ > most) return std::nullopt;
    }
    // Written straight into the buffers' storage.
    std::shared_ptr<portable_state::AlignedBytes> row_bytes = portable_state::AlignedBytes::allocate(differ * 4);
    std::shared_ptr<portable_state::AlignedBytes> value_bytes = portable_state::AlignedBytes::allocate(differ * 4);
    auto* rows = reinterpret_cast<int32_t*>(row_bytes->data());
    auto* held = reinterpret_cast<float*>(value_bytes->data());
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Comparing with the row before is enough, because reading alike carries over from row to
        // row within a run. For 5, 5, NaN, infinity, 7 the kept rows are 0, 2 and 4, while
        // `differ` was 4; k can never exceed the space allocated for `differ` entries.
        if (i != 0 && reads_alike(v[i], v[i - 1])) continue;
        rows[k] = static_cast<int32_t>(i);
        held[k] = v[i];
        ++k;
    }
    ResidentMetricColumn column;
    column.key = std::string(key);
    column.source_kind = SourceKind::derived;
    column.storage_mode = StorageMode::piecewise_constant;
    column.row_count = log.length;
    column.sample_count = k;
    column.values = std::make_shared<const TypedBuffer>(ScalarType::f32, std::move(value_bytes), k);
    column.indexes = std::make_shared<const TypedBuffer>(ScalarType::i32, std::move(row_bytes), k);
    return column;
}

}  // namespace

// Checks each run against the rows it covers without expanding the column. It relies on change
// rows that ascend and stay below the row count, as derived_as_changes writes them.
bool same_as_changes(const ResidentMetricColumn& column, const portable_state::FloatColumn& values) {
    if (!column.held_as_changes() || !column.values || !column.indexes || column.row_count != values.size() ||
        column.values->type() != ScalarType::f32 || column.indexes->type() != ScalarType::i32) {
        return false;
    }
    const std::span<const float> held = column.values->values<float>();
    const std::span<const int32_t> rows = column.indexes->values<int32_t>();
    // A first change after row 0 would leave the rows before it without a value.
    if (held.size() != rows.size() || held.empty() || rows.front() != 0) return false;
    const float* v = values.data();
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const auto end = static_cast<std::size_t>(k + 1 < rows.size() ? rows[k + 1] : static_cast<int64_t>(values.size()));
        const float first = held[k];
        const auto start = static_cast<std::size_t>(rows[k]);
        // The change row must match bit for bit, since its value is the one stored; later rows of
        // the run need only read alike, the same rule by which runs are formed.
        if (bit_cast<uint32_t>(v[start]) != bit_cast<uint32_t>(first)) return false;
        for (std::size_t i = start + 1; i < end; ++i) {
            if (!reads_alike(v[i], first)) return false;
        }
    }
    return true;
}

void put_dense_column(ResidentLeanLog& log, std::string_view key, SourceKind kind, std::vector<float> values) {
    put_dense_column(log, key, kind, portable_state::FloatColumn(values));
}

void put_dense_column(ResidentLeanLog& log, std::string_view key, SourceKind kind, portable_state::FloatColumn values) {
    if (kind == SourceKind::derived) {
        // The attempt only reads `values`, so they are still whole for the dense path when it
        // gives nothing.
        if (std::optional<ResidentMetricColumn> changes = derived_as_changes(log, key, values)) {
            put_column(log, std::move(*changes));
            return;
        }
    }
    ResidentMetricColumn column;
    column.key = std::string(key);
    column.source_kind = kind;
    column.storage_mode = StorageMode::dense;
    column.row_count = log.length;
    column.sample_count = log.length;
    column.values = dense_column_buffer(log, key, kind, std::move(values));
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
    // Counts the samples, not the rows: three samples in a log of 10000 rows give 3 here and 10000
    // as row_count. Entry i of the three vectors describes one sample.
    column.sample_count = values.size();
    column.values = shared_buffer(values);
    column.indexes = shared_buffer(row_indexes);
    column.timestamps = shared_buffer(timestamps);
    column.metadata = std::move(metadata);
    put_column(log, std::move(column));
}

// Key and level id are used exactly as given, so the caller must pass them in the form under which
// they are looked up.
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
    // The order is that of text, so "level10" comes before "level2".
    std::stable_sort(levels.begin(), levels.end(), [](const ResidentMultiscaleLevel& a, const ResidentMultiscaleLevel& b) {
        return a.level_id < b.level_id;
    });
    // Set for a replaced and for an appended level alike; an absent time clears the earlier one.
    entry->second.updated_at_ms = updated_at_ms;
}

// The position holds until columns are removed or reordered; put_column replaces in place or
// appends and so does not move it.
std::optional<std::size_t> core_column_position(const ResidentLeanLog& log, std::string_view name) {
    auto it = log.metric_index.find(std::pair<SourceKind, std::string_view>(SourceKind::core, name));
    if (it == log.metric_index.end() || it->second >= log.columns.size()) return std::nullopt;
    return it->second;
}

}  // namespace tillerwise::core::model
