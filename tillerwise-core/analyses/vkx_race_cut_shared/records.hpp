/*
 * Holds the data that goes into and comes out of VKX race cut planning, and maps each record to
 * its JSON keys. A request names logs and may carry experimental options; a result nests datasets,
 * races and boat assignments, lists explicit cuts beside them, and may carry an experimental plan.
 * The structs come first as plain aggregates, then one RecordContract specialization for each,
 * with nested records ahead of those that contain them. A field lives in both places, so a member
 * added to a struct stays out of the JSON until its contract lists it too.
 */
#pragma once
// The VKX race cut plan request, its experimental options and the plan result, with their
// JSON contracts.

#include "diagnostics/diagnostics.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "lines/race_lines.hpp"
#include "log_metadata/finish_gap.hpp"
#include "race_cut/slice.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::analyses::vkx_race_cut {

// These are values of the contractName key, with the Tillerwise prefix. They differ from the
// unprefixed RecordContract names further down, so the two sets are not interchangeable.
inline constexpr std::string_view kVkxRaceCutPlanRequestName = "TillerwiseVkxRaceCutPlanRequest";
inline constexpr std::string_view kVkxRaceCutPlanResultName = "TillerwiseVkxRaceCutPlanResult";
inline constexpr std::string_view kExperimentalRaceCutPlanName = "TillerwiseExperimentalRaceCutPlan";

namespace experimental {

// "auto": the default windward and leeward arrangement.
std::string auto_arrangement();

// Everything here has a usable default, so a caller can set just the options it cares about. An
// empty laps or finish_line means that no value was given, which is distinct from a lap count of
// 0.
struct ExperimentalRaceCutOptions {
    std::optional<uint64_t> laps;
    // Calls the same function that the JSON contract names for a missing key, so an options object
    // built in C++ and one read from JSON start with the same text.
    std::string windward = auto_arrangement();
    std::string leeward = auto_arrangement();
    std::optional<log_metadata::RaceCutLine> finish_line;
    double post_finish_seconds = 0;
    std::optional<std::string> reviewed_plan_id;
    std::vector<std::string> selected_cut_ids;
    std::vector<log_metadata::RaceCutGapDecision> gap_decisions;
    // Compares member by member, so the order of selected_cut_ids and gap_decisions counts: the
    // ids a, b differ from b, a. A NaN in post_finish_seconds makes the options unequal even to
    // themselves.
    friend bool operator==(const ExperimentalRaceCutOptions&, const ExperimentalRaceCutOptions&) = default;
};

// One entry of a boat cut's visits list. The time, position and lap are plain numbers that start
// at 0, so a zero alone does not show whether they were filled in.
struct ExperimentalVisitCandidate {
    std::string kind;
    double ts = 0;
    double lat = 0;
    double lon = 0;
    uint64_t lap = 0;
    std::string evidence;
};

struct ExperimentalRoutePoint {
    double ts = 0;
    double lat = 0;
    double lon = 0;
};

// One boat's proposed cut. Just cut_start_ts is a plain number; the start crossing, the finish and
// the cut end are optional, so a cut whose end is unknown can still be represented. Code that uses
// the end has to test for it first.
struct ExperimentalBoatCut {
    std::string cut_id;
    uint64_t log_handle = 0;
    std::string log_id;
    std::string label;
    std::string status;
    std::optional<double> start_crossing_ts;
    std::optional<double> finish_ts;
    double cut_start_ts = 0;
    std::optional<double> cut_end_ts;
    std::optional<uint64_t> laps;
    std::vector<ExperimentalVisitCandidate> visits;
    // Free-form JSON: no record in this header fixes the shape of the elements, so a change to
    // their keys is not caught by the compiler.
    std::vector<json::Value> alternatives;
    std::vector<std::string> review_reasons;
    std::vector<std::string> evidence;
    std::optional<log_metadata::RaceCutFinishGap> finish_gap;
    std::vector<ExperimentalRoutePoint> route;
};

// Groups the boat cuts that share one gun time. Both lines are optional, so a proposal can exist
// before either line is known.
struct ExperimentalRaceProposal {
    std::string id;
    double gun_ts = 0;
    std::string event_name;
    std::string day_utc;
    std::optional<log_metadata::RaceCutLine> start_line;
    std::optional<log_metadata::RaceCutLine> finish_line;
    std::string direction_evidence;
    std::vector<json::Value> rounding_regions;
    std::vector<ExperimentalBoatCut> boats;
};

// The experimental counterpart of the plan result, with a contract name and version of its own. It
// keeps the options beside the races, so a reader of the plan can see which options go with it.
struct ExperimentalRaceCutPlan {
    // The braces are needed: std::string has only an explicit constructor from std::string_view,
    // so an initializer written with an equals sign would not compile.
    std::string contract_name{kExperimentalRaceCutPlanName};
    uint32_t contract_version = 1;
    std::string plan_id;
    ExperimentalRaceCutOptions options;
    std::vector<json::Value> sources;
    std::vector<ExperimentalRaceProposal> races;
    std::vector<std::string> limitations;
};

}  // namespace experimental

