// The compiled codecs of the records of request.hpp.

#include "crosslog/request.hpp"

namespace tillerwise::core::json {
TW_JSON_CODECS(crosslog::CrossLogDerivedPackedRequest, read_text, read_value, write_text);
}  // namespace tillerwise::core::json
