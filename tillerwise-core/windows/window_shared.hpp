#pragma once
// Rules that the chart, table, race and start windows share: the default speed unit, the
// percentile of a sorted sample, the sorted values of a metric over row spans, the column a
// window reads for a metric (variant and SailGP aliases), unit labels, the SailGP context of a
// log, trimmed labels and angle wrapping.

#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "model/core_session.hpp"
#include "model/resident_log.hpp"
#include "portable_state/snapshot.hpp"
#include "windows/display_units.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::windows {

// Linear interpolation at `percent` (0-100, clamped; NaN counts as 0) of ascending values.
std::optional<double> sorted_percentile(std::span<const double> values, double percent);

// The same over `count` ascending values that `at(index)` reads.
template <typename At>
std::optional<double> sorted_percentile_of(std::size_t count, double percent, At&& at) {
    if (count == 0) return std::nullopt;
    if (count == 1) return at(0);
    double p = std::isnan(percent) ? 0.0 : percent;
    p = std::clamp(p, 0.0, 100.0);
    const double rank = p * 0.01 * static_cast<double>(count - 1);
    const auto lo = static_cast<std::size_t>(std::floor(rank));
    const auto hi = std::min(static_cast<std::size_t>(std::ceil(rank)), count - 1);
    const double low = at(lo);
    if (lo == hi) return low;
    return low + (rank - static_cast<double>(lo)) * (at(hi) - low);
}

// The finite values (magnitudes when `absolute`) of the column over the spans, rows below
// `row_limit`, sorted ascending.
std::vector<double> collect_sorted_span_values(const model::ResidentMetricColumn& column,
                                               std::span<const model::RowRange> spans, uint64_t row_limit,
                                               bool absolute);

// A metric key resolved to the column a window reads.
struct ResolvedWindowMetric {
    std::string key;
    const model::ResidentMetricColumn* column = nullptr;
};

// The variant suffix a point mode selects: "windward", "legwise" or none (substring tests on
// the trimmed, ASCII-lower-cased mode).
std::optional<std::string_view> point_mode_variant_suffix(std::string_view point_mode);

// The windward or leg-wise variant when the log has it, else the plain key, else (SailGP logs
// only) "boat_speed_km_h_1" / "gps_sog_km_h_1" for sog and "vmg_km_h_1" for vmg.
std::optional<ResolvedWindowMetric> resolve_window_metric_variant(const model::ResidentLeanLog& log,
                                                                  std::string_view metric_key,
                                                                  std::string_view point_mode);

// The requested unit's label ("kn", "km/h", "m/s") for a speed unit text, else the text.
std::string display_unit_label(std::string_view unit_text, std::string_view speed_unit);

// Whether the log comes from SailGP data (flag, influx source, file source or SailGP texts).
bool has_sailgp_context(const log_metadata::LogMetadata& metadata);

// The text trimmed of Unicode white space, or the fallback when nothing remains.
std::string trimmed_text_or(std::string_view text, std::string_view fallback);

// The deferred columns behind the keys (with their variants) made readable in every log, or
// one "sw2_v4_hydration_failed" error with the loader's message that refuses the request.
Status<diagnostics::SessionDiagnostics> hydrate_window_metric_keys(model::CoreSession& session,
                                                                   const std::vector<std::string>& keys);
// The normalised keys of every column of the session's logs that is not a core column, without
// empty keys and the "_windward" and "_legwise" variants: the metrics a window's picker offers.
void insert_listed_metric_keys(const model::CoreSession& session, std::set<std::string>& keys);

// The value definition of a key, or the registry's default definition.
const portable_state::ValueDefinition& definition_or_default(const model::CoreSession& session, std::string_view key);

// A metric pane's key and the presentation its definition gives: the name (the key when blank),
// abbreviation, units (in the requested speed unit for speeds), digits, point mode and flags.
template <typename Pane>
void fill_metric_pane_presentation(Pane& pane, const std::string& key, const portable_state::ValueDefinition& def,
                                   std::string_view speed_unit) {
    pane.metric_key = key;
    pane.label = trimmed_text_or(def.show_name, key);
    pane.abbreviation = def.abbreviation;
    pane.units = display_unit_label(def.units, speed_unit);
    pane.digits = def.digits_show;
    pane.point_mode = def.point_mode;
    pane.absolute = def.absolute;
    pane.is_bearing = def.is_360_degrees;
}

// [0, 360) and [-180, 180).
double wrap_degrees_360(double value);
double wrap_degrees_180(double value);

// The first row below `rows` whose time is not a finite value below `time_ms` (the column's
// times taken as ascending); `rows` when there is none.
uint64_t first_row_not_below(const model::ResidentMetricColumn& ts, uint64_t rows, double time_ms);

}  // namespace tillerwise::core::windows
