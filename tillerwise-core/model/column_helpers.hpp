#pragma once
// Small helpers over the session's columns that the analysis subsystems share: rows with gaps
// as NaN, typed buffers as plain i32 or f64 values, key sets through a normalising function
// and the great-circle distance.

#include "model/resident_log.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::model {

// The first `rows` values of a dense f64 (f32) column where they lie (fewer when fewer are
// stored); empty for any other column.
std::span<const double> stored_f64_rows(const ResidentMetricColumn* column, uint64_t rows);
std::span<const float> stored_f32_rows(const ResidentMetricColumn* column, uint64_t rows);
// end - start values (none when end <= start): the finite value at each row, else NaN.
std::vector<double> collect_column_values_or_nan(const ResidentMetricColumn& column, uint64_t start, uint64_t end);
// The same into `out`, for rows start .. start + out.size() - 1, without allocating.
void read_column_values_or_nan(const ResidentMetricColumn& column, uint64_t start, std::span<double> out);

// A column's rows as read_column_values_or_nan gives them, read a block at a time for a walk whose
// rows mostly rise; a null column gives NaN for every row.
class BlockedColumnReader {
public:
    static constexpr std::size_t kRows = 4096;
    explicit BlockedColumnReader(const ResidentMetricColumn* column) : column_(column) {}
    const ResidentMetricColumn* column() const { return column_; }
    double at(uint64_t row) {
        if (row - start_ >= block_.size()) {
            if (column_ == nullptr) return std::numeric_limits<double>::quiet_NaN();
            block_.resize(kRows);
            start_ = row;
            read_column_values_or_nan(*column_, row, block_);
        }
        return block_[static_cast<std::size_t>(row - start_)];
    }

private:
    const ResidentMetricColumn* column_;
    uint64_t start_ = 0;
    std::vector<double> block_;
};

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
