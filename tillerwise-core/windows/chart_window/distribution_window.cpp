/*
 * Builds smoothed density curves of one metric from the selected samples, per boat or for the
 * fleet, optionally divided by tack. A request is validated, the needed columns are loaded, and
 * raw sorted samples come from a cached preparation or are gathered anew. They are then mapped to
 * display units, merged if asked, unwrapped for circular metrics, cropped at pooled percentiles
 * and smoothed onto one shared grid. Samples travel as runs of equal values with cumulative
 * counts, so repeated values are handled once. The steps pass views into those runs, so the owning
 * buffers must outlive them.
 */
#include "windows/chart_window/distribution_window.hpp"

#include "model/metric_display.hpp"
#include "model/metric_keys.hpp"
#include "model/reads/table_metric_aggregate.hpp"
#include "selection/angle_source.hpp"
#include "text/unicode.hpp"
#include "windows/chart_window/xy_payload.hpp"
#include "windows/window_shared.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>
#include <utility>

namespace tillerwise::core::windows {

using namespace diagnostics;
using namespace model;

namespace {

// Terms with ((x - s) / h)² above this are exactly 0 in double arithmetic: exp(-750) underflows.
constexpr double kDistributionZeroTermZ2 = 1500.0;
// Fills the log id of a combined series, which belongs to no single log. The payload step also
// uses it for the role and painter order lookups.
constexpr std::string_view kDistributionFleetId = "__fleet__";
constexpr std::string_view kDistributionFleetTitle = "Fleet combined";

// A series after display mapping: its samples are either `owned` or the prepared ones.
struct DistributionDisplaySeries {
    std::string tack;
    std::string log_id;
    std::string title;
    std::string team_name;
    std::optional<int32_t> boat_number;
    uint64_t log_handle = 0;
    DistributionSampleRuns owned;
    // Points either into `owned` or into the cached preparation. Moving a series moves the vector
    // buffers, so the view stays valid; a copied series would still view the buffers of its
    // source.
    DistributionRunsView samples;

