/*
 * Defines both sides of the aggregate exchange and their JSON forms. With a selection in the
 * request, rows come from the session and every query leaves its spans empty; without one, each
 * query brings its own. The contracts after the structs bind JSON names to members, so a member
 * added to a struct stays out of the JSON until it also gets a field there.
 */
#pragma once
// Metric aggregates: the statistic an aggregate query computes, and the batch operation that
// answers many queries (one metric of one log over row spans, or over the committed selection)
// with one validation and one hydration.

#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "json/record.hpp"
#include "model/reads/metric_read.hpp"
#include "portable_state/snapshot.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core {

namespace model {

// A forward declaration is enough, because the session is only passed by reference here.
class CoreSession;

// The order must match the texts in the EnumContract below; change both together.
enum class MetricAggregateMode : uint8_t { avg, median, mode, stdev };

inline constexpr std::string_view kMetricAggregateBatchRequestContract = "TillerwiseMetricAggregateBatchRequest";
inline constexpr std::string_view kMetricAggregateBatchResultContract = "TillerwiseMetricAggregateBatchResult";

// One statistic of one metric in one log. The id must be non-blank and, once trimmed, unique in
// the batch.
struct MetricAggregateQuery {
    std::string query_id;
    uint64_t log_handle = 0;
    // Normalised before the lookup; refused if nothing is left.
    std::string requested_key;
    // Handed to the column lookup as the preferred key. None is allowed, blank is not.
    std::optional<std::string> resolved_key;
    // Half-open row ranges, ascending, non-overlapping and within the log; [0, 5) followed by [5,
    // 9) is allowed. Must be empty when the request has a selection.
    std::vector<model::MetricRowSpan> spans;
    MetricAggregateMode mode = MetricAggregateMode::avg;
    // Accepted only with mode, and then only if finite and above 0.
    std::optional<double> mode_bucket_size;
    bool use_absolute = false;
    friend bool operator==(const MetricAggregateQuery&, const MetricAggregateQuery&) = default;
};

// One log of a committed selection as the caller saw it.
struct MetricAggregateSelectionLog {
    // Together with the fields below, this is compared with the resident log; a single difference
    // makes the entry stale and refuses the batch.
    std::string log_id;
    uint64_t log_handle = 0;
    std::string resident_identity;
    uint64_t derived_revision = 0;
    uint64_t length = 0;
    friend bool operator==(const MetricAggregateSelectionLog&, const MetricAggregateSelectionLog&) = default;
};

// The caller's claim about what is selected now. It is checked against the session and never
// applied to it.
struct MetricAggregateSelection {
    // Sent without the "|intervals_only" suffix of the session's key; surrounding whitespace is
    // ignored.
    std::string selected_key;
    portable_state::RevisionSnapshot revisions;
    // A handle may appear once. Every queried log must be listed, but a listed log needs no query.
    std::vector<MetricAggregateSelectionLog> logs;
    friend bool operator==(const MetricAggregateSelection&, const MetricAggregateSelection&) = default;
};

struct MetricAggregateBatchRequest {
    std::string contract_name;
    uint32_t contract_version = 0;
    std::vector<MetricAggregateQuery> queries;
    // Decides where the rows come from for the whole batch, so selection queries and span queries
    // can't be mixed in one request.
    std::optional<MetricAggregateSelection> selection;
    friend bool operator==(const MetricAggregateBatchRequest&, const MetricAggregateBatchRequest&) = default;
};

// The column a query used (the same record as a metric read's source).
using MetricAggregateSource = model::MetricReadSource;

// What is filled tells the cases apart: no source means the column was not found, while a source
// without a value means that avg had no timestamps or that the outcome gave no finite number.
struct MetricAggregateResult {
    std::string query_id;  // as sent
    uint64_t log_handle = 0;
    std::string requested_key;  // normalised
    std::optional<model::MetricAggregateSource> source;
    std::optional<double> value;  // only when finite
    friend bool operator==(const MetricAggregateResult&, const MetricAggregateResult&) = default;
};

// Exists only once validation and hydration have succeeded; errors travel on the Err side of the
// Result, never in this record.
struct MetricAggregateBatchResult {
    std::string contract_name{kMetricAggregateBatchResultContract};
    uint32_t contract_version = 1;
    std::vector<MetricAggregateResult> results;
    diagnostics::SessionDiagnostics diagnostics;  // warnings
    friend bool operator==(const MetricAggregateBatchResult&, const MetricAggregateBatchResult&) = default;
};

// The whole request is validated (every finding, errors), the named columns hydrated in one
// call, then one result per query in query order; missing columns, missing times and
// undefined circular aggregates leave the value empty with a warning.
Result<MetricAggregateBatchResult, diagnostics::SessionDiagnostics> aggregate_metrics(CoreSession& session,
                                                                        const MetricAggregateBatchRequest& request);

}  // namespace model

