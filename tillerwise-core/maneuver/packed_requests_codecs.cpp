// The compiled codecs of the records of packed_requests.hpp.

#include "maneuver/packed_requests.hpp"

namespace tillerwise::core::json {
TW_JSON_CODECS(maneuver::ManeuverTypeConfig, read_text);
TW_JSON_CODECS(maneuver::ManeuverPackedRequest, read_text, read_value);
TW_JSON_CODECS(maneuver::SailGpTransitionPackedRequest, read_text, read_value);
TW_JSON_CODECS(maneuver::SailGpInvertTimingPackedRequest, read_text, read_value);
TW_JSON_CODECS(maneuver::ManeuverRoundingPackedRequest, read_text, read_value);
}  // namespace tillerwise::core::json
