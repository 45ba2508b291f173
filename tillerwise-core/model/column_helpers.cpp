/*
 * Turns stored columns into plain rows of doubles in which a gap, a non-finite value or a row past
 * the stored data is NaN. read_column_values_or_nan does the main work: dense columns are
 * converted after a single type dispatch, piecewise constant ones are filled a run at a time, and
 * whatever is left is looked up row by row. The stored_* functions copy nothing and return a view,
 * so the column's buffer must outlive it. The typed_buffer_* functions follow another rule and put
 * 0 where the readers put NaN.
 */
#include "model/column_helpers.hpp"

#include "geo/distance.hpp"
#include "portstarboard_aliases/portstarboard_aliases.hpp"
#include "sw2/keys.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tillerwise::core::model {

namespace {

// Does no bounds check: the caller must make sure that from + out.size() stays within `values`, as
// read_column_values_or_nan does by clamping first.
template <typename T>
void copy_finite(std::span<const T> values, std::size_t from, std::span<double> out) {
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double v = static_cast<double>(values[from + i]);
        // Infinities become NaN too, so a reader of the rows needs only one test for a missing
        // value.
        out[i] = std::isfinite(v) ? v : std::numeric_limits<double>::quiet_NaN();
    }
}

// A piecewise constant column read a change run at a time, as has_finite_value_at reads each row
// (rows at or past 2^31 have no change); false when its change rows are not in order, which only
// the row-by-row search reads as it does.
bool read_change_runs(const ResidentMetricColumn& column, uint64_t start, std::span<double> out) {
    // Each refusal comes before the first write to `out`, so the caller can fall back to the
    // row-by-row lookup and fill it from the start.
    if (column.storage_mode != StorageMode::piecewise_constant || !column.indexes ||
        column.indexes->type() != ScalarType::i32) {
        return false;
    }
    const std::span<const int32_t> changes = column.indexes->values<int32_t>();
    // Equal neighbours count as sorted. With changes {0, 5, 5}, row 5 takes the value of the last
    // entry, because the searches below step past every change at or before the row.
    if (!std::is_sorted(changes.begin(), changes.end())) return false;
    const TypedBuffer& values = *column.values;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // 2^31 is one past the largest int32_t, 2147483647, so no change row can lie at or beyond it.
    const uint64_t end = std::min({column.row_count, uint64_t{1} << 31, start + static_cast<uint64_t>(out.size())});
    // Blanks the tail first, or the whole output when `start` is at or past `end`; the loop then
    // has only stored rows to fill.
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(end > start ? end - start : 0), out.end(), nan);
    // changes[0, next) are at or before `row`, changes[next] after it.
    auto next = static_cast<std::size_t>(
        std::upper_bound(changes.begin(), changes.end(), static_cast<int64_t>(start),
                         [](int64_t row, int32_t change) { return row < static_cast<int64_t>(change); }) -
        changes.begin());
    // Example: changes {0, 10, 25}, 100 rows, start 12 and 20 values wanted. `end` is 32 and
    // `next` starts at 2, so out[0, 13) gets value 1 (rows 12 to 24). Then `next` becomes 3 and
    // out[13, 20) gets value 2 (rows 25 to 31).
    for (uint64_t row = start; row < end;) {
        // changes[next] is greater than `row` here, so it is not negative, the cast is exact and
        // every pass moves forward.
        const uint64_t run_end = next < changes.size() ? std::min(end, static_cast<uint64_t>(changes[next])) : end;
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(row - start),
                  out.begin() + static_cast<std::ptrdiff_t>(run_end - start),
                  next > 0 && typed_buffer_is_finite_at(values, next - 1) ? values.at(next - 1) : nan);
        row = run_end;
        while (next < changes.size() && static_cast<int64_t>(changes[next]) <= static_cast<int64_t>(row)) ++next;
    }
    return true;
}

}  // namespace

template <typename T>
std::span<const T> stored_rows(const ResidentMetricColumn* column, uint64_t rows) {
    if (column == nullptr || column->storage_mode != StorageMode::dense || !column->values) return {};
    const std::span<const T> values = column->values->values<T>();  // empty for another type
    // The shortest of the three lengths wins: 100 rows asked for, a row count of 80 and 60 stored
    // values give 60. NaN and infinities stay in the view as stored, unlike in the readers below.
    return values.first(static_cast<std::size_t>(std::min<uint64_t>({rows, column->row_count, values.size()})));
}