template <>
struct json::EnumContract<model::MetricAggregateMode> {
    static constexpr std::string_view name = "MetricAggregateMode";
    // One text per enumerator in declaration order, so index 2, "mode", stands for
    // MetricAggregateMode::mode.
    static constexpr std::string_view names[] = {"avg", "median", "mode", "stdev"};
};

template <>
struct json::RecordContract<model::MetricAggregateQuery> {
    using T = model::MetricAggregateQuery;
    static constexpr std::string_view name = "MetricAggregateQuery";
    static constexpr auto fields = std::make_tuple(
        json::field("queryId", &T::query_id), json::field("logHandle", &T::log_handle),
        json::field("requestedKey", &T::requested_key), json::field("resolvedKey", &T::resolved_key),
        json::field("spans", &T::spans), json::field("mode", &T::mode),
        json::field("modeBucketSize", &T::mode_bucket_size), json::field("useAbsolute", &T::use_absolute));
};
// Declares codecs that are compiled in metric_aggregate.cpp; the operations listed must be the
// same in both places.
TW_JSON_CODECS_EXTERN(model::MetricAggregateQuery, read_text);

template <>
struct json::RecordContract<model::MetricAggregateSelectionLog> {
    using T = model::MetricAggregateSelectionLog;
    static constexpr std::string_view name = "MetricAggregateSelectionLog";
    static constexpr auto fields = std::make_tuple(
        json::field("logId", &T::log_id), json::field("logHandle", &T::log_handle),
        json::field("residentIdentity", &T::resident_identity), json::field("derivedRevision", &T::derived_revision),
        json::field("length", &T::length).usize());
};
TW_JSON_CODECS_EXTERN(model::MetricAggregateSelectionLog, read_text);

// Has no codec line of its own, since it is read as part of the batch request.
template <>
struct json::RecordContract<model::MetricAggregateSelection> {
    using T = model::MetricAggregateSelection;
    static constexpr std::string_view name = "MetricAggregateSelection";
    static constexpr auto fields = std::make_tuple(json::field("selectedKey", &T::selected_key),
                                                   json::field("revisions", &T::revisions),
                                                   json::field("logs", &T::logs));
};

template <>
struct json::RecordContract<model::MetricAggregateBatchRequest> {
    using T = model::MetricAggregateBatchRequest;
    static constexpr std::string_view name = "MetricAggregateBatchRequest";
    static constexpr auto fields = std::make_tuple(
        json::field("contractName", &T::contract_name), json::field("contractVersion", &T::contract_version),
        json::field("queries", &T::queries), json::field("selection", &T::selection).defaulted());
};
TW_JSON_CODECS_EXTERN(model::MetricAggregateBatchRequest, read_text);

// Likewise without a codec line: it is written as an element of the batch result.
template <>
struct json::RecordContract<model::MetricAggregateResult> {
    using T = model::MetricAggregateResult;
    static constexpr std::string_view name = "MetricAggregateResult";
    static constexpr auto fields =
        std::make_tuple(json::field("queryId", &T::query_id), json::field("logHandle", &T::log_handle),
                        json::field("requestedKey", &T::requested_key), json::field("source", &T::source),
                        json::field("value", &T::value));
};

template <>
struct json::RecordContract<model::MetricAggregateBatchResult> {
    using T = model::MetricAggregateBatchResult;
    static constexpr std::string_view name = "MetricAggregateBatchResult";
    static constexpr auto fields = std::make_tuple(
        json::field("contractName", &T::contract_name), json::field("contractVersion", &T::contract_version),
        json::field("results", &T::results), json::field("diagnostics", &T::diagnostics));
};
TW_JSON_CODECS_EXTERN(model::MetricAggregateBatchResult, write_text);

}  // namespace tillerwise::core
