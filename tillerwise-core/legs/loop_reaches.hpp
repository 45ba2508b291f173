#pragma once
// Loop reaches of outer/inner loop courses: the reaches right after some windward roundings and
// the final reach to the finish, found fleet by fleet from the boats' tracks and marked as reach
// (leg kind 2) in the records' leg_kind and upwindleg series.

#include "legs/leg_source_record.hpp"

#include <cstddef>
#include <optional>
#include <vector>

namespace tillerwise::core::legs {

// One upwind-to-downwind turn: the first upwind row, the first downwind row, one past the last
// downwind row.
struct TurnSpan {
    std::size_t upwind_start = 0;
    std::size_t turn = 0;
    std::size_t downwind_end = 0;
    friend bool operator==(const TurnSpan&, const TurnSpan&) = default;
};

// One boat's estimate of a reach: the mark where it ends (wind frame), its rows
// [start_row, end_row) and a shape score (lower is better).
struct ReachCandidate {
    std::size_t log = 0;  // record index
    double mark_u = 0;
    double mark_v = 0;
    std::size_t start_row = 0;
    std::size_t end_row = 0;
    double score = 0;
};

// Marks the loop reaches in place; records of other courses and SailGP records are untouched.
void detect_loop_reaches(std::vector<LegSourceRecord>& records, double wind_deg, double min_loop_reach_length_m);

std::vector<TurnSpan> upwind_to_downwind_turns(const std::vector<double>& leg_kind);
// The reach that begins or ends at the turn's rounding, with `log` left 0.
std::optional<ReachCandidate> loop_reach_candidate(const LegSourceRecord& record, const TurnSpan& span,
                                                   double wind_deg, double min_length_m);
// The reach from the last downwind run (from `run_start`) to the last row with a leg kind.
std::optional<ReachCandidate> final_reach_candidate(const LegSourceRecord& record, std::size_t run_start,
                                                    std::size_t last_row, double wind_deg, double min_length_m);

}  // namespace tillerwise::core::legs
