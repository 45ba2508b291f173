// The compiled codecs of the records of course.hpp.

#include "log_metadata/course.hpp"

namespace tillerwise::core::json {
TW_JSON_CODECS(log_metadata::Point, read_text, read_value, to_value);
TW_JSON_CODECS(log_metadata::Geometry, read_value);
TW_JSON_CODECS(log_metadata::Course, read_text, read_value, to_value);
}  // namespace tillerwise::core::json
