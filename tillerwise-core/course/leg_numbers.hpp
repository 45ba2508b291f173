#pragma once
// One boat's legs numbered by the course it sailed, and its passages of reviewed gates as gate
// events that replace the detected ones.

#include "base/result.hpp"
#include "course/model.hpp"
#include "json/value.hpp"
#include "model/resident_log.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::course {

struct CourseLegNumbers {
    std::vector<double> leg_numbers;
    std::vector<double> kind_codes;
    std::vector<double> upwind_leg_codes;
    std::vector<BoatPassage> passages;
};

struct Origin {
    double lat = 0;
    double lon = 0;
};

// The "legList" annotation, or an empty list.
std::vector<json::Value> committed_leg_list(const model::ResidentLeanLog& log);
// One value per row, NaN where the row has no finite value; empty without the column.
std::vector<double> log_column_values(const model::ResidentLeanLog& log, std::string_view key);
// Rows with finite latitude, longitude and time, in order.
std::vector<TrackSample> course_track(const model::ResidentLeanLog& log);
// {"x", "y", "lat", "lon"}: metres east and north of the origin.
json::Value local_xy_object(const Origin& origin, double mx, double my, double lat, double lon);

std::optional<double> leg_end_time(const std::vector<json::Value>& leg_rows, uint64_t leg_no, std::string_view kind);

// "course:<raceStartTime>:<raceNumber or all>:<visit id>".
std::string course_gate_event_id(const model::ResidentLeanLog& log, const std::string& visit_id);

Result<CourseLegNumbers> course_leg_numbers(const model::ResidentLeanLog& log, const log_metadata::Course& course,
                                            const std::vector<json::Value>& leg_rows, double wind_deg);
std::vector<json::Value> course_gate_assignments(const model::ResidentLeanLog& log, const log_metadata::Course& course,
                                                 const std::vector<BoatPassage>& passages,
                                                 std::optional<Origin> origin, double wind_deg);
// Drops the boat's events for the gates whose position the course has reviewed.
void course_visit_entries(std::vector<json::Value>& events, std::string_view log_id, const log_metadata::Course& course);
void merge_gate_assignments(std::vector<json::Value>& events, std::string_view log_id,
                            std::vector<json::Value> new_events);

}  // namespace tillerwise::core::course
