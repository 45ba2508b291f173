/*
 * Chooses where a column's values are read from: its own dense f32 or f64 storage, else a vector
 * this object owns.
 */
#include "windows/track_window/column_rows.hpp"

#include <algorithm>

namespace tillerwise::core::windows {

using namespace model;

TrackColumnRows::TrackColumnRows(const ResidentMetricColumn* column, uint64_t n) {
    if (column == nullptr) return;
    present_ = true;
    if (column->storage_mode == StorageMode::dense && column->values) {
        // The smallest limit wins, so operator[] stays inside all three: n = 100, row_count = 80
        // and size() = 90 give 80.
        const std::size_t count =
            static_cast<std::size_t>(std::min({n, column->row_count, static_cast<uint64_t>(column->values->size())}));
        if (const auto f32 = column->values->values<float>(); !f32.empty()) {
            f32_ = f32.data();
            count_ = count;
            return;
        }
        if (const auto f64 = column->values->values<double>(); !f64.empty()) {
            f64_ = f64.data();
            count_ = count;
            return;
        }
    }
    materialised_ = column->dense_f64_values(n);
    f64_ = materialised_.data();
    count_ = materialised_.size();
}

}  // namespace tillerwise::core::windows
