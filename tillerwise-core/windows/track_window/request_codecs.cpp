// The compiled codecs of the records of request.hpp.

#include "windows/track_window/request.hpp"

namespace tillerwise::core {
TW_JSON_CODECS(track::window::TrackWindowWorkspaceOverlays, write_text);
TW_JSON_CODECS(track::window::TrackWindowRequest, read_text, to_value);
}  // namespace tillerwise::core
