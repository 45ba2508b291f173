#pragma once
// The summary of a resident log's committed maneuver dataset (the "maneuverData" document of
// its auxiliary state) and its JSON contract.

#include "json/record.hpp"
#include "json/value.hpp"
#include "model/resident_log.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tillerwise::core::model {

struct ManeuverDetectionSummary {
    uint64_t log_handle = 0;
    std::string log_id;
    std::string resident_identity;  // the log's handle text
    uint64_t maneuver_revision = 0;
    std::string dataset_key;  // trimmed
    std::string wind_key;     // trimmed
    uint64_t generation = 0;
    double updated_at_ms = 0;
    std::map<std::string, uint64_t> event_counts;  // type id -> events
    std::map<std::string, json::Value> type_specs;  // type id -> presentation, as stored
    uint64_t candidate_diagnostic_count = 0;
    std::map<std::string, uint64_t> candidate_rejection_counts;  // reason -> candidates
    friend bool operator==(const ManeuverDetectionSummary&, const ManeuverDetectionSummary&) = default;
};

// None unless the document is an object with a non-blank text "key" and "windKey", a
// "generation" above 0 and a finite "updatedAtMs". Never fails.
std::optional<ManeuverDetectionSummary> read_maneuver_dataset_summary(const ResidentLeanLog& log);

}  // namespace tillerwise::core::model

namespace tillerwise::core::json {

template <>
struct RecordContract<model::ManeuverDetectionSummary> {
    using T = model::ManeuverDetectionSummary;
    static constexpr std::string_view name = "ManeuverDetectionSummary";
    static constexpr auto fields = std::make_tuple(
        field("logHandle", &T::log_handle), field("logId", &T::log_id), field("residentIdentity", &T::resident_identity),
        field("maneuverRevision", &T::maneuver_revision), field("datasetKey", &T::dataset_key),
        field("windKey", &T::wind_key), field("generation", &T::generation), field("updatedAtMs", &T::updated_at_ms),
        field("eventCounts", &T::event_counts), field("typeSpecs", &T::type_specs),
        field("candidateDiagnosticCount", &T::candidate_diagnostic_count),
        field("candidateRejectionCounts", &T::candidate_rejection_counts));
};
TW_JSON_CODECS_EXTERN(model::ManeuverDetectionSummary, write_text, to_value);

}  // namespace tillerwise::core::json
