/*
 * Carries a race comparison across JSON: a request is decoded into plain structs, and a finished
 * payload struct is written out as text or as a value tree. Each struct is paired with a
 * RecordContract specialization whose field list ties JSON names to member pointers. Inside the
 * payload, sections hold rows and rows hold cells, and the nested records refer to logs by string
 * id. A new member belongs in both the struct and its field list; left out of the list, it would
 * still count in comparisons but have no JSON name there.
 */
#pragma once
// The race window's records: its request with one entry per log, and its payload (the race and
// leg sections with their rows and cells, the payload's logs, the counts and the race progress
// block), with their JSON field lists, value-tree decoders and value writer.

#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "model/fleet_roles.hpp"
#include "windows/display_units.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::windows {

// The name and version pairs are independent constants, so raising one version leaves the others
// as they are.
inline constexpr std::string_view kRaceWindowRequestContract = "TillerwiseRaceWindowRequest";
inline constexpr uint32_t kRaceWindowRequestVersion = 2;
inline constexpr std::string_view kRaceWindowPayloadContract = "TillerwiseRaceWindowPayload";
inline constexpr uint32_t kRaceWindowPayloadVersion = 2;
// The progress block sits inside the payload yet has its own pair, so one payload carries two
// contract names and two versions.
inline constexpr std::string_view kRaceProgressResultContract = "TillerwiseRaceProgressResult";
inline constexpr uint32_t kRaceProgressResultVersion = 2;

namespace race_window {
// These are functions because the field lists below are constexpr: a function's address is a
// constant expression, while the string is built only when a default is needed. The values repeat
// the member initializers of the request structs, so both places must change together.
std::string default_leg_key();            // "leg"
std::string default_leg_kind_key();       // "leg_kind"
std::string default_race_filter();        // "all"
std::string default_bearing_reference();  // "true"
}  // namespace race_window

// One log of the request. Only log_id lacks a default; the two keys have one both here and in the
// field list.
struct RaceWindowLogRequest {
    std::string log_id;
    std::string leg_key = "leg";
    std::string leg_kind_key = "leg_kind";
    friend bool operator==(const RaceWindowLogRequest&, const RaceWindowLogRequest&) = default;
};

struct RaceWindowRequest {
    // Starts empty, and the version starts at 0, unlike in the payload. A request built in code
    // therefore does not match the contract until both are set.
    std::string contract_name;
    uint32_t contract_version = 0;
    std::vector<RaceWindowLogRequest> logs;  // empty: every open log
    // Not marked as defaulted in the field list, unlike logs, although an empty list is a valid
    // value of the type.
    std::vector<std::string> metric_keys;
    std::string race_filter = "all";
    // Absent is distinct from 0, which is a real direction.
    std::optional<double> wind_degrees;
    model::FleetRoleScope fleet_role_scope;
    // The decoding default comes from display_units rather than from this header, so a change
    // there must be repeated here to keep built and decoded requests alike.
    std::string speed_unit = "kn";
    std::string bearing_reference = "true";
    std::optional<double> progress_race_start_ts;
    friend bool operator==(const RaceWindowRequest&, const RaceWindowRequest&) = default;
};

// One log's figure in a row. It names its log itself, so a reader can match it by id instead of by
// position.
struct RaceWindowCell {
    std::string log_id;
    // Optional so that a missing figure is not mistaken for 0. The defaulted comparison follows
    // double rules: a cell holding NaN is not equal even to its own copy, and that carries up to
    // the whole payload.
    std::optional<double> value;
    std::optional<double> delta;
    bool baseline = false;
    std::string display_value;
    // A fresh cell holds the empty string, which is not one of these four words, so code that
    // fills a cell has to set it even when there is no value.
    std::string sign;  // "positive", "negative", "neutral" or "empty"
    friend bool operator==(const RaceWindowCell&, const RaceWindowCell&) = default;
};

// A line of the table across logs. The format word tells how the cell values are to be read, since
// they are all plain doubles.
struct RaceWindowRow {
    std::string key;
    std::string label;
    std::string format;  // "time_delta", "duration", "meters", "signed_meters", "count" or "metric"
    bool compare = false;
    std::string metric_key;
    std::string unit;
    std::vector<RaceWindowCell> cells;
    friend bool operator==(const RaceWindowRow&, const RaceWindowRow&) = default;
};

struct RaceWindowSection {
    std::string id;
    std::string kind;
    std::string title;
    // Absent for a section without a leg number; 0 would otherwise be indistinguishable from a
    // real leg value.
    std::optional<int32_t> leg_value;
    std::string kind_label;
    std::vector<std::string> log_ids;
    std::vector<RaceWindowRow> rows;
    friend bool operator==(const RaceWindowSection&, const RaceWindowSection&) = default;
};

