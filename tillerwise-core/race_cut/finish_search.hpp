#pragma once
// Where a boat's race ends: crossings of a start or finish line, crossings of the reference
// boat's upwind distance, the pick among candidates relative to the end time, and the check
// that hands a finish inside a recording gap to the gap estimate.

#include "log_metadata/finish_gap.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tillerwise::core::model {
struct ResidentLeanLog;
}

namespace tillerwise::core::race_cut {

struct RaceCutCrossing {
    double time = 0;
    std::size_t row = 0;  // the later of the two samples of the crossing
    int8_t direction = 0;
    friend bool operator==(const RaceCutCrossing&, const RaceCutCrossing&) = default;
};

// The local frame of a line: origin at its mean position, metres per degree at its mean latitude.
struct RaceCutLineFrame {
    double lat0 = 0;
    double lon0 = 0;
    double m_lon = 0;
    double m_lat = 0;
};
RaceCutLineFrame race_cut_line_frame(const log_metadata::RaceCutLine& line);

// Finite ends within range, neither at (0, 0), more than 1e-6 m apart.
bool race_cut_line_is_usable(const log_metadata::RaceCutLine& line);

// 0 at the starboard end, 1 at the port end; NaN for a degenerate line.
double segment_parameter(const log_metadata::RaceCutLine& line, const RaceCutLineFrame& frame, double lat, double lon);

std::vector<RaceCutCrossing> find_race_cut_line_crossings(std::span<const double> ts, std::span<const double> lat,
                                                          std::span<const double> lon, const log_metadata::RaceCutLine& line,
                                                          std::string_view geometry_mode);
std::vector<RaceCutCrossing> find_threshold_crossings(std::span<const double> ts, std::span<const double> values,
                                                      double threshold);

std::optional<RaceCutCrossing> pick_crossing(double x, std::span<const RaceCutCrossing> candidates,
                                             std::string_view line_mode, std::string_view direction_filter);
std::optional<RaceCutCrossing> pick_directed_crossing(double x, std::span<const RaceCutCrossing> candidates,
                                                      std::string_view line_mode, std::string_view line_direction,
                                                      int reference_direction);
// Candidates with start < time <= scope end, order kept.
std::vector<RaceCutCrossing> retain_crossings_in_scope(std::span<const RaceCutCrossing> candidates, double start,
                                                       double scope_end);

// The finite value nearest in time to `x` among the rows within `window` of x's row.
std::optional<double> value_nearest_in_time(std::span<const double> ts, std::span<const double> values,
                                            std::size_t window, double x);
// +1 or -1 between rows k - 1 and k; none for a flat, unordered or non-finite pair.
std::optional<int> direction_between(std::span<const double> ts, std::span<const double> values, std::size_t k);
std::optional<int> reference_direction_at(std::span<const double> ts, std::span<const double> values, double x);

// The recording gap between rows k - 1 and k in which the finish time `x` falls, estimated from
// the log's positions around it.
std::optional<log_metadata::RaceCutFinishGap> finish_gap_for_crossing(std::span<const double> ts, const model::ResidentLeanLog& log,
                                                        std::span<const log_metadata::RaceCutGapDecision> decisions, std::size_t k,
                                                        double x);

}  // namespace tillerwise::core::race_cut
