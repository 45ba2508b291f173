/*
 * Holds the plain data records and JSON field tables for one request and its answer. A
 * CompassWindowRequest goes with a session into prepare_compass_window, which gives back either a
 * filled CompassWindowPayload or an error text. Inside the payload the records refer to each other
 * by number: points name a run and a sector, and runs name their sectors. Each RecordContract
 * below ties members to their JSON keys, so a member added to a record needs an entry there as
 * well before it can travel.
 */
#pragma once
// The compass window: one log's heading channel checked against its course over ground. Steady
// sailing is cut into runs, the heading - COG difference is measured per run and per 30-degree
// heading sector, and port and starboard runs sailed at the same wind angle are paired: leeway
// changes sign with the tack, so a difference that keeps its sign on both tacks points at the
// compass. The verdict comes with its evidence and plain-language reasons.

#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "json/record.hpp"
#include "model/core_session.hpp"
#include "portable_state/snapshot.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::windows {

inline constexpr std::string_view kCompassWindowRequestContract = "TillerwiseCompassWindowRequest";
inline constexpr std::string_view kCompassWindowPayloadContract = "TillerwiseCompassWindowPayload";
// Five times the 12000 that a request starts with. The request member is a plain integer and can
// hold a larger number, so the type itself does not keep this bound.
inline constexpr uint64_t kCompassMaxPoints = 60000;

namespace compass_window {
// Handed by address to defaulted_by in the request's field table, while CompassWindowRequest
// spells the same text in its member initialiser. The two must stay equal, or a request built in
// code and one read from JSON without the key would differ.
std::string default_scope();  // "whole-log"
std::string default_mode();   // "all"
}  // namespace compass_window

// A request built in code starts with an empty contract name and version 0, unlike the payload,
// which fills in its own, so the caller has to set both.
struct CompassWindowRequest {
    std::string contract_name;
    uint32_t contract_version = 0;
    std::string log_id;
    std::string range_scope = "whole-log";
    std::string sailing_mode = "all";
    // This 4.0 and the 12000 of max_points are repeated in the field table below; change both
    // places together.
    double minimum_speed_kn = 4.0;
    std::optional<double> wind_angle_deg;
    std::optional<std::string> wind_source;
    // Three states: absent, false and true. The payload holds a plain bool, so the absent case has
    // to be settled before the answer is filled.
    std::optional<bool> wind_independent;
    std::optional<std::string> heading_key;
    uint64_t max_points = 12000;
    friend bool operator==(const CompassWindowRequest&, const CompassWindowRequest&) = default;
};

struct CompassSector {
    uint64_t index = 0;
    double start_deg = 0;
    double end_deg = 0;
    // Empty means there is no median, which is different from 0, a real result where heading and
    // course agree.
    std::optional<double> median_difference_deg;
    std::optional<double> spread_deg;
    // Minutes here, but seconds in CompassRun: a run of 90 accepted seconds counts as 1.5 minutes.
    double accepted_minutes = 0;
    uint64_t run_count = 0;
    friend bool operator==(const CompassSector&, const CompassSector&) = default;
};

struct CompassRun {
    uint64_t id = 0;
    // Milliseconds in a double stay exact for whole numbers up to 2^53, far beyond present-day
    // Unix times of about 1.7e12.
    double start_ms = 0;
    double end_ms = 0;
    double accepted_seconds = 0;
    double speed_kn = 0;
    double cog_deg = 0;
    double heading_deg = 0;
    // Recomputing this from the two directions needs a wrap across north: heading 5 and course 355
    // are 10 degrees apart, although plain subtraction gives -350.
    double difference_deg = 0;
    // An absolute angle has lost its side, so 40 degrees to port and 40 to starboard look the same
    // here; only tack tells them apart.
    std::optional<double> absolute_wind_angle_deg;
    // Starts as an empty string, which is none of the three listed values, so whoever builds a run
    // must set it.
    std::string tack;  // "port", "starboard", "unknown"
    uint64_t sector_index = 0;
    std::vector<uint64_t> sector_indices;
    friend bool operator==(const CompassRun&, const CompassRun&) = default;
};

