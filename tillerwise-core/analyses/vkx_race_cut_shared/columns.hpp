#pragma once
// A log's column as f64 values, NaN where there is no finite value: a view of the stored buffer
// when it already holds exactly those values, otherwise one copy made without a zero fill.

#include "model/resident_log.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tillerwise::core::analyses::vkx_race_cut {

class TrackColumn {
public:
    TrackColumn() = default;
    TrackColumn(std::shared_ptr<const void> keep, std::span<const double> values)
        : keep_(std::move(keep)), values_(values) {}
    static TrackColumn owning(std::vector<double> values);

    std::span<const double> values() const { return values_; }
    const double* data() const { return values_.data(); }
    std::size_t size() const { return values_.size(); }
    bool empty() const { return values_.empty(); }
    double operator[](std::size_t i) const { return values_[i]; }
    auto begin() const { return values_.begin(); }
    auto end() const { return values_.end(); }
    auto rbegin() const { return values_.rbegin(); }
    auto rend() const { return values_.rend(); }

private:
    std::shared_ptr<const void> keep_;  // the stored buffer or the copy
    std::span<const double> values_;
};

// What the reader relies on: every value as `log_column_values` gives it, or only which values
// are finite and those values (a view may then keep the stored infinities and NaNs).
enum class TrackColumnUse : uint8_t { exact, finite_values };

// The values of `log_column_values(log, key)`; none when the log has no such column.
std::optional<TrackColumn> track_column(const model::ResidentLeanLog& log, std::string_view key,
                                        TrackColumnUse use = TrackColumnUse::exact);

}  // namespace tillerwise::core::analyses::vkx_race_cut
