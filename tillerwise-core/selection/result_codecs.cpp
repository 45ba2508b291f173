// The compiled codecs of the records of result.hpp.

#include "selection/result.hpp"

namespace tillerwise::core::json {
TW_JSON_CODECS(selection::SelectionResult, write_text);
TW_JSON_CODECS(selection::SelectionProjectionResult, write_text);
}  // namespace tillerwise::core::json
