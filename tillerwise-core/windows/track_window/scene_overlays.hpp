#pragma once
// Scene overlays of a log that depend on stored detections or on the selection: the
// offset-mark episodes of the developer overlay and the rounding scope of the podium.

#include "model/resident_log.hpp"
#include "model/selection_request.hpp"
#include "windows/track_window/request.hpp"
#include "windows/track_window/scene_context.hpp"

#include <set>
#include <span>
#include <string>
#include <vector>

namespace tillerwise::core::windows {

// The WW mark, offset mark and connector lines of the log's stored offset-mark episodes; ids in
// `seen` are skipped and new ones added.
void collect_offset_mark_episodes(const model::ResidentLeanLog& log, const track::window::TrackWindowRequest& request,
                                  std::set<std::string>& seen,
                                  std::vector<track::window::TrackWindowLineOverlay>& lines);

// The time the boat needed from the entry to the exit level of one selected rounding cut.
track::window::TrackLegPodiumScope rounding_overlays(const model::ResidentLeanLog& log,
                                                     const track::window::TrackWindowRequest& request,
                                                     std::span<const uint32_t> row_ranges,
                                                     const model::SelectionRoundingCutPosition& cut);

}  // namespace tillerwise::core::windows
