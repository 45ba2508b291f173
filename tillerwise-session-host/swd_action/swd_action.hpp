#pragma once
// Applying a recommended wind direction as one action: the key that describes where the action
// is applied, and the toggle rule that turns the wind by 180 degrees when the same action is
// applied again while the wind still has the direction its last application produced.

#include "json/value.hpp"
#include "portable_state/snapshot.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::host::swd_action {

// Kept by the resident session from one application to the next.
struct SwdActionMemory {
    bool applied = false;
    double direction_deg = 0;  // what the last application produced, in [0, 360)
    std::optional<std::string> key;
    friend bool operator==(const SwdActionMemory&, const SwdActionMemory&) = default;
};

// Where the action is applied: the selection filters (null pointer: none set) and the analysis
// time range of the intent.
struct SwdActionScope {
    const core::json::Value* filters = nullptr;
    std::optional<double> from_ts_ms;
    std::optional<double> to_ts_ms;
};

// The action key: compact JSON with the keys in ascending order (filters, from, logs,
// metadata, source, to, value). The filters lose `datasetKey` of an object `maneuver` member;
// a time bound that is missing or not finite is null, as is a missing source.
std::string swd_action_key(const SwdActionScope& scope, const core::portable_state::RevisionSnapshot& revisions,
                           const std::vector<uint64_t>& open_log_handles, std::optional<std::string_view> source);

// Degrees reduced into [0, 360) (a remainder with the dividend's sign, plus 360 when negative;
// never -0).
double normalize_direction_deg(double deg);

// The direction to apply, in [0, 360): the current direction plus 180 when the memory holds
// this key, an application happened and it produced exactly the normalised current direction;
// otherwise the proposed direction rounded to a whole degree (halves away from zero). The
// memory then holds this key and the new direction.
double next_swd_direction(SwdActionMemory& memory, std::string_view action_key, double current_deg,
                          double proposed_deg);

}  // namespace tillerwise::host::swd_action
