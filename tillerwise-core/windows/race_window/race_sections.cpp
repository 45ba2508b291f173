/*
 * Builds the comparison tables of the race window: a section for the whole race or one leg, with a
 * row per measure and a cell per log. build_race_section and build_leg_section both go through
 * build_race_window_section, which picks a span per log, measures over it and hands the values to
 * build_race_row for deltas, text and sign. Logs, spans, values and log ids are parallel lists
 * sharing one index, and the first log is the baseline. The leg's kind label decides which
 * distance, VMG and VMC rows appear. A measure that cannot be taken stays an empty optional and is
 * shown as "-".
 */
#include "windows/race_window/race_sections.hpp"

#include "model/column_helpers.hpp"
#include "model/graph_window.hpp"
#include "model/reads/table_metric_aggregate.hpp"
#include "selection/number_text.hpp"
#include "text/ascii.hpp"
#include "windows/display_values.hpp"
#include "windows/start_window/start_window.hpp"
#include "windows/table_window/table_payload.hpp"
#include "windows/table_window/vmg_progress.hpp"
#include "windows/window_shared.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

namespace tillerwise::core::windows {

using namespace diagnostics;
using namespace model;

namespace {

using portable_state::ValueDefinition;

// Unknown keys get the registry's default definition, so callers need no null test. The result is
// a reference into the session and must not outlive it.
const ValueDefinition& race_definition(const CoreSession& session, std::string_view key) {
    const ValueDefinition* found = session.value_definition(key);
    return found != nullptr ? *found : session.value_registry().default_definition;
}

// floor(v + 0.5), clamped to the signed 64-bit range.
int64_t race_round(double v) { return static_cast<int64_t>(std::clamp(std::floor(v + 0.5), -9.2e18, 9.2e18)); }

// Pads to two digits for clock parts; the callers pass remainders from 0 to 59.
std::string race_two_digits(int64_t n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// Whole seconds as m:ss below an hour, else h:mm:ss.
std::string race_clock_text(int64_t secs) {
    // 3725 seconds give 1, 3725 / 60 % 60 = 2 and 3725 % 60 = 5, so "1:02:05".
    if (secs >= 3600) return std::to_string(secs / 3600) + ":" + race_two_digits(secs / 60 % 60) + ":" + race_two_digits(secs % 60);
    return std::to_string(secs / 60) + ":" + race_two_digits(secs % 60);
}

// The sign is chosen after rounding, so 0.4 reads "0 m" and not "+0 m". Negative numbers bring
// their own minus.
std::string signed_metres(double v) {
    const int64_t n = race_round(v);
    return (n >= 1 ? "+" : "") + std::to_string(n) + " m";
}

// Reads a span into a vector whose index r stands for row start_row + r. A missing column gives
// NaN at the same length, so callers can index several columns together without testing each one.
// end_row is inclusive, hence the + 1.
std::vector<double> race_span_values(const ResidentMetricColumn* column, const RaceLegSpan& span) {
    if (column == nullptr) return std::vector<double>(span.end_row - span.start_row + 1, std::numeric_limits<double>::quiet_NaN());
    return collect_column_values_or_nan(*column, span.start_row, span.end_row + 1);
}

std::optional<double> race_cell_value_at(const ResidentMetricColumn* column, uint64_t row) {
    return column == nullptr ? std::nullopt : column->has_finite_value_at(row);
}

// +1, or -1 where "upwindleg" holds a finite negative value at the row.
double upwind_sign_at(const ResidentLeanLog& log, uint64_t row) {
    const std::optional<double> u = race_cell_value_at(log.metric_by_key("upwindleg"), row);
    return u && *u < 0 ? -1.0 : 1.0;
}

// Classifies a cell for display. Comparison formats go by the delta and signed metres by the value
// itself; the remaining formats, such as counts and metrics, are neutral as no direction is better
// for them here.
std::string race_cell_sign(std::string_view format, std::optional<double> value, std::optional<double> delta,
                         bool baseline) {
    if (!value) return "empty";
    std::optional<double> basis;
    if (format == "meters" || format == "duration" || format == "time_delta") {
        if (delta && !baseline) basis = delta;
    } else if (format == "signed_meters") {
        basis = value;
    }
    // Written as a negated >= so that NaN, for which the comparison is false, also ends up
    // neutral, along with differences under a millionth.
    if (!basis || !(std::fabs(*basis) >= 1e-6)) return "neutral";
    return *basis > 0 ? "positive" : "negative";
}

// Working state for one section. It refers to the session, settings and diagnostics and points at
// the inputs' logs and spans, so it has to stay within the call that builds it.
struct RaceSectionWork {
    const CoreSession& session;
    const RaceSectionSettings& settings;
    SessionDiagnostics& diagnostics;
    RaceWindowSection section;
    std::vector<const RaceLogInput*> logs;
    std::vector<const RaceLegSpan*> spans;  // none where the log lacks the span

    // Runs a measure for the logs that have the span and leaves the others empty. The callback
    // therefore gets a real span, and the result has one slot per log in section order.
    template <typename ValueOf>
    std::vector<std::optional<double>> values(ValueOf&& value_of) const {
        std::vector<std::optional<double>> out(logs.size());
        for (std::size_t i = 0; i < logs.size(); ++i) {
            if (spans[i] != nullptr) out[i] = value_of(*logs[i], *spans[i]);
        }
        return out;
    }

    // The header is needed just while the cells are formatted; the row keeps no pointer to it, so
    // callers may pass a local one.
    void add_row(std::string key, std::string label, std::string format, std::span<const std::optional<double>> v,
                 bool compare, std::string metric_key = {}, std::string unit = {},
                 const RaceMetricRowHeader* header = nullptr) {
        section.rows.push_back(build_race_row(std::move(key), std::move(label), std::move(format), section.log_ids, v,
                                              compare, std::move(metric_key), std::move(unit), header));
    }
};

// Rows are appended in display order. Some results are kept for later rows: durations and
// made_good feed the VMG row, and the VMC values may serve two different branches.
RaceWindowSection build_race_window_section(const CoreSession& session, RaceSectionHeader header,
                                std::span<const RaceLogInput* const> logs, std::optional<int32_t> leg,
                                std::optional<RaceMarkPoint> target, const RaceSectionSettings& settings,
                                SessionDiagnostics& diagnostics) {
    RaceSectionWork w{session, settings, diagnostics, {}, {logs.begin(), logs.end()}, {}};
    w.section.id = std::move(header.id);
    w.section.kind = std::move(header.kind);
    w.section.title = std::move(header.title);
    w.section.leg_value = header.leg_value;
    w.section.kind_label = std::move(header.kind_label);
    for (const RaceLogInput* input : logs) {
        w.section.log_ids.push_back(input->log->log_id);
        const RaceLegSpan* span = nullptr;
        // No leg number means the whole race; otherwise the leg is looked up in the log's own
        // spans. A log without the span keeps a null entry so the lists stay aligned.
        if (!leg) {
            if (input->race_span) span = &*input->race_span;
        } else if (auto found = input->leg_spans.find(*leg); found != input->leg_spans.end()) {
            span = &found->second;
        }
        w.spans.push_back(span);
    }
    const std::string& kind = w.section.kind_label;
    const bool offset = is_offset_or_reach(kind);
    const auto& keys = settings.metric_keys;
    const bool has_vmg = std::find(keys.begin(), keys.end(), "vmg") != keys.end();
    const bool has_vmc = std::find(keys.begin(), keys.end(), "vmc") != keys.end();
    // The VMG and VMC figures below are worked out in knots, and this factor turns them into the
    // chosen speed unit; without a known conversion they stay as they are.
    const double factor = speed_display_factor("kn", speed_unit_name(settings.speed_unit)).value_or(1.0);

    w.add_row("start", "Start:", "time_delta", w.values([](const RaceLogInput&, const RaceLegSpan& s) {
                  return std::optional<double>(s.start_ts);
              }), true);
    const std::vector<std::optional<double>> durations =
        w.values([](const RaceLogInput&, const RaceLegSpan& s) { return std::optional<double>(s.duration_ms); });
    w.add_row("duration", "Duration", "duration", durations, true);
    w.add_row("distance", "Dist:", "meters",
              w.values([](const RaceLogInput& in, const RaceLegSpan& s) { return sailed_distance_over_span(*in.log, s); }),
              true, {}, "m");
    // Stays empty on offset and reach legs, where progress along the wind axis is not shown. The
    // VMG code below indexes it in the other branch only.
    std::vector<std::optional<double>> made_good;
    if (offset) {
        w.add_row("straightLineDistance", "Straight-line distance:", "meters",
                  w.values([&](const RaceLogInput& in, const RaceLegSpan& s) {
                      return target ? distance_to_point_at_span_start(*in.log, s, *target) : std::nullopt;
                  }),
                  false, {}, "m");
    } else {
        made_good = w.values([&](const RaceLogInput& in, const RaceLegSpan& s) {
            return wind_axis_distance_over_span(*in.log, s, settings.wind_degrees);
        });
        const bool downwind = text::equals_ascii_ignoring_case(kind, "downwind");
        w.add_row(downwind ? "downwindDistance" : "upwindDistance", downwind ? "Downwind distance:" : "Upwind distance:",
                  "meters", made_good, true, {}, "m");
    }
    // Filled on first use, as two branches may ask for it and the measurement walks the span's
    // rows. An empty vector stands for not yet measured.
    std::vector<std::optional<double>> vmc;
    auto vmc_values = [&]() -> const std::vector<std::optional<double>>& {
        if (vmc.empty()) {
            vmc = w.values([&](const RaceLogInput& in, const RaceLegSpan& s) -> std::optional<double> {
                // Without a target mark or leg number there is nothing to measure towards, so the
                // cells stay empty.
                if (!target || !leg) return std::nullopt;
                const std::optional<double> knots = vmc_to_next_mark_over_span(in, s, *leg, *target);
                return knots ? std::optional<double>(*knots * factor) : std::nullopt;
            });
        }
        return vmc;
    };
    if (has_vmg) {
        const RaceMetricRowHeader vmg = race_metric_row_header(session, "vmg", settings.speed_unit);
        std::vector<std::optional<double>> v;
        if (offset) {
            v = vmc_values();
        } else {
            v.resize(w.logs.size());
            for (std::size_t i = 0; i < v.size(); ++i) {
                if (made_good[i] && durations[i] && *durations[i] > 0) {
                    // Made-good metres over seconds, then knots, then the display unit: 1000 m in
                    // 500000 ms is 1000 / 500 = 2 m/s before conversion. The test above keeps a
                    // zero duration out of the division.
                    v[i] = *made_good[i] / (*durations[i] / 1000.0) * kVmgKnotsPerMetrePerSecond * factor;
                }
            }
        }
        // On offset and reach legs this row shows VMC under the VMC row key, while its metric key,
        // unit and digits still come from "vmg".
        w.add_row(offset ? "vmcToNextMark" : "vmg", offset ? "VMC:" : "VMG:", "metric", v, false, "vmg", vmg.unit, &vmg);
    }
    // Asking for either metric brings in the VMC row on a leg. It is skipped where the VMG block
    // has already added a row with the same key.
    if (kind != "Race" && kind != "Prestart" && (has_vmg || has_vmc) && !(offset && has_vmg)) {
        const RaceMetricRowHeader header_vmc = race_metric_row_header(session, "vmc", settings.speed_unit);
        w.add_row("vmcToNextMark", "VMC:", "metric", vmc_values(), false, "vmc", header_vmc.unit, &header_vmc);
    }
    for (const std::string& key : keys) {
        // "vmg" has been dealt with above. "vmc" is averaged as an ordinary column in the race
        // section alone, because there is no single mark to measure towards there.
        if (key == "vmg" || (key == "vmc" && kind != "Race")) continue;
        const RaceMetricRowHeader header_k = race_metric_row_header(session, key, settings.speed_unit);
        w.add_row("metric:" + key, header_k.label + ":", "metric",
                  w.values([&](const RaceLogInput& in, const RaceLegSpan& s) {
                      return metric_value_over_span(session, *in.log, s, key, settings, diagnostics);
                  }),
                  false, key, header_k.unit, &header_k);
    }
    w.add_row("maneuvers", "Maneuvers:", "count",
              w.values([](const RaceLogInput& in, const RaceLegSpan& s) { return count_maneuvers_over_span(*in.log, s); }),
              false);

    // Start advantage: metres behind the closest boat to the mark on offset and reach legs, else
    // "updistabs" ahead of the section's first boat.
    std::vector<std::optional<double>> advantage(w.logs.size());
    if (offset) {
        std::vector<std::optional<double>> d(w.logs.size());
        std::optional<double> closest;
        for (std::size_t i = 0; i < d.size(); ++i) {
            if (target && w.spans[i] != nullptr) d[i] = distance_to_point_at_span_start(*w.logs[i]->log, *w.spans[i], *target);
            if (d[i] && (!closest || *d[i] < *closest)) closest = d[i];
        }
        for (std::size_t i = 0; i < d.size(); ++i) {
            // With distances of 100 and 130 m the closest boat gets 0 and the other 100 - 130 =
            // -30. closest is set whenever some d[i] is, so the dereference holds.
            if (d[i]) advantage[i] = *closest - *d[i];
        }
    } else {
        auto updist_at_start = [&](std::size_t i) -> std::optional<double> {
            if (w.spans[i] == nullptr) return std::nullopt;
            return race_cell_value_at(w.logs[i]->log->metric_by_key("updistabs"), w.spans[i]->start_row);
        };
        // The first log is the reference even when it has no value; value_or then compares a boat
        // with itself and gives 0.
        const std::optional<double> reference = w.logs.empty() ? std::nullopt : updist_at_start(0);
        for (std::size_t i = 0; i < advantage.size(); ++i) {
            const std::optional<double> u = updist_at_start(i);
            if (!u) continue;
            // + 0.0: no negative zero where the boat is level with the first.
            advantage[i] = (*u - reference.value_or(*u)) * upwind_sign_at(*w.logs[i]->log, w.spans[i]->start_row) + 0.0;
        }
    }
    w.add_row("startAdvantage", "Start advantage:", "signed_meters", advantage, false, {}, "m");
    // The explicit move is needed because a member of a local object would otherwise be copied on
    // return.
    return std::move(w.section);
}

}  // namespace

// Gathers what a metric row needs for its label, unit and digits. The key itself stands in for a
// blank display name.
RaceMetricRowHeader race_metric_row_header(const CoreSession& session, std::string_view key, SpeedUnit unit) {
    const ValueDefinition& def = race_definition(session, key);
    RaceMetricRowHeader header;
    header.key = std::string(key);
    header.label = trimmed_or(def.show_name, key);
    header.abbreviation = def.abbreviation;
    header.unit = display_unit_label(def.units, speed_unit_name(unit));
    header.point_mode = def.point_mode;
    header.digits_show = def.digits_show;
    return header;
}

// Passes neither a leg nor a target, so the logs' race spans are used and VMC towards a mark is
// not measured.
RaceWindowSection build_race_section(const CoreSession& session, std::span<const RaceLogInput* const> logs,
                                     const RaceSectionSettings& settings, SessionDiagnostics& diagnostics) {
    return build_race_window_section(session, {"race", "race", "Race", std::nullopt, "Race"}, logs, std::nullopt, std::nullopt,
                         settings, diagnostics);
}

// The header's kind label steers which rows are built, so it has to describe the same leg as the
// number passed beside it.
RaceWindowSection build_leg_section(const CoreSession& session, RaceSectionHeader header,
                                    std::span<const RaceLogInput* const> logs, int32_t leg,
                                    std::optional<RaceMarkPoint> target, const RaceSectionSettings& settings,
                                    SessionDiagnostics& diagnostics) {
    return build_race_window_section(session, std::move(header), logs, leg, target, settings, diagnostics);
}

// values must have at least as many entries as log_ids, since both are read at the same index.
// Without a value for the first log no cell gets a delta, and the comparison formats then fall
// back on their no-delta text.
RaceWindowRow build_race_row(std::string key, std::string label, std::string format,
                             std::span<const std::string> log_ids, std::span<const std::optional<double>> values,
                             bool compare, std::string metric_key, std::string unit, const RaceMetricRowHeader* header) {
    RaceWindowRow row;
    row.key = std::move(key);
    row.label = std::move(label);
    row.format = std::move(format);
    row.compare = compare;
    row.metric_key = std::move(metric_key);
    row.unit = std::move(unit);
    row.cells.reserve(log_ids.size());
    const std::optional<double> first = values.empty() ? std::nullopt : values.front();
    for (std::size_t i = 0; i < log_ids.size(); ++i) {
        RaceWindowCell cell;
        cell.log_id = log_ids[i];
        cell.baseline = i == 0;
        cell.value = values[i];
        // With 600000 and 630000 ms the second cell gets a delta of 30000, which the duration
        // format shows as "+0:30".
        if (compare && i > 0 && values[i] && first) cell.delta = *values[i] - *first;
        cell.display_value = race_cell_display_value(row.format, cell.value, cell.delta, cell.baseline, header);
        cell.sign = race_cell_sign(row.format, cell.value, cell.delta, cell.baseline);
        row.cells.push_back(std::move(cell));
    }
    return row;
}

// Rounds to whole milliseconds first and drops the part of a second afterwards: -65500 becomes
// 65500 / 1000 = 65 and reads "-1:05". The sign comes from the milliseconds, so 400 reads "+0:00".
std::string format_signed_duration(double ms) {
    const int64_t a = race_round(ms);
    if (a == 0) return "0:00";
    return (a > 0 ? "+" : "-") + race_clock_text((a < 0 ? -a : a) / 1000);
}

// Turns a cell into text by row format. In compared rows the baseline shows its full value and the
// others their difference from it; rows without deltas show the value in full.
std::string race_cell_display_value(std::string_view format, std::optional<double> value,
                                    std::optional<double> delta, bool baseline, const RaceMetricRowHeader* header) {
    if (!value || !std::isfinite(*value)) return "-";
    const double v = *value;
    if (format == "duration") {
        if (delta && !baseline) return format_signed_duration(*delta);
        // Negative durations show as 0:00, and the upper bound keeps the cast within the integer's
        // range.
        return race_clock_text(static_cast<int64_t>(std::floor(std::min(std::max(v, 0.0), 9.2e18) / 1000.0)));
    }
    // The baseline's start is left blank, because the row tells how much later or earlier the
    // others began.
    if (format == "time_delta") return baseline ? std::string() : format_signed_duration(delta.value_or(0.0));
    if (format == "signed_meters") return signed_metres(v);
    if (format == "count") return std::to_string(std::max<int64_t>(race_round(v), 0));
    if (format == "meters") {
        if (baseline || !delta) return std::to_string(race_round(v)) + " m";
        return signed_metres(*delta);
    }
    if (format == "metric" && header != nullptr) {
        return format_display_value(v, DisplayValueColumn{header->key, header->point_mode, header->digits_show});
    }
    return selection::selection_number_text(v);
}

// Adds up straight steps between fixes at least one second apart, which keeps position jitter in
// fast logs from inflating the distance. Rows after the last such fix, less than a second later,
// add nothing.
std::optional<double> sailed_distance_over_span(const ResidentLeanLog& log, const RaceLegSpan& span) {
    const std::vector<double> ts = race_span_values(log.metric_by_key("ts"), span);
    // The first row is the first anchor; a time that is not finite there would make the
    // comparisons below fail for the whole span.
    if (!std::isfinite(ts.front())) return std::nullopt;
    const std::vector<double> x = race_span_values(log.metric_by_key("x"), span);
    const std::vector<double> y = race_span_values(log.metric_by_key("y"), span);
    std::vector<double> lat, lon;  // read only where a step lacks x or y
    double sum = 0;
    std::size_t anchor = 0;
    for (std::size_t r = 1; r < ts.size(); ++r) {
        // For times 0, 400, 800, 1200, 1600, 2300 the steps run 0 to 1200 and 1200 to 2300. The
        // negated test also skips rows whose time is NaN, so an anchor has a finite time.
        if (!(ts[r] - ts[anchor] >= 1000.0)) continue;
        // Plane coordinates are used when both ends have them; a step lacking one falls back to
        // latitude and longitude, and adds 0 when that gives no distance.
        if (std::isfinite(x[anchor]) && std::isfinite(y[anchor]) && std::isfinite(x[r]) && std::isfinite(y[r])) {
            sum += std::hypot(x[r] - x[anchor], y[r] - y[anchor]);
        } else {
            if (lat.empty()) {
                lat = race_span_values(log.metric_by_key("lat"), span);
                lon = race_span_values(log.metric_by_key("lon"), span);
            }
            sum += haversine_distance(lat[anchor], lon[anchor], lat[r], lon[r]).value_or(0.0);
        }
        // The anchor moves on even when the step added nothing, so a hole in the positions is not
        // bridged by a later step.
        anchor = r;
    }
    return sum;
}

// Uses the span's first row alone and does not search on for a later position. The point has to be
// in the same plane as the log's "x" and "y".
std::optional<double> distance_to_point_at_span_start(const ResidentLeanLog& log, const RaceLegSpan& span,
                                                      RaceMarkPoint point) {
    const std::optional<double> x = race_cell_value_at(log.metric_by_key("x"), span.start_row);
    const std::optional<double> y = race_cell_value_at(log.metric_by_key("y"), span.start_row);
    if (!x || !y) return std::nullopt;
    const double d = std::hypot(*x - point.x, *y - point.y);
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
}

// Prefers the "updistabs" column and projects "x" and "y" on the wind direction if that column is
// absent. A column that exists but holds no usable pair of rows gives 0, not a fallback.
std::optional<double> wind_axis_distance_over_span(const ResidentLeanLog& log, const RaceLegSpan& span,
                                                   double wind_degrees) {
    double sum = 0;
    if (const ResidentMetricColumn* updist = log.metric_by_key("updistabs")) {
        const std::vector<double> u = race_span_values(updist, span);
        const ResidentMetricColumn* upwind_column = log.metric_by_key("upwindleg");
        const std::vector<double> leg = upwind_column != nullptr ? race_span_values(upwind_column, span) : std::vector<double>();
        for (std::size_t r = 1; r < u.size(); ++r) {
            if (!std::isfinite(u[r - 1]) || !std::isfinite(u[r])) continue;
            const double d = u[r] - u[r - 1];
            if (!leg.empty() && std::isfinite(leg[r - 1]) && leg[r - 1] != 0) {
                // Counts movement in the leg's direction and drops the rest. On an upwind leg 0,
                // 10, 7, 15 gives 10 + 0 + 8 = 18; with no direction known the absolute steps give
                // 10 + 3 + 8 = 21. The direction is read at the row where the step starts.
                sum += std::max(d * (leg[r - 1] > 0 ? 1.0 : -1.0), 0.0);
            } else {
                sum += std::fabs(d);
            }
        }
        return sum;
    }
    const ResidentMetricColumn* x_column = log.metric_by_key("x");
    const ResidentMetricColumn* y_column = log.metric_by_key("y");
    if (x_column == nullptr || y_column == nullptr) return std::nullopt;
    const std::vector<double> x = race_span_values(x_column, span);
    const std::vector<double> y = race_span_values(y_column, span);
    const double w = wind_degrees * std::numbers::pi / 180.0;
    const double sin_w = std::sin(w), cos_w = std::cos(w);
    for (std::size_t r = 1; r < x.size(); ++r) {
        // The component of the step along the wind axis: at 0 degrees it is the change in y, at 90
        // degrees the change in x. Steps with a missing coordinate come out as NaN and are left
        // out.
        const double step = sin_w * (x[r] - x[r - 1]) + cos_w * (y[r] - y[r - 1]);
        if (std::isfinite(step)) sum += std::fabs(step);
    }
    return sum;
}

// Averages the metric's column over the span and then converts the average for display, so the
// unit and bearing settings do not affect the averaging.
std::optional<double> metric_value_over_span(const CoreSession& session, const ResidentLeanLog& log,
                                             const RaceLegSpan& span, std::string_view key,
                                             const RaceSectionSettings& settings, SessionDiagnostics& diagnostics) {
    const ValueDefinition& def = race_definition(session, key);
    const std::string variant = resolve_metric_variant_column(log, key, def.point_mode);
    const ResidentMetricColumn* column =
        log.metric_by_key(key, variant != key ? std::optional<std::string_view>(variant) : std::nullopt);
    if (column == nullptr) return std::nullopt;
    // Row ranges exclude their end, while the span's end_row is included.
    const std::vector<RowRange> rows{{span.start_row, span.end_row + 1}};
    const model::MetricAggregateOutcome outcome = model::aggregate_metric_values(
        model::AggregateValueSource::of_column(*column, log.metric_by_key("ts")), rows, log.length,
        MetricAggregateMode::avg, std::nullopt, def.absolute, metric_is_circular(session, key));
    if (!outcome.value || !std::isfinite(*outcome.value)) return std::nullopt;
    const MetricDisplayContext context = prepare_metric_display_context(
        log, key, def, speed_unit_name(settings.speed_unit), settings.bearing_reference);
    return display_metric_value(context, outcome.value, rows, diagnostics);
}

// Mean speed towards the target mark in knots, measured for this one leg. It needs the time,
// position, leg number and leg kind columns; if one is absent the cell stays empty.
std::optional<double> vmc_to_next_mark_over_span(const RaceLogInput& input, const RaceLegSpan& span, int32_t leg,
                                                 RaceMarkPoint target) {
    const ResidentLeanLog& log = *input.log;
    for (std::string_view key : {std::string_view("ts"), std::string_view("x"), std::string_view("y"),
                                 std::string_view(input.leg_key), std::string_view(input.leg_kind_key)}) {
        if (log.metric_by_key(key) == nullptr) return std::nullopt;
    }
    const RowRange rows[] = {{span.start_row, span.end_row + 1}};
    const VmgMarkTarget targets[] = {{leg, target.x, target.y}};
    const VmgProgressStats stats = measure_mark_progress(log, rows, targets, input.leg_key, input.leg_kind_key);
    // The figure counts as VMC only if it was measured towards the mark throughout. One fragment
    // measured along the wind axis would mix two different quantities, so the result is then
    // dropped.
    if (stats.exact_target_fragment_count == 0 || stats.wind_axis_fragment_count != 0) return std::nullopt;
    return stats.vmg_knots;
}

// No time column means the count is unknown, whereas no "maneuver" column counts as 0.
std::optional<double> count_maneuvers_over_span(const ResidentLeanLog& log, const RaceLegSpan& span) {
    const ResidentMetricColumn* ts_column = log.metric_by_key("ts");
    if (ts_column == nullptr) return std::nullopt;
    const ResidentMetricColumn* maneuver = log.metric_by_key("maneuver");
    if (maneuver == nullptr) return 0.0;
    const std::vector<double> flags = race_span_values(maneuver, span);
    const std::vector<double> ts = race_span_values(ts_column, span);
    double count = 0;
    std::optional<double> last;
    for (std::size_t r = 0; r < flags.size(); ++r) {
        if (!std::isfinite(flags[r]) || race_round(flags[r]) != 1) continue;
        const double t = ts[r];
        // The start is excluded and the end included, so a maneuver exactly on the time shared by
        // two adjoining legs is counted in the earlier one alone.
        if (!std::isfinite(t) || !(t > span.start_ts) || !(t <= span.end_ts)) continue;
        // Flags within 12 seconds of the last counted one belong to the same maneuver. Flags at 5,
        // 10 and 18 s count 2: 10 is 5 s after the first, and 18 is compared with 5, not with 10.
        if (last && !(t - *last > 12000.0)) continue;
        ++count;
        last = t;
    }
    return count;
}

RaceWindowLog race_window_log_entry(const ResidentLeanLog& log, uint64_t handle, FleetRole role) {
    RaceWindowLog entry;
    entry.log_id = log.log_id;
    entry.log_handle = handle;
    entry.name = decorated_team_name(log);
    entry.team_name = entry.name;
    // The first five characters (UTF-8 sequences), decoration included.
    std::size_t end = 0, characters = 0;
    // Each pass takes one lead byte and then its continuation bytes, which have 10 as their top
    // bits. Cutting at a byte count instead could split a character and leave invalid UTF-8.
    while (end < entry.name.size() && characters < 5) {
        ++end;
        while (end < entry.name.size() && (static_cast<unsigned char>(entry.name[end]) & 0xC0) == 0x80) ++end;
        ++characters;
    }
    entry.short_name = entry.name.substr(0, end);
    entry.boat_number = log.metadata.boat_number;
    entry.time_zone = trimmed_or(log.metadata.time_zone, "UTC");
    entry.fleet_role = role;
    return entry;
}

}  // namespace tillerwise::core::windows
