// The compiled codecs of the records of start_window_payload.hpp.

#include "windows/start_window/start_window_payload.hpp"

namespace tillerwise::core::json {
TW_JSON_CODECS(windows::StartWindowPayload, write_text, to_value);
}  // namespace tillerwise::core::json
