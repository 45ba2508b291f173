/*
 * Turns lists of maneuver records into on/off flags over a log's rows, storing just the rows where
 * a flag changes. Each record becomes a half-open stretch of rows, either the one row nearest its
 * event time or every row of its maneuver interval. The stretches of a flag are then sorted,
 * merged and written as alternating 1 and 0 changes. One row search serves all six flags, and a
 * finished series is moved into a mutation request that stores it under its name.
 */
#include "analyses/maneuver_detection/flag_series.hpp"

#include "base/row_order.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace tillerwise::core::analyses {

using namespace model;

namespace flag_series_detail {

using maneuver::SideChangeRecord;

// Row searches over the row times; over finite times in order they start from the previous
// answer.
class FlagRowSearch {
public:
    // The order check reads all times once here, so the searches can rely on it without testing
    // again.
    explicit FlagRowSearch(std::span<const double> ts) : ts_(ts), sorted_(finite_and_non_decreasing(ts)) {}

    std::span<const double> ts() const { return ts_; }
    // First row whose time is not less than t.
    uint64_t first_row_not_before(double t) {
        // Without proven order the hint stays unused, so an answer depends on t alone and not on
        // earlier calls.
        if (!sorted_) return static_cast<uint64_t>(std::lower_bound(ts_.begin(), ts_.end(), t) - ts_.begin());
        return first_row_where_not(ts_.size(), hint_, [&](std::size_t r) { return ts_[r] < t; });
    }
    // First row whose time is greater than t.
    uint64_t first_row_after(double t) {
        if (!sorted_) return static_cast<uint64_t>(std::upper_bound(ts_.begin(), ts_.end(), t) - ts_.begin());
        return first_row_where_not(ts_.size(), hint_, [&](std::size_t r) { return !(t < ts_[r]); });
    }

private:
    std::span<const double> ts_;
    bool sorted_;
    std::size_t hint_ = 0;
};

// The row nearest to the record's event time (the earlier row on a tie).
std::optional<ManeuverRowStretch> point_stretch(FlagRowSearch& search, const SideChangeRecord& record) {
    const std::span<const double> ts = search.ts();
    const double t = record.eventTs;
    // A record without a finite event time adds no stretch, and the empty check keeps n - 1 below
    // from wrapping around.
    if (!std::isfinite(t) || ts.empty()) return std::nullopt;
    const uint64_t n = ts.size();
    const uint64_t i = search.first_row_not_before(t);
    uint64_t r = 0;
    if (i == 0) {
        r = 0;
    } else if (i == n) {
        r = n - 1;
    } else {
        // With rows at 10 and 20, t = 15 is 5 from both and takes the earlier row, while t = 16
        // gives 6 against 4 and takes the later.
        r = (t - ts[i - 1] <= ts[i] - t) ? i - 1 : i;
    }
    return ManeuverRowStretch{r, r + 1};
}

// Every row whose time lies between the record's maneuver start and end.
std::optional<ManeuverRowStretch> interval_stretch(FlagRowSearch& search, const SideChangeRecord& record) {
    const double a = record.maneuverStartTs;
    const double b = record.maneuverEndTs;
    if (!std::isfinite(a) || !std::isfinite(b)) return std::nullopt;
    // The two times are put in order first, so a record whose end precedes its start still covers
    // the same rows.
    const double lo = std::min(a, b);
    const double hi = std::max(a, b);
    // Both ends are inclusive: over rows at 0, 10, 20 and 30, the interval 10 to 20 gives start 1
    // and end 3, which are rows 1 and 2.
    const uint64_t start = search.first_row_not_before(lo);
    const uint64_t end = search.first_row_after(hi);
    // An interval that falls between two rows holds none of them and is dropped, as an empty
    // stretch would emit 1 and 0 at the same row.
    if (end <= start) return std::nullopt;
    return ManeuverRowStretch{start, end};
}

template <typename Stretch>
void append_stretches(std::vector<ManeuverRowStretch>& out, FlagRowSearch& search,
                      std::span<const SideChangeRecord> records, Stretch stretch) {
    for (const SideChangeRecord& record : records) {
        if (auto s = stretch(search, record)) out.push_back(*s);
    }
}

}  // namespace flag_series_detail

