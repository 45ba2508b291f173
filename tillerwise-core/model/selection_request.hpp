/*
 * Declares the request as a tree of plain structs with SelectionRequest at the root, and maps each
 * struct to its JSON names through a RecordContract specialisation. A request read from JSON goes
 * to validate_selection_request, where residency and staleness are tested against the session.
 * Equality is defaulted throughout the tree, so a new member joins the comparison by itself but
 * has to be added to its contract's field list by hand. SelectionRoundingCutPosition stands
 * outside the tree and is held by SelectionState instead.
 */
#pragma once
// The selection request: the logs to select in with the state the caller saw, the filters,
// the time range, the wind angle, the leg-type labels and the options; its JSON contract and
// its validation against the resident session.

#include "diagnostics/diagnostics.hpp"
#include "json/record.hpp"
#include "json/value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::model {
// A forward declaration is enough because the session appears here only as a reference parameter;
// the source file includes the full class.
class CoreSession;
}

namespace tillerwise::core::model {

// Serves both as the default of contract_name and as the value the validator expects, so changing
// it makes requests that carry the old name fail.
inline constexpr std::string_view kSelectionRequestContract = "TillerwiseSelectionRequest";

// Bounds in milliseconds, either of which may be absent. Two absent bounds compare equal, whereas
// a NaN bound would make a range unequal to its own copy.
struct SelectionTimeRange {
    std::optional<double> from_ts_ms;
    std::optional<double> to_ts_ms;
    // SelectionState keeps its last request with this emptied, so a fresh request has to be
    // treated the same way before the two are compared.
    std::string key;
    friend bool operator==(const SelectionTimeRange&, const SelectionTimeRange&) = default;
};

// The zero defaults do not form a valid window: the validator wants min_gap_sec to be at least 1,
// so a caller building a request in code has to set it for both tack and gybe.
struct SelectionManeuverWindow {
    double pre_sec = 0;
    double post_sec = 0;
    double min_gap_sec = 0;
    friend bool operator==(const SelectionManeuverWindow&, const SelectionManeuverWindow&) = default;
};

struct SelectionPolarFilter {
    std::string state_key;
    std::string angle_source;
    // Held as a JSON value, so its shape is not fixed by this struct; equality is that of
    // json::Value.
    json::Value speed_filter;
    friend bool operator==(const SelectionPolarFilter&, const SelectionPolarFilter&) = default;
};

// Each kind of maneuver has its own window, and the validator reports them separately, naming the
// one that failed.
struct SelectionManeuverFilter {
    std::string dataset_key;
    SelectionManeuverWindow tack;
    SelectionManeuverWindow gybe;
    friend bool operator==(const SelectionManeuverFilter&, const SelectionManeuverFilter&) = default;
};

// Groups the race and leg choice with the nested polar and maneuver filters. Of all these, the
// validator reads only the two maneuver windows.
struct SelectionFilters {
    std::string selected_race;
    std::string selected_leg;
    bool race_legs_only = false;
    std::string focus_log_id;
    json::Value advanced;
    SelectionPolarFilter polar;
    SelectionManeuverFilter maneuver;
    friend bool operator==(const SelectionFilters&, const SelectionFilters&) = default;
};

// Separate from the derived_revision of each log entry, which is the revision the validator
// compares with the resident log.
struct SelectionRevisions {
    uint64_t points_revision = 0;
    friend bool operator==(const SelectionRevisions&, const SelectionRevisions&) = default;
};

// One log as the caller last saw it. The id must already be trimmed and unique within the request,
// and its position must match the same id in open_log_ids.
struct SelectionRequestLog {
    std::string log_id;
    // Must equal the row count of the resident log exactly; a shorter or a longer log makes the
    // entry stale.
    uint64_t length = 0;
    // Compared with revisions.derived_revision of the resident log, so a request built before that
    // revision changed is refused even when the length still agrees.
    uint64_t derived_revision = 0;
    std::string active_leg_key;
    std::string active_leg_kind_key;
    std::string boat_key;
    // JSON values, not SelectionManeuverWindow records, so the range rules for tack and gybe
    // windows are not applied to them.
    std::vector<json::Value> maneuver_windows;
    friend bool operator==(const SelectionRequestLog&, const SelectionRequestLog&) = default;
};

// SelectionState keeps the list of these from the last filter-stage rebuild. Vector equality
// includes order, so the same labels in another order count as a different list.
struct SelectionLegTypeLabel {
    std::string value;
    std::string label;
    friend bool operator==(const SelectionLegTypeLabel&, const SelectionLegTypeLabel&) = default;
};

struct SelectionRoundingEventRef {
    std::string race_id;
    double from_leg = 0;
    double to_leg = 0;
    std::string kind;
    friend bool operator==(const SelectionRoundingEventRef&, const SelectionRoundingEventRef&) = default;
};

// The defaults pass validation as they stand. Setting intervals_only to false does not: version 1
// of the request offers no other kind of result.
struct SelectionOptions {
    bool skip_filter_refresh = false;
    bool allow_filter_rebuild = true;
    bool intervals_only = true;
    // Absent unless one particular rounding is meant; when present it names the race, the two legs
    // and the kind together.
    std::optional<SelectionRoundingEventRef> exact_rounding_event;
    friend bool operator==(const SelectionOptions&, const SelectionOptions&) = default;
};

struct SelectionRequest {
    // Braces are needed because the std::string constructor that takes a string_view is explicit,
    // so initialising with = would not compile.
    std::string contract_name{kSelectionRequestContract};
    // The validator accepts exactly 1, so a higher number is refused just like 0.
    uint32_t contract_version = 1;
    // Like time_range.key, emptied in the request that SelectionState keeps, so the reason for
    // asking does not by itself make two requests differ there.
    std::string reason;
    // Must be finite. A NaN would also break the comparison with a kept request, since NaN is
    // unequal even to itself.
    double wind_angle_deg = 0;
    SelectionTimeRange time_range;
    SelectionFilters filters;
    SelectionRevisions revisions;
    std::vector<SelectionRequestLog> logs;
    // Repeats the ids of logs in the same order and number; with logs a, b this has to be a, b.
    std::vector<std::string> open_log_ids;
    std::vector<SelectionLegTypeLabel> leg_type_labels;
    SelectionOptions options;
    friend bool operator==(const SelectionRequest&, const SelectionRequest&) = default;
};

// One overall rounding position on the wind axis, with the window bounds around it.
struct SelectionRoundingCutPosition {
    double y = 0;
    double entry_y = 0;
    double exit_y = 0;
    std::string kind;
    std::string transition_key;
    double min_up = 0;
    double max_up = 0;
    double wx = 0;
    double wy = 0;
    // A position that sets no axis key carries "projected", not an empty string.
    std::string axis_key{"projected"};
    friend bool operator==(const SelectionRoundingCutPosition&, const SelectionRoundingCutPosition&) = default;
};

// Every finding, in check order; a finding about one log carries its id as the query id.
diagnostics::SessionDiagnostics validate_selection_request(const model::CoreSession& session,
                                                       const SelectionRequest& request);

}  // namespace tillerwise::core::model

