/*
 * Holds plain records that nest into one request, and beside them the JSON contracts that tie
 * field names to members. A settlement request contains an intent, which contains the leg and
 * resident wind options, which in turn contain the wind calculation and the maneuver dataset.
 * Absent optionals carry meaning: they usually switch a step off or leave a choice to the session.
 * Defaults stand both in the member initialisers and in the contracts, so a change to one must be
 * made in the other. Contracts of nested records are specialised before the codecs of the records
 * that hold them are declared.
 */
#pragma once
// The analysis control intent: the one request of the analysis pipeline (what to commit, which
// steps to run, the selection to evaluate afterwards), its nested option records, the wind
// settlement request that wraps it, and its validation against the resident session.

#include "analyses/auto_derived.hpp"
#include "analyses/wind_recompute.hpp"
#include "diagnostics/diagnostics.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "legs/gate_detection.hpp"
#include "legs/offset_marks.hpp"
#include "model/selection_request.hpp"
#include "wind/swd_estimate.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::model {
// A forward declaration is enough, since this header just passes the session by reference; the
// sources that call its methods include its full definition.
class CoreSession;
}  // namespace tillerwise::core::model

namespace tillerwise::core::analyses {

// The value expected in the `contractName` field of the data, compared exactly and with case. It
// differs from the `name` in the record's JSON contract further down, which is
// "AnalysisControlIntent" without the prefix.
inline constexpr std::string_view kAnalysisControlIntentContract = "TillerwiseAnalysisControlIntent";
inline constexpr std::string_view kAnalysisResidentWindOptionsContract = "TillerwiseAnalysisResidentWindOptions";
inline constexpr std::string_view kAnalysisWindSettlementRequestContract = "TillerwiseAnalysisWindSettlementRequest";

// "auto".
std::string default_offset_leg_mode();

// Its presence in an intent requests the leg calculation, and also makes the maneuver step run.
// The numbers are checked by the validator, not by the record, so a value out of range can be held
// here until then.
struct AnalysisLegCalculationOptions {
    bool use_sail_gp_source_legs = true;
    // Has a second use: when the same run commits wind, this distance becomes the minimum peak of
    // the wind recompute, unless resident wind options bring their own calculation.
    double min_leg_dist_m = 200;
    double min_leg_change_ms = 12000;
    bool calculate_offset_legs = false;
    // Initialised through the function that the JSON contract also uses, so this default has a
    // single source, unlike the numbers around it.
    std::string offset_leg_mode = default_offset_leg_mode();
    double ww_mark_search_angle_deg = 10;
    double offset_mark_search_angle_deg = -40;
    double mark_search_window_ms = 120000;
    double min_offset_distance_m = 30;
    double min_offset_length_bl = 3;
    double min_loop_reach_length_m = 100;
    std::vector<legs::offset_marks::Override> offset_mark_overrides;
    legs::GateOptions gate_detection;
    std::vector<json::Value> manual_reach_start_m1_overrides;  // handed to the leg calculation as they are
};

// When present, replaces the matching seven values of the wind recompute request as a block. An
// absent optional here clears the value in the request; it doesn't keep what the leg options had
// put there.
struct AnalysisWindCalculationOptions {
    std::optional<double> up_ref_y;
    std::vector<std::string> point_mode_windward_keys;
    std::vector<std::string> point_mode_legwise_keys;
    std::vector<WindRecomputePortStarboardPair> portstarboard_pairs;
    std::optional<double> updistabs_changes_min_peak;
    std::optional<double> updistabs_changes_min_time_ms;
    std::optional<double> updistabs_changes_frequency;
};

// Names the dataset for the maneuver step. The pipeline copies it into that step's request without
// reading its fields.
struct AnalysisManeuverDataset {
    std::string dataset_key;
    std::string wind_key;
    uint64_t generation = 0;
    double updated_at_ms = 0;
};

// Accepted just beside a committed, explicit wind: no detached run and no stored wind. The version
// starts at 0 and the name empty, so both must be set before validation will pass the record.
struct AnalysisResidentWindOptions {
    std::string contract_name;
    uint32_t contract_version = 0;
    std::optional<AnalysisWindCalculationOptions> calculation;
    // Three states: absent takes the session's own setting, while true or false overrides it for
    // this run. An explicit false therefore turns shared day legs off even when the session has
    // them on.
    std::optional<bool> shared_day_legs;
    std::optional<AnalysisManeuverDataset> maneuver_dataset;
};

// One request drives both modes of the pipeline. The switches and optionals choose steps, but the
// order of steps is fixed by the pipeline, not by the order of fields here. A default-constructed
// intent is not valid, as its contract name, version and reason are unset.
struct AnalysisControlIntent {
    std::string contract_name;
    uint32_t contract_version = 0;
    std::string reason;
    // Either both bounds are set and finite or both are absent. A wind settlement accepts just the
    // absent pair.
    std::optional<double> from_ts_ms;
    std::optional<double> to_ts_ms;
    // Any finite angle is accepted and folded into one turn by the pipeline: -90 becomes 270 and
    // 725 becomes 5.
    double wind_deg = 0;
    // Starts the projection and the wind recompute, and makes the maneuver step run as well,
    // whatever `recompute_maneuvers` says.
    bool commit_wind = false;
    bool recommend_swd = false;
    // Prefers the wind held in the logs to `wind_deg` when the logs agree. It also turns off the
    // wind direction recommendation and series, even if those are requested.
    bool use_stored_wind = false;
    // Presence requests the wind direction series. A present value with default settings still
    // asks for it, so absence is the way to ask for none.
    std::optional<wind::SwdSeriesSettings> fill_swd_settings;
    bool detached = false;
    std::optional<AutoDerivedScope> auto_derived_scope;
    std::optional<AnalysisLegCalculationOptions> leg_calculation;
    bool recompute_cross_log = false;
    std::optional<std::string> focus_log_id;
    std::optional<model::SelectionFilters> filters;
    // Besides naming the earlier leg, its presence makes the pipeline work out a time view, and
    // suppresses the wind direction recommendation and series for that run.
    std::optional<std::string> previous_selected_leg;
    std::vector<model::SelectionLegTypeLabel> leg_type_labels;
    std::optional<model::SelectionOptions> selection_options;
    // The maneuver detection configuration, kept as its JSON value for the maneuver step.
    std::optional<json::Value> maneuver_detection;
    // Needed just when maneuvers are to be detected without a wind commit or a leg calculation,
    // since either of those already starts the step.
    bool recompute_maneuvers = false;
    std::optional<AnalysisResidentWindOptions> resident_wind;
};

// The wrapper and the intent inside it each have a contract name and version, and both pairs are
// checked: the wrapper's on entry to the settlement, the intent's by the common validator.
struct AnalysisWindSettlementRequest {
    std::string contract_name;
    uint32_t contract_version = 0;
    AnalysisControlIntent intent;
};

// Every finding, in check order, all of level "error"; empty when the intent is valid.
diagnostics::SessionDiagnostics validate_analysis_control_intent(const model::CoreSession& session,
                                                                 const AnalysisControlIntent& intent);

}  // namespace tillerwise::core::analyses

