/*
 * Reads maneuver datasets held as loose JSON: a lookup checks presence and kind before it goes
 * deeper, and a mismatch gives an empty or absent result instead of an error. An event's time can
 * supply its row, and the row decides whether the event lies in a selection. The identity,
 * direction and presentation readers try their sources in a fixed order.
 */
#include "session/maneuver_visuals/stored_events.hpp"

#include "session/maneuver_visuals/resampling.hpp"
#include "text/ascii.hpp"
#include "text/unicode.hpp"

#include <cmath>
#include <cstdint>

namespace tillerwise::core::session {

std::vector<json::Value> maneuver_events_of_type(const ResidentLeanLog& log, std::string_view type_id) {
    if (!log.maneuver_data || !log.maneuver_data->is_object()) return {};
    const json::Value* by_type = log.maneuver_data->find("eventsByType");
    if (by_type == nullptr || !by_type->is_object()) return {};
    const json::Value* events = by_type->find(type_id);
    if (events == nullptr || !events->is_array()) return {};
    return events->as_array();
}

std::optional<double> maneuver_event_time(const json::Value& event) {
    const json::Value* t = event.find("eventTs");
    if (t == nullptr) t = event.find("htwTs");
    if (t == nullptr || !t->is_number()) return std::nullopt;
    return t->to_double();
}

std::string maneuver_event_id(std::string_view log_id, double time_ms) {
    // Adding 0.5 before the floor rounds halves upwards: 2.5 gives 3 and -2.5 gives -2.
    const double f = std::floor(time_ms + 0.5);
    int64_t rounded = 0;
    // The limits (2^63 either way) are tested before the cast, because converting a double outside
    // the int64_t range is undefined. NaN fails all three tests and leaves 0.
    if (f >= 9.2233720368547758e18) {
        rounded = INT64_MAX;
    } else if (f <= -9.2233720368547758e18) {
        rounded = INT64_MIN;
    } else if (std::isfinite(f)) {
        rounded = static_cast<int64_t>(f);
    }
    std::string id(log_id);
    id += '|';
    id += std::to_string(rounded);
    return id;
}

std::optional<uint64_t> maneuver_event_row(const ResidentLeanLog& log, const json::Value& event) {
    // A stored index wins and needs neither a "ts" column nor an event time.
    if (const json::Value* index = event.find("sourceIndex");
        index != nullptr && index->kind() == json::Value::Kind::unsigned_integer) {
        return index->as_unsigned();
    }
    const ResidentMetricColumn* ts = log.metric_by_key("ts");
    const auto time = maneuver_event_time(event);
    if (ts == nullptr || !time) return std::nullopt;
    // In a log of 100 rows, a time past the last row gives 100 here and row 99 below.
    const uint64_t below = first_row_not_below(*ts, log.length, *time);
    return log.length == 0 ? 0 : std::min(below, log.length - 1);
}

bool maneuver_event_in_selection(const ResidentLeanLog& log, const json::Value& event,
                                 std::span<const RowRange> ranges) {
    const auto row = maneuver_event_row(log, event);
    if (!row) return false;
    for (const RowRange& r : ranges) {
        // Ranges are half-open: 10 to 20 holds row 19 but not row 20.
        if (*row >= r.start && *row < r.end) return true;
    }
    return false;
}

std::string maneuver_boat_identity_key(const ResidentLeanLog& log) {
    // The class goes into the key because boat numbers can repeat between classes.
    if (log.metadata.boat_number) {
        return text::trimmed_lower_ascii(log.metadata.sailing_class) + "|boat:" +
               std::to_string(*log.metadata.boat_number);
    }
    const std::string team = text::trimmed_lower_ascii(log.metadata.team_name);
    if (!team.empty()) return "team:" + team;
    return "log:" + log.log_id;
}

std::string maneuver_direction_text(const json::Value& event) {
    auto tack_letter = [&](std::string_view key) {
        const json::Value* v = event.find(key);
        std::string t = v != nullptr && v->is_string() ? std::string(text::trim_unicode_whitespace(v->as_string())) : "";
        for (char& c : t) c = text::to_upper_ascii(c);
        return t;
    };
    const std::string from = tack_letter("fromTack");
    const std::string to = tack_letter("toTack");
    // Both tacks must be one letter after trimming and upper-casing: " p " counts as P, while
    // "port" sends the event to its labels. A "transitionLabel" that is present but not a string
    // gives empty text, without a look at "label".
    if ((from == "P" || from == "S") && (to == "P" || to == "S")) return from + "->" + to;
    const json::Value* label = event.find("transitionLabel");
    if (label == nullptr) label = event.find("label");
    return label != nullptr && label->is_string() ? label->as_string() : std::string();
}

std::optional<maneuver::ManeuverTypePresentation> active_type_presentation_from_logs(const CoreSession& session,
                                                                                    std::string_view type_id) {
    for (uint64_t handle : session.handle_order()) {
        const ResidentLeanLog* log = session.log(handle);
        if (log == nullptr || !log->maneuver_data || !log->maneuver_data->is_object()) continue;
        const json::Value* specs = log->maneuver_data->find("typeSpecs");
        if (specs == nullptr || !specs->is_object()) continue;
        const json::Value* spec = specs->find(type_id);
        if (spec == nullptr) continue;
        // An entry that does not decode is passed over, so a later log can still supply the type.
        if (auto presentation = maneuver::deserialize_maneuver_type_presentation_value(*spec)) {
            return std::move(*presentation);
        }
    }
    return std::nullopt;
}

}  // namespace tillerwise::core::session
