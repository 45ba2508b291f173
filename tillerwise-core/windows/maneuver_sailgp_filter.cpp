/*
 * Decides which maneuver events of a SailGP log survive a filter on flight mode. An event's type
 * is first turned into an effective mode, and "off" events pass untouched. For the others, the
 * mode column is cut into timed stretches between the maneuver's start and end, which are then
 * measured against the config. Log times are in milliseconds and thresholds in seconds, hence the
 * factors of 1000.
 */
#include "windows/maneuver_sailgp_filter.hpp"

#include "text/ascii.hpp"
#include "text/unicode.hpp"
#include "windows/window_shared.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

namespace tillerwise::core::windows {

using namespace model;

namespace maneuver_visuals {
std::string default_sail_gp_filter_mode() { return "off"; }
}  // namespace maneuver_visuals

namespace {

bool is_sail_gp_filter_mode(std::string_view mode) {
    const std::string_view m = text::trim_unicode_whitespace(mode);
    return m == "off" || m == "mode3_only" || m == "touch_and_go";
}

bool is_sail_gp_threshold(double seconds) { return std::isfinite(seconds) && seconds >= 0; }

std::optional<double> sail_gp_event_number(const json::Value& object, std::string_view key) {
    const json::Value* v = object.find(key);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->to_double();
}

// The flight mode class of a "sailgpmode" value: 1, 2 or 3, else 0.
int sail_gp_mode_class(double v) {
    // Halves go to the upper class: 1.5 is 2 and 2.5 is 3. The top bound is inclusive, so 3.5 is
    // still 3 but 3.6 is 0. NaN fails each comparison and ends as 0.
    if (v >= 0.5 && v < 1.5) return 1;
    if (v >= 1.5 && v < 2.5) return 2;
    if (v >= 2.5 && v <= 3.5) return 3;
    return 0;
}

struct SailGpModeStretch {
    int mode_class = 0;
    double start = 0;
    double end = 0;
    double length() const { return end - start; }
};

}  // namespace

bool sail_gp_filter_is_valid(const ManeuverSailGpFilterConfig& config) {
    if (!is_sail_gp_filter_mode(config.mode)) return false;
    for (const auto& [type, mode] : config.mode_by_type) {
        if (!is_sail_gp_filter_mode(mode)) return false;
    }
    if (!is_sail_gp_threshold(config.mode2_min_seconds) || !is_sail_gp_threshold(config.mode2_max_seconds) ||
        !is_sail_gp_threshold(config.mode3_exit_seconds) || !is_sail_gp_threshold(config.quick_change_forgiveness_seconds)) {
        return false;
    }
    return config.mode2_min_seconds <= config.mode2_max_seconds;
}

std::string effective_sail_gp_filter_mode(std::string_view type_id, const ManeuverSailGpFilterConfig& config) {
    const std::string type = text::trimmed_lower_ascii(type_id);
    const auto by_type = config.mode_by_type.find(type);
    // Both branches are strings owned by the config, so the view stays valid until it is copied on
    // return. An entry for the type wins even when it says "off".
    const std::string_view mode =
        text::trim_unicode_whitespace(by_type != config.mode_by_type.end() ? by_type->second : config.mode);
    if (type == "tack" && (mode == "mode3_only" || mode == "touch_and_go")) return std::string(mode);
    if (type == "gybe" && mode == "mode3_only") return std::string(mode);
    return "off";
}

std::string sail_gp_filter_label(std::string_view type_id, const ManeuverSailGpFilterConfig& config) {
    const std::string mode = effective_sail_gp_filter_mode(type_id, config);
    if (mode == "touch_and_go") return "Touch-and-go";
    if (mode == "mode3_only") return "Foiling";
    return {};
}

bool is_sail_gp_maneuver_log(const ResidentLeanLog& log) {
    return log.metadata.is_sail_gp_csv ||
           text::equals_ascii_ignoring_case(text::trim_unicode_whitespace(log.metadata.source_type), "influx");
}

bool sail_gp_event_passes_mode(const json::Value& event, std::string_view mode, const ResidentMetricColumn& ts,
                               const ResidentMetricColumn& modes, uint64_t rows,
                               const ManeuverSailGpFilterConfig& config) {
    std::optional<double> reference = sail_gp_event_number(event, "eventTs");
    if (!reference) reference = sail_gp_event_number(event, "htwTs");
    // Zero rows must leave here, because `rows - 1` below would wrap around.
    if (!reference || rows == 0) return false;
    const double t = *reference;
    const double first = ts.has_finite_value_at(0).value_or(t);
    const double last = ts.has_finite_value_at(rows - 1).value_or(t);
    const double start = std::max(sail_gp_event_number(event, "maneuverStartTs").value_or(t), first);
    const double end = std::min(sail_gp_event_number(event, "maneuverEndTs").value_or(t), last);
    // An event with neither a start nor an end time falls back to the reference for both, which
    // leaves an empty span.
    if (!(end > start)) return false;

    std::vector<SailGpModeStretch> stretches;
    // The extra millisecond takes in a row lying exactly at the end. It adds no time, but its mode
    // must still be readable.
    const uint64_t to = first_row_not_below(ts, rows, end + 1);
    for (uint64_t row = first_row_not_below(ts, rows, start); row < to; ++row) {
        const auto time = ts.has_finite_value_at(row);
        const auto value = modes.has_finite_value_at(row);
        const int mode_class = value ? sail_gp_mode_class(*value) : 0;
        if (!time || mode_class == 0) return false;
        const auto next = row + 1 < rows ? ts.has_finite_value_at(row + 1) : std::nullopt;
        // A row's mode holds until the next row, cut to the span. From a start of 0, rows at 0,
        // 400 and 900 with an end of 700 give lengths of 400 and 300.
        SailGpModeStretch s{mode_class, std::max(*time, start), next ? std::min(*next, end) : end};
        if (!(s.start < s.end)) continue;
        // Merging comes before the forgiveness test, so ten rows of 100 ms in one mode count as
        // one stretch of 1000 ms instead of being dropped one by one.
        if (!stretches.empty() && stretches.back().mode_class == mode_class) {
            stretches.back().end = s.end;
        } else {
            stretches.push_back(s);
        }
    }
    if (stretches.empty()) return false;

    std::array<double, 4> totals{};
    // Quick changes are not forgiven in this mode: any measured time in class 1 or 2 rejects the
    // event.
    if (mode == "mode3_only") {
        for (const SailGpModeStretch& s : stretches) totals[s.mode_class] += s.length();
        return totals[1] == 0 && totals[2] == 0;
    }
    const double forgiveness_ms = config.quick_change_forgiveness_seconds * 1000;
    std::vector<SailGpModeStretch> kept;
    for (const SailGpModeStretch& s : stretches) {
        // The time of a dropped stretch is added nowhere, and its neighbours stay separate. A
        // stretch exactly as long as the forgiveness is kept.
        if (!(s.length() < forgiveness_ms)) kept.push_back(s);
    }
    double before_reference = 0;
    std::optional<std::size_t> last_mode2;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const SailGpModeStretch& s = kept[i];
        totals[s.mode_class] += s.length();
        if (s.mode_class == 2) {
            // With t at 1000, a stretch from 400 to 2400 adds 600; one that starts after t gives a
            // negative difference, which becomes 0.
            before_reference += std::max(std::min(s.end, t) - s.start, 0.0);
            last_mode2 = i;
        }
    }
    const double exit_ms = config.mode3_exit_seconds * 1000;
    double exit = 0;
    if (last_mode2) {
        // Adds up the class 3 stretches that directly follow the last kept mode-2 stretch. With a
        // 5 s threshold, 4 s and 2 s parted by a forgiven change make 6 s and pass.
        for (std::size_t j = *last_mode2 + 1; j < kept.size() && kept[j].mode_class == 3; ++j) {
            if (j > *last_mode2 + 1 && !(exit < exit_ms)) break;
            exit += kept[j].length();
        }
    }
    // Both mode-2 bounds are inclusive. With no mode-2 stretch kept, `exit` is 0, so a positive
    // exit threshold rejects the event.
    return totals[1] == 0 && !(config.mode2_after_htw_only && before_reference > 0) &&
           config.mode2_min_seconds * 1000 <= totals[2] && totals[2] <= config.mode2_max_seconds * 1000 &&
           exit >= exit_ms;
}

