#pragma once
// The course geometry of the experimental detector (local distances, line projections and
// crossings, the start line, the course axis, turns, visits and pooled regions) and the boat
// cut built from it (lap fitting, finish and cut boundaries).

#include "analyses/vkx_race_cut_shared/records.hpp"
#include "log_metadata/finish_gap.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tillerwise::core::analyses::vkx_race_cut::experimental {

// One boat's columns (ms and degrees, NaN where a row holds no finite value).
struct ExperimentalTrack {
    std::vector<double> ts;
    std::vector<double> lat;
    std::vector<double> lon;
    std::size_t size() const { return std::min({ts.size(), lat.size(), lon.size()}); }
};

struct LineProjection {
    std::size_t index = 0;
    double ts = 0;
    double along = 0;
    double across = 0;
};

struct LineCrossing {
    double ts = 0;
    std::size_t index = 0;  // the later sample
    double fraction = 0;
};

struct CourseAxisTurn {
    std::size_t index = 0;
    double ts = 0;
    double along = 0;
    double across = 0;
    bool windward = false;
};

double local_distance_m(double lat1, double lon1, double lat2, double lon2);
double line_length_local_m(const log_metadata::RaceCutLine& line);
std::optional<LineProjection> project_onto_line(const ExperimentalTrack& track, const log_metadata::RaceCutLine& line,
                                                std::size_t index, double sign);
// mode 0: onto the course side; mode 1: downwind.
std::vector<LineCrossing> find_line_crossings(const ExperimentalTrack& track, const log_metadata::RaceCutLine& line,
                                              int mode, double sign, double from_ts, double to_ts);
double first_leg_progress(const ExperimentalTrack& track, const log_metadata::RaceCutLine& line, double gun_ts);
std::vector<LineProjection> reduced_track(const ExperimentalTrack& track, const log_metadata::RaceCutLine& start_line,
                                          double sign, double gun_ts, double horizon);
std::vector<CourseAxisTurn> course_axis_turns(const std::vector<LineProjection>& reduced);

// What one boat cut needs of its race.
struct BoatCutContext {
    double gun = 0;
    double next_gun = 0;  // +inf when unbounded
    double prestart_ms = 0;
    double post_ms = 0;
    double sign = 1;
    std::optional<log_metadata::RaceCutLine> start_line;
    std::optional<log_metadata::RaceCutLine> finish_line;
    const ExperimentalRaceCutOptions* options = nullptr;
};

// The cut of one boat of a race, without the race-wide evidence and reasons.
ExperimentalBoatCut build_boat_cut(const BoatCutContext& race, const ExperimentalTrack& track, std::string cut_id,
                                   uint64_t handle, const std::string& log_id, const std::string& label);

// Pools the visits of the race's cuts into regions and adds the shared-region evidence.
std::vector<json::Value> pool_candidate_regions(std::vector<ExperimentalBoatCut>& cuts);

}  // namespace tillerwise::core::analyses::vkx_race_cut::experimental
