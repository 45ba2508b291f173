#pragma once
// The feature settings state: one settings entry per feature, kept in the host snapshot as
// its JSON value, and the diagnostics of entries that were preserved but not applied.

#include "base/result.hpp"
#include "json/record.hpp"
#include "json/value.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace tillerwise::host::feature_settings {

inline constexpr std::string_view kFeatureSettingsStateContractName = "TillerwiseFeatureSettingsState";
inline constexpr uint32_t kFeatureSettingsStateContractVersion = 1;

struct FeatureSettingsEntry {
    std::string settings_contract_name;
    uint32_t settings_contract_version = 0;
    uint64_t revision = 0;
    bool applied = false;
    core::json::Value value;
    friend bool operator==(const FeatureSettingsEntry&, const FeatureSettingsEntry&) = default;
};

struct FeatureSettingsDiagnostic {
    std::string code;
    std::string feature_id;
    std::string message;
    std::optional<std::string> received_contract_name;
    std::optional<uint32_t> received_contract_version;
    std::optional<uint32_t> supported_contract_version;
    friend bool operator==(const FeatureSettingsDiagnostic&, const FeatureSettingsDiagnostic&) = default;
};

struct FeatureSettingsState {
    std::string contract_name{kFeatureSettingsStateContractName};
    uint32_t contract_version = kFeatureSettingsStateContractVersion;
    std::map<std::string, FeatureSettingsEntry> entries;
    std::vector<FeatureSettingsDiagnostic> diagnostics;
    friend bool operator==(const FeatureSettingsState&, const FeatureSettingsState&) = default;
};

// The record from its JSON value, or the reader's error text.
core::Result<FeatureSettingsState, std::string> read_state(const core::json::Value& value);
core::json::Value state_value(const FeatureSettingsState& state);

// The part of a stored state value that a commit of one feature reads: that feature's entry
// (when stored) and the diagnostics. `write_state_part` puts the part back into the value.
core::Result<FeatureSettingsState, std::string> read_state_part(const core::json::Value& value,
                                                                std::string_view feature_id);
void write_state_part(core::json::Value& value, const FeatureSettingsState& part, std::string_view feature_id);

struct PolarFilterClearing {
    bool changed = false;
    uint64_t revision = 0;
};

// When the session loses its last log: an applied "filters" entry gets an empty polar filter
// list and the common polar filter enabled at 25 %; a real change raises its revision by one.
PolarFilterClearing clear_polar_filters_for_empty_session(FeatureSettingsState& state);

}  // namespace tillerwise::host::feature_settings

namespace tillerwise::core::json {

template <>
struct RecordContract<host::feature_settings::FeatureSettingsEntry> {
    using T = host::feature_settings::FeatureSettingsEntry;
    static constexpr std::string_view name = "FeatureSettingsEntry";
    static constexpr auto fields = std::make_tuple(
        field("settingsContractName", &T::settings_contract_name),
        field("settingsContractVersion", &T::settings_contract_version), field("revision", &T::revision),
        field("applied", &T::applied), field("value", &T::value));
};

template <>
struct RecordContract<host::feature_settings::FeatureSettingsDiagnostic> {
    using T = host::feature_settings::FeatureSettingsDiagnostic;
    static constexpr std::string_view name = "FeatureSettingsDiagnostic";
    static constexpr auto fields = std::make_tuple(
        field("code", &T::code), field("featureId", &T::feature_id), field("message", &T::message),
        field("receivedContractName", &T::received_contract_name).defaulted().omit_when_absent(),
        field("receivedContractVersion", &T::received_contract_version).defaulted().omit_when_absent(),
        field("supportedContractVersion", &T::supported_contract_version).defaulted().omit_when_absent());
};
TW_JSON_CODECS_EXTERN(host::feature_settings::FeatureSettingsDiagnostic, to_value);

template <>
struct RecordContract<host::feature_settings::FeatureSettingsState> {
    using T = host::feature_settings::FeatureSettingsState;
    static constexpr std::string_view name = "FeatureSettingsState";
    static constexpr auto fields =
        std::make_tuple(field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
                        field("entries", &T::entries), field("diagnostics", &T::diagnostics).defaulted());
};

}  // namespace tillerwise::core::json
