#pragma once
// Normalisation, commit and restore of the feature settings state.

#include "base/result.hpp"
#include "feature_settings/feature_settings_state.hpp"
#include "feature_settings/feature_values.hpp"
#include "json/value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tillerwise::host::feature_settings {

inline constexpr std::string_view kUnknownContractPreserved = "unknown-contract-preserved";
inline constexpr std::string_view kNewerContractPreserved = "newer-contract-preserved";

struct EntryCheck {
    FeatureSettingsEntry entry;
    std::optional<FeatureSettingsDiagnostic> diagnostic;
};

// The entry checked against its family row: applied and normalised, or preserved as it was.
EntryCheck normalize_entry(std::string_view feature_id, FeatureSettingsEntry entry);

// Any JSON value as a normalised state: the current contract re-checked entry by entry, the
// legacy mobile document migrated, anything else an empty state.
FeatureSettingsState normalize_state(const core::json::Value& value);
// `normalize_state` of a stored value, written back as its JSON value in place. The last
// value each thread normalised is remembered with its answer.
void normalize_state_value(core::json::Value& value);

// A "display" entry replaces a legacy "appearance" entry.
void migrate_appearance_to_display(FeatureSettingsState& state);

// Incoming special moments with a text id completed from the first stored one of that id.
void merge_special_moments(const core::json::Value& stored, core::json::Value& incoming);

struct CommitOutcome {
    uint64_t revision = 0;
    std::optional<FeatureSettingsDiagnostic> diagnostic;
};

// Stores one feature's settings; an unchanged value keeps the stored entry and revision.
CommitOutcome commit(FeatureSettingsState& state, std::string_view feature_id, std::string_view contract_name,
                     uint32_t contract_version, core::json::Value value);

// Stores the feature's defaults: the revision, or "unknown feature settings family {id}".
core::Result<uint64_t> restore_defaults(FeatureSettingsState& state, std::string_view feature_id);

}  // namespace tillerwise::host::feature_settings