namespace tillerwise::core::json {

// A specialisation has to be declared before its type's contract is first used, so nested records
// stand above the records that hold them: window, maneuver filter, filters, then the request. Keep
// that order when adding one. The JSON names are camelCase and are tied to members by pointer, so
// renaming a member leaves the JSON unchanged.
template <>
struct RecordContract<model::SelectionTimeRange> {
    using T = model::SelectionTimeRange;
    static constexpr std::string_view name = "SelectionTimeRange";
    static constexpr auto fields = std::make_tuple(field("fromTsMs", &T::from_ts_ms), field("toTsMs", &T::to_ts_ms),
                                                   field("key", &T::key));
};
// The matching TW_JSON_CODECS line is in the source file; change the function list in both places
// together.
TW_JSON_CODECS_EXTERN(model::SelectionTimeRange, read_text);

template <>
struct RecordContract<model::SelectionManeuverWindow> {
    using T = model::SelectionManeuverWindow;
    static constexpr std::string_view name = "SelectionManeuverWindow";
    static constexpr auto fields = std::make_tuple(field("preSec", &T::pre_sec), field("postSec", &T::post_sec),
                                                   field("minGapSec", &T::min_gap_sec));
};

template <>
struct RecordContract<model::SelectionPolarFilter> {
    using T = model::SelectionPolarFilter;
    static constexpr std::string_view name = "SelectionPolarFilter";
    static constexpr auto fields = std::make_tuple(field("stateKey", &T::state_key),
                                                   field("angleSource", &T::angle_source),
                                                   field("speedFilter", &T::speed_filter));
};

template <>
struct RecordContract<model::SelectionManeuverFilter> {
    using T = model::SelectionManeuverFilter;
    static constexpr std::string_view name = "SelectionManeuverFilter";
    static constexpr auto fields = std::make_tuple(field("datasetKey", &T::dataset_key), field("tack", &T::tack),
                                                   field("gybe", &T::gybe));
};

template <>
struct RecordContract<model::SelectionFilters> {
    using T = model::SelectionFilters;
    static constexpr std::string_view name = "SelectionFilters";
    static constexpr auto fields = std::make_tuple(
        field("selectedRace", &T::selected_race), field("selectedLeg", &T::selected_leg),
        field("raceLegsOnly", &T::race_legs_only), field("focusLogId", &T::focus_log_id),
        field("advanced", &T::advanced), field("polar", &T::polar), field("maneuver", &T::maneuver));
};

template <>
struct RecordContract<model::SelectionRevisions> {
    using T = model::SelectionRevisions;
    static constexpr std::string_view name = "SelectionRevisions";
    static constexpr auto fields = std::make_tuple(field("pointsRevision", &T::points_revision));
};

template <>
struct RecordContract<model::SelectionRequestLog> {
    using T = model::SelectionRequestLog;
    static constexpr std::string_view name = "SelectionRequestLog";
    static constexpr auto fields = std::make_tuple(
        field("logId", &T::log_id), field("length", &T::length), field("derivedRevision", &T::derived_revision),
        field("activeLegKey", &T::active_leg_key), field("activeLegKindKey", &T::active_leg_kind_key),
        field("boatKey", &T::boat_key), field("maneuverWindows", &T::maneuver_windows));
};

template <>
struct RecordContract<model::SelectionLegTypeLabel> {
    using T = model::SelectionLegTypeLabel;
    static constexpr std::string_view name = "SelectionLegTypeLabel";
    static constexpr auto fields = std::make_tuple(field("value", &T::value), field("label", &T::label));
};

template <>
struct RecordContract<model::SelectionRoundingEventRef> {
    using T = model::SelectionRoundingEventRef;
    static constexpr std::string_view name = "SelectionRoundingEventRef";
    static constexpr auto fields = std::make_tuple(field("raceId", &T::race_id), field("fromLeg", &T::from_leg),
                                                   field("toLeg", &T::to_leg), field("kind", &T::kind));
};

// exactRoundingEvent is the one field in these contracts marked defaulted(); the optional time
// bounds are not marked.
template <>
struct RecordContract<model::SelectionOptions> {
    using T = model::SelectionOptions;
    static constexpr std::string_view name = "SelectionOptions";
    static constexpr auto fields = std::make_tuple(
        field("skipFilterRefresh", &T::skip_filter_refresh), field("allowFilterRebuild", &T::allow_filter_rebuild),
        field("intervalsOnly", &T::intervals_only), field("exactRoundingEvent", &T::exact_rounding_event).defaulted());
};
TW_JSON_CODECS_EXTERN(model::SelectionOptions, read_text);

template <>
struct RecordContract<model::SelectionRequest> {
    using T = model::SelectionRequest;
    static constexpr std::string_view name = "SelectionRequest";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("reason", &T::reason), field("windAngleDeg", &T::wind_angle_deg), field("timeRange", &T::time_range),
        field("filters", &T::filters), field("revisions", &T::revisions), field("logs", &T::logs),
        field("openLogIds", &T::open_log_ids), field("legTypeLabels", &T::leg_type_labels),
        field("options", &T::options));
};
// The request is the one record here that lists write_text as well as read_text.
TW_JSON_CODECS_EXTERN(model::SelectionRequest, read_text, write_text);

// Names the fields for JSON although no request contains this record; the positions belong to the
// selection state.
template <>
struct RecordContract<model::SelectionRoundingCutPosition> {
    using T = model::SelectionRoundingCutPosition;
    static constexpr std::string_view name = "SelectionRoundingCutPosition";
    static constexpr auto fields = std::make_tuple(
        field("y", &T::y), field("entryY", &T::entry_y), field("exitY", &T::exit_y), field("kind", &T::kind),
        field("transitionKey", &T::transition_key), field("minUp", &T::min_up), field("maxUp", &T::max_up),
        field("wx", &T::wx), field("wy", &T::wy), field("axisKey", &T::axis_key));
};

}  // namespace tillerwise::core::json
