#pragma once
// The session's track source: a cheap identity of the geometry its logs would give now, and
// the packed columns of every open log for the track geometry store.

#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "track/prepared_source.hpp"

#include <string>
#include <string_view>

namespace tillerwise::core::model {
class CoreSession;
}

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

// "session:<instance>|geometry:<n>": changes exactly when a log, a column the track reads,
// a column's storage or the projection revision changes.
Result<std::string, diagnostics::SessionDiagnostics> track_prepared_source_identity(model::CoreSession& session);
// Whether the session's own column buffers may be read in place (by a store in this process,
// which then keeps them alive) or every column is copied into the request's buffer (to send it).
enum class TrackSourceColumns { copied, in_place };

// The identity and the track columns of every open log.
Result<TrackPreparedSourceBuild, diagnostics::SessionDiagnostics> build_track_prepared_source(
    model::CoreSession& session, TrackSourceColumns columns = TrackSourceColumns::copied);

}  // namespace tillerwise::core::windows
