#pragma once
// The time player's settings (feature "time_player"): playback speed and clip choices.

#include "json/value.hpp"

namespace tillerwise::host::time_player {

// {speed 10.0, clip {format "mp4", gif {}, mp4 {}}}.
core::json::Value default_document();
// Builds the settings fresh from what a stored value holds within the allowed speeds, formats
// and clip bounds.
core::json::Value normalize(const core::json::Value& value);

}  // namespace tillerwise::host::time_player
