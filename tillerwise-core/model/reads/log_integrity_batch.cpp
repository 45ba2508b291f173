/*
 * Runs integrity analysis for a batch of queries over resident logs. The whole request is
 * validated first, then the speed and course columns of all queried logs are hydrated in one call,
 * and only then is each query analysed. A validation or hydration problem fails the whole batch,
 * while a log without usable core columns gets an error result of its own and the other queries
 * still run.
 */
#include "model/reads/log_integrity_batch.hpp"

#include "json/record.hpp"
#include "model/core_session.hpp"
#include "model/hydration.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <set>

namespace tillerwise::core::model {

using namespace diagnostics;
namespace {

using log_integrity::FloatColumnView;

constexpr std::string_view kMissingCoreColumns = "resident log is missing dense timestamp/latitude/longitude columns";

// f64 and f32 values as they are; any other element type gives an empty 64-bit view.
FloatColumnView float_view(const ResidentMetricColumn& column) {
    // The view only points at the column's buffer, so it must not outlive the column. A column
    // without values gives the empty view.
    if (column.values) {
        if (auto f64 = column.values->values<double>(); !f64.empty()) return FloatColumnView::of(f64.data(), f64.size());
        if (auto f32 = column.values->values<float>(); !f32.empty()) return FloatColumnView::of(f32.data(), f32.size());
    }
    return FloatColumnView::of(static_cast<const double*>(nullptr), 0);
}

// Only dense storage is accepted, as it holds one value per row and so lets time, latitude and
// longitude line up by row.
const ResidentMetricColumn* dense_core(const ResidentLeanLog& log, std::string_view key) {
    const ResidentMetricColumn* column = log.metric_entry(SourceKind::core, key);
    return column != nullptr && column->storage_mode == StorageMode::dense ? column : nullptr;
}

// No column, or one that is not dense, gives nullopt. A dense column without float values still
// gives a view, but an empty one.
std::optional<FloatColumnView> dense_candidate(const ResidentLeanLog& log, std::string_view key) {
    const ResidentMetricColumn* column = log.metric_by_candidate_keys(key, key);
    if (column == nullptr || column->storage_mode != StorageMode::dense) return std::nullopt;
    return float_view(*column);
}

// Collects every problem instead of stopping at the first, so the caller sees them all at once.
SessionDiagnostics validate(const CoreSession& session, const LogIntegrityBatchRequest& request) {
    SessionDiagnostics out;
    check_request_contract(out, "log_integrity_contract_name", "log_integrity_contract_version", kLogIntegrityBatchRequestContract, "log integrity",
                           request.contract_name, request.contract_version);
    if (request.queries.empty()) {
        out.push_back(SessionDiagnostic::error("log_integrity_queries", "Log integrity analysis requires at least one query"));
    }
    // Holds views of the ids inside `request`, which outlives this set.
    std::set<std::string_view> seen;
    for (const LogIntegrityQuery& query : request.queries) {
        if (text::trim_unicode_whitespace(query.query_id).empty()) {
            out.push_back(SessionDiagnostic::error("log_integrity_query_id", "Log integrity query id is required"));
        } else if (!seen.insert(query.query_id).second) {
            out.push_back(SessionDiagnostic::error_owned("log_integrity_query_duplicate",
                                                         "Duplicate log integrity query id " + query.query_id,
                                                         query.query_id));
        }
        // Checked whatever the id looks like, so one query can add two diagnostics.
        if (session.log(query.log_handle) == nullptr) {
            out.push_back(SessionDiagnostic::error_owned("log_integrity_log_handle",
                                                         "Unknown log handle " + std::to_string(query.log_handle),
                                                         query.query_id));
        }
    }
    return out;
}

}  // namespace

// The handle must be known to the session, because the log pointer is dereferenced unchecked;
// analyze_log_integrity ensures this through validate. Deferred "sog" and "cog" columns should be
// hydrated before the call, as nothing is decoded here.
LogIntegrityQueryResult analyze_log_integrity_query(const CoreSession& session, const LogIntegrityBatchRequest& request,
                                                    const LogIntegrityQuery& query) {
    const ResidentLeanLog& log = *session.log(query.log_handle);
    LogIntegrityQueryResult out{query.query_id, query.log_handle, log.log_id, {}};
    const ResidentMetricColumn* ts = dense_core(log, "ts");
    const ResidentMetricColumn* lat = dense_core(log, "lat");
    const ResidentMetricColumn* lon = dense_core(log, "lon");
    if (ts == nullptr || lat == nullptr || lon == nullptr) {
        // The problem is recorded inside this query's result, so the batch itself still succeeds.
        out.integrity = log_integrity::log_integrity_error_result(log.length, std::string(kMissingCoreColumns));
        return out;
    }
    log_integrity::LogIntegrityInput input;
    input.timestamps = float_view(*ts);
    input.latitudes = float_view(*lat);
    input.longitudes = float_view(*lon);
    // These two are optional inputs: without them the analysis still runs on time and position.
    input.sog = dense_candidate(log, "sog");
    input.cog = dense_candidate(log, "cog");
    input.context.now_ms = request.now_ms;
    input.context.invalid_coordinate_count = 0;
    // The context takes 32 bits, so a longer log reports 4294967295 rows instead of a wrapped
    // small number.
    input.context.source_row_count = static_cast<uint32_t>(std::min<uint64_t>(log.length, 4294967295u));
    input.context.ignore_large_time_gaps = query.ignore_large_time_gaps;
    out.integrity = log_integrity::analyze_log_integrity(input);
    return out;
}

// The session is not const because hydration may fill in deferred columns.
Result<LogIntegrityBatchResult, SessionDiagnostics> analyze_log_integrity(CoreSession& session,
                                                                           const LogIntegrityBatchRequest& request) {
    if (SessionDiagnostics problems = validate(session, request); !problems.empty()) return Err{std::move(problems)};

    std::vector<MetricHydrationRef> refs;
    // Two references per query, so three queries reserve six.
    refs.reserve(request.queries.size() * 2);
    for (const LogIntegrityQuery& query : request.queries) {
        refs.push_back({query.log_handle, "sog", std::nullopt});
        refs.push_back({query.log_handle, "cog", std::nullopt});
    }
    // Must come before the analysis loop: a column still deferred has no values to view. A key the
    // log may lack is requested all the same.
    if (auto hydrated = session.ensure_logs_hydrated(refs); !hydrated) {
        SessionDiagnostics out;
        out.push_back(SessionDiagnostic::error_owned("sw2_v4_hydration_failed", std::move(hydrated).error()));
        return Err{std::move(out)};
    }

    LogIntegrityBatchResult out;
    // Read after hydration, so it is the revision the analysis below works on.
    out.model_revision = session.revisions().model_revision;
    out.results.reserve(request.queries.size());
    for (const LogIntegrityQuery& query : request.queries) {
        // One result per query, in the order of the request.
        out.results.push_back(analyze_log_integrity_query(session, request, query));
    }
    return out;
}

std::string log_integrity_batch_result_to_json_text(const LogIntegrityBatchResult& result) {
    return json::encode_text(result);
}

}  // namespace tillerwise::core::model

// The compiled codecs of the records of log_integrity_batch.hpp.
namespace tillerwise::core::json {
TW_JSON_CODECS(model::LogIntegrityBatchResult, write_text);
}  // namespace tillerwise::core::json
