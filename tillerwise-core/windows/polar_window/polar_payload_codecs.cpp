// The compiled codecs of the records of polar_payload.hpp.

#include "windows/polar_window/polar_payload.hpp"

namespace tillerwise::core {
TW_JSON_CODECS(windows::PolarWindowPayload, write_text);
}  // namespace tillerwise::core
