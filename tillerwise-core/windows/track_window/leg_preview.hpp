#pragma once
// Leg previews: a detached track picture of one leg of the fleet. The request is rewritten so
// that the track window draws exactly where and when the leg was sailed.

#include "diagnostics/diagnostics.hpp"
#include "json/record.hpp"
#include "model/core_session.hpp"
#include "windows/track_window/request.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tillerwise::core::windows {

struct LegPreviewMembership {
    std::string logId;
    uint64_t startIndex = 0;
    uint64_t endIndex = 0;
    double startTsMs = 0.0;
    double endTsMs = 0.0;
    bool partial = false;
};

struct LegPreviewBoat {
    std::string logId;
    std::string name;
    std::vector<track::window::TrackWindowTimeWindow> context;
};

struct LegTrackPreview {
    std::string value;
    std::string scopeLabel;
    std::vector<LegPreviewMembership> memberships;
    std::vector<LegPreviewBoat> boats;
    double startTsMs = 0.0;
    double endTsMs = 0.0;
};

// Nothing when the request names no preview (it stays untouched); the preview with the request
// rewritten; or the diagnostics of the first failed check (the request unchanged).
Result<std::optional<LegTrackPreview>, diagnostics::SessionDiagnostics> resolve_leg_track_preview(
    model::CoreSession& session, track::window::TrackWindowRequest& request);

}  // namespace tillerwise::core::windows

namespace tillerwise::core::json {

template <>
struct RecordContract<windows::LegPreviewMembership> {
    using T = windows::LegPreviewMembership;
    static constexpr std::string_view name = "TrackWindowLegPreviewMembership";
    static constexpr auto fields =
        std::make_tuple(field("logId", &T::logId), field("startIndex", &T::startIndex), field("endIndex", &T::endIndex),
                        field("startTsMs", &T::startTsMs), field("endTsMs", &T::endTsMs), field("partial", &T::partial));
};

template <>
struct RecordContract<windows::LegPreviewBoat> {
    using T = windows::LegPreviewBoat;
    static constexpr std::string_view name = "TrackWindowLegPreviewBoat";
    static constexpr auto fields =
        std::make_tuple(field("logId", &T::logId), field("name", &T::name), field("context", &T::context));
};

template <>
struct RecordContract<windows::LegTrackPreview> {
    using T = windows::LegTrackPreview;
    static constexpr std::string_view name = "TrackWindowLegPreview";
    static constexpr auto fields =
        std::make_tuple(field("value", &T::value), field("scopeLabel", &T::scopeLabel),
                        field("memberships", &T::memberships), field("boats", &T::boats),
                        field("startTsMs", &T::startTsMs), field("endTsMs", &T::endTsMs));
};
TW_JSON_CODECS_EXTERN(windows::LegTrackPreview, to_value);

}  // namespace tillerwise::core::json
