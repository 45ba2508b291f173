/*
 * Keeps the settings of all features in one state, each entry with its own contract name, version
 * and revision. Stored documents, current or legacy, enter through the state normalisation, which
 * checks every entry; later changes come through commit and the restoring of defaults. An entry
 * this program cannot interpret is kept untouched and marked as not applied, with a diagnostic, so
 * its data is not lost. Revisions rise only when the content really differs. The state is changed
 * in place without locking, so callers must not share one between threads unguarded.
 */
#include "feature_settings/feature_settings.hpp"

#include "feature_settings/setting_value.hpp"
#include "json/identical.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace tillerwise::host::feature_settings {

namespace json = core::json;

namespace {

// Pairs a member name of the legacy document with the feature id it is stored under now, such as
// "raceCalculation" with "race_setup". Each id must exist in the family table, because the lookup
// result is used unchecked.
struct LegacyKey {
    std::string_view key;
    std::string_view feature_id;
};

// The first row belongs to the legacy document only.
constexpr LegacyKey kLegacyKeys[] = {
    {"screenshotAppearance", "appearance"}, {"displayPreferences", "display"}, {"raceCalculation", "race_setup"},
    {"maneuverDetection", "maneuver_detection"}, {"table", "table"}, {"values", "values"}, {"boat", "boat"},
    {"xy", "xy"}, {"polar", "polar"}, {"analysisFilters", "filters"}, {"start", "start"}, {"graph", "graph"},
    {"track", "track"}, {"boxplot", "boxplot"}, {"distribution", "distribution"}, {"segments", "segments"},
    {"race", "race"}, {"maneuvers", "maneuvers"},
};

// Stays at the maximum instead of wrapping to 0, so a revision never goes backwards; from there
// on, changes no longer show in the number.
uint64_t next_revision(uint64_t revision) {
    return revision == std::numeric_limits<uint64_t>::max() ? revision : revision + 1;
}

// Copies name and version out of the entry, so callers must build the diagnostic before they move
// the entry away. The supported version is empty when the family itself is unknown.
FeatureSettingsDiagnostic diagnostic(std::string_view code, std::string_view feature_id,
                                     const FeatureSettingsEntry& entry, std::optional<uint32_t> supported) {
    FeatureSettingsDiagnostic d;
    d.code = std::string(code);
    d.feature_id = std::string(feature_id);
    d.message = code == kUnknownContractPreserved ? "An unknown settings contract was preserved but not applied."
                                                  : "A newer settings contract was preserved but not applied.";
    d.received_contract_name = entry.settings_contract_name;
    d.received_contract_version = entry.settings_contract_version;
    d.supported_contract_version = supported;
    return d;
}

// Keeps at most one diagnostic per feature. Passing no value just clears the old one, as after a
// commit that could be applied.
void replace_diagnostic(FeatureSettingsState& state, std::string_view feature_id,
                        const std::optional<FeatureSettingsDiagnostic>& d) {
    std::erase_if(state.diagnostics, [&](const FeatureSettingsDiagnostic& x) { return x.feature_id == feature_id; });
    if (d) state.diagnostics.push_back(*d);
}

}  // namespace

// Tests family, contract name and version in that order, and the first mismatch keeps the value as
// it came. If version 3 is supported, an entry of version 4 is preserved and not applied, while
// one of version 2 is normalised and then marked as version 3. The revision is not touched.
EntryCheck normalize_entry(std::string_view feature_id, FeatureSettingsEntry entry) {
    const FeatureFamilyRow* row = find_feature_family(feature_id);
    if (row == nullptr) {
        entry.applied = false;
        auto d = diagnostic(kUnknownContractPreserved, feature_id, entry, std::nullopt);
        return {std::move(entry), std::move(d)};
    }
    if (entry.settings_contract_name != row->settings_contract_name) {
        entry.applied = false;
        auto d = diagnostic(kUnknownContractPreserved, feature_id, entry, row->settings_contract_version);
        return {std::move(entry), std::move(d)};
    }
    if (entry.settings_contract_version > row->settings_contract_version) {
        entry.applied = false;
        auto d = diagnostic(kNewerContractPreserved, feature_id, entry, row->settings_contract_version);
        return {std::move(entry), std::move(d)};
    }
    // Needs the version the value was written in, so it must run before the next line overwrites
    // that number.
    entry.value = normalize_feature_value(*row, entry.settings_contract_version, entry.value);
    entry.settings_contract_version = row->settings_contract_version;
    entry.applied = true;
    return {std::move(entry), std::nullopt};
}

