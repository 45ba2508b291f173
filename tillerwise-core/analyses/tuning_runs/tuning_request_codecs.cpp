// The compiled codecs of the records of tuning_request.hpp.

#include "analyses/tuning_runs/tuning_request.hpp"

namespace tillerwise::core::json {
TW_JSON_CODECS(analyses::tuning_runs::TuningPreview, read_text);
TW_JSON_CODECS(analyses::tuning_runs::TuningRequest, read_text, to_value);
}  // namespace tillerwise::core::json
