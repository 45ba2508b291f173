// The compiled codecs of the records of graph_payload.hpp.

#include "windows/chart_window/graph_payload.hpp"

namespace tillerwise::core {
TW_JSON_CODECS(windows::GraphWindowPayload, write_text);
}  // namespace tillerwise::core