// Folds the former "appearance" entry into "display". Afterwards no "appearance" entry is left, so
// a second run does nothing.
void migrate_appearance_to_display(FeatureSettingsState& state) {
    auto appearance = state.entries.find("appearance");
    if (appearance == state.entries.end()) return;
    // An existing "display" entry wins, and the light mode of the old entry is dropped with it.
    if (state.entries.contains("display")) {
        state.entries.erase(appearance);
        return;
    }
    const FeatureFamilyRow& row = *find_feature_family("display");
    FeatureSettingsEntry display;
    display.settings_contract_name = std::string(row.settings_contract_name);
    display.settings_contract_version = row.settings_contract_version;
    // Carries the old revision over but at least 1: 0 becomes 1, and 7 stays 7.
    display.revision = std::max<uint64_t>(appearance->second.revision, 1);
    display.applied = true;
    display.value = default_feature_value(row);
    // Points into the "appearance" entry, so it must be read before that entry is erased.
    const json::Value* light = appearance->second.value.is_object() ? appearance->second.value.find("lightMode") : nullptr;
    display.value.set("screenshotLightMode", json::Value::boolean(light != nullptr && light->as_bool()));
    state.entries.erase(appearance);
    state.entries.emplace("display", std::move(display));
}

// Accepts two kinds of document by contract name. Anything else, as well as a current document
// that does not read or has another state version, ends as an empty state and not as an error.
FeatureSettingsState normalize_state(const json::Value& value) {
    FeatureSettingsState out;
    const json::Value* name = value.is_object() ? value.find("contractName") : nullptr;
    const std::string_view contract = name != nullptr ? std::string_view(name->as_string()) : std::string_view();
    if (contract == kFeatureSettingsStateContractName) {
        auto read = read_state(value);
        if (read && read->contract_version == kFeatureSettingsStateContractVersion) {
            // The entries are moved out of the temporary document; their revisions survive, since
            // checking an entry does not change them.
            for (auto& [feature_id, entry] : read->entries) {
                EntryCheck checked = normalize_entry(feature_id, std::move(entry));
                out.entries.emplace(feature_id, std::move(checked.entry));
                if (checked.diagnostic) out.diagnostics.push_back(std::move(*checked.diagnostic));
            }
            migrate_appearance_to_display(out);
            return out;
        }
    }
    if (contract == "TillerwiseMobileFeatureSettings") {
        for (const LegacyKey& legacy : kLegacyKeys) {
            const json::Value* member = value.find(legacy.key);
            // A feature missing from the legacy document gets no entry, rather than one with
            // defaults.
            if (member == nullptr) continue;
            const FeatureFamilyRow& row = *find_feature_family(legacy.feature_id);
            FeatureSettingsEntry entry;
            const json::Value* entry_name = member->is_object() ? member->find("contractName") : nullptr;
            const json::Value* entry_version = member->is_object() ? member->find("contractVersion") : nullptr;
            // A member without a contract name is taken to be of its family, and one without a
            // usable version as version 1. It is thus normalised from version 1 instead of being
            // set aside as unknown.
            entry.settings_contract_name = entry_name != nullptr && entry_name->is_string()
                                               ? entry_name->as_string()
                                               : std::string(row.settings_contract_name);
            entry.settings_contract_version =
                entry_version != nullptr && entry_version->kind() == json::Value::Kind::unsigned_integer &&
                        entry_version->as_unsigned() <= std::numeric_limits<uint32_t>::max()
                    ? static_cast<uint32_t>(entry_version->as_unsigned())
                    : 1;
            entry.revision = 1;
            entry.applied = true;
            // The whole member becomes the value, including its own contractName and
            // contractVersion if present.
            entry.value = *member;
            EntryCheck checked = normalize_entry(legacy.feature_id, std::move(entry));
            out.entries.insert_or_assign(std::string(legacy.feature_id), std::move(checked.entry));
            if (checked.diagnostic) out.diagnostics.push_back(std::move(*checked.diagnostic));
        }
    }
    // Runs after all rows were read, so "displayPreferences" takes precedence over
    // "screenshotAppearance" when a document has both.
    migrate_appearance_to_display(out);
    return out;
}

// Normalises in place and remembers the last input and its answer, so that the same document again
// costs a comparison only. There is one slot per thread: alternating between two documents
// recomputes each time. The memo needs no lock because it is thread-local.
void normalize_state_value(json::Value& value) {
    struct Memo {
        bool filled = false;
        bool unchanged = false;  // the answer equals the input
        json::Value input;
        json::Value output;
    };
    thread_local Memo memo;
    if (memo.filled && json::identical(memo.input, value)) {
        if (!memo.unchanged) value = memo.output;
        return;
    }
    json::Value out = state_value(normalize_state(value));
    // Marked empty while the fields are replaced, so an exception halfway cannot leave an input
    // paired with the wrong output.
    memo.filled = false;
    // Must come before the input is moved into the memo, since it still compares against it.
    memo.unchanged = json::identical(out, value);
    memo.input = std::move(value);
    // When nothing changed, no second copy is stored; a later hit then simply leaves the caller's
    // value alone.
    memo.output = memo.unchanged ? json::Value() : out;
    memo.filled = true;
    value = std::move(out);
}