std::span<const double> stored_f64_rows(const ResidentMetricColumn* column, uint64_t rows) {
    return stored_rows<double>(column, rows);
}
std::span<const float> stored_f32_rows(const ResidentMetricColumn* column, uint64_t rows) {
    return stored_rows<float>(column, rows);
}

std::vector<double> collect_column_values_or_nan(const ResidentMetricColumn& column, uint64_t start, uint64_t end) {
    // Must come before the subtraction, which would wrap to a huge unsigned size if `end` were
    // below `start`.
    if (end <= start) return {};
    // A dense column from its first row: its rows converted straight into the output.
    if (start == 0 && column.values && column.storage_mode == StorageMode::dense) return column.dense_f64_values(end);
    std::vector<double> out(static_cast<std::size_t>(end - start));
    read_column_values_or_nan(column, start, out);
    return out;
}

void read_column_values_or_nan(const ResidentMetricColumn& column, uint64_t start, std::span<double> out) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (!column.values || column.storage_mode != StorageMode::dense) {
        if (column.values && read_change_runs(column, start, out)) return;
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = column.has_finite_value_at(start + i).value_or(nan);
        return;
    }
    // Dense: one type dispatch for the whole run of rows.
    const TypedBuffer& values = *column.values;
    const uint64_t limit = std::min<uint64_t>(column.row_count, values.size());
    // Testing `start` first keeps limit - start from wrapping. Example: 1000 rows, 900 stored
    // values, start 850 and 100 wanted give 50 stored rows, and the last 50 become NaN.
    const std::size_t stored = start >= limit ? 0 : static_cast<std::size_t>(std::min<uint64_t>(limit - start, out.size()));
    const std::span<double> head = out.first(stored);
    const auto from = static_cast<std::size_t>(stored == 0 ? 0 : start);
    switch (values.type()) {
        case ScalarType::f32: copy_finite(values.values<float>(), from, head); break;
        case ScalarType::f64: copy_finite(values.values<double>(), from, head); break;
        case ScalarType::i32: copy_finite(values.values<int32_t>(), from, head); break;
        case ScalarType::u32: copy_finite(values.values<uint32_t>(), from, head); break;
        case ScalarType::u8: copy_finite(values.values<uint8_t>(), from, head); break;
    }
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(stored), out.end(), nan);
}

std::vector<int32_t> typed_buffer_to_i32_values(const TypedBuffer& buffer) {
    std::vector<int32_t> out;
    out.reserve(buffer.size());
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        const double v = buffer.at(i);
        // Has to be the first test: +infinity would otherwise take the next branch and give the
        // i32 maximum, while NaN fails both comparisons and would reach the cast.
        if (!std::isfinite(v)) {
            out.push_back(0);
        } else if (v >= 2147483647.0) {
            out.push_back(std::numeric_limits<int32_t>::max());
        } else if (v <= -2147483648.0) {
            out.push_back(std::numeric_limits<int32_t>::min());
        } else {
            // The two range tests above keep this cast defined, since converting a double outside
            // the i32 range is undefined behaviour. 2.9 gives 2 and -2.9 gives -2.
            out.push_back(static_cast<int32_t>(v));
        }
    }
    return out;
}

std::vector<double> typed_buffer_to_f64_values(const TypedBuffer& buffer) {
    std::vector<double> out;
    out.reserve(buffer.size());
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        const double v = buffer.at(i);
        // After this a missing value looks the same as a real 0; use the column readers where the
        // difference matters.
        out.push_back(std::isfinite(v) ? v : 0.0);
    }
    return out;
}

// Keys that share a canonical form collapse into one entry. A lookup in the set must put its key
// through the same function first.
std::set<std::string> canonical_value_key_set(const std::vector<std::string>& keys) {
    std::set<std::string> out;
    for (const std::string& key : keys) {
        std::string canonical = sw2::canonical_sw2_value_key(key);
        if (!canonical.empty()) out.insert(std::move(canonical));
    }
    return out;
}

// Normalises with a different function from canonical_value_key_set, so a key prepared for one set
// may not be found in the other.
std::set<std::string> cleaned_key_set(const std::vector<std::string>& keys) {
    std::set<std::string> out;
    for (const std::string& key : keys) {
        std::string cleaned = portstarboard_aliases::clean_key(key);
        if (!cleaned.empty()) out.insert(std::move(cleaned));
    }
    return out;
}

std::optional<double> haversine_distance(double lat1, double lon1, double lat2, double lon2) {
    const double d = geo::haversine_distance_m(lat1, lon1, lat2, lon2);
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

}  // namespace tillerwise::core::model
