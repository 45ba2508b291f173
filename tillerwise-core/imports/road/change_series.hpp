#pragma once
// Change series built from per-row optional values.

#include "sw2/parsed_columnar.hpp"

#include <string>
#include <utility>
#include <vector>

namespace tillerwise::core::imports {

// (present, value) for one row.
using OptionalRowValue = std::pair<bool, float>;

// Appends one series to `out` holding the first present row and every later present row
// whose value differs bitwise from the last recorded one (absent rows are passed over);
// appends nothing when no row is present. `row_times` gives each change's time (NaN beyond it).
void change_series_from_optional_i32(std::string name, const std::vector<OptionalRowValue>& rows,
                                     const std::vector<double>& row_times, std::vector<sw2::Sw2ChangeSeriesBytes>& out);

}  // namespace tillerwise::core::imports
