/*
 * Declares the records that go into and come out of the cleanup planner, its one entry point, and
 * the tables that map the records to JSON. A request holds queries that each name a log and a
 * threshold, and the result holds one plan per query in the same order. The codecs are only
 * declared here and are compiled in the matching source file.
 */
#pragma once
// The location cleanup plan: for each queried log the rows whose position is invalid or lies
// farther than a threshold from the median centre of its valid positions. Changes nothing.

#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::model {
// A forward declaration is enough, since the session is only passed by reference.
class CoreSession;
}  // namespace tillerwise::core::model

namespace tillerwise::core::analyses {

inline constexpr std::string_view kLocationCleanupPlanRequestName = "TillerwiseLocationCleanupPlanBatchRequest";
inline constexpr std::string_view kLocationCleanupPlanResultName = "TillerwiseLocationCleanupPlanBatchResult";

// The id is trimmed before use and must be non-empty and unique within its batch. The threshold is
// in kilometres and must be finite and not negative.
struct LocationCleanupPlanQuery {
    std::string query_id;
    uint64_t log_handle = 0;
    double threshold_km = 0;
};

// Name and version start empty and 0, so the caller has to fill them in; the result record fills
// in its own.
struct LocationCleanupPlanBatchRequest {
    std::string contract_name;
    uint32_t contract_version = 0;
    std::vector<LocationCleanupPlanQuery> queries;
};

struct LocationCleanupCenter {
    double lat = 0;
    double lon = 0;
    // Compares the doubles exactly, without a tolerance.
    friend bool operator==(const LocationCleanupCenter&, const LocationCleanupCenter&) = default;
};

// The reason is always set, also when nothing changes. Only "removed" goes with changed being
// true; the other reasons leave removed_indexes empty and kept_count equal to checked_count.
struct LocationCleanupPlan {
    std::string query_id;
    uint64_t log_handle = 0;
    std::string log_id;
    bool changed = false;
    std::string reason;
    // The log's length when the plan was made. The indexes are meaningful only for a log that
    // still has these rows.
    uint64_t expected_length = 0;
    // Zero-based rows in ascending order.
    std::vector<int32_t> removed_indexes;
    uint64_t removed_count = 0;
    // Always the full length of the log, even when its location columns are missing.
    uint64_t checked_count = 0;
    uint64_t kept_count = 0;
    // This and the centre are filled in together once a centre is found; before that they stay 0
    // and empty.
    uint64_t valid_count = 0;
    std::optional<LocationCleanupCenter> center;
    double threshold_km = 0;
};

struct LocationCleanupPlanBatchResult {
    std::string contract_name{kLocationCleanupPlanResultName};
    uint32_t contract_version = 1;
    // The session's revision at planning time, shared by all plans of the batch.
    uint64_t model_revision = 0;
    std::vector<LocationCleanupPlan> results;
    // Stays empty in what plan_location_cleanup returns, because problems come back as the error
    // instead.
    diagnostics::SessionDiagnostics diagnostics;
};

// One plan per query, or every problem of the request as error diagnostics (nothing planned).
Result<LocationCleanupPlanBatchResult, diagnostics::SessionDiagnostics> plan_location_cleanup(
    const model::CoreSession& session, const LocationCleanupPlanBatchRequest& request);

}  // namespace tillerwise::core::analyses

namespace tillerwise::core::json {

// Pairs each JSON key with its member. The keys are spelled out, so renaming a member does not
// alter the JSON, and a new member needs an entry of its own here.
template <>
struct RecordContract<analyses::LocationCleanupPlanQuery> {
    using T = analyses::LocationCleanupPlanQuery;
    static constexpr std::string_view name = "LocationCleanupPlanQuery";
    static constexpr auto fields = std::make_tuple(field("queryId", &T::query_id), field("logHandle", &T::log_handle),
                                                   field("thresholdKm", &T::threshold_km));
};

template <>
struct RecordContract<analyses::LocationCleanupPlanBatchRequest> {
    using T = analyses::LocationCleanupPlanBatchRequest;
    static constexpr std::string_view name = "LocationCleanupPlanBatchRequest";
    static constexpr auto fields =
        std::make_tuple(field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
                        field("queries", &T::queries));
};
// Keeps other sources that include this header from compiling the codec again.
TW_JSON_CODECS_EXTERN(analyses::LocationCleanupPlanBatchRequest, read_text);

template <>
struct RecordContract<analyses::LocationCleanupCenter> {
    using T = analyses::LocationCleanupCenter;
    static constexpr std::string_view name = "LocationCleanupCenter";
    static constexpr auto fields = std::make_tuple(field("lat", &T::lat), field("lon", &T::lon));
};

template <>
struct RecordContract<analyses::LocationCleanupPlan> {
    using T = analyses::LocationCleanupPlan;
    static constexpr std::string_view name = "LocationCleanupPlan";
    // The removal counts are stored fields, not derived on writing, so the planner has to keep
    // them consistent with removedIndexes.
    static constexpr auto fields = std::make_tuple(
        field("queryId", &T::query_id), field("logHandle", &T::log_handle), field("logId", &T::log_id),
        field("changed", &T::changed), field("reason", &T::reason), field("expectedLength", &T::expected_length),
        field("removedIndexes", &T::removed_indexes), field("removedCount", &T::removed_count),
        field("checkedCount", &T::checked_count), field("keptCount", &T::kept_count),
        field("validCount", &T::valid_count), field("center", &T::center),
        field("thresholdKm", &T::threshold_km).null_as_nan());
};

template <>
struct RecordContract<analyses::LocationCleanupPlanBatchResult> {
    using T = analyses::LocationCleanupPlanBatchResult;
    static constexpr std::string_view name = "LocationCleanupPlanBatchResult";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("modelRevision", &T::model_revision), field("results", &T::results),
        field("diagnostics", &T::diagnostics));
};
TW_JSON_CODECS_EXTERN(analyses::LocationCleanupPlanBatchResult, write_text);

}  // namespace tillerwise::core::json
