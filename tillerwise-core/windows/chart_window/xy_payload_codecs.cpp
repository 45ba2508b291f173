// The compiled codecs of the records of xy_payload.hpp.

#include "windows/chart_window/xy_payload.hpp"

namespace tillerwise::core {
TW_JSON_CODECS(windows::XyRegressionStats, write_text);
TW_JSON_CODECS(windows::XyWindowPayload, write_text, to_value);
}  // namespace tillerwise::core
