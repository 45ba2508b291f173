// The analysis pipeline's three operations of the resident session, with the applied wind
// direction action and its toggle memory.

#include "resident_session.hpp"

#include "analyses/analysis_control/pipeline.hpp"

namespace tillerwise::host {

namespace {
constexpr std::string_view kApplyAnalysisControlIntent = "applyAnalysisControlIntent";
constexpr std::string_view kSettleAnalysisWind = "settleAnalysisWind";
constexpr std::string_view kReadAnalysisWind = "readAnalysisWind";

// The action's source text from a result's recommendation.
std::optional<std::string> analysis_action_source(bool sailgp, const core::analyses::AnalysisControlResult& result) {
    // Without a recommendation there is no source, and the action key is then built with an empty
    // source instead of failing.
    if (!result.swd_recommendation) return std::nullopt;
    const core::wind::SwdRecommendation& r = *result.swd_recommendation;
    // The source is built from sail_gp_swd_deg whether or not sailgp is set; the flag itself is
    // passed along with it.
    return swd_action::swd_action_source(sailgp, r.sail_gp_swd_deg, r.diagnostics.source_fingerprint);
}

// Builds the key that ties the toggle memory to one situation: the request's filters, the intent's
// time range, the core's revisions and handle order, and the recommendation source. It reads the
// core as it stands at the moment of the call, so the same request can give another key once the
// core has changed.
std::string analysis_action_key(const core::json::Value& request, const core::analyses::AnalysisControlIntent& intent,
                                const core::model::CoreSession& core, const std::optional<std::string>& source) {
    const core::json::Value* filters = request.is_object() ? request.find("filters") : nullptr;
    // An explicit null counts as an absent member, so {"filters": null} and {} lead to the same
    // scope.
    if (filters != nullptr && filters->is_null()) filters = nullptr;
    swd_action::SwdActionScope scope{filters, intent.from_ts_ms, intent.to_ts_ms};
    return swd_action::swd_action_key(scope, core.revisions(), core.handle_order(),
                                      source ? std::optional<std::string_view>(*source) : std::nullopt);
}
}  // namespace

// Applies an analysis intent. A plain request makes one core call; a wind direction action makes
// two, first a detached pass that only asks for a recommendation, then the real run with the
// chosen wind_deg. The toggle memory is carried in a local copy and stored at the end.
HostResult<std::string> ResidentSession::apply_analysis_control_intent_json(std::string_view request_json) {
    // The text is read twice: as a generic value, because the action request and the filters are
    // taken from its raw members, and as the typed intent for the core.
    auto value = parse_json_request_value(kApplyAnalysisControlIntent, request_json);
    if (!value) return core::Err<HostSessionError>{std::move(value).error()};
    auto decoded = decode_json_request<core::analyses::AnalysisControlIntent>(kApplyAnalysisControlIntent, request_json);
    if (!decoded) return core::Err<HostSessionError>{std::move(decoded).error()};
    core::analyses::AnalysisControlIntent intent = std::move(*decoded);

    const swd_action::SwdActionRequest action = swd_action::read_swd_action_request(
        *value, intent.previous_selected_leg.has_value(), intent.use_stored_wind);
    // Work goes on in a copy, or in an empty memory on reset. Every early return below thus leaves
    // swd_action_memory_ as it was.
    swd_action::SwdActionMemory memory = action.reset ? swd_action::SwdActionMemory{} : swd_action_memory_;

    if (!action.apply) {
        if (swd_action::commit_clears_swd_action(intent.commit_wind, intent.reason)) memory = {};
    } else {
        // The pass is a copy with the commit, the recomputes, the leg calculation and the derived
        // values switched off, so that asking for a recommendation does none of that work. The
        // caller's own settings stay untouched in intent for the second run.
        core::analyses::AnalysisControlIntent pass = intent;
        pass.commit_wind = false;
        pass.recommend_swd = true;
        pass.detached = true;
        pass.recompute_cross_log = false;
        pass.recompute_maneuvers = false;
        pass.leg_calculation.reset();
        pass.auto_derived_scope.reset();
        auto recommended = core::analyses::apply_analysis_control_intent(core_, pass);
        if (!recommended) {
            return core::Err<HostSessionError>{
                HostSessionError::core_rejected(kApplyAnalysisControlIntent, std::move(recommended).error())};
        }
        // Stays empty when the core recommends nothing. Otherwise sailgp selects which of the two
        // recommended directions is proposed.
        std::optional<double> proposed;
        if (recommended->swd_recommendation) {
            proposed = action.sailgp ? recommended->swd_recommendation->sail_gp_swd_deg
                                     : recommended->swd_recommendation->swd_deg;
        }
        // Taken before the second run, so it describes the state this request found;
        // next_swd_direction receives it together with the remembered state.
        const std::string key =
            analysis_action_key(*value, intent, core_, analysis_action_source(action.sailgp, *recommended));
        // With nothing to propose, the detached pass's result is the answer. The second run is
        // skipped and the stored memory keeps what it held.
        if (!proposed) return write_json_result(*recommended);
        intent.wind_deg = swd_action::next_swd_direction(memory, key, intent.wind_deg, *proposed);
    }

    auto result = core::analyses::apply_analysis_control_intent(core_, intent);
    if (!result) {
        return core::Err<HostSessionError>{
            HostSessionError::core_rejected(kApplyAnalysisControlIntent, std::move(result).error())};
    }
    if (action.apply) {
        // The key is taken again from the core after the run and from this run's recommendation.
        // The key from before the run would no longer fit if the run moved the core's revisions,
        // and the next apply request starts from the state reached here.
        memory.key = analysis_action_key(*value, intent, core_, analysis_action_source(action.sailgp, *result));
    }
    // Reached only when the core accepted the intent, so a refused request never alters the toggle
    // state.
    swd_action_memory_ = std::move(memory);
    return write_json_result(*result);
}

// Needs only the typed request, since no action members are read from the raw text, and leaves the
// toggle memory alone.
HostResult<std::string> ResidentSession::settle_analysis_wind_json(std::string_view request_json) {
    auto request =
        decode_json_request<core::analyses::AnalysisWindSettlementRequest>(kSettleAnalysisWind, request_json);
    if (!request) return core::Err<HostSessionError>{std::move(request).error()};
    auto result = core::analyses::settle_analysis_wind(core_, *request);
    if (!result) {
        return core::Err<HostSessionError>{HostSessionError::core_rejected(kSettleAnalysisWind, std::move(result).error())};
    }
    return write_json_result(*result);
}

// Takes the same intent type as the apply operation but hands it to the core's read function,
// without action handling or any change to the toggle memory.
HostResult<std::string> ResidentSession::read_analysis_wind_json(std::string_view request_json) {
    auto intent = decode_json_request<core::analyses::AnalysisControlIntent>(kReadAnalysisWind, request_json);
    if (!intent) return core::Err<HostSessionError>{std::move(intent).error()};
    auto result = core::analyses::read_analysis_wind(core_, *intent);
    if (!result) {
        return core::Err<HostSessionError>{HostSessionError::core_rejected(kReadAnalysisWind, std::move(result).error())};
    }
    return write_json_result(*result);
}

}  // namespace tillerwise::host