std::vector<json::Value> filter_maneuvers_by_sailgp_mode(const ResidentLeanLog& log,
                                                         std::span<const json::Value> events,
                                                         const ManeuverSailGpFilterConfig& config) {
    if (!is_sail_gp_maneuver_log(log)) return {events.begin(), events.end()};
    std::vector<std::string> event_modes;
    event_modes.reserve(events.size());
    bool any_mode = false;
    for (const json::Value& event : events) {
        const json::Value* type = event.find("type");
        // An event without a text type resolves to "off" and is therefore kept.
        event_modes.push_back(
            effective_sail_gp_filter_mode(type != nullptr && type->is_string() ? type->as_string() : "", config));
        any_mode = any_mode || event_modes.back() != "off";
    }
    if (!any_mode) return {events.begin(), events.end()};
    const ResidentMetricColumn* ts = log.metric_by_key("ts");
    const ResidentMetricColumn* modes = log.metric_by_key("sailgpmode");
    std::vector<json::Value> out;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (event_modes[i] == "off" ||
            (ts != nullptr && modes != nullptr &&
             sail_gp_event_passes_mode(events[i], event_modes[i], *ts, *modes, log.length, config))) {
            out.push_back(events[i]);
        }
    }
    return out;
}

}  // namespace tillerwise::core::windows
