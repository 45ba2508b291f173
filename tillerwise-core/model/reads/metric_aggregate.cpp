/*
 * Answers a batch of aggregate queries in three passes: validate the whole request, hydrate the
 * columns it names, then compute query by query. Validation collects findings across the batch and
 * refuses before hydration starts, so the later passes can dereference logs without a null check.
 * Rows come from each query's own spans or, when the request carries a selection, from the
 * session's committed selection, which must match the caller's view of it. After that, a query
 * that can't be answered gives a warning and an empty value while the others go on.
 */
#include "model/reads/metric_aggregate.hpp"

#include "model/core_session.hpp"
#include "model/graph_window.hpp"
#include "model/hydration.hpp"
#include "model/metric_keys.hpp"
#include "model/reads/table_metric_aggregate.hpp"
#include "text/unicode.hpp"

#include <cmath>
#include <set>
#include <string>
#include <utility>

namespace tillerwise::core::model {

using namespace diagnostics;
namespace {

// A blank id gives none, so findings about such a query carry no query id; other ids are reported
// trimmed.
std::optional<std::string> aggregate_query_id(std::string_view trimmed) {
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// The caller sends the key without the suffix that the session's key carries: " a " matches a
// session key of "a|intervals_only". A blank key is refused before the suffix is added.
bool selection_is_current(const CoreSession& session, const MetricAggregateSelection& selection) {
    if (!(selection.revisions == session.revisions())) return false;
    const std::string_view key = text::trim_unicode_whitespace(selection.selected_key);
    if (key.empty()) return false;
    return std::string(key) + "|intervals_only" == session.selection().selection_key;
}

// A stale selection does not stop the checks of its logs, so both kinds of finding can appear in
// one refusal.
void validate_selection(const CoreSession& session, const MetricAggregateSelection& selection,
                        SessionDiagnostics& out) {
    if (!selection_is_current(session, selection)) {
        out.push_back(SessionDiagnostic::error("metric_aggregate_selection_stale",
                                               "Metric aggregate requires the current committed Selection and all revisions"));
    }
    std::set<uint64_t> seen;
    for (const MetricAggregateSelectionLog& entry : selection.logs) {
        const ResidentLeanLog* log = session.log(entry.log_handle);
        // Inserted before the comparison, so a handle listed twice fails on its second entry even
        // when its other fields match. An entry adds one finding however many of its fields
        // differ.
        const bool fresh = seen.insert(entry.log_handle).second;
        if (log == nullptr || !fresh || log->log_id != entry.log_id || log->handle_text != entry.resident_identity ||
            log->revisions.derived_revision != entry.derived_revision || log->length != entry.length) {
            out.push_back(SessionDiagnostic::error("metric_aggregate_selection_log_stale",
                                                   "Metric aggregate Selection log identity, revision or length is stale"));
        }
    }
}

// Gathers findings instead of stopping at the first. aggregate_metrics goes on only with an empty
// list, which guarantees that every queried handle is resident and every span lies inside its log.
SessionDiagnostics validate_batch(const CoreSession& session, const MetricAggregateBatchRequest& request) {
    SessionDiagnostics out;
    check_request_contract(out, "metric_aggregate_request_contract_name", "metric_aggregate_request_contract_version",
                           model::kMetricAggregateBatchRequestContract, "metric aggregate request", request.contract_name,
                           request.contract_version);
    std::set<uint64_t> selection_handles;
    if (request.selection) {
        validate_selection(session, *request.selection, out);
        // Stale entries are included, so a stale log is reported once for itself and not again as
        // out of scope for each of its queries.
        for (const MetricAggregateSelectionLog& entry : request.selection->logs) selection_handles.insert(entry.log_handle);
        for (const MetricAggregateQuery& query : request.queries) {
            // One finding per query, whichever of the two conditions fails. Spans would have no
            // effect here, because the rows are taken from the session's selection.
            if (!query.spans.empty() || !selection_handles.contains(query.log_handle)) {
                out.push_back(SessionDiagnostic::error("metric_aggregate_selection_scope",
                                                       "Selection aggregate queries require a declared log identity and empty spans"));
            }
        }
    }
    // Views into the request's own strings, valid while the request lives. Ids are compared
    // trimmed, so "q1" and " q1 " are duplicates.
    std::set<std::string_view> ids;
    for (const MetricAggregateQuery& query : request.queries) {
        const std::string_view id = text::trim_unicode_whitespace(query.query_id);
        const std::optional<std::string> qid = aggregate_query_id(id);
        if (id.empty()) {
            out.push_back(SessionDiagnostic::error("metric_aggregate_query_id", "Metric aggregate query id must be non-empty"));
        } else if (!ids.insert(id).second) {
            out.push_back(SessionDiagnostic::error_owned("metric_aggregate_query_duplicate_id",
                                                         "Duplicate metric aggregate query id " + std::string(id), qid));
        }
        const ResidentLeanLog* log = session.log(query.log_handle);
        if (log == nullptr) {
            out.push_back(SessionDiagnostic::error_owned("metric_aggregate_query_log_handle",
                                                         "Unknown log handle " + std::to_string(query.log_handle), qid));
            // The span checks need the log's length, so the rest of this query is skipped; later
            // queries are still checked.
            continue;
        }
        if (normalize_metric_key(query.requested_key).empty()) {
            out.push_back(SessionDiagnostic::error("metric_aggregate_query_key",
                                                   "Metric aggregate requestedKey must be non-empty", qid));
        }
        // An absent key is allowed and means no preference; a key that normalises to nothing is
        // refused.
        if (query.resolved_key && normalize_metric_key(*query.resolved_key).empty()) {
            out.push_back(SessionDiagnostic::error("metric_aggregate_query_resolved_key",
                                                   "Metric aggregate resolvedKey must be non-empty or null", qid));
        }
        // NaN and infinity fail the finite test, 0 and negatives fail the > 0 test, and a size of
        // 5 sent with avg fails the mode test. These cases share one finding.
        if (query.mode_bucket_size && (!std::isfinite(*query.mode_bucket_size) || !(*query.mode_bucket_size > 0) ||
                                       query.mode != model::MetricAggregateMode::mode)) {
            out.push_back(SessionDiagnostic::error("metric_aggregate_query_mode_bucket",
                                                   "modeBucketSize must be a positive finite number used only with mode",
                                                   qid));
        }
        // End of the preceding span. Spans may touch: after [0, 5), a span [5, 9) passes and [4,
        // 9) is refused.
        uint64_t previous_end = 0;
        for (const MetricRowSpan& span : query.spans) {
            if (span.start_row >= span.end_row_exclusive) {
                out.push_back(SessionDiagnostic::error("metric_aggregate_query_span_empty",
                                                       "Metric aggregate spans must contain at least one row", qid));
            }
            if (span.end_row_exclusive > log->length) {
                out.push_back(SessionDiagnostic::error_owned(
                    "metric_aggregate_query_span_bounds",
                    "Metric aggregate span end " + std::to_string(span.end_row_exclusive) + " exceeds log length " +
                        std::to_string(log->length),
                    qid));
            }
            if (span.start_row < previous_end) {
                out.push_back(SessionDiagnostic::error("metric_aggregate_query_span_order",
                                                       "Metric aggregate spans must be sorted and non-overlapping", qid));
            }
            // Advanced even after a refused span, so each span is compared with its direct
            // predecessor, not with the largest end so far.
            previous_end = span.end_row_exclusive;
        }
    }
    return out;
}

}  // namespace

Result<model::MetricAggregateBatchResult, SessionDiagnostics> aggregate_metrics(CoreSession& session,
                                                                        const MetricAggregateBatchRequest& request) {
    SessionDiagnostics refused = validate_batch(session, request);
    if (!refused.empty()) return Err{std::move(refused)};

    std::vector<MetricHydrationRef> refs;
    refs.reserve(request.queries.size());
    for (const MetricAggregateQuery& query : request.queries) {
        refs.push_back({query.log_handle, query.requested_key, query.resolved_key});
    }
    // Runs after validation, so a refused request hydrates nothing, and before column pointers are
    // looked up below. A failure refuses the whole batch with a single error.
    if (auto hydrated = session.ensure_logs_hydrated(refs); !hydrated) {
        SessionDiagnostics out;
        out.push_back(SessionDiagnostic::error_owned("sw2_v4_hydration_failed", std::move(hydrated).error()));
        return Err{std::move(out)};
    }

    model::MetricAggregateBatchResult result;
    result.results.reserve(request.queries.size());
    // Shared by the queries to reuse its capacity; it is cleared for each one so that no rows
    // carry over.
    std::vector<RowRange> spans;
    for (const MetricAggregateQuery& query : request.queries) {
        const ResidentLeanLog& log = *session.log(query.log_handle);  // validated
        MetricAggregateResult entry;
        entry.query_id = query.query_id;
        entry.log_handle = query.log_handle;
        entry.requested_key = normalize_metric_key(query.requested_key);
        std::optional<std::string_view> preferred;
        if (query.resolved_key) preferred = *query.resolved_key;
        const ResidentMetricColumn* column = log.metric_by_key(entry.requested_key, preferred);
        if (column == nullptr) {
            result.diagnostics.push_back(SessionDiagnostic::warning_owned(
                "metric_aggregate_source_not_found",
                "Metric " + entry.requested_key + " is unavailable for log handle " + std::to_string(query.log_handle),
                query.query_id));
            // Pushed before moving on, which keeps one result per query at the query's own index.
            result.results.push_back(std::move(entry));
            continue;
        }
        entry.source = MetricAggregateSource{column->key, std::string(source_kind_name(column->source_kind)),
                                             std::string(storage_mode_name(column->described_storage_mode()))};
        const ResidentMetricColumn* ts = log.metric_by_key("ts");
        // Only avg insists on timestamps; the other modes go on with a null ts. The source is
        // already set at this point, so the result still names the column that was found.
        if (query.mode == model::MetricAggregateMode::avg && ts == nullptr) {
            result.diagnostics.push_back(SessionDiagnostic::warning_owned(
                "metric_aggregate_timestamp_not_found",
                "Timestamp source is unavailable for log handle " + std::to_string(query.log_handle), query.query_id));
            result.results.push_back(std::move(entry));
            continue;
        }
        spans.clear();
        if (request.selection) {
            spans = session.selected_row_ranges(query.log_handle, log.length);
            if (!session.selection().evaluated) spans.clear();  // a committed selection was required
        } else {
            spans.reserve(query.spans.size());
            for (const MetricRowSpan& span : query.spans) spans.push_back({span.start_row, span.end_row_exclusive});
        }
        const model::MetricAggregateOutcome outcome = model::aggregate_metric_values(
            model::AggregateValueSource::of_column(*column, ts), spans, log.length, query.mode,
            query.mode_bucket_size, query.use_absolute, metric_is_circular(session, entry.requested_key));
        // Warns without leaving the loop body: the entry is still added below, with a value only
        // if the outcome holds a finite one.
        if (outcome.circular_undefined) {
            result.diagnostics.push_back(SessionDiagnostic::warning_owned(
                "metric_aggregate_circular_undefined",
                "Circular aggregate for " + entry.requested_key +
                    " is undefined because the selected directions cancel out",
                query.query_id));
        }
        // A NaN or infinite outcome leaves the value empty and adds no warning of its own.
        if (outcome.value && std::isfinite(*outcome.value)) entry.value = outcome.value;
        result.results.push_back(std::move(entry));
    }
    return result;
}

}  // namespace tillerwise::core::model

// The compiled codecs of the records of metric_aggregate.hpp.
namespace tillerwise::core {
// These lines pair with the TW_JSON_CODECS_EXTERN lines of the header, in the same namespace and
// with the same operations: the request side is read, the result is written.
TW_JSON_CODECS(model::MetricAggregateQuery, read_text);
TW_JSON_CODECS(model::MetricAggregateSelectionLog, read_text);
TW_JSON_CODECS(model::MetricAggregateBatchRequest, read_text);
TW_JSON_CODECS(model::MetricAggregateBatchResult, write_text);
}  // namespace tillerwise::core