struct CompassPoint {
    double timestamp_ms = 0;
    double cog_deg = 0;
    double heading_deg = 0;
    double speed_kn = 0;
    std::optional<double> cog_wind_angle_deg;
    std::optional<double> heading_wind_angle_deg;
    // Neither this nor sector_index is optional, and both start at 0, so an unset link cannot be
    // told from a real 0.
    uint64_t run_id = 0;
    uint64_t sector_index = 0;
    friend bool operator==(const CompassPoint&, const CompassPoint&) = default;
};

struct CompassSymmetry {
    // The part that keeps its sign on both tacks. For example, differences of 5 and 1 degrees
    // share 3, and the remaining 2 changes sign with the tack as leeway does.
    std::optional<double> common_component_deg;
    std::optional<double> sign_agreement;
    uint64_t pair_count = 0;
    friend bool operator==(const CompassSymmetry&, const CompassSymmetry&) = default;
};

struct CompassChartPreparation {
    double top_scale_kn = 0;
    // Zero until filled, so code that divides by the step must check it first.
    double ring_step_kn = 0;
    std::vector<double> ring_values_kn;
    friend bool operator==(const CompassChartPreparation&, const CompassChartPreparation&) = default;
};

struct CompassWindowPayload {
    // The braces matter: a std::string is built from a string_view only by an explicit
    // constructor, so an initialiser written with an equals sign would not compile.
    std::string contract_name{kCompassWindowPayloadContract};
    uint32_t contract_version = 1;
    portable_state::RevisionSnapshot revisions;
    portable_state::LeanLogRevisions log_revisions;
    std::string resident_identity;
    uint64_t model_revision = 0;
    uint64_t selection_revision = 0;
    std::string log_id;
    std::string title;
    std::string range_scope;
    std::string sailing_mode;
    double minimum_speed_kn = 0;
    std::optional<std::string> heading_key;
    std::optional<double> wind_angle_deg;
    std::string wind_source;
    bool wind_independent = false;
    std::string assessment;
    std::string assessment_text;
    std::vector<std::string> reasons;
    double accepted_minutes = 0;
    // Stored apart from the runs list, and nothing in this type ties the two together; the same
    // holds for matched_pair_count and symmetry.pair_count.
    uint64_t run_count = 0;
    uint64_t matched_pair_count = 0;
    double directional_coverage_deg = 0;
    std::vector<CompassSector> sectors;
    std::vector<CompassRun> runs;
    std::vector<CompassPoint> points;
    CompassSymmetry symmetry;
    CompassChartPreparation chart_preparation;
    diagnostics::SessionDiagnostics diagnostics;
    // Compares the revisions and diagnostics too, so two payloads with identical findings but
    // different revisions are unequal. A NaN in a double member makes a payload unequal even to
    // itself.
    friend bool operator==(const CompassWindowPayload&, const CompassWindowPayload&) = default;
};

// The payload, or the first problem as one English text (a refused request, a log that is not
// open, a hydration failure). The only change to the session is the hydration of the log's
// heading, course, speed, time, position and wind columns.
Result<CompassWindowPayload, std::string> prepare_compass_window(model::CoreSession& session,
                                                                 const CompassWindowRequest& request);

}  // namespace tillerwise::core::windows

namespace tillerwise::core::json {

template <>
struct RecordContract<windows::CompassWindowRequest> {
    using T = windows::CompassWindowRequest;
    static constexpr std::string_view name = "CompassWindowRequest";
    // The contract name, version and log id carry no default, unlike the other keys. Renaming a
    // member breaks the build here, but editing a quoted key compiles and changes the JSON format
    // unnoticed.
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("logId", &T::log_id), field("rangeScope", &T::range_scope).defaulted_by(&windows::compass_window::default_scope),
        field("sailingMode", &T::sailing_mode).defaulted_by(&windows::compass_window::default_mode),
        field("minimumSpeedKn", &T::minimum_speed_kn).defaulted(4.0),
        field("windAngleDeg", &T::wind_angle_deg).defaulted(), field("windSource", &T::wind_source).defaulted(),
        field("windIndependent", &T::wind_independent).defaulted(), field("headingKey", &T::heading_key).defaulted(),
        field("maxPoints", &T::max_points).usize().defaulted(uint64_t{12000}));
};
TW_JSON_CODECS_EXTERN(windows::CompassWindowRequest, read_text);