    // Stores the runs before taking the view, because the view has to refer to the member and not
    // to the argument.
    void own(DistributionSampleRuns runs) {
        owned = std::move(runs);
        samples = DistributionRunsView(owned);
    }
};

// (value, count) pairs in any order, as runs.
DistributionSampleRuns distribution_runs_of_pairs(std::vector<std::pair<double, uint64_t>> pairs) {
    // Sorting brings equal values next to each other, which the merge below depends on. The pairs
    // (5,2), (3,1), (5,4) become values {3,5} with ends {1,7}. NaN would break the ordering, so
    // values must be numbers.
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    DistributionSampleRuns out;
    uint64_t total = 0;
    for (const auto& [value, count] : pairs) {
        total += count;
        if (!out.values.empty() && out.values.back() == value) {
            // A repeated value extends the last run, whose end becomes the new running total.
            out.ends.back() = total;
            continue;
        }
        out.values.push_back(value);
        out.ends.push_back(total);
    }
    return out;
}

// The inverse of distribution_runs_of_pairs: cumulative ends become plain counts, so values can be
// changed or lists joined before the runs are built again.
std::vector<std::pair<double, uint64_t>> distribution_pairs(const DistributionRunsView& runs) {
    std::vector<std::pair<double, uint64_t>> out;
    out.reserve(runs.values.size());
    for (std::size_t j = 0; j < runs.values.size(); ++j) out.emplace_back(runs.values[j], runs.run_count(j));
    return out;
}

// Converts the row ranges to the interval type of the selection code and back, leaving the
// decision which rows are on the tack to narrow_to_tack_side.
std::vector<RowRange> distribution_rows_on_tack(const ResidentLeanLog& log, const std::vector<RowRange>& spans,
                                                std::string_view tack) {
    selection::Intervals intervals;
    intervals.reserve(spans.size());
    for (const RowRange& s : spans) intervals.push_back({s.start, s.end});
    std::vector<RowRange> out;
    for (const auto& i : selection::narrow_to_tack_side(log, intervals, tack)) out.push_back({i.start, i.end});
    return out;
}

// Counts the rows with a finite value, tack or no tack, for comparison with what the two sides
// yielded. Ranges are half-open and cut at row_limit, so a range starting beyond the limit adds
// nothing.
uint64_t distribution_finite_rows(const ResidentMetricColumn& column, const std::vector<RowRange>& spans,
                                  uint64_t row_limit) {
    uint64_t n = 0;
    for (const RowRange& s : spans) {
        for (uint64_t r = s.start; r < std::min(s.end, row_limit); ++r) n += column.has_finite_value_at(r) ? 1 : 0;
    }
    return n;
}

// Gathers the raw sorted samples per log and side, together with the counts that later explain an
// empty window. Speed unit, bearing reference, crop and bandwidth play no part here, so changing
// them can reuse the result.
std::shared_ptr<const DistributionPreparation> prepare_distribution_series(
    const CoreSession& session, DistributionPreparationKey key, const std::set<std::string, std::less<>>& hidden,
    const portable_state::ValueDefinition& def, uint64_t previous_preparations) {
    auto prep = std::make_shared<DistributionPreparation>();
    // Continues the count of the replaced preparation, so the number tells how often samples were
    // gathered and not merely that they were.
    prep->preparations = previous_preparations + 1;
    const bool split = key.layout_mode == DistributionLayoutMode::port_starboard;
    for (uint64_t handle : session.handle_order()) {
        const ResidentLeanLog* log = session.log(handle);
        // Hidden and empty logs are skipped before any counter moves, so they count neither as
        // visible nor as lacking the metric.
        if (log == nullptr || hidden.count(log->log_id) != 0 || log->length == 0) continue;
        ++prep->visible_logs_with_rows;
        const auto resolved = resolve_window_metric_variant(*log, key.metric_key, def.point_mode);
        if (!resolved) {
            ++prep->logs_without_metric;
            continue;
        }
        ++prep->logs_with_metric;
        // The first log that resolves to another key than the requested one decides the display
        // key for the whole window; later logs do not change it.
        if (prep->display_key.empty() && resolved->key != key.metric_key) prep->display_key = resolved->key;
        const std::vector<RowRange> spans = session.selected_row_ranges(handle, log->length);
        std::vector<std::pair<std::string_view, std::vector<RowRange>>> sides;
        if (split) {
            sides.emplace_back("port", distribution_rows_on_tack(*log, spans, "port"));
            sides.emplace_back("starboard", distribution_rows_on_tack(*log, spans, "starboard"));
        } else {
            // Without the split there is one side that takes the spans unchanged, so the loop
            // below serves both layouts.
            sides.emplace_back("both", spans);
        }
        uint64_t collected = 0;
        for (auto& [tack, side_spans] : sides) {
            const std::vector<double> values =
                collect_sorted_span_values(*resolved->column, side_spans, log->length, def.absolute);
            collected += values.size();
            // A side without values makes no series, so a boat sailing on one tack only yields a
            // single series in the split layout.
            if (values.empty()) continue;
            DistributionPreparedSeries s;
            s.tack = std::string(tack);
            s.log_id = log->log_id;
            s.title = display_name_or_unnamed(log->metadata.log_name);
            s.team_name = display_name_or_unnamed(log->metadata.team_name);
            s.samples = distribution_sample_runs(values);
            s.boat_number = log->metadata.boat_number;
            s.log_handle = handle;
            prep->series.push_back(std::move(s));
        }
        // In the standard layout every finite row is collected.
        if (split) {
            const uint64_t finite = distribution_finite_rows(*resolved->column, spans, log->length);
            // Finite rows that neither side took. With 100 finite rows, 60 on port and 30 on
            // starboard, 10 are added. The comparison keeps the unsigned subtraction from wrapping
            // if more were collected than counted.
            prep->unclassified_rows += finite > collected ? finite - collected : 0;
        }
    }
    // Also covers the case that no log has the metric, so the payload still names a key.
    if (prep->display_key.empty()) prep->display_key = key.metric_key;
    // Moved only now, as the loop above still reads the metric key and layout from it.
    prep->key = std::move(key);
    return prep;
}

// Display values of one prepared series. Equal raw values show as equal display values, so each
// run is mapped once; a conversion refused for many values is reported once.
DistributionDisplaySeries distribution_display_series(const CoreSession& session,
                                                      const DistributionPreparedSeries& prepared,
                                                      const std::string& key,
                                                      const portable_state::ValueDefinition& def,
                                                      const std::string& speed_unit,
                                                      const std::string& bearing_reference,
                                                      SessionDiagnostics& diagnostics) {
    DistributionDisplaySeries out;
    out.tack = prepared.tack;
    out.log_id = prepared.log_id;
    out.title = prepared.title;
    out.team_name = prepared.team_name;
    out.boat_number = prepared.boat_number;
    out.log_handle = prepared.log_handle;
    out.samples = DistributionRunsView(prepared.samples);
    const ResidentLeanLog* log = session.log(prepared.log_handle);
    // Without the log there is no display context, and the series keeps its raw values.
    if (log == nullptr) return out;
    const MetricDisplayContext context = prepare_metric_display_context(*log, key, def, speed_unit, bearing_reference);
    // No bearing to convert and a factor of 1 mean the raw values are already the display values,
    // so the view on the preparation is kept and nothing is copied.
    if (!context.bearing && context.speed_factor.value_or(1.0) == 1.0) return out;
    const std::vector<RowRange> spans = session.selected_row_ranges(prepared.log_handle, log->length);
    std::vector<std::pair<double, uint64_t>> shown;
    shown.reserve(prepared.samples.values.size());
    // Collects the findings of one value at a time, so that each can be compared with those
    // already reported for this and earlier series.
    SessionDiagnostics refused;
    for (std::size_t j = 0; j < prepared.samples.values.size(); ++j) {
        if (auto d = display_metric_value(context, prepared.samples.values[j], spans, refused)) {
            // The whole run moves with its value. A refused value is left out with its entire
            // count, which lowers the sample counts of the payload.
            shown.emplace_back(*d, out.samples.run_count(j));
        }
        for (SessionDiagnostic& r : refused) {
            if (std::find(diagnostics.begin(), diagnostics.end(), r) == diagnostics.end()) {
                diagnostics.push_back(std::move(r));
            }
        }
        refused.clear();
    }
    // Mapped values need not keep their order, and two of them may coincide, so the runs are built
    // anew.
    out.own(distribution_runs_of_pairs(std::move(shown)));
    return out;
}

// fleetCombined: one series per tack, in order of first appearance, with every sample of it.
std::vector<DistributionDisplaySeries> distribution_fleet_series(std::vector<DistributionDisplaySeries> series) {
    std::vector<DistributionDisplaySeries> fleet;
    std::vector<std::vector<std::pair<double, uint64_t>>> pairs;
    for (DistributionDisplaySeries& s : series) {
        auto it = std::find_if(fleet.begin(), fleet.end(), [&](const auto& f) { return f.tack == s.tack; });
        if (it == fleet.end()) {
            DistributionDisplaySeries f;
            f.tack = s.tack;
            f.log_id = std::string(kDistributionFleetId);
            f.title = std::string(kDistributionFleetTitle);
            f.team_name = std::string(kDistributionFleetTitle);
            // A combined series has no log of its own; it takes the handle of the first series of
            // its tack.
            f.log_handle = s.log_handle;
            fleet.push_back(std::move(f));
            pairs.emplace_back();
            // push_back may move the storage and invalidate the iterator, so it is taken again
            // from the new end.
            it = fleet.end() - 1;
        }
        auto more = distribution_pairs(s.samples);
        // `fleet` and `pairs` grow together, so the position in one is the position in the other.
        auto& into = pairs[static_cast<std::size_t>(it - fleet.begin())];
        into.insert(into.end(), more.begin(), more.end());
    }
    for (std::size_t i = 0; i < fleet.size(); ++i) fleet[i].own(distribution_runs_of_pairs(std::move(pairs[i])));
    return fleet;
}

// The k-th smallest sample (from 0) of all series together, k below their total: the widest
// remaining stretch of runs is halved around its middle value until the k-th falls on it.
double distribution_kth_value(const std::vector<DistributionDisplaySeries>& series, uint64_t k) {
    struct Stretch {
        std::size_t first, last;  // runs [first, last) of one series
    };
    std::vector<Stretch> stretches;
    for (const auto& s : series) stretches.push_back({0, s.samples.values.size()});
    auto samples_before = [&](std::size_t i, std::size_t run) {
        const DistributionRunsView& v = series[i].samples;
        // Ends of a view made by within() still count from the start of the full runs, so the
        // count before its first run is `before` and not 0.
        return run == 0 ? v.before : v.ends[run - 1];
    };
    std::vector<std::pair<std::size_t, std::size_t>> bounds(series.size());
    for (;;) {
        std::size_t widest = 0;
        for (std::size_t i = 1; i < stretches.size(); ++i) {
            // Halving the widest stretch cuts the most candidates. The pivot comes from that
            // stretch, so each round either returns or removes at least its run, and the loop
            // ends.
            if (stretches[i].last - stretches[i].first > stretches[widest].last - stretches[widest].first) widest = i;
        }
        const auto& w = stretches[widest];
        const double pivot = series[widest].samples.values[w.first + (w.last - w.first) / 2];
        uint64_t less = 0, equal = 0;
        for (std::size_t i = 0; i < series.size(); ++i) {
            const auto values = series[i].samples.values;
            const auto begin = values.begin() + static_cast<std::ptrdiff_t>(stretches[i].first);
            const auto end = values.begin() + static_cast<std::ptrdiff_t>(stretches[i].last);
            const auto lo = static_cast<std::size_t>(std::lower_bound(begin, end, pivot) - values.begin());
            const auto hi = static_cast<std::size_t>(std::upper_bound(begin, end, pivot) - values.begin());
            bounds[i] = {lo, hi};
            // Counts only samples inside the remaining stretches, because k is relative to what
            // has not been discarded yet.
            less += samples_before(i, lo) - samples_before(i, stretches[i].first);
            equal += samples_before(i, hi) - samples_before(i, lo);
        }
        if (k < less) {
            // The answer is below the pivot, so the pivot's run and everything above it go; k
            // stays, since nothing below it was removed.
            for (std::size_t i = 0; i < series.size(); ++i) stretches[i].last = bounds[i].first;
        } else if (k < less + equal) {
            return pivot;
        } else {
            // The discarded samples all rank before the answer, so k drops by their number before
            // the stretches are cut.
            k -= less + equal;
            for (std::size_t i = 0; i < series.size(); ++i) stretches[i].first = bounds[i].second;
        }
    }
}

// Smoothing width from the spread and count of the cropped samples. With span 10, 32 samples and a
// deviation of 1, 32 to the power -0.2 is 0.5, giving 0.53 before the multiplier. If all samples
// are equal the deviation is 0 and span / 80 = 0.125 is used.
double distribution_series_bandwidth(const DistributionRunsView& cropped, double span, double multiplier) {
    const uint64_t n = cropped.count();
    double h = span / 80.0;
    if (n >= 2) {
        double sum = 0;
        for (std::size_t j = 0; j < cropped.values.size(); ++j) {
            // Weighting by the run count gives the same mean as adding each sample separately.
            sum += static_cast<double>(cropped.run_count(j)) * cropped.values[j];
        }
        const double mean = sum / static_cast<double>(n);
        double squares = 0;
        for (std::size_t j = 0; j < cropped.values.size(); ++j) {
            const double d = cropped.values[j] - mean;
            squares += static_cast<double>(cropped.run_count(j)) * d * d;
        }
        const double sigma = std::sqrt(squares / static_cast<double>(n));
        const double silverman = 1.06 * sigma * std::pow(static_cast<double>(n), -0.2);
        if (std::isfinite(silverman) && silverman > span / 1000.0) h = silverman;
    }
    // The floor is applied after the multiplier, so a small multiplier cannot bring the width
    // below a thousandth of the span; the density divides by it.
    return std::max(span / 1000.0, multiplier * h);
}

}  // namespace

// Input must be ascending, or equal values would end up in separate runs and the binary searches
// would fail. {2,2,5} becomes values {2,5} with ends {2,3}.
DistributionSampleRuns distribution_sample_runs(std::span<const double> sorted) {
    DistributionSampleRuns out;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (!out.values.empty() && out.values.back() == sorted[i]) {
            ++out.ends.back();
            continue;
        }
        out.values.push_back(sorted[i]);
        out.ends.push_back(i + 1);
    }
    return out;
}

