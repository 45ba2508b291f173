// The compiled codecs of the records of payloads.hpp.

#include "observability/payloads.hpp"

TW_JSON_CODECS(tillerwise::shell::observability::HeartbeatPayload, read_text, read_value);
TW_JSON_CODECS(tillerwise::shell::observability::StallMarkerPayload, read_text, read_value);
