#include "swd_action/swd_action.hpp"

#include "json/writer.hpp"

#include <cmath>

namespace tillerwise::host::swd_action {

namespace json = core::json;

namespace {

json::Value time_bound(const std::optional<double>& value) {
    if (!value || !std::isfinite(*value)) return json::Value();
    return json::Value::floating(*value);
}

json::Value key_filters(const json::Value* filters) {
    if (filters == nullptr) return json::Value();
    json::Value copy = *filters;
    if (json::Value* maneuver = copy.find("maneuver"); maneuver != nullptr && maneuver->is_object()) {
        json::Members& members = maneuver->members();
        for (auto it = members.begin(); it != members.end();) {
            it = it->first == "datasetKey" ? members.erase(it) : it + 1;
        }
    }
    return copy;
}

}  // namespace

std::string swd_action_key(const SwdActionScope& scope, const core::portable_state::RevisionSnapshot& revisions,
                           const std::vector<uint64_t>& open_log_handles, std::optional<std::string_view> source) {
    json::Array logs;
    logs.reserve(open_log_handles.size());
    for (uint64_t handle : open_log_handles) logs.push_back(json::Value::unsigned_integer(handle));
    json::Value key = json::Value::object();
    key.set("filters", key_filters(scope.filters));
    key.set("from", time_bound(scope.from_ts_ms));
    key.set("logs", json::Value::array(std::move(logs)));
    key.set("metadata", json::Value::unsigned_integer(revisions.metadata_revision));
    key.set("source", source ? json::Value::string(std::string(*source)) : json::Value());
    key.set("to", time_bound(scope.to_ts_ms));
    key.set("value", json::Value::unsigned_integer(revisions.value_revision));
    return json::to_text(key);
}

double normalize_direction_deg(double deg) {
    double w = std::fmod(deg, 360.0);
    if (w < 0) w += 360.0;
    if (w >= 360.0) w -= 360.0;  // a tiny negative remainder rounds up to 360
    return w == 0 ? 0.0 : w;
}

double next_swd_direction(SwdActionMemory& memory, std::string_view action_key, double current_deg,
                          double proposed_deg) {
    const double current = normalize_direction_deg(current_deg);
    const bool toggles = memory.applied && memory.key && *memory.key == action_key && memory.direction_deg == current;
    const double next = normalize_direction_deg(toggles ? current + 180.0 : std::round(proposed_deg));
    memory.applied = true;
    memory.direction_deg = next;
    memory.key = std::string(action_key);
    return next;
}

}  // namespace tillerwise::host::swd_action