ManeuverFlagSeries build_flag_series(std::string name, std::span<const double> ts,
                                     std::vector<ManeuverRowStretch> stretches) {
    ManeuverFlagSeries series;
    series.name = std::move(name);
    const uint64_t n = ts.size();
    if (n == 0) return series;
    auto emit = [&](uint64_t row, float value) {
        series.indexes.push_back(static_cast<uint32_t>(row));
        series.timestamps.push_back(ts[row]);
        series.values.push_back(value);
    };
    // A log with rows but no stretch still gets one 0 at row 0, which tells a flag that is off
    // throughout from a log without rows.
    if (stretches.empty()) {
        emit(0, 0.0f);
        return series;
    }
    // The merge below compares each stretch with the last merged one alone, so it needs them
    // ordered by start.
    std::sort(stretches.begin(), stretches.end(), [](const ManeuverRowStretch& a, const ManeuverRowStretch& b) {
        return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    std::vector<ManeuverRowStretch> merged;
    for (const ManeuverRowStretch& s : stretches) {
        // Touching stretches must merge too: [2, 3) and [3, 4) kept apart would emit both 0 and 1
        // at row 3, but as [2, 4) they give 1 at row 2 and 0 at row 4.
        if (!merged.empty() && s.start <= merged.back().end) {
            // A stretch may lie inside an earlier one, so the larger end is kept: [1, 9) followed
            // by [2, 4) stays [1, 9).
            merged.back().end = std::max(merged.back().end, s.end);
        } else {
            merged.push_back(s);
        }
    }
    // The leading 0 is left out when a stretch starts at row 0, so that row gets one change and
    // not two.
    if (merged.front().start > 0) emit(0, 0.0f);
    for (const ManeuverRowStretch& s : merged) {
        if (s.start >= n) break;
        emit(s.start, 1.0f);
        // A stretch that reaches the last row gets no closing change; its 1 holds to the end of
        // the log.
        if (s.end < n) emit(s.end, 0.0f);
    }
    return series;
}

std::vector<ManeuverFlagSeries> maneuver_flag_series(std::span<const double> ts,
                                                     std::span<const maneuver::SideChangeRecord> tacks,
                                                     std::span<const maneuver::SideChangeRecord> gybes,
                                                     std::span<const maneuver::SideChangeRecord> wind_crosses) {
    using flag_series_detail::append_stretches;
    using flag_series_detail::interval_stretch;
    using flag_series_detail::point_stretch;
    flag_series_detail::FlagRowSearch search(ts);
    auto points = [&](std::initializer_list<std::span<const maneuver::SideChangeRecord>> lists) {
        std::vector<ManeuverRowStretch> out;
        for (auto list : lists) append_stretches(out, search, list, point_stretch);
        return out;
    };
    auto intervals = [&](std::initializer_list<std::span<const maneuver::SideChangeRecord>> lists) {
        std::vector<ManeuverRowStretch> out;
        for (auto list : lists) append_stretches(out, search, list, interval_stretch);
        return out;
    };
    std::vector<ManeuverFlagSeries> out;
    out.reserve(6);
    out.push_back(build_flag_series("wind_cross", ts, points({wind_crosses})));
    // Tacks and gybes are appended list after list, not in time order; build_flag_series sorts
    // them.
    out.push_back(build_flag_series("maneuver", ts, points({tacks, gybes})));
    out.push_back(build_flag_series("head_to_wind_change", ts, points({tacks})));
    out.push_back(build_flag_series("in_maneuver", ts, intervals({tacks, gybes})));
    out.push_back(build_flag_series("in_tack", ts, intervals({tacks})));
    out.push_back(build_flag_series("in_gybe", ts, intervals({gybes})));
    return out;
}

CoreSessionMutationRequest set_flag_series_mutation(uint64_t log_handle, ManeuverFlagSeries series) {
    CoreSessionMutationRequest request;
    request.command = "setSubsetSeries";
    request.log_handle = log_handle;
    request.key = std::move(series.name);
    std::vector<int32_t> indexes;
    indexes.reserve(series.indexes.size());
    for (uint32_t index : series.indexes) indexes.push_back(static_cast<int32_t>(index));
    request.indexes = std::move(indexes);
    request.timestamps = std::move(series.timestamps);
    request.values = std::move(series.values);
    json::Value metadata = json::Value::object();
    metadata.set("source", json::Value::string("lean_maneuver_data"));
    metadata.set("kind", json::Value::string("change_based_flag"));
    request.subset_metadata = std::move(metadata);
    return request;
}

}  // namespace tillerwise::core::analyses
