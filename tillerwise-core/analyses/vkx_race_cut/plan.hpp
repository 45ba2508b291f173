/*
 * Declares the steps that turn a session and a request into a race-cut plan, with the records
 * passed between them. By their signatures, in-race intervals read from boat logs are gathered
 * into start clusters, pin and committee-boat logs are matched into pairs, and a cluster taken
 * with a pair may yield a line candidate. Only plan_vkx_race_cut takes the session mutable; the
 * other functions here that need it take a const reference.
 */
#pragma once
// VKX Auto: race cuts for a fleet whose boats record the race timer and whose start line is
// measured by RaceSense pin-end and committee-boat mark logs. Reads the session only (apart
// from hydrating deferred sources); the experimental detector makes the plan when asked.

#include "analyses/vkx_race_cut_shared/geometry.hpp"
#include "analyses/vkx_race_cut_shared/records.hpp"
#include "analyses/vkx_race_cut_shared/routines.hpp"
#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "lines/selection.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tillerwise::core::model {
// Forward declarations are enough here because both types appear only by reference below.
class CoreSession;
struct ResidentLeanLog;
}  // namespace tillerwise::core::model

namespace tillerwise::core::analyses::vkx_race_cut {

VkxPlanOutcome plan_vkx_race_cut(model::CoreSession& session, const VkxRaceCutPlanRequest& request);

// Success carries no value, so a caller learns something only from the diagnostics of a failure.
Result<Unit, diagnostics::SessionDiagnostics> validate_vkx_race_cut_request(const VkxRaceCutPlanRequest& request);
Result<std::vector<uint64_t>, diagnostics::SessionDiagnostics> resolve_vkx_log_handles(
    const model::CoreSession& session, const VkxRaceCutPlanRequest& request);
bool is_vkx_boat_log(const model::CoreSession& session, uint64_t handle);
// "pin", "rc" or none.
std::optional<std::string> racesense_mark_side(const model::ResidentLeanLog& log);
VkxRaceCutPlanResult empty_vkx_race_cut_result(const VkxRaceCutPlanRequest& request, const VkxRaceCutCounts& counts);

// ---- start clusters and mark pairs --------------------------------------------------------

struct StartCluster {
    std::vector<InRaceInterval> members;
    double start_ts = 0;
};

struct MarkLogPair {
    uint64_t pin = 0;
    uint64_t rc = 0;
    double window_start = 0;
    double window_end = 0;
};

// Keeps both mark samples by value beside the two log values, so that a candidate can be compared
// or stored without reading the logs again.
struct StartLineCandidate {
    MarkSample pin_sample;
    MarkSample rc_sample;
    uint64_t pin = 0;
    uint64_t rc = 0;
    uint32_t score = 0;
};

// Carries no pin or rc value of its own: the pair a start belongs to is known only from the
// StartGroups key it is stored under. Keep the key at hand when moving a start out of the map.
struct GroupedStart {
    std::vector<InRaceInterval> members;
    double start_ts = 0;
    MarkSample pin_sample;
    MarkSample rc_sample;
};

using StartGroups = std::map<std::pair<uint64_t, uint64_t>, std::vector<GroupedStart>>;

std::vector<InRaceInterval> in_race_intervals(const model::ResidentLeanLog& boat);
std::vector<StartCluster> cluster_start_intervals(const model::CoreSession& session,
                                                  const std::vector<uint64_t>& boats);
std::vector<MarkLogPair> pair_mark_logs(const model::CoreSession& session, const std::vector<uint64_t>& pins,
                                        const std::vector<uint64_t>& rcs);
// An empty result means that this cluster and pair give no candidate, which is distinct from a
// candidate with score 0.
std::optional<StartLineCandidate> start_line_candidate(const model::CoreSession& session, const StartCluster& cluster,
                                                       const MarkLogPair& pair);
uint32_t line_match_score(const model::ResidentLeanLog& boat, const model::ResidentLeanLog& pin,
                          const model::ResidentLeanLog& rc);
std::optional<std::string> log_name_key(std::string_view name);
StartGroups group_starts_by_pair(const model::CoreSession& session, const std::vector<StartCluster>& clusters,
                                 const std::vector<MarkLogPair>& pairs);

// ---- races, datasets and explicit cuts ------------------------------------------------------

std::string first_non_empty_trimmed(std::string_view own, std::string_view fallback);

}  // namespace tillerwise::core::analyses::vkx_race_cut