struct RaceWindowLog {
    std::string log_id;
    // A numeric handle beside the string id. Cells, sections, boats and gains refer to log_id, not
    // to this number.
    uint64_t log_handle = 0;
    std::string name;
    std::string short_name;
    std::string team_name;
    std::optional<int32_t> boat_number;
    std::string time_zone;
    model::FleetRole fleet_role = model::FleetRole::normal;
    friend bool operator==(const RaceWindowLog&, const RaceWindowLog&) = default;
};

// Plain stored counts. Nothing in these records derives them from the vectors, so code that adds
// or drops logs or sections must update them too.
struct RaceWindowDiagnostics {
    uint64_t log_count = 0;
    uint64_t section_count = 0;
    uint64_t leg_count = 0;
    bool has_prestart = false;
    uint64_t next_mark_target_count = 0;
    uint64_t missing_next_mark_target_count = 0;
    friend bool operator==(const RaceWindowDiagnostics&, const RaceWindowDiagnostics&) = default;
};

// A point in the race that boats are compared at. Passages and legs point to it by id, so ids need
// to be unique within a scope and survive reordering of the list.
struct RaceProgressCheckpoint {
    std::string id;
    std::string label;
    int32_t leg_value = 0;
    std::string kind;
    uint64_t coverage_count = 0;
    friend bool operator==(const RaceProgressCheckpoint&, const RaceProgressCheckpoint&) = default;
};

// One boat at one checkpoint. Time and rank are separately optional, so either can be present
// without the other.
struct RaceProgressPassage {
    std::string checkpoint_id;
    std::optional<double> timestamp_ms;
    std::optional<uint64_t> estimated_rank;
    friend bool operator==(const RaceProgressPassage&, const RaceProgressPassage&) = default;
};

struct RaceProgressBoat {
    std::string log_id;
    std::string boat_key;
    std::string name;
    std::optional<int32_t> boat_number;
    std::vector<RaceProgressPassage> passages;
    // Signed and optional: 0 is a known result, while absent means there is none to report.
    std::optional<int32_t> net_from_m1;
    friend bool operator==(const RaceProgressBoat&, const RaceProgressBoat&) = default;
};

// Shared by the gains of a leg and by the biggest gains and biggest losses of a scope, so a change
// to it affects all three lists.
struct RaceProgressGain {
    std::string log_id;
    int32_t places = 0;
    friend bool operator==(const RaceProgressGain&, const RaceProgressGain&) = default;
};

struct RaceProgressLeg {
    std::string from_checkpoint_id;
    std::string to_checkpoint_id;
    uint64_t cohort_count = 0;
    // Starts true, unlike the other flags here, so code that fills gains has to clear it where it
    // does not hold.
    bool zero_sum = true;
    std::vector<RaceProgressGain> gains;
    friend bool operator==(const RaceProgressLeg&, const RaceProgressLeg&) = default;
};

// Declared after the records it holds and before the result that embeds it by value, which needs
// the complete type.
struct RaceProgressScope {
    uint64_t fleet_count = 0;
    std::vector<RaceProgressCheckpoint> checkpoints;
    std::vector<RaceProgressBoat> boats;
    std::vector<RaceProgressLeg> legs;
    std::vector<RaceProgressGain> biggest_gains;
    std::vector<RaceProgressGain> biggest_losses;
    std::string coverage_text;
    std::vector<std::string> diagnostics;  // plain messages
    friend bool operator==(const RaceProgressScope&, const RaceProgressScope&) = default;
};

struct RaceProgressResult {
    // Braces are needed: the std::string constructor taking a string_view is explicit, so
    // initializing with an equals sign would not compile.
    std::string contract_name{kRaceProgressResultContract};
    uint32_t contract_version = kRaceProgressResultVersion;
    std::string checkpoint_label_basis = "canonical_leg_transitions_from_m1";
    std::string finish_basis = "measured_finish_or_saved_cut";
    RaceProgressScope report_logs;
    friend bool operator==(const RaceProgressResult&, const RaceProgressResult&) = default;
};

// The complete answer. Its contract name and version are filled in on construction, so the code
// building it sets only the contents.
struct RaceWindowPayload {
    std::string contract_name{kRaceWindowPayloadContract};
    uint32_t contract_version = kRaceWindowPayloadVersion;
    // The three revisions are separate counters, so a reader can tell which input a payload was
    // built from without comparing its contents.
    uint64_t model_revision = 0;
    uint64_t selection_revision = 0;
    uint64_t fleet_role_revision = 0;
    std::string race_filter = "all";
    std::optional<double> race_start_ts;
    std::vector<RaceWindowLog> logs;
    std::vector<RaceWindowSection> sections;
    std::vector<std::string> selected_metric_keys;
    std::string summary_text;
    std::string empty_reason;
    RaceWindowDiagnostics race_diagnostics;
    RaceProgressResult race_progress;
    // A structured record, unlike the list of plain strings under the same JSON name inside the
    // progress scope.
    diagnostics::SessionDiagnostics diagnostics;  // warnings of the section services
    friend bool operator==(const RaceWindowPayload&, const RaceWindowPayload&) = default;
};

