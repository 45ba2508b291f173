/*
 * Pairs the boats' rows and reports the along-wind distance of each pair with a text label. Rows
 * are narrowed to candidates first, and pairs come out in row order, the earlier row first.
 */
#include "track/progress_gaps/progress_gaps.hpp"

#include <cstdio>

#include <cmath>

namespace tillerwise::core::track::progress_gaps {

namespace {

std::string metres_label(double meters) {
    // Halves round up, so 12.5 shows as 13, where %.0f alone commonly gives 12.
    const double whole = std::floor(meters + 0.5);
    char digits[32];
    const int n = std::snprintf(digits, sizeof digits, "%.0f", whole);
    return std::string(digits, n > 0 ? static_cast<std::size_t>(n) : 0) + " m";
}

}  // namespace

std::vector<ProgressGap> progress_gaps(const std::vector<ProgressRow>& rows, uint64_t visible_count, bool has_lines) {
    std::vector<ProgressGap> gaps;
    if (!has_lines) return gaps;
    const bool crowded = visible_count > 3;
    std::vector<const ProgressRow*> candidates;
    for (const ProgressRow& row : rows) {
        // Crowding follows the caller's visible_count, not rows.size(); the pair test below still
        // has to drop two rows that merely both have leaderLine.
        if (!crowded || row.focus || row.leaderLine) candidates.push_back(&row);
    }
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        for (std::size_t j = i + 1; j < candidates.size(); ++j) {
            const ProgressRow& a = *candidates[i];
            const ProgressRow& b = *candidates[j];
            if (!std::isfinite(a.y) || !std::isfinite(b.y)) continue;
            if (crowded && !((a.focus && b.focus) || (a.focus && b.leaderLine) || (b.focus && a.leaderLine))) continue;
            const double meters = std::fabs(a.y - b.y);
            if (!std::isfinite(meters)) continue;
            gaps.push_back({a.logIndex, b.logIndex, meters, metres_label(meters)});
        }
    }
    return gaps;
}

}  // namespace tillerwise::core::track::progress_gaps
