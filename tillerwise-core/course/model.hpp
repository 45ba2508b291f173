#pragma once
// The visits a course implies, its validation, the comparison of two versions, the copy of a
// placed position to later visits, and the search for one boat's passage of one visit.

#include "base/result.hpp"
#include "log_metadata/course.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tillerwise::core::course {

inline constexpr std::string_view kUnsupportedCourse = "Choose a supported course, 1\u201312 laps and finish.";

struct Visit {
    std::string id;
    std::string mark_id;
    std::string label;
    std::string kind;      // "line", "mark", "gate"
    std::string incoming;  // "prestart", "upwind", "downwind", "reach", "offset"
    uint32_t lap = 0;

    static Visit make(std::string mark_id, uint32_t lap, std::string kind, std::string incoming,
                      std::string_view label_base);
    friend bool operator==(const Visit&, const Visit&) = default;
};

struct BoatPassage {
    std::string visit_id;
    std::optional<double> ts;
    std::vector<double> candidates;
    std::string status = "review-needed";
    std::string issue;
    std::optional<std::string> gate_member;
    friend bool operator==(const BoatPassage&, const BoatPassage&) = default;
};

struct TrackSample {
    double lat = 0;
    double lon = 0;
    double ts = 0;
};

// The course of a request that carries none.
log_metadata::Course default_course();

Result<std::vector<Visit>> course_visits(const log_metadata::Course& course);
Status<std::string> validate_course(const log_metadata::Course& course);
// Ids of this course's edited visits that `other` cannot take over, in this course's order.
Result<std::vector<std::string>> incompatible_edits(const log_metadata::Course& course, const log_metadata::Course& other);
// Copies the position of `visit_id` to the later visits of the same mark; their ids.
Result<std::vector<std::string>> propagate_position(log_metadata::Course& course, const std::string& visit_id);

// Metres on a local plane, the cosine taken at p's latitude.
double distance(const log_metadata::Point& p, const log_metadata::Point& q);

BoatPassage passage(const Visit& visit, const log_metadata::Geometry* position, const std::vector<TrackSample>& track,
                    std::optional<double> confirmed_ts, double from, double to, double wind_deg);

}  // namespace tillerwise::core::course
