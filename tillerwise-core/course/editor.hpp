#pragma once
// The course editor: reads one race's logs, forms its working course with the mark evidence,
// and answers the races, visits, per-boat passages and legs and, for "apply" and "automatic",
// the atomic mutation batch that the client submits. It never writes to the session.

#include "base/result.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "legs/leg_rows.hpp"
#include "log_metadata/course.hpp"
#include "model/core_session.hpp"
#include "portable_state/snapshot.hpp"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tillerwise::core::course {

inline constexpr std::string_view kCourseEditorRequestContract = "TillerwiseCourseEditorRequest";
inline constexpr std::string_view kCourseEditorResultContract = "TillerwiseCourseEditorResult";

struct CourseEditorRequest {
    std::string contract_name;
    uint32_t contract_version = 0;
    std::string action;
    std::optional<std::string> race_key;
    portable_state::RevisionSnapshot expected_revisions;
    std::optional<log_metadata::Course> course;
    double wind_deg = 0;
    std::vector<json::Value> expected_sources;
    std::optional<log_metadata::Course> previous_course;
    bool discard_incompatible = false;
    std::optional<std::string> propagate_visit;
    std::optional<json::Value> recorded_position;
};

// The change series of a course-derived value series: every change, to and from missing values
// included, over the rows with a finite time.
legs::ChangeSeries reviewed_course_change_series(const std::vector<double>& values,
                                                 std::span<const double> timestamps);

// The proposal for a race without a course; `handles` in race order.
log_metadata::Course default_course_for_race(const model::CoreSession& session, const std::vector<uint64_t>& handles);

// The result document, or one English message. Only deferred track columns are decoded.
Result<json::Value> course_editor(model::CoreSession& session, const CourseEditorRequest& request);

}  // namespace tillerwise::core::course

namespace tillerwise::core::json {

template <>
struct RecordContract<course::CourseEditorRequest> {
    using T = course::CourseEditorRequest;
    static constexpr std::string_view name = "CourseEditorRequest";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("action", &T::action), field("raceKey", &T::race_key).defaulted(),
        field("expectedRevisions", &T::expected_revisions), field("course", &T::course).defaulted(),
        field("windDeg", &T::wind_deg).defaulted(), field("expectedSources", &T::expected_sources).defaulted(),
        field("previousCourse", &T::previous_course).defaulted(),
        field("discardIncompatible", &T::discard_incompatible).defaulted(),
        field("propagateVisit", &T::propagate_visit).defaulted(),
        field("recordedPosition", &T::recorded_position).defaulted());
};
TW_JSON_CODECS_EXTERN(course::CourseEditorRequest, read_text);

}  // namespace tillerwise::core::json
