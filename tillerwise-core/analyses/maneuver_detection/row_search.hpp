#pragma once
// The row searches over ordered times (base/row_order.hpp) and the stored dense rows they read
// in place.

#include "base/row_order.hpp"
#include "model/resident_log.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tillerwise::core::analyses {

using core::finite_and_non_decreasing;
using core::first_row_where_not;

// The column's stored dense f64 values, one per row (at most `row_count`), to be read in place;
// empty for any other storage.
inline std::span<const double> stored_dense_f64_rows(const model::ResidentMetricColumn& column) {
    if (column.storage_mode != model::StorageMode::dense || !column.values) return {};
    const std::span<const double> values = column.values->values<double>();
    return values.first(static_cast<std::size_t>(std::min<uint64_t>(values.size(), column.row_count)));
}

}  // namespace tillerwise::core::analyses
