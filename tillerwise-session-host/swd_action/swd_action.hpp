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

// What an analysis control request asks of the action, read from its generic value: only the
// JSON boolean true counts.
struct SwdActionRequest {
    bool apply = false;
    bool sailgp = false;  // the SailGP variant of the recommendation
    bool reset = false;   // forget the toggle memory before this call
};

// "applySailGpSwd" wins over "applySwd"; neither applies while the intent names a previous
// selected leg or uses the stored wind.
SwdActionRequest read_swd_action_request(const core::json::Value& request, bool has_previous_selected_leg,
                                         bool use_stored_wind);

// The source text of an action: "sailgp:" and the SailGP direction as a plain shortest decimal
// for the SailGP variant, the recommendation's source fingerprint otherwise; none without them.
std::optional<std::string> swd_action_source(bool sailgp, std::optional<double> sailgp_swd_deg,
                                             const std::optional<std::string>& source_fingerprint);

// A committing intent other than a suggestion ("wind:suggest", "wind:suggest_gp") ends the
// toggle: the memory is emptied.
bool commit_clears_swd_action(bool commit_wind, std::string_view reason);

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

// The direction to apply, in [0, 360) (host_numbers normalize_degrees): the current direction plus 180 when the memory holds
// this key, an application happened and it produced exactly the normalised current direction;
// otherwise the proposed direction rounded to a whole degree (halves away from zero). The
// memory then holds this key and the new direction.
double next_swd_direction(SwdActionMemory& memory, std::string_view action_key, double current_deg,
                          double proposed_deg);

}  // namespace tillerwise::host::swd_action