// Pairs moments by their string id and hands each pair to fill_missing_keys. The incoming list
// decides which moments exist: one that is only in the stored list is not brought back, so
// deletions hold.
void merge_special_moments(const json::Value& stored, json::Value& incoming) {
    const json::Value* stored_moments = stored.is_object() ? stored.find("specialMoments") : nullptr;
    json::Value* incoming_moments = incoming.is_object() ? incoming.find("specialMoments") : nullptr;
    if (stored_moments == nullptr || !stored_moments->is_array() || incoming_moments == nullptr ||
        !incoming_moments->is_array()) {
        return;
    }
    for (json::Value& moment : incoming_moments->as_array()) {
        const json::Value* id = moment.is_object() ? moment.find("id") : nullptr;
        if (id == nullptr || !id->is_string()) continue;
        for (const json::Value& old : stored_moments->as_array()) {
            const json::Value* old_id = old.is_object() ? old.find("id") : nullptr;
            if (old_id != nullptr && old_id->is_string() && old_id->as_string() == id->as_string()) {
                fill_missing_keys(old, moment);
                // The first stored moment with the id is used and later duplicates are ignored.
                // The id pointer leads into the moment just passed for filling, so it must not be
                // read again after that call.
                break;
            }
        }
    }
}

// Stores a new value for one feature and returns the resulting revision with any diagnostic. With
// stored revision 4, an equal value returns 4 and a different one 5; a feature without an entry
// starts at 1. A value of an unknown family or newer contract is stored too, but not applied.
CommitOutcome commit(FeatureSettingsState& state, std::string_view feature_id, std::string_view contract_name,
                     uint32_t contract_version, json::Value value) {
    const FeatureFamilyRow* row = find_feature_family(feature_id);
    auto stored = state.entries.find(std::string(feature_id));
    // Points into the state's map, so nothing may erase or replace that entry until the comparison
    // below is done.
    const FeatureSettingsEntry* before = stored != state.entries.end() ? &stored->second : nullptr;
    // Filling from the stored value is done only when both sides have the supported name and
    // version, since members of different versions need not mean the same.
    if (row != nullptr && before != nullptr && contract_name == row->settings_contract_name &&
        contract_version == row->settings_contract_version &&
        before->settings_contract_name == row->settings_contract_name &&
        before->settings_contract_version == row->settings_contract_version) {
        fill_missing_keys(before->value, value);
        if (feature_id == "maneuver_detection") merge_special_moments(before->value, value);
    }
    FeatureSettingsEntry entry;
    entry.settings_contract_name = std::string(contract_name);
    entry.settings_contract_version = contract_version;
    entry.revision = before != nullptr ? next_revision(before->revision) : 1;
    entry.applied = true;
    entry.value = std::move(value);
    EntryCheck checked = normalize_entry(feature_id, std::move(entry));
    if (before != nullptr) {
        const bool same_form = before->applied == checked.entry.applied &&
                               before->settings_contract_name == checked.entry.settings_contract_name &&
                               before->settings_contract_version == checked.entry.settings_contract_version;
        if (same_form) {
            // A preserved value is compared as it stands: it was never normalised.
            const json::Value comparison =
                row != nullptr && checked.entry.applied
                    ? normalize_feature_value(*row, before->settings_contract_version, before->value)
                    : before->value;
            // Takes the stored entry back whole, which also undoes the revision raised above.
            if (comparison == checked.entry.value) checked.entry = *before;
        }
    }
    // Read before the entry is moved into the map.
    const uint64_t revision = checked.entry.revision;
    state.entries.insert_or_assign(std::string(feature_id), std::move(checked.entry));
    replace_diagnostic(state, feature_id, checked.diagnostic);
    return {revision, std::move(checked.diagnostic)};
}

// Writes the default value of a family, replacing even an entry that was preserved but not
// applied. An unknown family is an error and leaves the state as it was.
core::Result<uint64_t> restore_defaults(FeatureSettingsState& state, std::string_view feature_id) {
    const FeatureFamilyRow* row = find_feature_family(feature_id);
    if (row == nullptr) return core::err("unknown feature settings family " + std::string(feature_id));
    auto stored = state.entries.find(std::string(feature_id));
    const FeatureSettingsEntry* before = stored != state.entries.end() ? &stored->second : nullptr;
    if (before != nullptr && before->applied && before->settings_contract_name == row->settings_contract_name &&
        before->settings_contract_version == row->settings_contract_version) {
        const uint32_t v = row->settings_contract_version;
        // Both sides are normalised before comparing. If they match, the old revision is returned
        // and nothing is written, so a second restore in a row does not raise the number.
        if (normalize_feature_value(*row, v, before->value) ==
            normalize_feature_value(*row, v, default_feature_value(*row))) {
            return before->revision;
        }
    }
    FeatureSettingsEntry entry;
    entry.settings_contract_name = std::string(row->settings_contract_name);
    entry.settings_contract_version = row->settings_contract_version;
    entry.revision = before != nullptr ? next_revision(before->revision) : 1;
    entry.applied = true;
    entry.value = default_feature_value(*row);
    const uint64_t revision = entry.revision;
    state.entries.insert_or_assign(std::string(feature_id), std::move(entry));
    // The replaced entry may have carried a diagnostic about its contract, which no longer holds
    // for the defaults.
    replace_diagnostic(state, feature_id, std::nullopt);
    return revision;
}

}  // namespace tillerwise::host::feature_settings
