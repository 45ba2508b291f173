/*
 * Takes a raw NMEA log through the steps that lead up to maneuver detection and returns the
 * session with the request and receipt of the final step. One session passes through them in turn,
 * and the wind direction read from the log goes unchanged to the wind, leg and maneuver requests.
 * The first step that fails ends the run and its message comes back as the error.
 */
#pragma once
// A real NMEA log with its maneuvers detected: imported and attached, its wind recomputed at
// the instrument true wind, its legs calculated, then the maneuvers detected and committed.

#include "../real_nmea_session.hpp"
#include "analyses/leg_calculation/leg_calculation.hpp"
#include "analyses/maneuver_detection/detection.hpp"
#include "analyses/wind_recompute.hpp"
#include "edits/mutation_projection.hpp"

#include <string>
#include <string_view>
#include <variant>

namespace tillerwise::core::testing {

struct RealDetection {
    model::CoreSession session;
    uint64_t handle = 0;
    RawNmeaWind wind;
    analyses::ManeuverRecomputeRequest request;
    analyses::ManeuverRecomputeCommitReceipt receipt;
};

// The first failing step's message, with its code for the session's refusals.
inline Result<RealDetection, std::string> detect_real_nmea_maneuvers(std::string_view raw, std::string file) {
    auto attached = attach_real_nmea(raw, file);
    if (!attached) return err(std::move(attached).error());
    // An alias into attached, so the session may be moved out only after the last use of s.
    model::CoreSession& s = attached->session;
    const uint64_t handle = attached->handle;
    const RawNmeaWind wind = raw_nmea_wind(raw);
    auto refusal = [&](const diagnostics::SessionDiagnostics& d) {
        // front() on an empty list is undefined, so a refusal without diagnostics yields just the
        // file name and a colon.
        return file + ": " + (d.empty() ? std::string() : d.front().code + " " + d.front().message);
    };
    // The session's projection gives the log its local metres.
    if (auto projected = edits::ensure_open_projection(s); std::holds_alternative<diagnostics::SessionDiagnostics>(projected)) {
        // The call returns a variant, and only the diagnostics alternative means failure; whatever
        // else it holds is not needed here.
        return err(refusal(std::get<diagnostics::SessionDiagnostics>(projected)));
    }
    analyses::WindRecomputeRequest wind_request;
    wind_request.log_handles = {handle};
    wind_request.wind_deg = wind.wind_deg;
    if (auto recomputed = analyses::recompute_wind(s, wind_request); !recomputed) return err(refusal(recomputed.error()));
    analyses::LegCalculationRequest legs;
    legs.contract_name = std::string(analyses::kLegCalculationRequestContract);
    legs.contract_version = 1;
    legs.log_handles = {handle};
    legs.wind_deg = wind.wind_deg;
    legs.reason = "real:legs";
    if (auto calculated = analyses::calculate_legs(s, legs); !calculated) return err(refusal(calculated.error()));

    analyses::ManeuverRecomputeRequest request;
    request.contract_name = std::string(analyses::kManeuverRecomputeRequestContract);
    request.contract_version = 1;
    request.reason = "real";
    request.log_handles = {handle};
    request.wind_deg = wind.wind_deg;
    request.dataset_key = "real";
    request.wind_key = "real";
    request.generation = 1;
    request.updated_at_ms = 1;
    // Read here, after the wind and leg steps, so that it is the revision those steps left behind
    // and not an earlier one.
    request.expected_model_revision = s.revisions().model_revision;
    auto receipt = analyses::recompute_maneuvers_v1(s, request);
    if (!receipt) return err(refusal(receipt.error()));
    return RealDetection{std::move(attached->session), handle, wind, std::move(request), std::move(*receipt)};
}

}  // namespace tillerwise::core::testing
