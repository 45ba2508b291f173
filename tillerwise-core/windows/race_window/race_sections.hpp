#pragma once
// The race window's tables: one section for the whole race and one per leg, each with one row
// per measure and one cell per boat (value, difference to the section's first boat, display text
// and sign); the values of the rows over one boat's span; and the payload entry of each log.

#include "diagnostics/diagnostics.hpp"
#include "model/core_session.hpp"
#include "model/metric_display.hpp"
#include "portable_state/snapshot.hpp"
#include "windows/race_window/race_contracts.hpp"
#include "windows/race_window/race_inputs.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::windows {

// What the metric rows show of a key's value definition (the registry's default definition for
// a key without one); a speed's unit is the requested unit's label.
struct RaceMetricRowHeader {
    std::string key;
    std::string label;
    std::string abbreviation;
    std::string unit;
    std::string point_mode;
    uint8_t digits_show = 0;
};

RaceMetricRowHeader race_metric_row_header(const model::CoreSession& session, std::string_view key,
                                           model::SpeedUnit unit);

// The request's choices that every section reads.
struct RaceSectionSettings {
    std::vector<std::string> metric_keys;  // normalised, in request order
    model::SpeedUnit speed_unit = model::SpeedUnit::kn;
    std::string bearing_reference = "true";  // trimmed
    double wind_degrees = 0;
};

struct RaceSectionHeader {
    std::string id;
    std::string kind;
    std::string title;
    std::optional<int32_t> leg_value;
    std::string kind_label;
};

// The race section over each log's race span; the logs in race log order.
RaceWindowSection build_race_section(const model::CoreSession& session, std::span<const RaceLogInput* const> logs,
                                     const RaceSectionSettings& settings, diagnostics::SessionDiagnostics& diagnostics);

// A leg section over each log's span of `leg`; the logs in the leg's boat order.
RaceWindowSection build_leg_section(const model::CoreSession& session, RaceSectionHeader header,
                                    std::span<const RaceLogInput* const> logs, int32_t leg,
                                    std::optional<RaceMarkPoint> target, const RaceSectionSettings& settings,
                                    diagnostics::SessionDiagnostics& diagnostics);

// One row: the cells in the order of `log_ids`, the first the baseline.
RaceWindowRow build_race_row(std::string key, std::string label, std::string format,
                             std::span<const std::string> log_ids, std::span<const std::optional<double>> values,
                             bool compare, std::string metric_key, std::string unit, const RaceMetricRowHeader* header);

// The cell's text by the row format ("-" without a finite value).
std::string race_cell_display_value(std::string_view format, std::optional<double> value,
                                    std::optional<double> delta, bool baseline, const RaceMetricRowHeader* header);

// "0:00" for 0 ms after rounding; else "+" or "-" and the whole seconds as m:ss or h:mm:ss.
std::string format_signed_duration(double ms);

// ---- row values over one boat's span (rows inclusive) ---------------------------------------

// Straight steps between positions at least 1000 ms apart from the span's first row on: x/y
// where both rows have them, else the great-circle distance of lat/lon, else 0.
std::optional<double> sailed_distance_over_span(const model::ResidentLeanLog& log, const RaceLegSpan& span);
std::optional<double> distance_to_point_at_span_start(const model::ResidentLeanLog& log, const RaceLegSpan& span,
                                                      RaceMarkPoint point);
// Metres made good: "updistabs" steps (signed by "upwindleg" where it has a value), else x/y
// steps projected on the wind direction.
std::optional<double> wind_axis_distance_over_span(const model::ResidentLeanLog& log, const RaceLegSpan& span,
                                                   double wind_degrees);
// The time-weighted average over the span in display units; warnings of the display go to
// `diagnostics`.
std::optional<double> metric_value_over_span(const model::CoreSession& session, const model::ResidentLeanLog& log,
                                             const RaceLegSpan& span, std::string_view key,
                                             const RaceSectionSettings& settings,
                                             diagnostics::SessionDiagnostics& diagnostics);
// Knots toward the mark, only when every measured fragment was measured against it.
std::optional<double> vmc_to_next_mark_over_span(const RaceLogInput& input, const RaceLegSpan& span, int32_t leg,
                                                 RaceMarkPoint target);
// Maneuver flags after the span's start and at most at its end, more than 12 s apart.
std::optional<double> count_maneuvers_over_span(const model::ResidentLeanLog& log, const RaceLegSpan& span);

// The payload's entry of a log.
RaceWindowLog race_window_log_entry(const model::ResidentLeanLog& log, uint64_t handle, model::FleetRole role);

}  // namespace tillerwise::core::windows