// Picks the first run whose cumulative end lies above the wanted index. With ends {2,3} and
// nothing before, index 1 falls in the first run and index 2 in the second. The index must be
// below count().
double DistributionRunsView::sample(uint64_t i) const {
    const auto run = std::upper_bound(ends.begin(), ends.end(), before + i) - ends.begin();
    return values[static_cast<std::size_t>(run)];
}

// Cuts to the values from lo to hi, both included, without copying. Runs 1, 2, 3 with ends {4,6,9}
// cut to 2..3 keep ends {6,9} and get before = 4, so the counts remain 2 and 3.
DistributionRunsView DistributionRunsView::within(double lo, double hi) const {
    const auto first = static_cast<std::size_t>(std::lower_bound(values.begin(), values.end(), lo) - values.begin());
    // Searching from `first` onward keeps last >= first, so a range that matches nothing gives an
    // empty view.
    const auto last = static_cast<std::size_t>(std::upper_bound(values.begin() + static_cast<std::ptrdiff_t>(first),
                                                                values.end(), hi) -
                                               values.begin());
    DistributionRunsView out;
    out.values = values.subspan(first, last - first);
    out.ends = ends.subspan(first, last - first);
    out.before = first == 0 ? before : ends[first - 1];
    return out;
}

// Goes through every check and gathers all findings instead of stopping at the first. The trimmed
// bearing reference and normalised metric key are returned apart from the request, and later steps
// must use those.
ValidatedDistributionRequest validate_distribution_window_request(const DistributionWindowRequest& request) {
    ValidatedDistributionRequest v;
    auto& d = v.diagnostics;
    if (request.contract_name != kDistributionWindowRequestContractName) {
        d.push_back(SessionDiagnostic::error_owned("distribution_window_request_contract_name",
                                                   "Expected " + std::string(kDistributionWindowRequestContractName) +
                                                       ", got " + request.contract_name));
    }
    // Version 2 is still accepted as long as the request asks for the standard layout by boat;
    // with any other mode it is refused.
    const bool old_defaults = request.contract_version == 2 &&
                              request.layout_mode == DistributionLayoutMode::standard &&
                              request.series_mode == DistributionSeriesMode::by_boat;
    if (request.contract_version != kDistributionWindowRequestContractVersion && !old_defaults) {
        d.push_back(SessionDiagnostic::error_owned("distribution_window_request_contract_version",
                                                   "Expected Distribution request version 3, got " +
                                                       std::to_string(request.contract_version)));
    }
    if (auto scope = request.fleet_role_scope.validate(); !scope) {
        d.push_back(SessionDiagnostic::error_owned("distribution_window_fleet_role_scope", std::string(scope.error())));
    }
    if (!parse_speed_unit_alias(request.speed_unit)) {
        d.push_back(SessionDiagnostic::error("distribution_window_speed_unit", "Speed unit must be kn, kmh, or ms"));
    }
    v.bearing_reference = std::string(text::trim_unicode_whitespace(request.bearing_reference));
    if (v.bearing_reference != "true" && v.bearing_reference != "magnetic") {
        d.push_back(SessionDiagnostic::error("distribution_window_bearing_reference",
                                             "Bearing reference must be true or magnetic"));
    }
    v.metric_key = normalize_metric_key(request.metric_key);
    if (v.metric_key.empty()) {
        d.push_back(
            SessionDiagnostic::error("distribution_window_metric_key", "Distribution metricKey must not be empty"));
    }
    const double low = request.crop_low_pct, high = request.crop_high_pct;
    // Written as a negated positive condition, so NaN or infinity is refused too. Equal bounds are
    // refused because they leave no range.
    if (!(std::isfinite(low) && std::isfinite(high) && low >= 0 && low < high && high <= 100)) {
        d.push_back(SessionDiagnostic::error("distribution_window_crop",
                                             "Distribution crop percentiles must satisfy 0 <= low < high <= 100"));
    }
    const double m = request.bandwidth_multiplier;
    // NaN passes both comparisons unnoticed, which is why finiteness is tested first.
    if (!std::isfinite(m) || m < 0.2 || m > 5) {
        d.push_back(SessionDiagnostic::error("distribution_window_bandwidth",
                                             "Distribution bandwidthMultiplier must be between 0.2 and 5"));
    }
    const uint64_t g = request.manual_grid_points;
    // Checked in either resolution mode, so an automatic request also needs a valid manual number.
    if (g < 50 || g > 500 || g % 10 != 0) {
        d.push_back(SessionDiagnostic::error("distribution_window_grid_points",
                                             "Distribution manualGridPoints must be a multiple of 10 between 50 "
                                             "and 500"));
    }
    return v;
}