// The value-tree forms of the request records (an object, or an array in field order); the
// decoder's message on failure.
Result<RaceWindowRequest, std::string> deserialize_race_window_request_value(json::Value value);
// Decodes a single log entry on its own. The tree is taken by value, so a caller that is finished
// with it can move it in.
Result<RaceWindowLogRequest, std::string> deserialize_race_window_log_request_value(json::Value value);

// The payload as a value tree: every member present, absent and non-finite numbers null.
json::Value race_window_payload_value(const RaceWindowPayload& payload);

}  // namespace tillerwise::core::windows

namespace tillerwise::core::json {

template <>
struct RecordContract<windows::RaceWindowLogRequest> {
    using T = windows::RaceWindowLogRequest;
    static constexpr std::string_view name = "RaceWindowLogRequest";
    // Order matters as well as names, because a request may arrive as an array. For example, ["a",
    // "leg", "leg_kind"] fills log_id, leg_key and leg_kind_key in turn. Swapping the last two
    // fields here would still decode, both being strings, but into the wrong members.
    static constexpr auto fields = std::make_tuple(
        field("logId", &T::log_id), field("legKey", &T::leg_key).defaulted_by(&windows::race_window::default_leg_key),
        field("legKindKey", &T::leg_kind_key).defaulted_by(&windows::race_window::default_leg_kind_key));
};

template <>
struct RecordContract<windows::RaceWindowRequest> {
    using T = windows::RaceWindowRequest;
    static constexpr std::string_view name = "RaceWindowRequest";
    // Contract name, version and metric keys carry no default mark. With logs left out, the
    // default is an empty list, which stands for every open log. A field inserted in the middle
    // would shift the later positions of the array form, so additions fit best at the end.
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("logs", &T::logs).defaulted(), field("metricKeys", &T::metric_keys),
        field("raceFilter", &T::race_filter).defaulted_by(&windows::race_window::default_race_filter),
        field("windDegrees", &T::wind_degrees).defaulted(),
        field("fleetRoleScope", &T::fleet_role_scope).defaulted(),
        field("speedUnit", &T::speed_unit).defaulted_by(&windows::display_units::default_speed_unit),
        field("bearingReference", &T::bearing_reference)
            .defaulted_by(&windows::race_window::default_bearing_reference),
        field("progressRaceStartTs", &T::progress_race_start_ts).defaulted());
};
// Only reading operations are listed for the request. It stands after both request
// specializations, since a specialization must be declared before a use that would instantiate it.
TW_JSON_CODECS_EXTERN(windows::RaceWindowRequest, read_text, read_value);

template <>
struct RecordContract<windows::RaceWindowCell> {
    using T = windows::RaceWindowCell;
    // Differs from the struct's name, as do those of the row, the log and the place change. A
    // search for the contract name will not find the struct.
    static constexpr std::string_view name = "RaceWindowMetricCell";
    static constexpr auto fields =
        std::make_tuple(field("logId", &T::log_id), field("value", &T::value), field("delta", &T::delta),
                        field("baseline", &T::baseline), field("displayValue", &T::display_value),
                        field("sign", &T::sign));
};

template <>
struct RecordContract<windows::RaceWindowRow> {
    using T = windows::RaceWindowRow;
    static constexpr std::string_view name = "RaceWindowMetricRow";
    static constexpr auto fields = std::make_tuple(
        field("key", &T::key), field("label", &T::label), field("format", &T::format), field("compare", &T::compare),
        field("metricKey", &T::metric_key), field("unit", &T::unit), field("cells", &T::cells));
};

template <>
struct RecordContract<windows::RaceWindowSection> {
    using T = windows::RaceWindowSection;
    static constexpr std::string_view name = "RaceWindowSection";
    static constexpr auto fields = std::make_tuple(
        field("id", &T::id), field("kind", &T::kind), field("title", &T::title), field("legValue", &T::leg_value),
        field("kindLabel", &T::kind_label), field("logIds", &T::log_ids), field("rows", &T::rows));
};

template <>
struct RecordContract<windows::RaceWindowLog> {
    using T = windows::RaceWindowLog;
    static constexpr std::string_view name = "RaceWindowLogDescriptor";
    static constexpr auto fields = std::make_tuple(
        field("logId", &T::log_id), field("logHandle", &T::log_handle), field("name", &T::name),
        field("shortName", &T::short_name), field("teamName", &T::team_name), field("boatNumber", &T::boat_number),
        field("timeZone", &T::time_zone), field("fleetRole", &T::fleet_role));
};

