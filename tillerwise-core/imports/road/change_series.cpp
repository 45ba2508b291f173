/*
 * Reduces per-row optional floats to the rows where the value changes, as parallel byte arrays of
 * row index, time and value.
 */
#include "imports/road/change_series.hpp"

#include "base/bit_cast.hpp"
#include "base/le_bytes.hpp"
#include "base/saturating.hpp"

#include <cmath>
#include <cstdint>

namespace tillerwise::core::imports {

void change_series_from_optional_i32(std::string name, const std::vector<OptionalRowValue>& rows,
                                     const std::vector<double>& row_times, std::vector<sw2::Sw2ChangeSeriesBytes>& out) {
    sw2::Sw2ChangeSeriesBytes series;
    bool any = false;
    uint32_t last_bits = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (!rows[r].first) continue;
        const uint32_t bits = bit_cast<uint32_t>(rows[r].second);
        // The flag is needed because the initial bits equal those of 0.0, so a first value of 0.0
        // would be lost. Values 1, absent, 1, 2 record rows 0 and 3.
        if (any && bits == last_bits) continue;
        any = true;
        last_bits = bits;
        append_le<int32_t>(series.idx_bytes, saturating_cast<int32_t>(r));
        append_le<double>(series.ts_bytes, r < row_times.size() ? row_times[r] : std::nan(""));
        append_le<float>(series.val_bytes, rows[r].second);
        saturating_increment(series.length);
    }
    if (!any) return;
    series.key = std::move(name);
    out.push_back(std::move(series));
}

}  // namespace tillerwise::core::imports
