#pragma once
// The integrity analysis of resident logs in one batch (`analyze_log_integrity`):
// its result records and their JSON contract. The request is model/reads/log_integrity_request.

#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "json/record.hpp"
#include "log_integrity/log_integrity.hpp"
#include "model/reads/log_integrity_request.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tillerwise::core::model {

class CoreSession;

inline constexpr std::string_view kLogIntegrityBatchResultContract = "TillerwiseLogIntegrityBatchResult";

struct LogIntegrityQueryResult {
    std::string query_id;
    uint64_t log_handle = 0;
    std::string log_id;
    log_integrity::LogIntegrityResult integrity;
    friend bool operator==(const LogIntegrityQueryResult&, const LogIntegrityQueryResult&) = default;
};

struct LogIntegrityBatchResult {
    std::string contract_name{kLogIntegrityBatchResultContract};
    uint32_t contract_version = 1;
    uint64_t model_revision = 0;
    std::vector<LogIntegrityQueryResult> results;  // query order
    diagnostics::SessionDiagnostics diagnostics;   // empty in a result
};

// One query of a validated request; the log's columns must be decoded already.
LogIntegrityQueryResult analyze_log_integrity_query(const CoreSession& session, const LogIntegrityBatchRequest& request,
                                                    const LogIntegrityQuery& query);

// The integrity analysis of resident logs; the request is refused whole with its diagnostics.
Result<LogIntegrityBatchResult, diagnostics::SessionDiagnostics> analyze_log_integrity(
    CoreSession& session, const LogIntegrityBatchRequest& request);

// The result as JSON text, keys in declaration order.
std::string log_integrity_batch_result_to_json_text(const LogIntegrityBatchResult& result);

}  // namespace tillerwise::core::model

namespace tillerwise::core::json {

template <>
struct RecordContract<model::LogIntegrityQueryResult> {
    using T = model::LogIntegrityQueryResult;
    static constexpr std::string_view name = "LogIntegrityQueryResult";
    static constexpr auto fields = std::make_tuple(field("queryId", &T::query_id), field("logHandle", &T::log_handle),
                                                   field("logId", &T::log_id), field("integrity", &T::integrity));
};

template <>
struct RecordContract<model::LogIntegrityBatchResult> {
    using T = model::LogIntegrityBatchResult;
    static constexpr std::string_view name = "LogIntegrityBatchResult";
    static constexpr auto fields =
        std::make_tuple(field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
                        field("modelRevision", &T::model_revision), field("results", &T::results),
                        field("diagnostics", &T::diagnostics));
};
TW_JSON_CODECS_EXTERN(model::LogIntegrityBatchResult, write_text);

}  // namespace tillerwise::core::json
