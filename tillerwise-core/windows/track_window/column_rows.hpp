#pragma once
// The finite values of one metric column by row, for the track scene's row loops: a dense f32 or
// f64 column is read in place, any other column is materialised once.

#include "model/resident_log.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace tillerwise::core::windows {

class TrackColumnRows {
public:
    TrackColumnRows() = default;
    // The first `n` rows of `column` (none when it is null).
    TrackColumnRows(const model::ResidentMetricColumn* column, uint64_t n);
    TrackColumnRows(const TrackColumnRows&) = delete;
    TrackColumnRows& operator=(const TrackColumnRows&) = delete;
    TrackColumnRows(TrackColumnRows&&) = default;
    TrackColumnRows& operator=(TrackColumnRows&&) = default;

    bool present() const { return present_; }
    // The value at `row` when it is finite, else NaN (also past the column's rows).
    double operator[](uint64_t row) const {
        if (row >= count_) return std::numeric_limits<double>::quiet_NaN();
        const double v = f32_ != nullptr ? static_cast<double>(f32_[row]) : f64_[row];
        return std::isfinite(v) ? v : std::numeric_limits<double>::quiet_NaN();
    }

private:
    bool present_ = false;
    std::size_t count_ = 0;
    const float* f32_ = nullptr;
    const double* f64_ = nullptr;
    std::vector<double> materialised_;
};

}  // namespace tillerwise::core::windows
