/*
 * Carries the guided part of a race cut plan request as one plain record, together with the table
 * that maps its JSON keys to its members. The struct holds values only and checks none of them, so
 * whoever reads it must test ranges and confirmations first.
 */
#pragma once
// The guided member of the race cut plan request: the search scope, the wind, the start and
// the review the user confirmed, and the session revisions the request was prepared against.

#include "json/contract.hpp"
#include "json/value.hpp"
#include "portable_state/snapshot.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tillerwise::core::race_cut {

struct GuidedRaceCutRequest {
    uint32_t contract_version = 0;
    bool inventory_only = false;
    double from_ts_ms = 0;
    double to_ts_ms = 0;
    std::string wind_mode;
    // Optional, so that a missing angle stays distinct from a wind of 0 degrees.
    std::optional<double> wind_angle_deg;
    bool wind_confirmed = false;
    bool start_confirmed = false;
    portable_state::RevisionSnapshot expected_revisions;
    std::optional<std::string> reviewed_plan_id;
    std::vector<std::string> incomplete_log_ids;
    // Held as a free JSON value with no fixed shape in this type; check its kind before reading
    // members from it.
    json::Value course;
    json::Value output_metadata;
    std::vector<uint64_t> evidence_log_handles;
    json::Value recorded_gun;
};

}  // namespace tillerwise::core::race_cut

namespace tillerwise::core::json {

// This specialisation has to be visible before the first use of the contract for this type, which
// is why it sits beside the struct.
template <>
struct RecordContract<race_cut::GuidedRaceCutRequest> {
    using T = race_cut::GuidedRaceCutRequest;
    static constexpr std::string_view name = "GuidedRaceCutRequest";
    // Each entry ties a JSON key to a member pointer, so a renamed member keeps its key on the
    // wire.
    static constexpr auto fields = std::make_tuple(
        field("contractVersion", &T::contract_version), field("inventoryOnly", &T::inventory_only).defaulted(),
        field("fromTsMs", &T::from_ts_ms), field("toTsMs", &T::to_ts_ms), field("windMode", &T::wind_mode),
        field("windAngleDeg", &T::wind_angle_deg), field("windConfirmed", &T::wind_confirmed).defaulted(),
        field("startConfirmed", &T::start_confirmed).defaulted(),
        field("expectedRevisions", &T::expected_revisions),
        field("reviewedPlanId", &T::reviewed_plan_id).defaulted(),
        field("incompleteLogIds", &T::incomplete_log_ids).defaulted(), field("course", &T::course).defaulted(),
        field("outputMetadata", &T::output_metadata).defaulted(),
        field("evidenceLogHandles", &T::evidence_log_handles).defaulted(),
        field("recordedGun", &T::recorded_gun).defaulted());
};

}  // namespace tillerwise::core::json
