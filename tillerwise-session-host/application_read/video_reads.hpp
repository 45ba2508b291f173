#pragma once
// The video window's application reads: the media workspace edit plans ("video-media"), the
// playback projection with previous, next and open targets ("video-playback") and the time
// range history ("video-range-history").

#include "base/result.hpp"
#include "json/value.hpp"

namespace tillerwise::host::application_read {

// A plan {changed, value, expectedRevision}, or the normalised document for "normalize". A plan
// that changes the catalogue carries `catalogRevision` = `expectedRevision` + 1.
core::Result<core::json::Value> video_media(const core::json::Value& request);
core::Result<core::json::Value> video_playback(const core::json::Value& request);
core::Result<core::json::Value> video_range_history(const core::json::Value& request);

}  // namespace tillerwise::host::application_read