// Sums one Gaussian per sample at each grid point and remembers the highest point. The width h
// must be above zero. Without samples the curve is all zeros and the peak stays at the first grid
// value.
GridDensity gaussian_density_on_grid(const DistributionRunsView& samples, std::span<const double> grid,
                                     bool circular, double h) {
    GridDensity out;
    out.values.assign(grid.size(), 0.0f);
    if (!grid.empty()) out.peak = grid.front();
    const uint64_t n = samples.count();
    if (n == 0 || grid.empty()) return out;
    // Dividing by the sample count gives each curve an area of about 1 over the whole axis, so
    // boats with many and few samples are comparable.
    const double norm = 1.0 / (h * static_cast<double>(n) * std::sqrt(2.0 * std::numbers::pi));
    const double reach = h * std::sqrt(kDistributionZeroTermZ2);
    // On a circle each sample also counts one turn lower and higher. A sample at 359 seen from
    // grid point 1 is shifted to -1 and lies 2 degrees away instead of 358.
    const double shifts[3] = {0.0, -360.0, 360.0};
    const int shift_count = circular ? 3 : 1;
    float best = 0;
    for (std::size_t g = 0; g < grid.size(); ++g) {
        const double x = grid[g];
        double sum = 0;
        for (int k = 0; k < shift_count; ++k) {
            // The runs of samples s with |x - (s + shift)| <= reach; equal samples count together.
            const double lo = x - shifts[k] - reach, hi = x - shifts[k] + reach;
            auto j = static_cast<std::size_t>(std::lower_bound(samples.values.begin(), samples.values.end(), lo) -
                                              samples.values.begin());
            for (; j < samples.values.size() && samples.values[j] <= hi; ++j) {
                const double z = (x - (samples.values[j] + shifts[k])) / h;
                sum += static_cast<double>(samples.run_count(j)) * std::exp(-0.5 * z * z);
            }
        }
        double density = sum * norm;
        if (!std::isfinite(density)) density = 0;
        const auto f = static_cast<float>(density);
        out.values[g] = f;
        // Compares the stored float values; being strict, it keeps the first of several equal
        // peaks.
        if (f > best) {
            best = f;
            out.peak = x;
        }
    }
    out.maximum = best;
    return out;
}

