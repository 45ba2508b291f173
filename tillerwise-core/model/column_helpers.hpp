#pragma once
// Small helpers over the session's columns that the analysis subsystems share: rows with gaps
// as NaN, typed buffers as plain i32 or f64 values, key sets through a normalising function
// and the great-circle distance.

#include "model/resident_log.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::model {

// end - start values (none when end <= start): the finite value at each row, else NaN.
std::vector<double> collect_column_values_or_nan(const ResidentMetricColumn& column, uint64_t start, uint64_t end);
// The same into `out`, for rows start .. start + out.size() - 1, without allocating.
void read_column_values_or_nan(const ResidentMetricColumn& column, uint64_t start, std::span<double> out);

// Each element truncated toward zero and clamped to the i32 range; NaN and infinities give 0.
std::vector<int32_t> typed_buffer_to_i32_values(const TypedBuffer& buffer);
// Each element as f64; NaN and infinities give 0.
std::vector<double> typed_buffer_to_f64_values(const TypedBuffer& buffer);

// The canonical SW2 value keys of `keys`, empty ones left out.
std::set<std::string> canonical_value_key_set(const std::vector<std::string>& keys);
// The cleaned port/starboard keys of `keys`, empty ones left out.
std::set<std::string> cleaned_key_set(const std::vector<std::string>& keys);

// Metres between two positions in degrees (the short way round), or nothing for a non-finite
// input or result.
std::optional<double> haversine_distance(double lat1, double lon1, double lat2, double lon2);

}  // namespace tillerwise::core::model
