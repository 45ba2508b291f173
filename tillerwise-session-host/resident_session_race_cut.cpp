// The race cut plan of the resident session.

#include "resident_session.hpp"

#include "analyses/location_cleanup_plan.hpp"
#include "analyses/vkx_race_cut/plan.hpp"
#include "race_cut/plan.hpp"

namespace tillerwise::host {

namespace {
// These names match the ones in TW_HOST_RACE_CUT_JSON_OPERATIONS, so an error raised here and the
// slot's error for a missing session name the same operation. Change both places together.
constexpr std::string_view kPlanRaceCut = "planRaceCut";
constexpr std::string_view kPlanLocationCleanup = "planLocationCleanup";
constexpr std::string_view kPlanVkxRaceCut = "planVkxRaceCut";
}  // namespace

// Decodes, plans on the session's core and writes the plan. A request that does not decode returns
// before the core is called.
HostResult<std::string> ResidentSession::plan_race_cut_json(std::string_view request_json) {
    auto request = decode_json_request<core::race_cut::RaceCutPlanRequest>(kPlanRaceCut, request_json);
    if (!request) return core::Err<HostSessionError>{std::move(request).error()};
    auto result = core::race_cut::plan_race_cut(core_, *request);
    if (!result) {
        return core::Err<HostSessionError>{HostSessionError::core_rejected(kPlanRaceCut, std::move(result).error())};
    }
    return write_json_result(*result);
}

// Same steps as plan_race_cut_json, but with its own request type and planner from the
// vkx_race_cut namespace, and errors under its own operation name.
HostResult<std::string> ResidentSession::plan_vkx_race_cut_json(std::string_view request_json) {
    auto request =
        decode_json_request<core::analyses::vkx_race_cut::VkxRaceCutPlanRequest>(kPlanVkxRaceCut, request_json);
    if (!request) return core::Err<HostSessionError>{std::move(request).error()};
    auto result = core::analyses::vkx_race_cut::plan_vkx_race_cut(core_, *request);
    if (!result) {
        return core::Err<HostSessionError>{HostSessionError::core_rejected(kPlanVkxRaceCut, std::move(result).error())};
    }
    return write_json_result(*result);
}

// The request is a batch, handed to the core in one call, so a core refusal answers for the whole
// batch and no partial result is written.
HostResult<std::string> ResidentSession::plan_location_cleanup_json(std::string_view request_json) {
    auto request =
        decode_json_request<core::analyses::LocationCleanupPlanBatchRequest>(kPlanLocationCleanup, request_json);
    if (!request) return core::Err<HostSessionError>{std::move(request).error()};
    auto result = core::analyses::plan_location_cleanup(core_, *request);
    if (!result) {
        return core::Err<HostSessionError>{
            HostSessionError::core_rejected(kPlanLocationCleanup, std::move(result).error())};
    }
    return write_json_result(*result);
}

}  // namespace tillerwise::host