namespace tillerwise::core::json {

// Describes a record of the wind module, so the settings can be read as part of an intent. It must
// be declared before anything instantiates the reader for that type.
template <>
struct RecordContract<wind::SwdSeriesSettings> {
    using T = wind::SwdSeriesSettings;
    static constexpr std::string_view name = "SwdSeriesSettings";
    static constexpr auto fields = std::make_tuple(field("windowSec", &T::window_sec).defaulted(300.0),
                                                   field("intervalSec", &T::interval_sec).defaulted(10.0),
                                                   field("maxDeviationDeg", &T::max_deviation_deg).defaulted(20.0));
};

// The numeric defaults repeat the member initialisers; if they drifted apart, a record read from
// JSON would differ from one built in code. JSON names are written out, as in "minOffsetLengthBL",
// whose capitals don't follow from the member name.
template <>
struct RecordContract<analyses::AnalysisLegCalculationOptions> {
    using T = analyses::AnalysisLegCalculationOptions;
    static constexpr std::string_view name = "AnalysisLegCalculationOptions";
    static constexpr auto fields = std::make_tuple(
        field("useSailGpSourceLegs", &T::use_sail_gp_source_legs).defaulted(true),
        field("minLegDistM", &T::min_leg_dist_m).defaulted(200.0),
        field("minLegChangeMs", &T::min_leg_change_ms).defaulted(12000.0),
        field("calculateOffsetLegs", &T::calculate_offset_legs).defaulted(false),
        field("offsetLegMode", &T::offset_leg_mode).defaulted_by(&analyses::default_offset_leg_mode),
        field("wwMarkSearchAngleDeg", &T::ww_mark_search_angle_deg).defaulted(10.0),
        field("offsetMarkSearchAngleDeg", &T::offset_mark_search_angle_deg).defaulted(-40.0),
        field("markSearchWindowMs", &T::mark_search_window_ms).defaulted(120000.0),
        field("minOffsetDistanceM", &T::min_offset_distance_m).defaulted(30.0),
        field("minOffsetLengthBL", &T::min_offset_length_bl).defaulted(3.0),
        field("minLoopReachLengthM", &T::min_loop_reach_length_m).defaulted(100.0),
        field("offsetMarkOverrides", &T::offset_mark_overrides).defaulted(),
        field("gateDetection", &T::gate_detection).defaulted(),
        field("manualReachStartM1Overrides", &T::manual_reach_start_m1_overrides).defaulted());
};

// The first four fields carry no default mark, `upRefY` included although its member is optional;
// the three "updistabsChanges" fields do carry one.
template <>
struct RecordContract<analyses::AnalysisWindCalculationOptions> {
    using T = analyses::AnalysisWindCalculationOptions;
    static constexpr std::string_view name = "AnalysisWindCalculationOptions";
    static constexpr auto fields = std::make_tuple(
        field("upRefY", &T::up_ref_y), field("pointModeWindwardKeys", &T::point_mode_windward_keys),
        field("pointModeLegwiseKeys", &T::point_mode_legwise_keys),
        field("portstarboardPairs", &T::portstarboard_pairs),
        field("updistabsChangesMinPeak", &T::updistabs_changes_min_peak).defaulted(),
        field("updistabsChangesMinTimeMs", &T::updistabs_changes_min_time_ms).defaulted(),
        field("updistabsChangesFrequency", &T::updistabs_changes_frequency).defaulted());
};

// None of the four fields has a default mark, so the contract offers no substitute for a key, wind
// key, generation or time that was left out.
template <>
struct RecordContract<analyses::AnalysisManeuverDataset> {
    using T = analyses::AnalysisManeuverDataset;
    static constexpr std::string_view name = "AnalysisManeuverDataset";
    static constexpr auto fields =
        std::make_tuple(field("datasetKey", &T::dataset_key), field("windKey", &T::wind_key),
                        field("generation", &T::generation), field("updatedAtMs", &T::updated_at_ms));
};

template <>
struct RecordContract<analyses::AnalysisResidentWindOptions> {
    using T = analyses::AnalysisResidentWindOptions;
    static constexpr std::string_view name = "AnalysisResidentWindOptions";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("calculation", &T::calculation).defaulted(), field("sharedDayLegs", &T::shared_day_legs).defaulted(),
        field("maneuverDataset", &T::maneuver_dataset).defaulted());
};

