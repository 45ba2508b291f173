// The compiled codecs of the records of policy.hpp.

#include "sw2_v4/policy.hpp"

namespace tillerwise::core::json {
TW_JSON_CODECS(sw2_v4::Sw2V4WritePolicy, read_text, read_value);
TW_JSON_CODECS(sw2_v4::Sw2V4EncodeResult, to_value);
}  // namespace tillerwise::core::json
