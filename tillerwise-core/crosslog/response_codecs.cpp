// The compiled codecs of the records of response.hpp.

#include "crosslog/response.hpp"

namespace tillerwise::core::json {
TW_JSON_CODECS(crosslog::CrossLogDerivedProfile, to_value);
TW_JSON_CODECS(crosslog::CrossLogDerivedPackedResponse, read_text, write_text);
}  // namespace tillerwise::core::json
