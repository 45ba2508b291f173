/*
 * Copies raw metric rows for a batch of queries into flat arrays of values and validity flags. The
 * request is checked as a whole, the columns it names are hydrated in one call, and each query's
 * spans are then written one after another into its result. Dense columns are read element by
 * element, piecewise constant ones through the column helpers. A row without a finite value
 * becomes 0.0 with validity 0, so the flag, not the number, tells whether there was data.
 */
#include "model/reads/metric_read.hpp"

#include "model/column_helpers.hpp"
#include "model/core_session.hpp"
#include "model/hydration.hpp"
#include "model/metric_keys.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <span>

namespace tillerwise::core::model {

using namespace diagnostics;
namespace {

// Keeps an empty query id out of the findings: a blank one is reported as no id.
std::optional<std::string> id_or_none(std::string_view trimmed) {
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Collects findings over the whole request. read_metrics relies on an empty list when it
// dereferences logs and subtracts span bounds without further checks.
SessionDiagnostics validate(const CoreSession& session, const MetricBatchReadRequest& request) {
    SessionDiagnostics out;
    check_request_contract(out, "metric_request_contract_name", "metric_request_contract_version",
                           kMetricBatchReadRequestContract, "metric request", request.contract_name,
                           request.contract_version);
    // Holds trimmed views into the request's strings, so "a" and "a " collide and the set must not
    // outlive the request.
    std::set<std::string_view> ids;
    for (const MetricReadQuery& query : request.queries) {
        const std::string_view id = text::trim_unicode_whitespace(query.query_id);
        const std::optional<std::string> qid = id_or_none(id);
        if (id.empty()) {
            out.push_back(SessionDiagnostic::error("metric_query_id", "Metric query id must be non-empty"));
        } else if (!ids.insert(id).second) {
            out.push_back(SessionDiagnostic::error_owned("metric_query_duplicate_id",
                                                         "Duplicate metric query id " + std::string(id), qid));
        }
        const ResidentLeanLog* log = session.log(query.log_handle);
        if (log == nullptr) {
            out.push_back(SessionDiagnostic::error_owned(
                "metric_query_log_handle", "Unknown log handle " + std::to_string(query.log_handle), qid));
            // Without a log there is no length to check spans against, so this query ends here and
            // the next one is checked.
            continue;
        }
        if (normalize_metric_key(query.requested_key).empty()) {
            out.push_back(SessionDiagnostic::error("metric_query_key", "Metric requestedKey must be non-empty", qid));
        }
        if (query.resolved_key && normalize_metric_key(*query.resolved_key).empty()) {
            out.push_back(SessionDiagnostic::error("metric_query_resolved_key",
                                                   "Metric resolvedKey must be non-empty or null", qid));
        }
        uint64_t previous_end = 0;
        for (const MetricRowSpan& span : query.spans) {
            // Also catches reversed spans such as [7, 4), whose unsigned length would wrap around
            // when read_metrics sizes its arrays.
            if (span.start_row >= span.end_row_exclusive) {
                out.push_back(SessionDiagnostic::error("metric_query_span_empty",
                                                       "Metric spans must contain at least one row", qid));
            }
            if (span.end_row_exclusive > log->length) {
                out.push_back(SessionDiagnostic::error_owned(
                    "metric_query_span_bounds",
                    "Metric span end " + std::to_string(span.end_row_exclusive) + " exceeds log length " +
                        std::to_string(log->length),
                    qid));
            }
            // One comparison finds both overlap and wrong order: after [10, 20), the spans [15,
            // 25) and [0, 5) both start below 20.
            if (span.start_row < previous_end) {
                out.push_back(SessionDiagnostic::error("metric_query_span_order",
                                                       "Metric spans must be sorted and non-overlapping", qid));
            }
            previous_end = span.end_row_exclusive;
        }
    }
    return out;
}

// Writes rows [start, end) of a dense column: element r where finite, below both the row
// count and the buffer's end.
template <typename T>
void read_dense(std::span<const T> elements, uint64_t row_count, uint64_t start, uint64_t end, double* values,
                uint8_t* validity) {
    // The declared row count and the buffer's size may differ; the smaller one bounds what can be
    // read.
    const uint64_t limit = std::min<uint64_t>(row_count, elements.size());
    // Splits the rows into a readable head and an invalid tail. With limit 10, rows [8, 12) give
    // stop 10: two rows read, two marked invalid. Raising limit to start covers spans wholly past
    // the data: [15, 20) gives stop 15, so nothing is read and all five rows are invalid.
    const uint64_t stop = std::min(end, std::max(limit, start));
    uint64_t r = start;
    for (; r < stop; ++r, ++values, ++validity) {
        const double v = static_cast<double>(elements[static_cast<std::size_t>(r)]);
        const bool ok = std::isfinite(v);
        *values = ok ? v : 0.0;
        *validity = ok ? 1 : 0;
    }
    for (; r < end; ++r, ++values, ++validity) {
        *values = 0.0;
        *validity = 0;
    }
}

void read_dense_column(const TypedBuffer& buffer, uint64_t row_count, uint64_t start, uint64_t end, double* values,
                       uint8_t* validity) {
    // The type is chosen once per span, outside the row loop. The integer types convert to double
    // exactly, so only f32 and f64 elements can turn out non-finite.
    switch (buffer.type()) {
        case ScalarType::f32: return read_dense(buffer.values<float>(), row_count, start, end, values, validity);
        case ScalarType::f64: return read_dense(buffer.values<double>(), row_count, start, end, values, validity);
        case ScalarType::i32: return read_dense(buffer.values<int32_t>(), row_count, start, end, values, validity);
        case ScalarType::u32: return read_dense(buffer.values<uint32_t>(), row_count, start, end, values, validity);
        case ScalarType::u8: return read_dense(buffer.values<uint8_t>(), row_count, start, end, values, validity);
    }
}

// Piecewise constant: the value of the last change at or before each row, read a change run at
// a time by the column helpers (NaN where there is none), as a value and its validity.
void read_piecewise_column(const ResidentMetricColumn& column, uint64_t start, uint64_t end, double* values,
                           uint8_t* validity) {
    // The helper writes straight into the result's array, NaN marking rows without a value. The
    // loop after it then derives the flags in place, with no temporary buffer.
    const std::span<double> out(values, end - start);
    read_column_values_or_nan(column, start, out);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const bool valid = std::isfinite(out[i]);
        validity[i] = valid ? 1 : 0;
        // Must follow the finite test, because 0.0 itself would pass it and the row would look
        // valid.
        if (!valid) out[i] = 0.0;
    }
}

}  // namespace

Result<MetricBatchReadResult, SessionDiagnostics> read_metrics(CoreSession& session,
                                                               const MetricBatchReadRequest& request) {
    SessionDiagnostics refused = validate(session, request);
    if (!refused.empty()) return Err{std::move(refused)};

    std::vector<MetricHydrationRef> refs;
    refs.reserve(request.queries.size());
    for (const MetricReadQuery& query : request.queries) {
        refs.push_back({query.log_handle, query.requested_key, query.resolved_key});
    }
    // Comes before any column pointer is taken. A failure refuses the whole batch with one error,
    // so no partial results are returned.
    auto hydrated = session.ensure_logs_hydrated(refs);
    if (!hydrated) {
        SessionDiagnostics out;
        out.push_back(SessionDiagnostic::error_owned("sw2_v4_hydration_failed", std::move(hydrated).error()));
        return Err{std::move(out)};
    }

    MetricBatchReadResult result;
    result.results.reserve(request.queries.size());
    for (const MetricReadQuery& query : request.queries) {
        const ResidentLeanLog& log = *session.log(query.log_handle);  // validated
        MetricReadResult entry;
        entry.query_id = query.query_id;
        entry.log_handle = query.log_handle;
        entry.requested_key = normalize_metric_key(query.requested_key);
        std::optional<std::string_view> preferred;
        if (query.resolved_key) preferred = *query.resolved_key;
        const ResidentMetricColumn* column = log.metric_by_key(entry.requested_key, preferred);

        // Spans are packed without gaps: [2, 5) and [8, 10) need 3 + 2 = 5 slots, and row 8 lands
        // at index 3. The arrays get their full size before the raw pointers are taken, since a
        // later resize could invalidate them.
        uint64_t total = 0;
        for (const MetricRowSpan& span : query.spans) total += span.end_row_exclusive - span.start_row;
        entry.values.resize(static_cast<std::size_t>(total));
        entry.validity.resize(static_cast<std::size_t>(total));
        double* values = entry.values.data();
        uint8_t* validity = entry.validity.data();
        for (const MetricRowSpan& span : query.spans) {
            const uint64_t start = span.start_row;
            const uint64_t end = span.end_row_exclusive;
            // A missing column and a column without a buffer both give invalid rows, but only the
            // missing one causes the warning below; the other still reports its source.
            if (column == nullptr || !column->values) {
                std::fill(values, values + (end - start), 0.0);
                std::fill(validity, validity + (end - start), uint8_t{0});
            } else if (column->storage_mode == StorageMode::piecewise_constant) {
                read_piecewise_column(*column, start, end, values, validity);
            } else {
                read_dense_column(*column->values, column->row_count, start, end, values, validity);
            }
            // Both pointers move by the span's full length, including its invalid rows, so the
            // next span starts at its own slot.
            values += end - start;
            validity += end - start;
        }

        if (column != nullptr) {
            entry.source = MetricReadSource{column->key, std::string(source_kind_name(column->source_kind)),
                                            std::string(storage_mode_name(column->described_storage_mode()))};
        } else {
            // Only a warning: the entry keeps its full-length arrays of invalid rows, so positions
            // still correspond to the requested spans. The id is given as sent here, while the
            // validation errors use the trimmed one.
            result.diagnostics.push_back(SessionDiagnostic::warning_owned(
                "metric_not_found",
                "Metric " + entry.requested_key + " is unavailable for log handle " + std::to_string(query.log_handle),
                query.query_id));
        }
        result.results.push_back(std::move(entry));
    }
    return result;
}

}  // namespace tillerwise::core::model

// The compiled codecs of the records of metric_read.hpp.
namespace tillerwise::core::json {
// The query and the request are read from text and the result is written to it; no other direction
// is compiled here.
TW_JSON_CODECS(model::MetricReadQuery, read_text);
TW_JSON_CODECS(model::MetricBatchReadRequest, read_text);
TW_JSON_CODECS(model::MetricBatchReadResult, write_text);
}  // namespace tillerwise::core::json
