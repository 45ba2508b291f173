#pragma once
// Along-wind gaps between boats' current positions, for the progress lines of the track map.

#include <cstdint>
#include <string>
#include <vector>

namespace tillerwise::core::track::progress_gaps {

struct ProgressRow {
    uint32_t logIndex = 0;
    double y = 0.0;  // along-wind position, metres
    bool focus = false;
    bool leaderLine = false;
};

struct ProgressGap {
    uint32_t firstLogIndex = 0;
    uint32_t secondLogIndex = 0;
    double meters = 0.0;
    std::string label;  // whole metres, "12 m"
    friend bool operator==(const ProgressGap&, const ProgressGap&) = default;
};

// Every pair when at most three logs are visible; else only pairs that hold a focus boat (with
// another focus boat or the leader-line boat). Nothing without progress lines.
std::vector<ProgressGap> progress_gaps(const std::vector<ProgressRow>& rows, uint64_t visible_count, bool has_lines);

}  // namespace tillerwise::core::track::progress_gaps
