/*
 * Declares a batch lookup in which one request carries several queries, each naming a log, a
 * metric key and the row ranges wanted, and read_metrics answers with flat value and validity
 * arrays. A result repeats the query's id and handle so that the two sides can be paired, and
 * names the column that supplied the values. The RecordContract specialisations give these records
 * their JSON field names. The text codecs run one way each: requests are read and results are
 * written.
 */
#pragma once
// The batch read of metric values over row spans of resident logs: request and result records
// and their JSON contracts, and the read itself.

#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tillerwise::core::model {

// These strings travel in the contract_name member of the two batch records. They are distinct
// from the RecordContract names further down, which lack the Tillerwise prefix.
inline constexpr std::string_view kMetricBatchReadRequestContract = "TillerwiseMetricBatchReadRequest";
inline constexpr std::string_view kMetricBatchReadResultContract = "TillerwiseMetricBatchReadResult";

// Rows [start_row, end_row_exclusive).
struct MetricRowSpan {
    // Half-open, so a span covers end_row_exclusive - start_row rows: {5, 8} means rows 5, 6 and
    // 7, and {5, 5} covers none.
    uint64_t start_row = 0;
    uint64_t end_row_exclusive = 0;
    friend bool operator==(const MetricRowSpan&, const MetricRowSpan&) = default;
};

struct MetricReadQuery {
    std::string query_id;
    uint64_t log_handle = 0;
    std::string requested_key;
    std::optional<std::string> resolved_key;  // a preferred key, typically an earlier read's
    // The order matters to the caller, since the result joins the spans without separators. For
    // {0, 2} and {5, 8} the result has five values, and index 2 holds row 5.
    std::vector<MetricRowSpan> spans;
    friend bool operator==(const MetricReadQuery&, const MetricReadQuery&) = default;
};

// Unlike the result record, this one starts with an empty contract name and version 0, so whoever
// builds it in code has to set both.
struct MetricBatchReadRequest {
    std::string contract_name;
    uint32_t contract_version = 0;
    std::vector<MetricReadQuery> queries;
    friend bool operator==(const MetricBatchReadRequest&, const MetricBatchReadRequest&) = default;
};

// The column a query found.
struct MetricReadSource {
    // Kept beside the result's requested_key because the query may also offer a resolved_key, so
    // the column's key need not be the text that was asked for.
    std::string key;
    std::string source_kind;
    std::string storage_mode;
    friend bool operator==(const MetricReadSource&, const MetricReadSource&) = default;
};

struct MetricReadResult {
    // Pair results with queries by this id and not by key, since requested_key comes back
    // normalised and may differ from the text sent.
    std::string query_id;  // as sent
    uint64_t log_handle = 0;
    std::string requested_key;  // normalised
    std::optional<MetricReadSource> source;
    // One per requested row, the spans in request order; 0 with validity 0 where missing.
    std::vector<double> values;
    // Runs parallel to values and tells a stored 0 from a gap: value 0 with validity 1 is a
    // reading, value 0 with validity 0 is a missing row.
    std::vector<uint8_t> validity;
    friend bool operator==(const MetricReadResult&, const MetricReadResult&) = default;
};

struct MetricBatchReadResult {
    std::string contract_name{kMetricBatchReadResultContract};
    uint32_t contract_version = 1;
    std::vector<MetricReadResult> results;
    diagnostics::SessionDiagnostics diagnostics;
    friend bool operator==(const MetricBatchReadResult&, const MetricBatchReadResult&) = default;
};

class CoreSession;

// Values of metric columns over row spans; refused whole with its diagnostics. Deferred
// columns behind the queries are decoded first.
Result<MetricBatchReadResult, diagnostics::SessionDiagnostics> read_metrics(CoreSession& session,
                                                                            const MetricBatchReadRequest& request);

}  // namespace tillerwise::core::model

namespace tillerwise::core::json {

template <>
struct RecordContract<model::MetricRowSpan> {
    using T = model::MetricRowSpan;
    static constexpr std::string_view name = "MetricRowSpan";
    static constexpr auto fields =
        std::make_tuple(field("startRow", &T::start_row), field("endRowExclusive", &T::end_row_exclusive));
};

// `resolvedKey` may be absent in the object form; the array form needs its element.
template <>
struct RecordContract<model::MetricReadQuery> {
    using T = model::MetricReadQuery;
    static constexpr std::string_view name = "MetricReadQuery";
    // In the array form the five elements follow this order, so resolvedKey is the fourth and
    // cannot be left out without shifting spans. Reordering the tuple changes that form.
    static constexpr auto fields =
        std::make_tuple(field("queryId", &T::query_id), field("logHandle", &T::log_handle),
                        field("requestedKey", &T::requested_key), field("resolvedKey", &T::resolved_key),
                        field("spans", &T::spans));
};
TW_JSON_CODECS_EXTERN(model::MetricReadQuery, read_text);

template <>
struct RecordContract<model::MetricBatchReadRequest> {
    using T = model::MetricBatchReadRequest;
    static constexpr std::string_view name = "MetricBatchReadRequest";
    static constexpr auto fields = std::make_tuple(field("contractName", &T::contract_name),
                                                   field("contractVersion", &T::contract_version),
                                                   field("queries", &T::queries));
};
TW_JSON_CODECS_EXTERN(model::MetricBatchReadRequest, read_text);

template <>
struct RecordContract<model::MetricReadSource> {
    using T = model::MetricReadSource;
    static constexpr std::string_view name = "MetricReadSource";
    static constexpr auto fields = std::make_tuple(field("key", &T::key), field("sourceKind", &T::source_kind),
                                                   field("storageMode", &T::storage_mode));
};

template <>
struct RecordContract<model::MetricReadResult> {
    using T = model::MetricReadResult;
    static constexpr std::string_view name = "MetricReadResult";
    // The values and their validity go out as two separate lists, so a reader has to walk them by
    // the same index.
    static constexpr auto fields =
        std::make_tuple(field("queryId", &T::query_id), field("logHandle", &T::log_handle),
                        field("requestedKey", &T::requested_key), field("source", &T::source),
                        field("values", &T::values), field("validity", &T::validity));
};

template <>
struct RecordContract<model::MetricBatchReadResult> {
    using T = model::MetricBatchReadResult;
    static constexpr std::string_view name = "MetricBatchReadResult";
    static constexpr auto fields = std::make_tuple(field("contractName", &T::contract_name),
                                                   field("contractVersion", &T::contract_version),
                                                   field("results", &T::results), field("diagnostics", &T::diagnostics));
};
TW_JSON_CODECS_EXTERN(model::MetricBatchReadResult, write_text);

}  // namespace tillerwise::core::json