template <>
struct RecordContract<windows::RaceWindowDiagnostics> {
    using T = windows::RaceWindowDiagnostics;
    static constexpr std::string_view name = "RaceWindowDiagnostics";
    static constexpr auto fields = std::make_tuple(
        field("logCount", &T::log_count), field("sectionCount", &T::section_count), field("legCount", &T::leg_count),
        field("hasPrestart", &T::has_prestart), field("nextMarkTargetCount", &T::next_mark_target_count),
        field("missingNextMarkTargetCount", &T::missing_next_mark_target_count));
};

template <>
struct RecordContract<windows::RaceProgressCheckpoint> {
    using T = windows::RaceProgressCheckpoint;
    static constexpr std::string_view name = "RaceProgressCheckpoint";
    static constexpr auto fields =
        std::make_tuple(field("id", &T::id), field("label", &T::label), field("legValue", &T::leg_value),
                        field("kind", &T::kind), field("coverageCount", &T::coverage_count));
};

template <>
struct RecordContract<windows::RaceProgressPassage> {
    using T = windows::RaceProgressPassage;
    static constexpr std::string_view name = "RaceProgressPassage";
    static constexpr auto fields =
        std::make_tuple(field("checkpointId", &T::checkpoint_id), field("timestampMs", &T::timestamp_ms),
                        field("estimatedRank", &T::estimated_rank));
};

template <>
struct RecordContract<windows::RaceProgressBoat> {
    using T = windows::RaceProgressBoat;
    static constexpr std::string_view name = "RaceProgressBoat";
    static constexpr auto fields = std::make_tuple(
        field("logId", &T::log_id), field("boatKey", &T::boat_key), field("name", &T::name),
        field("boatNumber", &T::boat_number), field("passages", &T::passages), field("netFromM1", &T::net_from_m1));
};

template <>
struct RecordContract<windows::RaceProgressGain> {
    using T = windows::RaceProgressGain;
    // The one progress record whose contract name differs from its struct name.
    static constexpr std::string_view name = "RaceProgressPlaceChange";
    static constexpr auto fields = std::make_tuple(field("logId", &T::log_id), field("places", &T::places));
};

template <>
struct RecordContract<windows::RaceProgressLeg> {
    using T = windows::RaceProgressLeg;
    static constexpr std::string_view name = "RaceProgressLeg";
    static constexpr auto fields = std::make_tuple(
        field("fromCheckpointId", &T::from_checkpoint_id), field("toCheckpointId", &T::to_checkpoint_id),
        field("cohortCount", &T::cohort_count), field("zeroSum", &T::zero_sum), field("gains", &T::gains));
};

template <>
struct RecordContract<windows::RaceProgressScope> {
    using T = windows::RaceProgressScope;
    static constexpr std::string_view name = "RaceProgressScope";
    static constexpr auto fields = std::make_tuple(
        field("fleetCount", &T::fleet_count), field("checkpoints", &T::checkpoints), field("boats", &T::boats),
        field("legs", &T::legs), field("biggestGains", &T::biggest_gains), field("biggestLosses", &T::biggest_losses),
        field("coverageText", &T::coverage_text), field("diagnostics", &T::diagnostics));
};

template <>
struct RecordContract<windows::RaceProgressResult> {
    using T = windows::RaceProgressResult;
    static constexpr std::string_view name = "RaceProgressResult";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("checkpointLabelBasis", &T::checkpoint_label_basis), field("finishBasis", &T::finish_basis),
        field("reportLogs", &T::report_logs));
};

template <>
struct RecordContract<windows::RaceWindowPayload> {
    using T = windows::RaceWindowPayload;
    static constexpr std::string_view name = "RaceWindowPayload";
    // No field on the payload side has a default mark; defaults serve reading, and this record is
    // only written.
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("modelRevision", &T::model_revision), field("selectionRevision", &T::selection_revision),
        field("fleetRoleRevision", &T::fleet_role_revision), field("raceFilter", &T::race_filter),
        field("raceStartTs", &T::race_start_ts), field("logs", &T::logs), field("sections", &T::sections),
        field("selectedMetricKeys", &T::selected_metric_keys), field("summaryText", &T::summary_text),
        field("emptyReason", &T::empty_reason), field("raceDiagnostics", &T::race_diagnostics),
        field("raceProgress", &T::race_progress), field("diagnostics", &T::diagnostics));
};
// Comes last so that the contracts of all the nested records above are already declared.
TW_JSON_CODECS_EXTERN(windows::RaceWindowPayload, write_text);

}  // namespace tillerwise::core::json
