#pragma once
// The session's effective start and finish lines as the track and start windows use them.

#include "model/core_session.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tillerwise::core::windows {

struct LineEnd {
    double lat = 0.0;
    double lon = 0.0;
};

struct ResolvedRaceLine {
    LineEnd a;  // port end
    LineEnd b;  // starboard end
    std::optional<double> gun_ms;  // start lines only
    // Start lines only: the selection's source and conflict texts, the open logs whose line
    // observations the selection uses (sorted, unique) and the open logs (session order), both
    // without the logs left out.
    std::string source;
    std::optional<std::string> conflict;
    std::vector<std::string> contributing_log_ids;
    std::vector<std::string> available_log_ids;
};

// The effective start line when its two ends have finite coordinates, with the gun time of the
// line (else `fallback_gun_ms`), as the selection gives it; `log_ids` are left out of the lists.
std::optional<ResolvedRaceLine> resolve_start_line_at(const model::CoreSession& session,
                                                      const std::set<std::string>& log_ids,
                                                      std::optional<double> fallback_gun_ms);
// The effective finish line when its two ends have finite coordinates.
std::optional<ResolvedRaceLine> resolve_finish_line(const model::CoreSession& session);

// The gun time when it counts as the log's start reference: the boat (its hull when a heading or
// course is known, else its position) lies on or behind the start line at the gun, or crosses the
// line at or after the gun. Absent whenever an input is missing. `line` is the start line in force
// (resolve_start_line_at), resolved once for all logs.
std::optional<double> track_start_line_positions(const std::optional<ResolvedRaceLine>& line,
                                                 const model::ResidentLeanLog& log);

}  // namespace tillerwise::core::windows
