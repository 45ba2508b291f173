#pragma once
// The request of the batch integrity analysis of resident logs and its JSON contract. The
// contract name, version and queries are checked by the analysis that receives it.

#include "json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tillerwise::core::model {

inline constexpr std::string_view kLogIntegrityBatchRequestContract = "TillerwiseLogIntegrityBatchRequest";

struct LogIntegrityQuery {
    std::string query_id;
    uint64_t log_handle = 0;
    bool ignore_large_time_gaps = false;
    friend bool operator==(const LogIntegrityQuery&, const LogIntegrityQuery&) = default;
};

struct LogIntegrityBatchRequest {
    std::string contract_name;
    uint32_t contract_version = 0;
    std::optional<double> now_ms;  // the present, ms since the epoch; none: no present time
    std::vector<LogIntegrityQuery> queries;
    friend bool operator==(const LogIntegrityBatchRequest&, const LogIntegrityBatchRequest&) = default;
};

}  // namespace tillerwise::core::model

namespace tillerwise::core::json {

template <>
struct RecordContract<model::LogIntegrityQuery> {
    using T = model::LogIntegrityQuery;
    static constexpr std::string_view name = "LogIntegrityQuery";
    static constexpr auto fields =
        std::make_tuple(field("queryId", &T::query_id), field("logHandle", &T::log_handle),
                        field("ignoreLargeTimeGaps", &T::ignore_large_time_gaps).defaulted());
};
TW_JSON_CODECS_EXTERN(model::LogIntegrityQuery, read_text);

// `nowMs` may be absent in the object form; the array form needs its element (null: none).
template <>
struct RecordContract<model::LogIntegrityBatchRequest> {
    using T = model::LogIntegrityBatchRequest;
    static constexpr std::string_view name = "LogIntegrityBatchRequest";
    static constexpr auto fields =
        std::make_tuple(field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
                        field("nowMs", &T::now_ms), field("queries", &T::queries));
};
TW_JSON_CODECS_EXTERN(model::LogIntegrityBatchRequest, read_text, read_value);

}  // namespace tillerwise::core::json
