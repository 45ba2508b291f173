// The tuning runs of the resident session: detection, source inventory and preview.

#include "resident_session.hpp"

#include "analyses/tuning_runs/tuning_runs.hpp"

namespace tillerwise::host {

namespace {

constexpr std::string_view kDetectTuningRuns = "detectTuningRuns";
constexpr std::string_view kPreviewTuningRun = "previewTuningRun";

// Both tuning operations share this path. They decode the same TuningRequest type, and
// prepare_tuning_runs is not told which operation was called, so any difference between detection
// and preview has to come from the request's own content. The operation name serves only the
// decoding and the rejection.
HostResult<std::string> run_tuning_request(core::model::CoreSession& core, std::string_view operation,
                                           std::string_view request_json) {
    auto request = decode_json_request<core::analyses::tuning_runs::TuningRequest>(operation, request_json);
    if (!request) return core::Err<HostSessionError>{std::move(request).error()};
    auto result = core::analyses::tuning_runs::prepare_tuning_runs(core, *request);
    if (!result) {
        // The rejection code is fixed here, so every failure of prepare_tuning_runs carries
        // "tuning_request_rejected", with the core's own error passed along as the cause.
        return core::Err<HostSessionError>{
            host_made_rejection(operation, "tuning_request_rejected", std::move(result).error())};
    }
    return write_json_result(*result);
}

}  // namespace

HostResult<std::string> ResidentSession::detect_tuning_runs_json(std::string_view request_json) {
    return run_tuning_request(core_, kDetectTuningRuns, request_json);
}

HostResult<std::string> ResidentSession::preview_tuning_run_json(std::string_view request_json) {
    return run_tuning_request(core_, kPreviewTuningRun, request_json);
}

}  // namespace tillerwise::host
