/*
 * Gives the windows one shared way to pick, read and label a metric. A request first hydrates its
 * keys, which changes the session; resolving a key then yields a log column, whose values over row
 * spans are collected in sorted order, ready for the percentile. Labels, units and key listings
 * follow the same key rules, and the angle and time-row helpers stand alone. Nothing is kept
 * between calls: all state lives in the session and logs passed in.
 */
#include "windows/window_shared.hpp"

#include "model/metric_display.hpp"
#include "model/metric_keys.hpp"
#include "text/ascii.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <cmath>

namespace tillerwise::core::windows {

using namespace diagnostics;
using namespace log_metadata;
using namespace model;

std::string display_units::default_speed_unit() { return "kn"; }
std::string display_units::default_display_mode() { return "dots"; }

Status<SessionDiagnostics> hydrate_window_metric_keys(CoreSession& session, const std::vector<std::string>& keys) {
    if (auto hydrated = session.ensure_metric_keys_hydrated(keys); !hydrated) {
        return Err<SessionDiagnostics>{
            SessionDiagnostics{SessionDiagnostic::error_owned("sw2_v4_hydration_failed", std::string(hydrated.error()))}};
    }
    return Unit{};
}

// Worked example: for 10, 20, 40 at 75 percent the rank is 0.75 * 2 = 1.5, so the result lies
// halfway between 20 and 40, at 30. An empty span gives no value.
std::optional<double> sorted_percentile(std::span<const double> values, double percent) {
    return sorted_percentile_of(values.size(), percent, [&](std::size_t i) { return values[i]; });
}

std::vector<double> collect_sorted_span_values(const ResidentMetricColumn& column, std::span<const RowRange> spans,
                                               uint64_t row_limit, bool absolute) {
    uint64_t room = 0;
    // Span lengths are summed before the row limit clips them, so this is an upper bound. A
    // reversed span counts as 0, which keeps the unsigned subtraction from wrapping.
    for (const RowRange& s : spans) room += s.end > s.start ? s.end - s.start : 0;
    std::vector<double> out;
    out.reserve(static_cast<std::size_t>(room));
    for (const RowRange& s : spans) {
        const uint64_t end = std::min(s.end, row_limit);
        for (uint64_t r = s.start; r < end; ++r) {
            const auto v = column.has_finite_value_at(r);
            if (!v || !std::isfinite(*v)) continue;
            out.push_back(absolute ? std::fabs(*v) : *v);
        }
    }
    // Sorting has to follow the fabs step, because magnitudes change the order: -5 and 2 become 5
    // and 2, then 2 and 5. Rows covered by two spans are counted twice.
    std::stable_sort(out.begin(), out.end());
    return out;
}

// The returned view points at a string literal, so it outlives the local `mode`. A mode that
// contains both words yields "windward", since that test runs first.
std::optional<std::string_view> point_mode_variant_suffix(std::string_view point_mode) {
    const std::string mode = text::trimmed_lower_ascii(point_mode);
    if (mode.find("windward") != std::string::npos || mode.find("wwlw") != std::string::npos) return "windward";
    if (mode.find("legwise") != std::string::npos) return "legwise";
    return std::nullopt;
}

// Example: "sog" in a windward mode tries "sog_windward", "sog", then on SailGP logs
// "boat_speed_km_h_1" and "gps_sog_km_h_1". The returned key names the column found, which may
// differ from the key asked for.
std::optional<ResolvedWindowMetric> resolve_window_metric_variant(const ResidentLeanLog& log,
                                                                  std::string_view metric_key,
                                                                  std::string_view point_mode) {
    std::string key = normalize_metric_key(metric_key);
    if (key.empty()) return std::nullopt;
    if (const auto suffix = point_mode_variant_suffix(point_mode)) {
        std::string candidate = key + "_" + std::string(*suffix);
        if (const ResidentMetricColumn* c = log.metric_by_key(candidate)) return ResolvedWindowMetric{candidate, c};
    }
    if (const ResidentMetricColumn* c = log.metric_by_key(key)) return ResolvedWindowMetric{key, c};
    if (!has_sailgp_context(log.metadata)) return std::nullopt;
    std::vector<std::string_view> aliases;
    if (key == "sog") aliases = {"boat_speed_km_h_1", "gps_sog_km_h_1"};
    if (key == "vmg") aliases = {"vmg_km_h_1"};
    for (std::string_view alias : aliases) {
        if (const ResidentMetricColumn* c = log.metric_by_key(alias)) return ResolvedWindowMetric{std::string(alias), c};
    }
    return std::nullopt;
}

std::string display_unit_label(std::string_view unit_text, std::string_view speed_unit) {
    // An empty factor marks text that is not a speed unit, which passes through unchanged.
    if (!speed_display_factor(unit_text, "kn")) return std::string(unit_text);
    switch (parse_speed_unit_alias(speed_unit).value_or(SpeedUnit::kn)) {
        case SpeedUnit::ms: return "m/s";
        case SpeedUnit::kmh: return "km/h";
        case SpeedUnit::kn: return "kn";
    }
    return "kn";
}

bool has_sailgp_context(const LogMetadata& m) {
    if (m.is_sail_gp_csv) return true;
    if (text::trimmed_lower_ascii(m.source_type) == "influx") return true;
    std::string source = m.file_source;
    for (char& c : source) c = text::to_lower_ascii(c);
    if (source.find("sailgp") != std::string::npos) return true;
    for (const std::string* t : {&m.sail_gp_session_id, &m.sail_gp_config_id, &m.sail_gp_venue,
                                 &m.sail_gp_session_type, &m.sail_gp_performance_polar_id, &m.sail_gp_frequency,
                                 &m.sail_gp_polar_number, &m.sail_gp_wing_type, &m.sail_gp_board_type,
                                 &m.sail_gp_rudder_type}) {
        if (!text::trim_unicode_whitespace(*t).empty()) return true;
    }
    return false;
}

std::string trimmed_text_or(std::string_view text, std::string_view fallback) {
    const std::string_view t = text::trim_unicode_whitespace(text);
    return std::string(t.empty() ? fallback : t);
}

void insert_listed_metric_keys(const CoreSession& session, std::set<std::string>& keys) {
    for (const ResidentLeanLog& log : session.logs()) {
        for (const ResidentMetricColumn& column : log.columns) {
            if (column.source_kind == SourceKind::core) continue;
            std::string k = normalize_metric_key(column.key);
            // Variants are skipped, not stripped: a log holding just "x_windward" does not list
            // "x".
            if (k.empty() || k.ends_with("_windward") || k.ends_with("_legwise")) continue;
            keys.insert(std::move(k));
        }
    }
}

const portable_state::ValueDefinition& definition_or_default(const CoreSession& session, std::string_view key) {
    if (const auto* d = session.value_definition(key)) return *d;
    return session.value_registry().default_definition;
}

// fmod keeps the sign of its input, hence the correction: -30 stays -30 and becomes 330, while 725
// gives 5.
double wrap_degrees_360(double value) {
    double r = std::fmod(value, 360.0);
    if (r < 0) r += 360.0;
    return r;
}

// Shifting by 180 moves the seam: 190 becomes 370, then 10, then -170; 180 itself maps to -180.
double wrap_degrees_180(double value) { return wrap_degrees_360(value + 180.0) - 180.0; }

// Halves the range [lo, hi). With times 0, 100, 200, 300 and a target of 150, row 2 lowers hi to
// 2, row 1 raises lo to 2, and the answer is 2.
uint64_t first_row_not_below(const ResidentMetricColumn& ts, uint64_t rows, double time_ms) {
    uint64_t lo = 0;
    uint64_t hi = rows;
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        const auto t = ts.has_finite_value_at(mid);
        if (t && *t < time_ms) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

}  // namespace tillerwise::core::windows
