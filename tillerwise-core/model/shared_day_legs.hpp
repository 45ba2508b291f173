#pragma once
// The shared-day legs state of the session: the legs that the last leg calculation shared between
// the logs of one day, as the selection reads them, the last shared-day result and the day-leg
// detection cache. Disabled until a leg calculation with shared-day legs fills it; a leg
// calculation replaces it whole, and only when it succeeds.

#include "model/shared_day_records.hpp"

#include <cstdint>
#include <optional>
#include <map>
#include <string>
#include <vector>

namespace tillerwise::core::model {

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
    std::string kind;  // compared ignoring case: "Upwind", "Downwind", ...
    uint64_t start_row = 0;
    uint64_t end_row = 0;  // exclusive
    friend bool operator==(const SharedLeg&, const SharedLeg&) = default;
};

struct SharedDayLegState {
    bool enabled = false;
    std::vector<SharedDayLegEpisode> episodes;
    std::map<std::string, std::vector<SharedLeg>, std::less<>> legs_by_log;
    // The last shared-day result (absent until a calculation with shared-day legs succeeds).
    std::optional<SharedDayLegs> last_result;
    DayLegDetectionCache detection_cache;
    friend bool operator==(const SharedDayLegState&, const SharedDayLegState&) = default;
};

}  // namespace tillerwise::core::model
