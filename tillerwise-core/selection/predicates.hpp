#pragma once
// Row values the selection reads (race number, leg number, time, any metric), the kind runs of
// tack sides and leg directions, maneuver and time windows, value-filter bindings, and the
// sorted half-open row interval lists with their operations.

#include "json/value.hpp"
#include "model/resident_log.hpp"
#include "model/selection.hpp"
#include "model/selection_request.hpp"
#include "selection/filter_state.hpp"
#include "selection/number_text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::model {
class CoreSession;
}

namespace tillerwise::core::selection {

using RowInterval = model::SelectionRowInterval;
using Intervals = std::vector<RowInterval>;
using model::ResidentLeanLog;
using model::ResidentMetricColumn;

// ---- interval algebra ---------------------------------------------------------------------
// Stable sort by (start, end), then touching or overlapping intervals merge.
Intervals normalize_intervals(Intervals list);
// Both sorted and disjoint; the result is sorted and disjoint.
Intervals intersect_intervals(const Intervals& a, const Intervals& b);
// `base` sorted and disjoint, `cuts` sorted by start; one merge pass over both.
Intervals subtract_intervals(const Intervals& base, const Intervals& cuts);

// ---- row values ---------------------------------------------------------------------------
// `has_finite_value_at`, with dense columns read in place.
inline std::optional<double> finite_at(const ResidentMetricColumn* column, uint64_t row) {
    if (column == nullptr) return std::nullopt;
    if (column->storage_mode != model::StorageMode::dense) return column->has_finite_value_at(row);
    if (row >= column->row_count || !column->values || row >= column->values->size()) return std::nullopt;
    const double v = column->values->at(static_cast<std::size_t>(row));
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

// A column prepared for reads row after row: the same answers as `has_finite_value_at`, with a
// dense column's element pointer, type and length taken once.
class ColumnView {
public:
    ColumnView() = default;
    ColumnView(const ResidentMetricColumn* column) : column_(column) {  // NOLINT: implicit by design
        if (column == nullptr || column->storage_mode != model::StorageMode::dense) return;
        dense_ = true;
        if (!column->values || column->values->empty()) return;
        data_ = column->values->storage()->data();
        type_ = column->values->type();
        n_ = std::min<uint64_t>(column->row_count, column->values->size());
    }
    const ResidentMetricColumn* column() const { return column_; }

    std::optional<double> at(uint64_t row) const {
        if (!dense_) return column_ != nullptr ? column_->has_finite_value_at(row) : std::nullopt;
        if (row >= n_) return std::nullopt;
        double v = 0;
        switch (type_) {
            case model::ScalarType::f32: v = reinterpret_cast<const float*>(data_)[row]; break;
            case model::ScalarType::f64: v = reinterpret_cast<const double*>(data_)[row]; break;
            case model::ScalarType::i32: return static_cast<double>(reinterpret_cast<const int32_t*>(data_)[row]);
            case model::ScalarType::u32: return static_cast<double>(reinterpret_cast<const uint32_t*>(data_)[row]);
            case model::ScalarType::u8: return static_cast<double>(data_[row]);
        }
        if (!std::isfinite(v)) return std::nullopt;
        return v;
    }

private:
    const ResidentMetricColumn* column_ = nullptr;
    const uint8_t* data_ = nullptr;
    model::ScalarType type_ = model::ScalarType::u8;
    uint64_t n_ = 0;
    bool dense_ = false;
};

inline std::optional<double> finite_at(const ColumnView& column, uint64_t row) { return column.at(row); }

// The nearest signed 64-bit integer, ties away from zero (clamped at the ends).
inline int64_t rounded_seq(double value) {
    const double r = round_half_away(value);
    if (r >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (r <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(r);
}

// The race number of a row, with its columns looked up once.
class RaceNumberReader {
public:
    explicit RaceNumberReader(const ResidentLeanLog& log);
    std::optional<double> at(uint64_t row) const;

private:
    ColumnView sailgp_race_;
    ColumnView race_;
    ColumnView trk_unk_;
    ColumnView trk_;
};

// `selection_metric_value` for one (active leg key, key) pair, its columns looked up once.
class MetricValueReader {
public:
    MetricValueReader(const ResidentLeanLog& log, std::string_view active_leg_key, std::string_view key);
    std::optional<double> at(uint64_t row) const;

private:
    enum class Kind : uint8_t { race, time, leg, other };
    Kind kind_ = Kind::other;
    RaceNumberReader race_;
    ColumnView first_;
    ColumnView second_;
    ColumnView third_;
};

std::optional<double> selection_race_number(const ResidentLeanLog& log, uint64_t row);
std::optional<double> selection_metric_value(const ResidentLeanLog& log, std::string_view active_leg_key,
                                             std::string_view key, uint64_t row);

// The maximal stretches of passing rows of [0, n).
template <typename Pass>
Intervals passing_runs(uint64_t n, Pass&& pass) {
    Intervals out;
    uint64_t open = 0;
    bool in_run = false;
    for (uint64_t r = 0; r < n; ++r) {
        const bool ok = pass(r);
        if (ok && !in_run) {
            open = r;
            in_run = true;
        } else if (!ok && in_run) {
            out.push_back({open, r});
            in_run = false;
        }
    }
    if (in_run) out.push_back({open, n});
    return out;
}

// The same restricted to the rows of `within` (sorted, disjoint): equal to the intersection of
// `within` with the passing runs of the whole log, testing only the rows of `within`.
template <typename Pass>
Intervals passing_runs_within(const Intervals& within, Pass&& pass) {
    Intervals out;
    for (const RowInterval& span : within) {
        uint64_t open = 0;
        bool in_run = false;
        for (uint64_t r = span.start; r < span.end; ++r) {
            const bool ok = pass(r);
            if (ok && !in_run) {
                open = r;
                in_run = true;
            } else if (!ok && in_run) {
                out.push_back({open, r});
                in_run = false;
            }
        }
        if (in_run) out.push_back({open, span.end});
    }
    return out;
}

// ---- kind runs ----------------------------------------------------------------------------
struct KindRun {
    std::string kind;  // "starboard", "port", "upwind", "downwind", "offset"
    int64_t from_seq = 0;
    int64_t to_seq = 0;  // inclusive
    friend bool operator==(const KindRun&, const KindRun&) = default;
};

std::vector<KindRun> tack_side_runs(const ResidentLeanLog& log);
Intervals tack_side_intervals(const ResidentLeanLog& log, std::string_view wanted);
std::vector<KindRun> leg_direction_runs(const ResidentLeanLog& log, const model::SelectionRequestLog& request_log);
Intervals rows_in_kind_runs(const ResidentLeanLog& log, const std::vector<KindRun>& runs, std::string_view wanted);
// The same over the rows of `within` only (equal to its intersection with the full result).
Intervals rows_in_kind_runs_within(const ResidentLeanLog& log, const std::vector<KindRun>& runs,
                                   std::string_view wanted, const Intervals& within);

// ---- time and maneuver windows ------------------------------------------------------------
// Rows whose finite "ts" lies in [from, to]; a time index makes repeated windows cheap when
// every "ts" is finite and non-decreasing.
class TimeWindows {
public:
    explicit TimeWindows(const ResidentLeanLog& log);
    Intervals rows_within(double from, double to) const;
    std::optional<double> ts_at(uint64_t row) const { return finite_at(ts_, row); }

private:
    ColumnView ts_;
    uint64_t n_ = 0;
    mutable bool indexed_ = false;
    mutable bool sorted_ = false;
    mutable std::vector<double> values_;
};

Intervals rows_within_time(const ResidentLeanLog& log, double from, double to);
Intervals maneuver_type_intervals(const std::vector<json::Value>& windows, const ResidentLeanLog& log,
                                  const std::vector<std::string>& types);
Intervals maneuver_type_intervals(const std::vector<json::Value>& windows, const TimeWindows& time,
                                  const std::vector<std::string>& types);

// ---- value filters ------------------------------------------------------------------------
struct ValueFilterBinding {
    const SelectionValueFilter* rule = nullptr;
    ColumnView column;
    bool absolute = false;
};

// The point mode that decides a value filter's column: the key's definition, "windward" for
// heel keys without one, else the default definition's.
std::string value_filter_point_mode(const model::CoreSession& session, std::string_view key);
std::optional<std::string> resolve_point_mode_column(const ResidentLeanLog& log, std::string_view key,
                                                     std::string_view point_mode);
std::vector<ValueFilterBinding> bind_value_filter_columns(const model::CoreSession& session,
                                                          const ResidentLeanLog& log,
                                                          const std::vector<SelectionValueFilter>& rules);

}  // namespace tillerwise::core::selection
