// The compiled codecs of the records of log_integrity_request.hpp.

#include "model/reads/log_integrity_request.hpp"

namespace tillerwise::core::json {
TW_JSON_CODECS(model::LogIntegrityQuery, read_text);
TW_JSON_CODECS(model::LogIntegrityBatchRequest, read_text, read_value);
}  // namespace tillerwise::core::json