template <>
struct RecordContract<windows::CompassSector> {
    using T = windows::CompassSector;
    static constexpr std::string_view name = "CompassSector";
    static constexpr auto fields = std::make_tuple(
        field("index", &T::index), field("startDeg", &T::start_deg), field("endDeg", &T::end_deg),
        field("medianDifferenceDeg", &T::median_difference_deg), field("spreadDeg", &T::spread_deg),
        field("acceptedMinutes", &T::accepted_minutes), field("runCount", &T::run_count));
};

template <>
struct RecordContract<windows::CompassRun> {
    using T = windows::CompassRun;
    static constexpr std::string_view name = "CompassRun";
    static constexpr auto fields = std::make_tuple(
        field("id", &T::id), field("startMs", &T::start_ms), field("endMs", &T::end_ms),
        field("acceptedSeconds", &T::accepted_seconds), field("speedKn", &T::speed_kn), field("cogDeg", &T::cog_deg),
        field("headingDeg", &T::heading_deg), field("differenceDeg", &T::difference_deg),
        field("absoluteWindAngleDeg", &T::absolute_wind_angle_deg), field("tack", &T::tack),
        field("sectorIndex", &T::sector_index), field("sectorIndices", &T::sector_indices));
};

template <>
struct RecordContract<windows::CompassPoint> {
    using T = windows::CompassPoint;
    static constexpr std::string_view name = "CompassPoint";
    static constexpr auto fields = std::make_tuple(
        field("timestampMs", &T::timestamp_ms), field("cogDeg", &T::cog_deg), field("headingDeg", &T::heading_deg),
        field("speedKn", &T::speed_kn), field("cogWindAngleDeg", &T::cog_wind_angle_deg),
        field("headingWindAngleDeg", &T::heading_wind_angle_deg), field("runId", &T::run_id),
        field("sectorIndex", &T::sector_index));
};

template <>
struct RecordContract<windows::CompassSymmetry> {
    using T = windows::CompassSymmetry;
    static constexpr std::string_view name = "CompassSymmetry";
    static constexpr auto fields =
        std::make_tuple(field("commonComponentDeg", &T::common_component_deg),
                        field("signAgreement", &T::sign_agreement), field("pairCount", &T::pair_count));
};

template <>
struct RecordContract<windows::CompassChartPreparation> {
    using T = windows::CompassChartPreparation;
    static constexpr std::string_view name = "CompassChartPreparation";
    static constexpr auto fields = std::make_tuple(field("topScaleKn", &T::top_scale_kn),
                                                   field("ringStepKn", &T::ring_step_kn),
                                                   field("ringValuesKn", &T::ring_values_kn));
};

template <>
struct RecordContract<windows::CompassWindowPayload> {
    using T = windows::CompassWindowPayload;
    static constexpr std::string_view name = "CompassWindowPayload";
    // Sectors, runs, points, symmetry and chart preparation are records themselves, so their
    // specialisations stand above this one, declared before anything can instantiate them.
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("revisions", &T::revisions), field("logRevisions", &T::log_revisions),
        field("residentIdentity", &T::resident_identity), field("modelRevision", &T::model_revision),
        field("selectionRevision", &T::selection_revision), field("logId", &T::log_id), field("title", &T::title),
        field("rangeScope", &T::range_scope), field("sailingMode", &T::sailing_mode),
        field("minimumSpeedKn", &T::minimum_speed_kn), field("headingKey", &T::heading_key),
        field("windAngleDeg", &T::wind_angle_deg), field("windSource", &T::wind_source),
        field("windIndependent", &T::wind_independent), field("assessment", &T::assessment),
        field("assessmentText", &T::assessment_text), field("reasons", &T::reasons),
        field("acceptedMinutes", &T::accepted_minutes), field("runCount", &T::run_count),
        field("matchedPairCount", &T::matched_pair_count), field("directionalCoverageDeg", &T::directional_coverage_deg),
        field("sectors", &T::sectors), field("runs", &T::runs), field("points", &T::points),
        field("symmetry", &T::symmetry), field("chartPreparation", &T::chart_preparation),
        field("diagnostics", &T::diagnostics));
};
TW_JSON_CODECS_EXTERN(windows::CompassWindowPayload, write_text);

}  // namespace tillerwise::core::json
