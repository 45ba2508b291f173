/*
 * Turns stored metric values into the numbers a window shows, and checks the options and log
 * selections that come with a window request. Display runs in two steps: a context gathers the
 * speed factor and, for a bearing, its reference and the columns conversion needs; then each value
 * is scaled and, if it is a bearing, converted. The context holds pointers into the log and no
 * values, so one context serves many values of the same metric. Problems are appended to a
 * diagnostics list, and a value that cannot be shown comes back empty.
 */
#include "model/metric_display.hpp"

#include "bearing_reference/bearing_conversion.hpp"
#include "model/fleet_roles.hpp"
#include "model/graph_window.hpp"
#include "model/table_window.hpp"
#include "text/ascii.hpp"
#include "text/unicode.hpp"

#include <cmath>

namespace tillerwise::core::model {

using namespace diagnostics;
namespace {

// Knots per stored unit of a compacted units label.
std::optional<double> knots_per_unit(std::string_view label) {
    // Labels arrive lower-cased and without separators, so "m/s" is matched here as "ms" and
    // slashed spellings need no entry.
    if (label == "kn" || label == "kt" || label == "kts" || label == "knot" || label == "knots") return 1.0;
    // The m/s and km/h factors are the reciprocals of those in unit_per_knot, so a value shown in
    // its stored unit keeps its size up to rounding: 1.9438461717893492 * 0.514444 is about 1.
    // Change the two functions together.
    if (label == "ms" || label == "mps") return 1.9438461717893492;
    if (label == "kmh" || label == "kph") return 0.5399568034557235;
    return std::nullopt;
}

double unit_per_knot(SpeedUnit unit) {
    switch (unit) {
        case SpeedUnit::kn: return 1.0;
        case SpeedUnit::kmh: return 1.852;
        case SpeedUnit::ms: return 0.514444;
    }
    return 1.0;
}

// The first finite value of the column over the spans, in span and row order.
std::optional<double> first_finite_value(const ResidentMetricColumn* column, std::span<const RowRange> spans) {
    // A missing column counts as one without values, so callers can pass the result of a lookup
    // unchecked.
    if (column == nullptr) return std::nullopt;
    for (const RowRange& span : spans) {
        // Spans may reach past the column: with 100 rows, the span 90 to 120 is read up to row 99,
        // and one starting at 100 reads nothing.
        const uint64_t end = std::min(span.end, column->row_count);
        for (uint64_t r = span.start; r < end; ++r) {
            if (auto v = column->has_finite_value_at(r)) return v;
        }
    }
    return std::nullopt;
}

}  // namespace

std::string_view speed_unit_name(SpeedUnit unit) {
    switch (unit) {
        case SpeedUnit::kn: return "kn";
        case SpeedUnit::kmh: return "kmh";
        case SpeedUnit::ms: return "ms";
    }
    return "kn";
}

std::optional<SpeedUnit> parse_speed_unit_alias(std::string_view text) {
    const std::string t = text::trimmed_lower_ascii(text);
    if (t == "kn" || t == "kt" || t == "kts" || t == "knot" || t == "knots") return SpeedUnit::kn;
    if (t == "kmh" || t == "kph" || t == "km/h") return SpeedUnit::kmh;
    if (t == "ms" || t == "mps" || t == "m/s") return SpeedUnit::ms;
    return std::nullopt;
}

// Converts by way of knots. For the label "km/h" and the request "m/s", 0.53996 knots per unit
// times 0.514444 gives about 0.27778, so a stored 36 is shown as about 10.
std::optional<double> speed_display_factor(std::string_view units_label, std::string_view requested_unit) {
    std::string compact;
    for (const char c : text::trimmed_lower_ascii(units_label)) {
        if (c != ' ' && c != '-' && c != '/' && c != '_') compact += c;
    }
    const std::optional<double> knots = knots_per_unit(compact);
    if (!knots) return std::nullopt;
    return *knots * unit_per_knot(parse_speed_unit_alias(requested_unit).value_or(SpeedUnit::kn));
}

std::string resolve_metric_variant_column(const ResidentLeanLog& log, std::string_view key,
                                          std::string_view point_mode) {
    const std::string mode = text::trimmed_lower_ascii(point_mode);
    std::string candidate(key);
    // The mode is searched for these words, not compared whole, and windward is tested first, so a
    // mode containing both words takes the windward column.
    if (mode.find("windward") != std::string::npos || mode.find("wwlw") != std::string::npos) {
        candidate += "_windward";
    } else if (mode.find("legwise") != std::string::npos) {
        candidate += "_legwise";
    } else {
        return std::string(key);
    }
    // A variant the log lacks falls back to the plain key, which is not looked up itself, so a
    // returned name is no proof that the column exists.
    if (log.metric_by_key(candidate, std::string_view(candidate)) != nullptr) return candidate;
    return std::string(key);
}

SessionDiagnostics validate_selection_logs(const CoreSession& session, std::span<const SelectionLogEntry> entries,
                                           std::string_view code_prefix, std::string_view label) {
    SessionDiagnostics diagnostics;
    const std::string log_code = std::string(code_prefix) + "_selection_log";
    const std::string span_code = std::string(code_prefix) + "_selection_span";
    for (const SelectionLogEntry& entry : entries) {
        // Checking goes on after an unknown id, so one entry can yield a log error and several
        // span errors. The id is trimmed for the lookup but reported as it was sent.
        if (!session.handle_for_log_id(text::trim_unicode_whitespace(entry.log_id))) {
            diagnostics.push_back(SessionDiagnostic::error_owned(
                log_code, "Unknown " + std::string(label) + " selection log " + entry.log_id, entry.log_id));
        }
        for (const RowRange& span : entry.spans) {
            // The end is exclusive: 5 to 6 is one row, 5 to 5 is none and is refused. The log's
            // length is not compared here; first_finite_value does its own clamping.
            if (span.start < span.end) continue;
            diagnostics.push_back(SessionDiagnostic::error_owned(
                span_code, std::string(label) + " selection spans must have a positive row range", entry.log_id));
        }
    }
    return diagnostics;
}

void check_window_display_options(SessionDiagnostics& out, std::string_view prefix, const FleetRoleScope& scope,
                                  std::string_view speed_unit, std::string_view bearing_reference) {
    const std::string p(prefix);
    if (auto valid = scope.validate(); !valid) {
        out.push_back(SessionDiagnostic::error_owned(p + "_fleet_role_scope", std::move(valid).error()));
    }
    if (!parse_speed_unit_alias(speed_unit)) {
        out.push_back(SessionDiagnostic::error(p + "_speed_unit", "Speed unit must be kn, kmh, or ms"));
    }
    // Unlike the speed unit, the reference is compared with its case intact: "KN" passes above,
    // "True" is refused here.
    const std::string_view bearing = text::trim_unicode_whitespace(bearing_reference);
    if (bearing != "true" && bearing != "magnetic") {
        out.push_back(SessionDiagnostic::error(p + "_bearing_reference", "Bearing reference must be true or magnetic"));
    }
}

MetricDisplayContext prepare_metric_display_context(const ResidentLeanLog& log, std::string_view key,
                                                    const portable_state::ValueDefinition& definition,
                                                    std::string_view speed_unit, std::string_view bearing_reference) {
    MetricDisplayContext context;
    context.log = &log;
    context.key = std::string(key);
    context.requested_reference = std::string(bearing_reference);
    // For keys that is_kmh_speed_key accepts the factor stays empty whatever the units label says,
    // and display_metric_value then multiplies by 1.
    if (!is_kmh_speed_key(key)) context.speed_factor = speed_display_factor(definition.units, speed_unit);
    if (!definition.is_360_degrees) return context;

    const std::string variant = resolve_metric_variant_column(log, key, definition.point_mode);
    MetricBearingSource bearing;
    // A source recorded by the log wins over a classification from the names. Only the recorded
    // source can bring a declination column; after a classification the pointer stays null and the
    // conversion gets no declination.
    if (auto entry = bearing_source_for_metric(log, variant, key)) {
        bearing.reference = entry->reference;
        if (entry->declination_key) bearing.declination = log.metric_by_key(*entry->declination_key);
    } else {
        bearing.reference = std::string(classify_bearing_metric(variant, key));
    }
    context.bearing = std::move(bearing);
    context.ts = log.metric_by_key("ts");
    context.lat = log.metric_by_key("lat");
    context.lon = log.metric_by_key("lon");
    return context;
}

std::optional<double> display_metric_value(const MetricDisplayContext& context, std::optional<double> value,
                                           std::span<const RowRange> spans, SessionDiagnostics& sink) {
    // An absent or non-finite value is simply not shown. It adds no warning, in contrast to a
    // failed bearing conversion below.
    if (!value || !std::isfinite(*value)) return std::nullopt;
    const double v = *value * context.speed_factor.value_or(1.0);
    if (!context.bearing) return v;

    bearing_reference::BearingConversionRequest request;
    request.value_deg = v;
    request.source_reference = context.bearing->reference;
    request.target_reference = context.requested_reference;
    // Each of the four inputs is searched for on its own, so they may come from different rows: if
    // the first declination is missing, it can be taken from the second row while the time still
    // comes from the first.
    request.declination_deg = first_finite_value(context.bearing->declination, spans);
    request.timestamp_ms = first_finite_value(context.ts, spans);
    request.latitude_deg = first_finite_value(context.lat, spans);
    request.longitude_deg = first_finite_value(context.lon, spans);
    const bearing_reference::BearingConversionResult converted = bearing_reference::convert_bearing(request);
    if (converted.available && converted.value_deg) return converted.value_deg;

    // One arm of the conditional is a temporary, so the result is a temporary copy in both cases;
    // binding it to the const reference keeps it alive to the end of the function.
    const std::string& log_id = context.log ? context.log->log_id : std::string();
    std::string message = log_id + " " + context.key + " bearing conversion is unavailable (" +
                          converted.reason.value_or("bearing_unavailable") + ")";
    sink.push_back(SessionDiagnostic::warning_owned("bearing_conversion_unavailable", std::move(message), log_id));
    return std::nullopt;
}

std::optional<double> display_value_at_row(const ResidentLeanLog& log, std::string_view key,
                                           const portable_state::ValueDefinition& definition,
                                           std::string_view speed_unit, std::string_view bearing_reference,
                                           std::optional<double> value, std::span<const RowRange> spans,
                                           SessionDiagnostics& sink) {
    if (!value || !std::isfinite(*value)) return std::nullopt;
    // The context is rebuilt on each call, with its column lookups. To convert many values of one
    // metric, prepare it once and call display_metric_value.
    const MetricDisplayContext context =
        prepare_metric_display_context(log, key, definition, speed_unit, bearing_reference);
    return display_metric_value(context, value, spans, sink);
}

}  // namespace tillerwise::core::model
