#pragma once
// Metric values as windows show them: speeds in the requested unit, bearings in the
// requested reference (true or magnetic); the windward or leg-wise variant of a metric; the
// speed-unit option of a request; and the check of a request's selection logs and spans.
// Values change only for display; nothing is written back.

#include "diagnostics/diagnostics.hpp"
#include "model/core_session.hpp"
#include "model/resident_log.hpp"
#include "portable_state/snapshot.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::model {

struct FleetRoleScope;

enum class SpeedUnit : uint8_t { kn, kmh, ms };

// "kn", "kmh", "ms".
std::string_view speed_unit_name(SpeedUnit unit);

// Trimmed and ASCII-lower-cased: kn kt kts knot knots, kmh kph km/h, ms mps m/s; else none.
std::optional<SpeedUnit> parse_speed_unit_alias(std::string_view text);

// Stored unit (the units label) to the requested unit (knots when unknown); none when the
// label names no speed unit.
std::optional<double> speed_display_factor(std::string_view units_label, std::string_view requested_unit);

// key + "_windward" for the point modes windward and wwlw, key + "_legwise" for legwise,
// when the log has that column; the key otherwise.
std::string resolve_metric_variant_column(const ResidentLeanLog& log, std::string_view key,
                                          std::string_view point_mode);

// One selected log of a window request: its id and row spans.
struct SelectionLogEntry {
    std::string log_id;
    std::vector<RowRange> spans;
};

// Errors "<prefix>_selection_log" for an id the session does not hold (after trimming) and
// "<prefix>_selection_span" for every span without rows, with the entry's log id as query id.
diagnostics::SessionDiagnostics validate_selection_logs(const CoreSession& session,
                                                        std::span<const SelectionLogEntry> entries,
                                                        std::string_view code_prefix, std::string_view label);

// The fleet role scope, speed unit and bearing reference of a window request, in this order:
// "<prefix>_fleet_role_scope" with the scope's message, "<prefix>_speed_unit" for a text that
// is no speed unit alias, "<prefix>_bearing_reference" when the trimmed reference is neither
// "true" nor "magnetic".
void check_window_display_options(diagnostics::SessionDiagnostics& out, std::string_view prefix,
                                  const FleetRoleScope& scope, std::string_view speed_unit,
                                  std::string_view bearing_reference);

// A metric's bearing reference as the log records it, and its declination column.
struct MetricBearingSource {
    std::string reference;  // "true", "magnetic" or "unknown"
    const ResidentMetricColumn* declination = nullptr;
};

// What turning one metric's stored values into display values needs; built per metric and
// request. The pointers refer into the log, which must outlive the context.
struct MetricDisplayContext {
    std::optional<double> speed_factor;
    const ResidentLeanLog* log = nullptr;
    std::string key;  // as requested
    std::optional<MetricBearingSource> bearing;  // none when the metric is no bearing
    std::string requested_reference;
    const ResidentMetricColumn* ts = nullptr;
    const ResidentMetricColumn* lat = nullptr;
    const ResidentMetricColumn* lon = nullptr;
};

MetricDisplayContext prepare_metric_display_context(const ResidentLeanLog& log, std::string_view key,
                                                    const portable_state::ValueDefinition& definition,
                                                    std::string_view speed_unit, std::string_view bearing_reference);

// The stored value times the speed factor and, for a bearing, converted to the requested
// reference with the first finite declination, time and position over `spans`. A conversion
// that is unavailable gives nothing and appends a "bearing_conversion_unavailable" warning.
std::optional<double> display_metric_value(const MetricDisplayContext& context, std::optional<double> value,
                                           std::span<const RowRange> spans, diagnostics::SessionDiagnostics& sink);

// Builds the context only for a present, finite value, then converts it.
std::optional<double> display_value_at_row(const ResidentLeanLog& log, std::string_view key,
                                           const portable_state::ValueDefinition& definition,
                                           std::string_view speed_unit, std::string_view bearing_reference,
                                           std::optional<double> value, std::span<const RowRange> spans,
                                           diagnostics::SessionDiagnostics& sink);

}  // namespace tillerwise::core::model
