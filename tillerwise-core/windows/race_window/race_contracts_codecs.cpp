// The compiled codecs of the records of race_contracts.hpp.

#include "windows/race_window/race_contracts.hpp"

namespace tillerwise::core::json {
TW_JSON_CODECS(windows::RaceWindowRequest, read_text, read_value);
TW_JSON_CODECS(windows::RaceWindowPayload, write_text);
}  // namespace tillerwise::core::json
