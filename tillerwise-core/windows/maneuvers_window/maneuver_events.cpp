// Shared reads of stored maneuver events.

#include "windows/maneuvers_window/maneuver_events.hpp"

#include "text/ascii.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tillerwise::core::windows {

using namespace model;

namespace {

// Gives null alike for a log without a dataset, a dataset that is not an object and a missing key,
// so callers need a single test.
const json::Value* stored_dataset_member(const ResidentLeanLog& log, std::string_view key) {
    if (!log.maneuver_data || !log.maneuver_data->is_object()) return nullptr;
    return log.maneuver_data->find(key);
}

// `present` tells a missing member from one that is not text, since both return null. The pointer
// refers into the stored value, not to a copy.
const std::string* stored_event_text_member(const json::Value& object, std::string_view key, bool* present = nullptr) {
    const json::Value* v = object.is_object() ? object.find(key) : nullptr;
    if (present != nullptr) *present = v != nullptr;
    return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

}  // namespace

// The payload builder matches these ids against the checked and alternate color ids of the
// request. Time 1000.5 in log "a" gives "a|1001", and two events of one log whose times round
// alike share an id.
std::string maneuver_event_id(std::string_view log_id, double event_ts) {
    const double r = std::floor(event_ts + 0.5);
    // Stays 0 for a NaN time, which fails all three tests below.
    int64_t rounded = 0;
    if (r >= 9223372036854775807.0) {
        rounded = std::numeric_limits<int64_t>::max();
    } else if (r <= -9223372036854775808.0) {
        rounded = std::numeric_limits<int64_t>::min();
    } else if (r == r) {
        rounded = static_cast<int64_t>(r);
    }
    std::string id(log_id);
    id += '|';
    id += std::to_string(rounded);
    return id;
}

std::string maneuver_boat_identity_key(const ResidentLeanLog& log) {
    if (log.metadata.boat_number) {
        return text::trimmed_lower_ascii(log.metadata.sailing_class) + "|boat:" +
               std::to_string(*log.metadata.boat_number);
    }
    // A team of blanks only counts as missing and falls through to the log id. The "team:" and
    // "log:" prefixes keep a team from matching a log id with the same text.
    std::string team = text::trimmed_lower_ascii(log.metadata.team_name);
    if (!team.empty()) return "team:" + team;
    return "log:" + log.log_id;
}

// The span views the JSON held by the log, so it must not outlive that data.
std::span<const json::Value> maneuver_events_of_type(const ResidentLeanLog& log, std::string_view type_id) {
    const json::Value* by_type = stored_dataset_member(log, "eventsByType");
    if (by_type == nullptr || !by_type->is_object()) return {};
    const json::Value* events = by_type->find(type_id);
    if (events == nullptr || !events->is_array()) return {};
    return events->as_array();
}

// The time may be infinite or NaN; a caller that needs a finite one has to test it, as the payload
// builder does.
std::optional<double> maneuver_event_time(const json::Value& event) {
    if (!event.is_object()) return std::nullopt;
    const json::Value* t = event.find("eventTs");
    if (t == nullptr) t = event.find("htwTs");
    if (t == nullptr || !t->is_number()) return std::nullopt;
    return t->to_double();
}

std::optional<uint64_t> maneuver_event_row(const ResidentLeanLog& log, const json::Value& event) {
    if (const json::Value* index = event.is_object() ? event.find("sourceIndex") : nullptr;
        index != nullptr && index->kind() == json::Value::Kind::unsigned_integer) {
        // A stored index is returned as it is; only the searched row below is limited to the last
        // row.
        return index->as_unsigned();
    }
    const std::optional<double> t = maneuver_event_time(event);
    const ResidentMetricColumn* ts = log.metric_by_key("ts");
    if (!t || ts == nullptr) return std::nullopt;
    // Rows whose finite time lies below the event time lead the ascending "ts" column.
    uint64_t lo = 0, hi = log.length;
    // Binary search for the first row not below the event time. For times 10, 20, 30 an event at
    // 20 gives row 1, one at 25 gives row 2, and one at 99 ends at 3 and is brought back to 2.
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        const std::optional<double> v = ts->has_finite_value_at(mid);
        // A row without a finite time counts as not below the event, so the search moves to the
        // rows before it.
        if (v && *v < *t) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    // An empty log gives row 0, because length - 1 would wrap around.
    return log.length == 0 ? 0 : std::min(lo, log.length - 1);
}

bool maneuver_event_in_selection(const ResidentLeanLog& log, const json::Value& event,
                                 std::span<const RowRange> ranges) {
    const std::optional<uint64_t> row = maneuver_event_row(log, event);
    if (!row) return false;
    // Finds the first range that ends after the row; the ends are exclusive. With [0, 5) and [10,
    // 20), row 5 lands on the second range and fails its start test. The search relies on the
    // ranges being sorted and not overlapping.
    const auto it = std::upper_bound(ranges.begin(), ranges.end(), *row,
                                     [](uint64_t r, const RowRange& range) { return r < range.end; });
    return it != ranges.end() && it->start <= *row && *row < it->end;
}

std::optional<maneuver::ManeuverTypePresentation> active_type_presentation_from_logs(const CoreSession& session,
                                                                                     std::string_view type_id) {
    for (uint64_t handle : session.handle_order()) {
        const ResidentLeanLog* log = session.log(handle);
        if (log == nullptr) continue;
        const json::Value* specs = stored_dataset_member(*log, "typeSpecs");
        const json::Value* spec = specs != nullptr && specs->is_object() ? specs->find(type_id) : nullptr;
        if (spec == nullptr) continue;
        // An entry that does not decode does not end the search; the next log in session order is
        // tried.
        if (auto decoded = maneuver::deserialize_maneuver_type_presentation_value(*spec)) return std::move(*decoded);
    }
    return std::nullopt;
}

std::string maneuver_direction_text(const json::Value& event) {
    auto tack_letter = [&](std::string_view key) {
        const std::string* text = stored_event_text_member(event, key);
        // A missing or non-text tack becomes an empty letter, which fails the P or S test below
        // and leads to the label.
        std::string letter(text != nullptr ? text::trim_unicode_whitespace(*text) : std::string_view());
        for (char& c : letter) c = text::to_upper_ascii(c);
        return letter;
    };
    const std::string from = tack_letter("fromTack"), to = tack_letter("toTack");
    // Both tacks are needed: " p " and "s" give "P->S", while one unknown tack drops the other as
    // well.
    if ((from == "P" || from == "S") && (to == "P" || to == "S")) return from + "->" + to;
    bool present = false;
    const std::string* label = stored_event_text_member(event, "transitionLabel", &present);
    // Tests for presence, not for text, so a `transitionLabel` of another type gives an empty
    // result instead of `label`.
    if (!present) label = stored_event_text_member(event, "label");
    return label != nullptr ? *label : std::string();
}

}  // namespace tillerwise::core::windows
