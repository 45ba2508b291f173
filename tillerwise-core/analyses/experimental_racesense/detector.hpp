#pragma once
// The experimental RaceSense detector: windward/leeward races found from the tracks of boat
// logs that carry RaceSense gun packets. A preview returns the plan; a save of the reviewed
// plan returns one explicit race cut per selected boat cut.

#include "analyses/vkx_race_cut_shared/routines.hpp"

#include <cstdint>
#include <vector>

namespace tillerwise::core::model {
class CoreSession;
}  // namespace tillerwise::core::model

namespace tillerwise::core::analyses::vkx_race_cut::experimental {

inline constexpr std::string_view kExperimentalAlgorithm = "experimental-racesense-wwlw/v1";
inline constexpr std::string_view kExperimentalProvenanceName = "TillerwiseExperimentalRaceCutProvenance";

VkxPlanOutcome plan_experimental_race_cut(model::CoreSession& session, const VkxRaceCutPlanRequest& request,
                                          const ExperimentalRaceCutOptions& options,
                                          const std::vector<uint64_t>& handles);

}  // namespace tillerwise::core::analyses::vkx_race_cut::experimental
