// The compiled codecs of the records of leg_calculation.hpp.

#include "analyses/leg_calculation/leg_calculation.hpp"

namespace tillerwise::core::json {
TW_JSON_CODECS(analyses::LegCalculationRequest, read_text);
TW_JSON_CODECS(analyses::LegCalculationLogOutput, write_text);
TW_JSON_CODECS(analyses::LegCalculationResult, write_text);
}  // namespace tillerwise::core::json
