#pragma once
// The media workspace document ("TillerwiseVideoMediaAssociations" 2): the video window's
// catalogue of video, photo and audio files with their sources and clock corrections, the log
// and event choices and the overlay's look. Its default, its canonical form (version-1
// documents migrated) and its checks; and the projection of the catalogue onto the session
// clock (mapped times, overlaps with the logs, the item that plays at a cursor).

#include "json/value.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::windows::media_workspace {

inline constexpr std::string_view kContractName = "TillerwiseVideoMediaAssociations";
inline constexpr uint32_t kContractVersion = 2;
inline constexpr std::size_t kMaxMediaItems = 10000;
inline constexpr std::size_t kMaxMetricKeys = 6;
// The source id of media whose source is gone.
inline constexpr std::string_view kUnassignedGroupId = "unassigned";

// The document of a user who has linked nothing yet.
json::Value defaults();
// Any JSON value into a well-formed version-2 document (a non-object gives the defaults).
json::Value normalize(const json::Value& value);
// Nothing, or the sentence of the first broken rule.
std::optional<std::string> validate(const json::Value& value);

// The elements of an array, else none.
const json::Array& items(const json::Value& value);
const json::Array& items(const json::Value* value);
// A finite JSON number as a double.
std::optional<double> number(const json::Value* value);
std::optional<double> number(const json::Value& value);
// ["sog", "vmg", "heel"].
json::Value default_metric_keys();

// ---- timeline projection ---------------------------------------------------------------------

struct LogInterval {
    std::string log_id;
    double from_ts_ms = 0.0;
    double to_ts_ms = 0.0;
};

// The recording's start on its own clock.
std::optional<double> media_start_time(const json::Value& item);
// The clock correction of the first source with that id (0 without one).
double group_offset(const json::Value& workspace, const json::Value& group_id);
// The start on the session clock.
std::optional<double> mapped_start(const json::Value& workspace, const json::Value& item);

struct PlaybackChoice {
    std::optional<double> cursor_ts_ms;  // none: the cursor is not known
    std::string video_group = "auto";
    std::string audio_group = "camera";
    std::string preferred_video_id;
    std::string preferred_audio_id;
};

// {media, activeVideoId, activeAudioId}: every item with `mappedStartTsMs`, `mappedEndTsMs`,
// `firstOverlapTsMs` and `overlapsLogs` set, in the workspace's order.
json::Value project(const json::Value& workspace, const std::vector<LogInterval>& intervals,
                    const PlaybackChoice& playback);
// The id of the item of `kind` that plays at the cursor among projected `media`, or none.
std::optional<std::string> active_item(const json::Value& workspace, const json::Array& media, std::string_view kind,
                                       double cursor, std::string_view selector, std::string_view preferred_id);

// [{key, label}] of the timeline's event filters.
json::Value timeline_event_choices();
bool timeline_event_visible(const json::Value& workspace, std::string_view category, std::string_view subtype);

}  // namespace tillerwise::core::windows::media_workspace
