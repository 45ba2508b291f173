// The compiled codecs of the records of detection_config.hpp.

#include "analyses/maneuver_detection/detection_config.hpp"

namespace tillerwise::core::json {
TW_JSON_CODECS(analyses::SpecialMomentDefinitionConfig, read_text, read_value);
}  // namespace tillerwise::core::json
