#pragma once
// The session's track source: a cheap identity of the geometry its logs would give now, and
// the packed columns of every open log for the track geometry store.

#include "track/prepared_source.hpp"

#include <string>

namespace tillerwise::core::windows {

struct TrackPreparedSourceBuild {
    std::string geometry_identity;
    track::TrackPreparedSourceRequest request;
};

// The 13 names a course or heading column is found under, course first.
inline constexpr std::string_view kTrackCourseColumnNames[] = {"cog", "gps_cog_deg"};
inline constexpr std::string_view kTrackHeadingColumnNames[] = {
    "heading_deg", "heading", "hdg", "hdgtrue", "hdg_true", "heading_true", "hdg_deg", "hdg_mag", "heading_mag", "hdt",
    "hdt_heading_true"};

}  // namespace tillerwise::core::windows