// Unlike the result, a fresh request has an empty contract name and version 0. Its JSON contract
// marks neither as defaulted, so the sender is expected to state both.
struct VkxRaceCutPlanRequest {
    std::string contract_name;
    uint32_t contract_version = 0;
    std::vector<uint64_t> log_handles;
    // Counting starts from 1, and the JSON contract repeats this default; change both together.
    int32_t starting_race_number = 1;
    double prestart_minutes = 0;
    std::string reason;
    std::optional<experimental::ExperimentalRaceCutOptions> experimental;
};

// Totals for the whole plan, not for one dataset. The defaulted comparison covers the four
// integers, so two fresh objects are equal.
struct VkxRaceCutCounts {
    uint64_t boats = 0;
    uint64_t pins = 0;
    uint64_t rcs = 0;
    uint64_t complete_race_clusters = 0;
    friend bool operator==(const VkxRaceCutCounts&, const VkxRaceCutCounts&) = default;
};

// Signed milliseconds kept separately for the pin and rc logs, so one can be shifted without the
// other, in either direction. Zero means no shift.
struct VkxRaceCutMarkOffsets {
    int64_t pin_ms = 0;
    int64_t rc_ms = 0;
};

// Ties one boat log to its time window in a race. The log is identified both by handle and by id.
struct VkxRaceCutAssignment {
    uint64_t log_handle = 0;
    std::string log_id;
    std::string team_name;
    double start_ts = 0;
    double end_ts = 0;
    double finish_anchor_ts = 0;
    std::string finish_anchor_source;
    // Empty when there is no fraction to report; 0 is a real value and must not be used to mean
    // missing.
    std::optional<double> finish_line_fraction;
    std::string finish_fallback;
};

// Carries no log handle, unlike an assignment, so a skipped boat can be traced back just through
// its log id.
struct VkxRaceCutSkippedBoat {
    std::string log_id;
    std::string team_name;
    std::string reason;
};

// One race of a dataset, with the boats that got a window and those left out kept in separate
// lists. The gun time is in milliseconds and is a plain number, while end_ts may be empty.
struct VkxRaceCutRace {
    uint64_t index = 0;
    double gun_ts = 0;
    std::optional<double> end_ts;
    std::vector<VkxRaceCutAssignment> assignments;
    std::vector<VkxRaceCutSkippedBoat> skipped_boats;
    // Coverage, total and fallback count are stored numbers, not computed from the lists above, so
    // whoever edits the assignments has to update them as well.
    uint64_t boat_coverage = 0;
    uint64_t boat_total = 0;
    // Has the type that choose_finish_direction returns. Zero is also the initial value, so it
    // does not by itself prove that a direction was worked out.
    int8_t finish_direction = 0;
    uint64_t finish_fallback_count = 0;
    // Starts at 20 metres rather than 0, so a race that never sets this field still reports a 20
    // metre extension.
    double finish_line_extension_meters = 20;
    VkxRaceCutMarkOffsets mark_offsets;
    log_metadata::RaceCutLine start_line;
};

// Groups races that share one pin log, one rc log and a set of boat logs. The descriptive texts
// are held once here instead of in each race.
struct VkxRaceCutDataset {
    std::string id;
    std::string label;
    std::string pin_log_id;
    std::string rc_log_id;
    // Kept apart from boat_log_ids: nothing in the struct makes it equal the size of that list.
    uint64_t boat_count = 0;
    std::vector<std::string> boat_log_ids;
    std::string event_name;
    std::string venue_name;
    std::string sailing_class;
    std::string time_zone;
    std::string comments;
    std::string race_type;
    std::vector<VkxRaceCutRace> races;
};

