// The compiled codecs of the records of start_window_request.hpp.

#include "windows/start_window/start_window_request.hpp"

TW_JSON_CODECS(tillerwise::core::windows::StartWindowRequest, read_text, read_value);
