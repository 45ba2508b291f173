/*
 * Decides whether the comparison between the open logs should run, from two independent questions:
 * do the logs form a fleet, and does something ask for a value that needs one. The log list
 * becomes inputs for `cross_log_eligibility`, whose status answers the first. The second is
 * gathered in one `wanted` flag from two places, the request's own `metricKeys` and the keys of
 * visible windows in `state`. Just the first place also yields a row per key in the answer. A
 * malformed `logs` list refuses the request, while absent `metricKeys` or `state` simply ask for
 * nothing.
 */
#include "application_read/cross_log_demand.hpp"

#include "analyses/analysis_demand.hpp"
#include "text/ascii.hpp"

#include <array>
#include <string>
#include <vector>

namespace tillerwise::host::application_read {

namespace {

namespace json = core::json;

// Entries must stay lower case without blanks, because they are compared with a trimmed, lowered
// key.
constexpr std::array<std::string_view, 7> kCrossLogKeys = {"toturn", "currentlegsailed", "vmc", "dtl",
                                                           "ttl",    "leader",           "rank"};

// Compares the whole key, so " VMC " matches "vmc" while a longer key that merely contains "vmc"
// does not.
bool demand_is_cross_log_key(std::string_view key) {
    const std::string k = core::text::trimmed_lower_ascii(key);
    for (std::string_view c : kCrossLogKeys) {
        if (k == c) return true;
    }
    return false;
}

json::Value demand_ids(const std::vector<std::string>& ids) {
    json::Array out;
    for (const std::string& id : ids) out.push_back(json::Value::string(id));
    return json::Value::array(std::move(out));
}

}  // namespace

core::Result<json::Value> cross_log_demand(const json::Value& request) {
    const json::Value* logs = request.find("logs");
    // An empty list passes this check and goes on to the eligibility call with no inputs.
    if (logs == nullptr || !logs->is_array()) return core::err("cross-log-demand needs a list of `logs`");
    std::vector<core::analyses::CrossLogEligibilityInput> inputs;
    std::vector<std::string> open_ids;
    for (const json::Value& log : logs->as_array()) {
        const json::Value* id = log.find("logId");
        if (id == nullptr || !id->is_string()) return core::err("cross-log-demand `logs` entries need a text `logId`");
        const json::Value* race = log.find("raceType");
        const json::Value* sailgp = log.find("isSailGpCsv");
        // An absent or non-text `raceType` becomes empty text, and `isSailGpCsv` counts just as a
        // boolean true: the text "true" reads as false.
        inputs.push_back({id->as_string(), race && race->is_string() ? race->as_string() : std::string(),
                          sailgp != nullptr && sailgp->is_bool() && sailgp->as_bool()});
        open_ids.push_back(id->as_string());
    }
    const core::analyses::CrossLogEligibility e = core::analyses::cross_log_eligibility(inputs);
    const bool eligible = e.status != "none";

    json::Array demands;
    bool wanted = false;
    if (const json::Value* keys = request.find("metricKeys"); keys != nullptr && keys->is_array()) {
        for (const json::Value& key : keys->as_array()) {
            // A key that is not text gets no row, so the answer can hold fewer rows than the
            // request holds keys.
            if (!key.is_string()) continue;
            const bool cross = demand_is_cross_log_key(key.as_string());
            wanted = wanted || cross;
            // The row echoes the key as it was sent, not the trimmed form used for matching, so
            // the caller can find it again by its own spelling.
            demands.push_back(json::Value::ordered_object(
                {{"metricKey", json::Value::string(key.as_string())}, {"requiresCrossLog", json::Value::boolean(cross)}}));
        }
    }
    if (const json::Value* state = request.find("state"); state != nullptr) {
        if (const json::Value* windows = state->find("windows"); windows != nullptr && windows->is_array()) {
            for (const json::Value& w : windows->as_array()) {
                const json::Value* visible = w.find("visible");
                const json::Value* keys = w.find("metricKeys");
                if (visible == nullptr || !visible->as_bool() || keys == nullptr) continue;
                for (const json::Value& key : keys->as_array()) {
                    // A window's keys can raise `wanted` but add no row to `demands`; hidden
                    // windows were skipped above and cannot trigger a run.
                    wanted = wanted || (key.is_string() && demand_is_cross_log_key(key.as_string()));
                }
            }
        }
    }

    json::Value eligibility = json::Value::ordered_object({
        {"eligible", json::Value::boolean(eligible)},
        {"status", json::Value::string(e.status)},
        {"openLogIds", demand_ids(open_ids)},
        {"selectedLogIds", demand_ids(e.selected_log_ids)},
        {"hasAnyRaceOpenLog", json::Value::boolean(e.has_race_logs)},
        {"hasAnyNonRaceOpenLog", json::Value::boolean(e.has_non_race_logs)},
    });
    // `shouldRunNow` needs both halves: "rank" in a visible window gives true for an eligible
    // fleet, and false when the status is "none".
    return json::Value::ordered_object({
        {"contractName", json::Value::string(std::string(kCrossLogDemandResultContract))},
        {"contractVersion", json::Value::unsigned_integer(1)},
        {"metricDemands", json::Value::array(std::move(demands))},
        {"eligibility", std::move(eligibility)},
        {"shouldRunNow", json::Value::boolean(eligible && wanted)},
    });
}

}  // namespace tillerwise::host::application_read