// A flat cut that can be used without its dataset: it repeats the descriptive texts, the start
// line and the race number, and points back through dataset_id. A text changed in the dataset
// afterwards does not reach cuts already filled.
struct VkxExplicitCut {
    std::string cut_id;
    std::string dataset_id;
    uint64_t log_handle = 0;
    std::string log_id;
    double start_ts = 0;
    double end_ts = 0;
    std::string title;
    int32_t race_number = 0;
    double race_start_time = 0;
    log_metadata::RaceCutLine start_line;
    lines::RaceLines race_lines;
    std::string event_name;
    std::string venue_name;
    std::string sailing_class;
    std::string time_zone;
    std::string comments;
    std::string race_type;
    // Empty means no metadata patch, and the contract then leaves the key out of the JSON instead
    // of writing a null.
    std::optional<race_cut::RaceCutMetadataPatch> metadata;
};

// The outer record of a finished plan. Name and version are preset, so code that fills a result
// need not touch them. Diagnostics travel inside it, so a plan can be returned together with
// messages about it.
struct VkxRaceCutPlanResult {
    std::string contract_name{kVkxRaceCutPlanResultName};
    uint32_t contract_version = 1;
    std::string reason;
    std::vector<VkxRaceCutDataset> datasets;
    std::vector<VkxExplicitCut> explicit_cuts;
    VkxRaceCutCounts counts;
    diagnostics::SessionDiagnostics diagnostics;
    std::optional<experimental::ExperimentalRaceCutPlan> experimental_plan;
};

}  // namespace tillerwise::core::analyses::vkx_race_cut

namespace tillerwise::core::json {

// Shorthand for the long namespace paths in the specializations below. Both are undefined at the
// end of the block so that they do not leak into files that include this header.
#define TW_VKX_NS analyses::vkx_race_cut
#define TW_EXP_NS analyses::vkx_race_cut::experimental

// The keys are camelCase while the members are snake_case, and the pairing is made by hand in each
// contract. Renaming a member is harmless to the JSON; changing a key string changes the format
// for its readers.
template <>
struct RecordContract<TW_EXP_NS::ExperimentalRaceCutOptions> {
    using T = TW_EXP_NS::ExperimentalRaceCutOptions;
    static constexpr std::string_view name = "ExperimentalRaceCutOptions";
    // All eight keys may be missing. The plainly defaulted members start out empty or zero in the
    // struct, but the two arrangements start as text, so they need a function that supplies it.
    static constexpr auto fields = std::make_tuple(
        field("laps", &T::laps).usize().defaulted(),
        field("windward", &T::windward).defaulted_by(&TW_EXP_NS::auto_arrangement),
        field("leeward", &T::leeward).defaulted_by(&TW_EXP_NS::auto_arrangement),
        field("finishLine", &T::finish_line).defaulted(), field("postFinishSeconds", &T::post_finish_seconds).defaulted(),
        field("reviewedPlanId", &T::reviewed_plan_id).defaulted(),
        field("selectedCutIds", &T::selected_cut_ids).defaulted(), field("gapDecisions", &T::gap_decisions).defaulted());
};
// Pairs with the line for the same record and operation in records.cpp. The request builder in
// routines.cpp encodes these options to a JSON value, hence to_value here.
TW_JSON_CODECS_EXTERN(TW_EXP_NS::ExperimentalRaceCutOptions, to_value);

template <>
struct RecordContract<TW_EXP_NS::ExperimentalVisitCandidate> {
    using T = TW_EXP_NS::ExperimentalVisitCandidate;
    static constexpr std::string_view name = "ExperimentalVisitCandidate";
    // JSON has no NaN, so plain doubles are marked null_as_nan to give null a meaning. Optional
    // doubles in other contracts go without the mark, because an empty optional already stands for
    // a missing number.
    static constexpr auto fields =
        std::make_tuple(field("kind", &T::kind), field("ts", &T::ts).null_as_nan(), field("lat", &T::lat).null_as_nan(),
                        field("lon", &T::lon).null_as_nan(), field("lap", &T::lap), field("evidence", &T::evidence));
};

template <>
struct RecordContract<TW_EXP_NS::ExperimentalRoutePoint> {
    using T = TW_EXP_NS::ExperimentalRoutePoint;
    static constexpr std::string_view name = "ExperimentalRoutePoint";
    static constexpr auto fields = std::make_tuple(field("ts", &T::ts).null_as_nan(), field("lat", &T::lat).null_as_nan(),
                                                   field("lon", &T::lon).null_as_nan());
};

template <>
struct RecordContract<TW_EXP_NS::ExperimentalBoatCut> {
    using T = TW_EXP_NS::ExperimentalBoatCut;
    static constexpr std::string_view name = "ExperimentalBoatCut";
    static constexpr auto fields = std::make_tuple(
        field("cutId", &T::cut_id), field("logHandle", &T::log_handle), field("logId", &T::log_id),
        field("label", &T::label), field("status", &T::status), field("startCrossingTs", &T::start_crossing_ts),
        field("finishTs", &T::finish_ts), field("cutStartTs", &T::cut_start_ts).null_as_nan(),
        field("cutEndTs", &T::cut_end_ts), field("laps", &T::laps), field("visits", &T::visits),
        field("alternatives", &T::alternatives), field("reviewReasons", &T::review_reasons),
        field("evidence", &T::evidence), field("finishGap", &T::finish_gap), field("route", &T::route));
};
// Has to follow the contracts of the visit and route point records: a specialization must be
// declared before the first use that would instantiate it.
TW_JSON_CODECS_EXTERN(TW_EXP_NS::ExperimentalBoatCut, write_text);

template <>
struct RecordContract<TW_EXP_NS::ExperimentalRaceProposal> {
    using T = TW_EXP_NS::ExperimentalRaceProposal;
    // Shorter than the C++ type name, which ends in Proposal. Look for this text, not the type
    // name, when tracing where the contract name is used.
    static constexpr std::string_view name = "ExperimentalRace";
    static constexpr auto fields = std::make_tuple(
        field("id", &T::id), field("gunTs", &T::gun_ts).null_as_nan(), field("eventName", &T::event_name),
        field("dayUtc", &T::day_utc), field("startLine", &T::start_line), field("finishLine", &T::finish_line),
        field("directionEvidence", &T::direction_evidence), field("roundingRegions", &T::rounding_regions),
        field("boats", &T::boats));
};

template <>
struct RecordContract<TW_EXP_NS::ExperimentalRaceCutPlan> {
    using T = TW_EXP_NS::ExperimentalRaceCutPlan;
    static constexpr std::string_view name = "ExperimentalRaceCutPlan";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("planId", &T::plan_id), field("options", &T::options), field("sources", &T::sources),
        field("races", &T::races), field("limitations", &T::limitations));
};

