/*
 * Builds the text key that identifies one application of a recommended direction, reads the action
 * flags from a request and computes the next direction. The caller gets the source text first,
 * puts it into the key, and passes the key with its memory to next_swd_direction, which compares
 * and then overwrites that memory. Nothing is stored here between calls; the memory belongs to the
 * caller.
 */
#include "swd_action/swd_action.hpp"

#include "host_base/host_numbers.hpp"
#include "json/writer.hpp"

#include <cmath>

namespace tillerwise::host::swd_action {

namespace json = core::json;

namespace {

json::Value time_bound(const std::optional<double>& value) {
    // JSON has no form for NaN or infinity. Writing null also gives an unusable bound the same key
    // as a missing one.
    if (!value || !std::isfinite(*value)) return json::Value();
    return json::Value::floating(*value);
}

json::Value key_filters(const json::Value* filters) {
    if (filters == nullptr) return json::Value();
    // Works on a copy because the scope only lends its filters. A null pointer gives null, which
    // differs in the key from an empty filter object.
    json::Value copy = *filters;
    if (json::Value* maneuver = copy.find("maneuver"); maneuver != nullptr && maneuver->is_object()) {
        json::Members& members = maneuver->members();
        for (auto it = members.begin(); it != members.end();) {
            // erase returns the element after the removed one, so the iterator advances exactly
            // once on either branch and adjacent matches are not skipped.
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
    // Handles keep the given order, so the same logs in another order make a different key.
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

SwdActionRequest read_swd_action_request(const json::Value& request, bool has_previous_selected_leg,
                                         bool use_stored_wind) {
    auto is_true = [&](std::string_view key) {
        const json::Value* v = request.find(key);
        // A missing key, the number 1 and the text "true" all read as false.
        return v != nullptr && v->is_bool() && v->as_bool();
    };
    SwdActionRequest out;
    out.reset = is_true("resetSwdAction");
    const bool possible = !has_previous_selected_leg && !use_stored_wind;
    out.sailgp = possible && is_true("applySailGpSwd");
    // The variant also sets `apply`, so a caller can test `apply` alone for either kind.
    out.apply = out.sailgp || (possible && is_true("applySwd"));
    return out;
}

std::optional<std::string> swd_action_source(bool sailgp, std::optional<double> sailgp_swd_deg,
                                             const std::optional<std::string>& source_fingerprint) {
    if (!sailgp) return source_fingerprint;
    if (!sailgp_swd_deg) return std::nullopt;
    return "sailgp:" + plain_decimal_text(*sailgp_swd_deg);
}

// Only reports that the memory should be emptied; the caller does it.
bool commit_clears_swd_action(bool commit_wind, std::string_view reason) {
    return commit_wind && reason != "wind:suggest" && reason != "wind:suggest_gp";
}

double next_swd_direction(SwdActionMemory& memory, std::string_view action_key, double current_deg,
                          double proposed_deg) {
    const double current = normalize_degrees(current_deg);
    // Exact equality works because the stored direction was normalized too. With current 200 and
    // proposed 215.4 the first call gives 215. Repeating it with the same key at 215 gives 35, and
    // once more gives 215. If the wind was changed to 216 in between, the proposal is rounded
    // again instead.
    const bool toggles = memory.applied && memory.key && *memory.key == action_key && memory.direction_deg == current;
    // Normalizing comes after rounding because rounding can reach 360: a proposed 359.6 becomes
    // 360 and then 0.
    const double next = normalize_degrees(toggles ? current + 180.0 : std::round(proposed_deg));
    memory.applied = true;
    memory.direction_deg = next;
    memory.key = std::string(action_key);
    return next;
}

}  // namespace tillerwise::host::swd_action