// The first six fields, up to `windDeg`, carry no default mark, and the rest do. A new switch
// should be marked `defaulted()` if intents written without it are still to be read, and its unset
// state should mean that nothing extra happens.
template <>
struct RecordContract<analyses::AnalysisControlIntent> {
    using T = analyses::AnalysisControlIntent;
    static constexpr std::string_view name = "AnalysisControlIntent";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("reason", &T::reason), field("fromTsMs", &T::from_ts_ms), field("toTsMs", &T::to_ts_ms),
        field("windDeg", &T::wind_deg), field("commitWind", &T::commit_wind).defaulted(),
        field("recommendSwd", &T::recommend_swd).defaulted(), field("useStoredWind", &T::use_stored_wind).defaulted(),
        field("fillSwdSettings", &T::fill_swd_settings).defaulted(), field("detached", &T::detached).defaulted(),
        field("autoDerivedScope", &T::auto_derived_scope).defaulted(),
        field("legCalculation", &T::leg_calculation).defaulted(),
        field("recomputeCrossLog", &T::recompute_cross_log).defaulted(),
        field("focusLogId", &T::focus_log_id).defaulted(), field("filters", &T::filters).defaulted(),
        field("previousSelectedLeg", &T::previous_selected_leg).defaulted(),
        field("legTypeLabels", &T::leg_type_labels).defaulted(),
        field("selectionOptions", &T::selection_options).defaulted(),
        field("maneuverDetection", &T::maneuver_detection).defaulted(),
        field("recomputeManeuvers", &T::recompute_maneuvers).defaulted(),
        field("residentWind", &T::resident_wind).defaulted());
};
// Stands after the contracts of the nested records above, because a template must be specialised
// before its first use would instantiate the general form.
TW_JSON_CODECS_EXTERN(analyses::AnalysisControlIntent, read_text);

template <>
struct RecordContract<analyses::AnalysisWindSettlementRequest> {
    using T = analyses::AnalysisWindSettlementRequest;
    static constexpr std::string_view name = "AnalysisWindSettlementRequest";
    static constexpr auto fields = std::make_tuple(field("contractName", &T::contract_name),
                                                   field("contractVersion", &T::contract_version),
                                                   field("intent", &T::intent));
};
TW_JSON_CODECS_EXTERN(analyses::AnalysisWindSettlementRequest, read_text);

}  // namespace tillerwise::core::json