template <>
struct RecordContract<TW_VKX_NS::VkxRaceCutPlanRequest> {
    using T = TW_VKX_NS::VkxRaceCutPlanRequest;
    static constexpr std::string_view name = "VkxRaceCutPlanRequest";
    // The log handles may be missing too, so a request that names no logs can pass this contract.
    // The starting race number passes its 1 explicitly because a zeroed integer would give 0.
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("logHandles", &T::log_handles).defaulted(), field("startingRaceNumber", &T::starting_race_number).defaulted(1),
        field("prestartMinutes", &T::prestart_minutes).defaulted(), field("reason", &T::reason).defaulted(),
        field("experimental", &T::experimental).defaulted());
};
// Requests have a text reader here and no writer; vkx_race_cut_request_value builds their JSON
// form by hand and needs the same keys.
TW_JSON_CODECS_EXTERN(TW_VKX_NS::VkxRaceCutPlanRequest, read_text);

template <>
struct RecordContract<TW_VKX_NS::VkxRaceCutCounts> {
    using T = TW_VKX_NS::VkxRaceCutCounts;
    static constexpr std::string_view name = "VkxRaceCutCounts";
    static constexpr auto fields = std::make_tuple(field("boats", &T::boats), field("pins", &T::pins),
                                                   field("rcs", &T::rcs),
                                                   field("completeRaceClusters", &T::complete_race_clusters));
};

template <>
struct RecordContract<TW_VKX_NS::VkxRaceCutMarkOffsets> {
    using T = TW_VKX_NS::VkxRaceCutMarkOffsets;
    static constexpr std::string_view name = "VkxRaceCutMarkOffsets";
    static constexpr auto fields = std::make_tuple(field("pinMs", &T::pin_ms), field("rcMs", &T::rc_ms));
};

template <>
struct RecordContract<TW_VKX_NS::VkxRaceCutAssignment> {
    using T = TW_VKX_NS::VkxRaceCutAssignment;
    static constexpr std::string_view name = "VkxRaceCutAssignment";
    static constexpr auto fields = std::make_tuple(
        field("logHandle", &T::log_handle), field("logId", &T::log_id), field("teamName", &T::team_name),
        field("startTs", &T::start_ts).null_as_nan(), field("endTs", &T::end_ts).null_as_nan(),
        field("finishAnchorTs", &T::finish_anchor_ts).null_as_nan(),
        field("finishAnchorSource", &T::finish_anchor_source),
        field("finishLineFraction", &T::finish_line_fraction), field("finishFallback", &T::finish_fallback));
};

