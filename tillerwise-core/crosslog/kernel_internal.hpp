#pragma once
// Working records shared by the kernel's stages (crosslog/ only).

#include "base/bit_cast.hpp"
#include "base/dense_column.hpp"
#include "crosslog/kernel.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace tillerwise::core::crosslog::detail {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kDefaultMaxGapMs = 60000.0;

struct DecodedSeries {
    std::vector<int32_t> indexes;
    std::vector<double> values;
};

// Per-row values of which few differ (by their bits), as the legs and kinds of a log's rows: a
// byte a row naming its value in a table of up to 256; past that, every row's value itself.
class RowValues {
public:
    RowValues() = default;
    RowValues(const std::vector<double>& values) {  // NOLINT: as the vector
        for (const double v : values) append(v);
    }

    std::size_t size() const { return full_ ? values_.size() : codes_.size(); }
    bool empty() const { return size() == 0; }
    double operator[](std::size_t r) const { return full_ ? values_[r] : table_[codes_[r]]; }
    void reserve(std::size_t rows) { codes_.reserve(rows); }
    // `count` more rows of `v`.
    void append(double v, std::size_t count = 1);
    std::vector<double> to_vector() const;
    void release() { *this = RowValues(); }

private:
    bool full_ = false;
    std::vector<uint8_t> codes_;
    std::vector<double> table_;
    std::vector<double> values_;  // every row's value, once the table is full
};

struct DecodedLog {
    std::string log_id;
    uint64_t row_count = 0;
    bool is_race_log = false;
    double race_start = kNaN;
    DenseColumn ts, x, y, updistabs;
    // Keep the storage of the columns viewed in place.
    std::vector<std::shared_ptr<const void>> stored_owners;
    std::optional<DecodedSeries> leg, leg_kind;
    // Per row: the series' values (NaN where there is none).
    RowValues leg_at, kind_at;
    // Filled only by the fleet leg alignment.
    RowValues current_leg;
    // Per row: the row's leg rounded (round_leg of row_leg), NaN when none; filled after the
    // fleet leg alignment by prepare_leg_numbers.
    RowValues leg_number;

    double row_leg(std::size_t r) const {
        if (!current_leg.empty() && std::isfinite(current_leg[r])) return current_leg[r];
        return leg_at[r];
    }
    // round_leg(row_leg(r)), from the leg numbers once they are filled.
    std::optional<int64_t> leg_number_at(std::size_t r) const;
};

struct LegSegment {
    double start_x = kNaN, start_y = kNaN, start_up = kNaN, end_up = kNaN, length = 0;
    double kind_class = kNaN;  // -1, 0, 1, 2 or NaN
};

struct FleetTarget {
    double x = kNaN, y = kNaN, up = kNaN;
};

using FleetTargets = std::unordered_map<int64_t, FleetTarget>;
using LogSegments = std::unordered_map<int64_t, LegSegment>;

// The same bits: a row whose inputs repeat the last row's gives the last row's result.
inline bool same_bits(double a, double b) { return core::bit_cast<uint64_t>(a) == core::bit_cast<uint64_t>(b); }

// Half up, as a 64-bit integer; none when not finite or beyond the 32-bit range.
inline std::optional<int64_t> round_leg(double v) {
    if (!std::isfinite(v)) return std::nullopt;
    const double r = std::floor(v + 0.5);
    if (r < -2147483648.0 || r > 2147483647.0) return std::nullopt;
    return static_cast<int64_t>(r);
}

inline std::optional<int64_t> DecodedLog::leg_number_at(std::size_t r) const {
    if (!leg_number.empty()) [[likely]] {
        const double l = leg_number[r];
        if (std::isnan(l)) return std::nullopt;
        return static_cast<int64_t>(l);
    }
    return round_leg(row_leg(r));
}

// -1, 0, 1, 2 (reach-like: 2 and 3) or NaN.
inline double direction_code(double kind) {
    const auto k = round_leg(kind);
    if (!k) return kNaN;
    switch (*k) {
        case -1: return -1;
        case 0: return 0;
        case 1: return 1;
        case 2:
        case 3: return 2;
        default: return kNaN;
    }
}

// A square root rather than std::hypot: correctly rounded on every platform, so the native and
// WebAssembly builds agree to the bit.
inline double distance(double x0, double y0, double x1, double y1) {
    const double dx = x1 - x0, dy = y1 - y0;
    return std::sqrt(dx * dx + dy * dy);
}

inline uint32_t saturate_u32(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }

// A row's leader value is not kept: it follows from its rank (leader_from_rank).
struct OutputColumns {
    std::vector<float> toturn, currentlegsailed, vmc, dtl, ttl, rank;
};
// 1 where the rank is 1, 0 at any other rank, NaN where there is none.
std::vector<float> leader_from_rank(const std::vector<float>& rank);

RowValues series_per_row(const std::optional<DecodedSeries>& series, uint64_t row_count);
void prepare_series_rows(DecodedLog& log);
// Fills the log's leg numbers from its rows' legs (after the fleet leg alignment).
void prepare_leg_numbers(DecodedLog& log);
// Writes the current-leg column of every listed log (race logs with a leg-kind series).
void align_fleet_current_leg(const std::vector<DecodedLog*>& logs);
LogSegments crosslog_leg_segments(const DecodedLog& log);

// The comparison stage of the kernel (crosslog/fleet_comparison.cpp).
struct ComparisonInputs {
    const std::vector<const DecodedLog*>& comparison_logs;  // the comparison list, decoded
    const std::vector<const DecodedLog*>& boats;            // comparison logs that are open logs
    const std::vector<OutputColumns*>& boat_outputs;  // their output columns
    const std::vector<std::string>& comparison_ids;   // the comparison list
    const FleetTargets& comparison_targets;
    const std::unordered_map<int64_t, double>& fleet_leg_lengths;
    double max_gap_ms;
    bool detailed;
    TimelineCacheSlot* cache_slot;
    std::string_view cache_key;
};

void run_fleet_comparison(const ComparisonInputs& in, CrossLogDerivedProfile& profile);

// The boats' distinct finite times, rising: the comparison's timeline.
std::vector<double> crosslog_union_timeline(const std::vector<const DecodedLog*>& boats);

}  // namespace tillerwise::core::crosslog::detail
