// The compiled codecs of the records of cross_log_recompute.hpp.

#include "analyses/cross_log_recompute/cross_log_recompute.hpp"

namespace tillerwise::core::json {
TW_JSON_CODECS(analyses::CrossLogDetachedRequest, read_text);
TW_JSON_CODECS(analyses::CrossLogDetachedResult, write_text);
}  // namespace tillerwise::core::json
