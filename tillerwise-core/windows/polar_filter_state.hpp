#pragma once
// The polar window's filter set: the records, their JSON contracts, the normalisation of its
// entries, its state key and the reducer that applies one user action to a state.

#include "diagnostics/diagnostics.hpp"
#include "json/record.hpp"
#include "json/value.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace tillerwise::core::windows {

inline constexpr std::string_view kPolarFilterStateContractName = "TillerwisePolarFilterState";
inline constexpr uint32_t kPolarFilterStateContractVersion = 2;
inline constexpr std::string_view kPolarFilterActionContractName = "TillerwisePolarFilterAction";
inline constexpr std::string_view kPolarFilterResultContractName = "TillerwisePolarFilterResult";
inline constexpr uint32_t kPolarFilterResultContractVersion = 2;

struct PolarFilterEntry {
    std::string type;
    std::optional<std::string> mode;
    std::optional<double> threshold_kn;
    std::optional<double> threshold_abs_deg;
    std::optional<double> center_abs_atw_deg;
    std::optional<double> center_sog_kn;
    std::optional<double> radius_kn;
    friend bool operator==(const PolarFilterEntry&, const PolarFilterEntry&) = default;
};

struct PolarFilterState {
    std::string contract_name;
    uint32_t contract_version = 0;
    std::vector<PolarFilterEntry> filters;
};

struct PolarFilterAction {
    std::string contract_name;
    uint32_t contract_version = 0;
    std::string action_id;
    std::optional<double> sog_kn;
    std::optional<double> atw_deg;
    std::optional<double> radius_kn;
    std::optional<std::string> speed_unit;
};

// A point of the plot read back: its speed in knots and in the requested unit, and its VMG.
struct PolarInspection {
    double speed_kn = 0;
    double angle_deg = 0;
    double speed = 0;
    double vmg = 0;
    friend bool operator==(const PolarInspection&, const PolarInspection&) = default;
};

struct PolarFilterResult {
    std::string contract_name{kPolarFilterResultContractName};
    uint32_t contract_version = kPolarFilterResultContractVersion;
    PolarFilterState state;
    std::string state_key;
    bool changed = false;
    diagnostics::SessionDiagnostics diagnostics;
    std::optional<PolarInspection> inspection;
};

// The elements of a JSON list that read as entries, in order; the others are dropped.
std::vector<PolarFilterEntry> read_polar_filter_entries(const json::Value& list);

// Trimmed and ASCII-lower-cased: "below", "strict_below" (or "strict-below"), "strict_above"
// (or "strict-above"); anything else, absent included, is "above".
std::string normalize_polar_filter_mode(const std::optional<std::string>& mode);

// The entry in its normal form (sog, vmg and atw thresholds with a mode; circles with a radius
// of 0.2 to 30), or none when it is incomplete or of an unknown type.
std::optional<PolarFilterEntry> normalize_metric_threshold_filter(const PolarFilterEntry& entry);

// The state under the current contract with the entries that normalise, in order.
PolarFilterState normalize_polar_filter_state(PolarFilterState state);

// "off" without entries; else the keys of the normalised entries joined by "|"
// ("sog:above:12", "atw:strict_below:40", "circle:<radius>:<angle>:<speed>").
std::string polar_filter_state_key(const std::vector<PolarFilterEntry>& entries);

// One action applied to a state; problems become error diagnostics of the result.
PolarFilterResult reduce_polar_filter_state(const PolarFilterState& state, const PolarFilterAction& action);

}  // namespace tillerwise::core::windows

namespace tillerwise::core::json {

template <>
struct RecordContract<windows::PolarFilterEntry> {
    using T = windows::PolarFilterEntry;
    static constexpr std::string_view name = "PolarFilterEntry";
    static constexpr auto fields = std::make_tuple(
        field("type", &T::type).defaulted(), field("mode", &T::mode).defaulted().omit_when_absent(),
        field("thresholdKn", &T::threshold_kn).defaulted().omit_when_absent(),
        field("thresholdAbsDeg", &T::threshold_abs_deg).defaulted().omit_when_absent(),
        field("centerAbsAtwDeg", &T::center_abs_atw_deg).defaulted().omit_when_absent(),
        field("centerSogKn", &T::center_sog_kn).defaulted().omit_when_absent(),
        field("radiusKn", &T::radius_kn).defaulted().omit_when_absent());
};
TW_JSON_CODECS_EXTERN(windows::PolarFilterEntry, read_text, read_value, write_text, to_value);

template <>
struct RecordContract<windows::PolarFilterState> {
    using T = windows::PolarFilterState;
    static constexpr std::string_view name = "PolarFilterState";
    static constexpr auto fields =
        std::make_tuple(field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
                        field("filters", &T::filters).defaulted());
};
TW_JSON_CODECS_EXTERN(windows::PolarFilterState, read_text);

template <>
struct RecordContract<windows::PolarFilterAction> {
    using T = windows::PolarFilterAction;
    static constexpr std::string_view name = "PolarFilterAction";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("actionId", &T::action_id), field("sogKn", &T::sog_kn).defaulted(), field("atwDeg", &T::atw_deg).defaulted(),
        field("radiusKn", &T::radius_kn).defaulted(), field("speedUnit", &T::speed_unit).defaulted());
};
TW_JSON_CODECS_EXTERN(windows::PolarFilterAction, read_text);

template <>
struct RecordContract<windows::PolarInspection> {
    using T = windows::PolarInspection;
    static constexpr std::string_view name = "PolarInspection";
    static constexpr auto fields = std::make_tuple(field("speedKn", &T::speed_kn), field("angleDeg", &T::angle_deg),
                                                   field("speed", &T::speed), field("vmg", &T::vmg));
};

template <>
struct RecordContract<windows::PolarFilterResult> {
    using T = windows::PolarFilterResult;
    static constexpr std::string_view name = "PolarFilterResult";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("state", &T::state), field("stateKey", &T::state_key), field("changed", &T::changed),
        field("diagnostics", &T::diagnostics), field("inspection", &T::inspection).omit_when_absent());
};
TW_JSON_CODECS_EXTERN(windows::PolarFilterResult, write_text);

}  // namespace tillerwise::core::json