template <>
struct RecordContract<TW_VKX_NS::VkxRaceCutSkippedBoat> {
    using T = TW_VKX_NS::VkxRaceCutSkippedBoat;
    static constexpr std::string_view name = "VkxRaceCutSkippedBoat";
    static constexpr auto fields =
        std::make_tuple(field("logId", &T::log_id), field("teamName", &T::team_name), field("reason", &T::reason));
};

template <>
struct RecordContract<TW_VKX_NS::VkxRaceCutRace> {
    using T = TW_VKX_NS::VkxRaceCutRace;
    static constexpr std::string_view name = "VkxRaceCutRace";
    // gunTs accepts null as NaN, whereas endTs is an optional and needs no such mark. The
    // extension is a plain double, so it is marked as well.
    static constexpr auto fields = std::make_tuple(
        field("index", &T::index), field("gunTs", &T::gun_ts).null_as_nan(), field("endTs", &T::end_ts),
        field("assignments", &T::assignments), field("skippedBoats", &T::skipped_boats),
        field("boatCoverage", &T::boat_coverage), field("boatTotal", &T::boat_total),
        field("finishDirection", &T::finish_direction), field("finishFallbackCount", &T::finish_fallback_count),
        field("finishLineExtensionMeters", &T::finish_line_extension_meters).null_as_nan(),
        field("markOffsets", &T::mark_offsets), field("startLine", &T::start_line));
};

template <>
struct RecordContract<TW_VKX_NS::VkxRaceCutDataset> {
    using T = TW_VKX_NS::VkxRaceCutDataset;
    static constexpr std::string_view name = "VkxRaceCutDataset";
    static constexpr auto fields = std::make_tuple(
        field("id", &T::id), field("label", &T::label), field("pinLogId", &T::pin_log_id),
        field("rcLogId", &T::rc_log_id), field("boatCount", &T::boat_count), field("boatLogIds", &T::boat_log_ids),
        field("eventName", &T::event_name), field("venueName", &T::venue_name),
        field("sailingClass", &T::sailing_class), field("timeZone", &T::time_zone), field("comments", &T::comments),
        field("raceType", &T::race_type), field("races", &T::races));
};

template <>
struct RecordContract<TW_VKX_NS::VkxExplicitCut> {
    using T = TW_VKX_NS::VkxExplicitCut;
    static constexpr std::string_view name = "VkxExplicitCut";
    // Of the keys here, metadata alone is defaulted and omitted when absent, so a cut without a
    // patch has no such key at all.
    static constexpr auto fields = std::make_tuple(
        field("cutId", &T::cut_id), field("datasetId", &T::dataset_id), field("logHandle", &T::log_handle),
        field("logId", &T::log_id), field("startTs", &T::start_ts).null_as_nan(),
        field("endTs", &T::end_ts).null_as_nan(), field("title", &T::title), field("raceNumber", &T::race_number),
        field("raceStartTime", &T::race_start_time).null_as_nan(), field("startLine", &T::start_line),
        field("raceLines", &T::race_lines), field("eventName", &T::event_name), field("venueName", &T::venue_name),
        field("sailingClass", &T::sailing_class), field("timeZone", &T::time_zone), field("comments", &T::comments),
        field("raceType", &T::race_type), field("metadata", &T::metadata).defaulted().omit_when_absent());
};
TW_JSON_CODECS_EXTERN(TW_VKX_NS::VkxExplicitCut, write_text);

template <>
struct RecordContract<TW_VKX_NS::VkxRaceCutPlanResult> {
    using T = TW_VKX_NS::VkxRaceCutPlanResult;
    static constexpr std::string_view name = "VkxRaceCutPlanResult";
    // A result without an experimental plan has no experimentalPlan key, so readers must test for
    // the key and not just for null.
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("reason", &T::reason), field("datasets", &T::datasets), field("explicitCuts", &T::explicit_cuts),
        field("counts", &T::counts), field("diagnostics", &T::diagnostics),
        field("experimentalPlan", &T::experimental_plan).defaulted().omit_when_absent());
};
TW_JSON_CODECS_EXTERN(TW_VKX_NS::VkxRaceCutPlanResult, write_text);

#undef TW_EXP_NS
#undef TW_VKX_NS

}  // namespace tillerwise::core::json
