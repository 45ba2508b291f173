// The compiled codecs of the records of session_info.hpp.

#include "session_info.hpp"

namespace tillerwise::core::json {
TW_JSON_CODECS(host::CoreSessionInfo, write_text);
TW_JSON_CODECS(host::CoreSessionLifecycleResult, write_text);
}  // namespace tillerwise::core::json