// Automatic mode aims at eight grid steps per smallest bandwidth. A span of 10 and a bandwidth of
// 0.53 give 151 + 1 = 152 points, rounded up to 160. Without a usable bandwidth or span it is 200.
uint64_t distribution_grid_points(DistributionResolutionMode mode, uint64_t manual_points,
                                  std::optional<double> smallest_bandwidth, std::optional<double> span) {
    if (mode == DistributionResolutionMode::manual) return manual_points;
    if (!smallest_bandwidth || !span || !std::isfinite(*smallest_bandwidth) || !std::isfinite(*span) ||
        *smallest_bandwidth <= 0 || *span <= 0) {
        return 200;
    }
    const double raw = std::ceil(8.0 * *span / *smallest_bandwidth) + 1.0;
    // Clamped while still a double, since converting a value beyond the integer range is
    // undefined. The lower limit also keeps the grid step's divisor n - 1 above zero.
    const auto n = static_cast<uint64_t>(std::clamp(raw, 50.0, 500.0));
    return (n + 9) / 10 * 10;
}

uint64_t distribution_preparation_count(const CoreSession& session) {
    // The cast is unchecked, so this cache slot must hold nothing but a DistributionPreparation.
    const auto prep =
        std::static_pointer_cast<const DistributionPreparation>(session.analysis_caches().distribution_preparation);
    return prep ? prep->preparations : 0;
}

