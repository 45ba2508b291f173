#pragma once
// The legs that the last leg calculation shared between the logs of one day, as the selection
// reads them. Disabled until a leg calculation with shared-day legs fills it.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tillerwise::core::session {

struct SharedDayLegEpisodeEntry {
    std::string log_id;
    uint64_t start_row = 0;
    uint64_t end_row = 0;  // exclusive
    friend bool operator==(const SharedDayLegEpisodeEntry&, const SharedDayLegEpisodeEntry&) = default;
};

struct SharedDayLegEpisode {
    std::string id;  // "day:<episode key>"
    std::vector<SharedDayLegEpisodeEntry> entries;
    friend bool operator==(const SharedDayLegEpisode&, const SharedDayLegEpisode&) = default;
};

struct SharedLeg {
    std::string kind;  // "upwind", "downwind", "offset", ...
    uint64_t start_row = 0;
    uint64_t end_row = 0;  // exclusive
    friend bool operator==(const SharedLeg&, const SharedLeg&) = default;
};

struct SharedDayLegState {
    bool enabled = false;
    std::vector<SharedDayLegEpisode> episodes;
    std::map<std::string, std::vector<SharedLeg>, std::less<>> legs_by_log;
    friend bool operator==(const SharedDayLegState&, const SharedDayLegState&) = default;
};

}  // namespace tillerwise::core::session