// Runs the whole path from request to payload. Invalid requests and failed loading return early
// with findings, before the cache is touched; an empty selection is no error and gives a payload
// with an empty_reason.
Result<DistributionWindowPayload, SessionDiagnostics> prepare_distribution_window_payload(
    CoreSession& session, const DistributionWindowRequest& request) {
    ValidatedDistributionRequest v = validate_distribution_window_request(request);
    if (!v.diagnostics.empty()) return Err<SessionDiagnostics>{std::move(v.diagnostics)};
    const bool split = request.layout_mode == DistributionLayoutMode::port_starboard;
    std::vector<std::string> hydrate{v.metric_key};
    // The split layout needs one more column, loaded before the rows are divided by side.
    if (split) hydrate.emplace_back("starboard");
    if (auto hydrated = session.ensure_metric_keys_hydrated(hydrate); !hydrated) {
        SessionDiagnostic failure =
            SessionDiagnostic::error_owned("sw2_v4_hydration_failed", std::move(hydrated).error());
        return Err{SessionDiagnostics{std::move(failure)}};
    }
    const portable_state::ValueDefinition& def = definition_or_default(session, v.metric_key);
    const std::string speed_unit(speed_unit_name(parse_speed_unit_alias(request.speed_unit).value_or(SpeedUnit::kn)));
    const FleetRoleScope& scope = request.fleet_role_scope;

    std::set<std::string, std::less<>> hidden;
    for (const FleetRoleAssignment& a : scope.assignments) {
        if (a.role == FleetRole::hidden) hidden.insert(a.log_id);
    }
    DistributionPreparationKey key;
    key.metric_key = v.metric_key;
    key.layout_mode = request.layout_mode;
    // Read after loading, so the key describes the session in the state the samples are gathered
    // from.
    key.revisions = session.revisions();
    for (const ResidentLeanLog& log : session.logs()) {
        if (hidden.count(log.log_id) == 0) key.visible_log_ids.push_back(log.log_id);
    }
    // Sorted so that the key depends on which logs are visible and not on their order in the
    // session.
    std::sort(key.visible_log_ids.begin(), key.visible_log_ids.end());
    auto prep =
        std::static_pointer_cast<const DistributionPreparation>(session.analysis_caches().distribution_preparation);
    // Any difference in metric, layout, revisions or visible logs makes a new preparation. The
    // local pointer keeps the samples alive for the views below, even if the cache slot is
    // replaced.
    if (!prep || !(prep->key == key)) {
        prep = prepare_distribution_series(session, std::move(key), hidden, def, prep ? prep->preparations : 0);
        session.analysis_caches_mut().distribution_preparation = prep;
    }

    DistributionWindowPayload p;
    p.layout_mode = request.layout_mode;
    p.series_mode = request.series_mode;
    std::vector<DistributionDisplaySeries> series;
    for (const DistributionPreparedSeries& s : prep->series) {
        series.push_back(
            distribution_display_series(session, s, v.metric_key, def, speed_unit, v.bearing_reference, p.diagnostics));
    }
    // Merging comes after the display mapping, because that mapping depends on each boat's own
    // log.
    if (request.series_mode == DistributionSeriesMode::fleet_combined) {
        series = distribution_fleet_series(std::move(series));
    }
    // The steps below read the first and last value of each series, so empty ones have to go
    // first.
    std::erase_if(series, [](const DistributionDisplaySeries& s) { return s.samples.count() == 0; });

    // Circular metrics: every value lifted into [start, start + 360) after the widest empty arc.
    std::optional<double> start;
    if (def.is_360_degrees) {
        std::vector<double> all;
        // One entry per distinct value and series, without the counts: the widest gap depends on
        // where values lie, not on how often they occur.
        for (const auto& s : series) all.insert(all.end(), s.samples.values.begin(), s.samples.values.end());
        // One start for all series, so that their curves share an axis.
        start = model::circular_start_angle(all);
        if (start) {
            for (auto& s : series) {
                auto pairs = distribution_pairs(s.samples);
                const std::vector<double> unwrapped =
                    model::unwrap_angles_from_reference(s.samples.values, *start);
                for (std::size_t j = 0; j < pairs.size(); ++j) pairs[j].first = unwrapped[j];
                // Lifting changes the order: with a start of 350, the values 10 and 350 become 370
                // and 350, so the runs are sorted again.
                s.own(distribution_runs_of_pairs(std::move(pairs)));
            }
        }
    }
    const bool circular = start.has_value();

    uint64_t classified = 0;
    for (const auto& s : series) classified += s.samples.count();
    // Percentiles are taken over all series together, so each series is cropped by the same
    // bounds.
    const auto pooled = [&](std::size_t i) { return distribution_kth_value(series, i); };
    std::optional<double> lo = sorted_percentile_of(classified, request.crop_low_pct, pooled);
    std::optional<double> hi = sorted_percentile_of(classified, request.crop_high_pct, pooled);
    if (lo && hi && *lo == *hi) {
        // Widens a range of zero width. If both bounds are 20, the pad is 0.2 and the range 19.8
        // to 20.2; if both are 0, one percent is 0 too and the pad becomes 0.5.
        double pad = std::max(std::fabs(*lo) * 0.01, 1e-6);
        if (std::fabs(*lo) * 0.01 == 0) pad = 0.5;
        *lo -= pad;
        *hi += pad;
    }
    const bool window = lo && hi && std::isfinite(*lo) && std::isfinite(*hi) && *hi > *lo;
    // A circular metric shows the full turn whatever the crop; the bounds then only limit which
    // samples enter the density.
    if (circular) {
        p.domain_minimum = *start;
        p.domain_maximum = *start + 360.0;
    } else if (window) {
        p.domain_minimum = *lo;
        p.domain_maximum = *hi;
    }

    std::vector<DistributionRunsView> cropped(series.size());
    std::vector<double> bandwidths(series.size(), 0);
    std::optional<double> smallest;
    std::optional<double> span;
    if (p.domain_minimum) {
        span = *p.domain_maximum - *p.domain_minimum;
        std::vector<DistributionDisplaySeries> kept;
        std::vector<DistributionRunsView> kept_cropped;
        for (auto& s : series) {
            // Views point into the series' buffers and survive the move into `kept` below.
            const DistributionRunsView c = window ? s.samples.within(*lo, *hi) : DistributionRunsView();
            // The split layout keeps a side that the crop emptied, with a flat curve; the standard
            // layout drops such a series.
            if (c.count() == 0 && !split) continue;
            const double h = distribution_series_bandwidth(c, *span, request.bandwidth_multiplier);
            // An emptied series has only a fallback width, which must not influence the number of
            // grid points.
            if (c.count() != 0) smallest = smallest ? std::min(*smallest, h) : h;
            // Indexed by the position in `kept`, so widths, cropped views and series stay aligned
            // after some are dropped.
            bandwidths[kept.size()] = h;
            kept_cropped.push_back(c);
            kept.push_back(std::move(s));
        }
        series = std::move(kept);
        cropped = std::move(kept_cropped);
    }
    p.grid_points = distribution_grid_points(request.resolution_mode, request.manual_grid_points, smallest, span);
    if (p.domain_minimum) {
        const uint64_t n = p.grid_points;
        p.grid_values.resize(static_cast<std::size_t>(n));
        for (uint64_t i = 0; i < n; ++i) {
            // Dividing by n - 1 places the first point on the minimum and the last on the maximum
            // of the domain, up to rounding.
            p.grid_values[i] = *p.domain_minimum + *span * static_cast<double>(i) / static_cast<double>(n - 1);
        }
        for (std::size_t i = 0; i < series.size(); ++i) {
            const DistributionDisplaySeries& s = series[i];
            DistributionSeries out;
            out.tack = s.tack;
            out.log_id = s.log_id;
            out.log_handle = s.log_handle;
            out.title = s.title;
            out.team_name = s.team_name;
            out.boat_number = s.boat_number;
            out.fleet_role = scope.role_for(s.log_id);
            out.fleet_role_order = scope.painter_order_for(s.log_id);
            out.sample_count = s.samples.count();
            out.cropped_sample_count = cropped[i].count();
            // Minimum, maximum and median describe all samples of the series, while bandwidth and
            // density use the cropped ones only. Values are sorted, so the ends of the list are
            // the extremes.
            out.minimum = s.samples.values.front();
            out.maximum = s.samples.values.back();
            out.median =
                sorted_percentile_of(out.sample_count, 50, [&](std::size_t k) { return s.samples.sample(k); }).value_or(0);
            out.bandwidth = bandwidths[i];
            GridDensity density = gaussian_density_on_grid(cropped[i], p.grid_values, circular, out.bandwidth);
            out.peak_value = density.peak;
            out.maximum_density = density.maximum;
            out.density_values = std::move(density.values);
            // The highest density of all series, which gives a common scale for drawing them.
            p.maximum_density = std::max(p.maximum_density, out.maximum_density);
            p.series.push_back(std::move(out));
        }
    }

    p.classified_sample_count = classified;
    p.unclassified_sample_count = prep->unclassified_rows;
    p.model_revision = session.revisions().model_revision;
    p.selection_revision = session.revisions().selection_revision;
    p.fleet_role_revision = scope.revision;
    p.metric.key = v.metric_key;
    p.metric.display_key = prep->display_key;
    p.metric.label = trimmed_text_or(def.show_name, v.metric_key);
    p.metric.abbreviation = def.abbreviation;
    p.metric.units = display_unit_label(def.units, speed_unit);
    p.metric.digits = def.digits_show;
    p.metric.point_mode = def.point_mode;
    p.metric.absolute = def.absolute;
    p.metric.is_bearing = def.is_360_degrees;
    p.metric.circular_origin_deg = start;
    p.available_metric_keys = available_window_metric_keys(session, {v.metric_key});
    p.crop_low_pct = request.crop_low_pct;
    p.crop_high_pct = request.crop_high_pct;
    p.bandwidth_multiplier = request.bandwidth_multiplier;
    p.resolution_mode = request.resolution_mode;
    p.manual_grid_points = request.manual_grid_points;
    // Values refused by the display mapping are in neither term, so the total can be below the
    // number of rows gathered.
    p.selected_sample_count = classified + prep->unclassified_rows;
    p.open_log_count = session.logs().size();
    p.visible_log_count = prep->visible_logs_with_rows;
    p.unavailable_metric_log_count = prep->logs_without_metric;
    // Tested from the broadest cause to the narrowest, as each later test assumes the earlier ones
    // did not apply. The reason stays untouched when there are samples.
    if (session.logs().empty()) {
        p.empty_reason = "no_open_logs";
    } else if (prep->visible_logs_with_rows == 0) {
        p.empty_reason = "no_visible_logs";
    } else if (prep->logs_with_metric == 0) {
        p.empty_reason = "value_unavailable";
    } else if (classified == 0) {
        // Unclassified rows are counted only in the split layout, so the standard layout cannot
        // report "tack_unavailable".
        p.empty_reason = prep->unclassified_rows == 0 ? "no_selected_samples" : "tack_unavailable";
    }
    return p;
}

}  // namespace tillerwise::core::windows

// The compiled codecs of the records of distribution_window.hpp.
namespace tillerwise::core {
TW_JSON_CODECS(windows::DistributionWindowRequest, read_text, read_value);
TW_JSON_CODECS(windows::DistributionWindowPayload, write_text);
}  // namespace tillerwise::core
