// Dispatch arms of the feature settings and value picker commands.

#include "application_read/settings_refresh.hpp"
#include "feature_settings/feature_settings.hpp"
#include "feature_settings/media_workspace.hpp"
#include "feature_settings/picker_state.hpp"
#include "host_application/host_application.hpp"
#include "json/record.hpp"

#include <algorithm>
#include <limits>

namespace tillerwise::host::host_application {

namespace json = core::json;

namespace {

// Carries out the commands that write feature settings: a single commit, a restore of defaults,
// and a mobile commit that bundles several. The two single-feature arms work out the new value,
// compare it with the stored one, and ask for persistence only when something differs. The picker
// state sits in its own snapshot member, so its id is split off first and both arms share one
// routine for it. The bundle arm turns its payload into ordinary commits and replays them on a
// copy of the application, which replaces the original only when all succeed.
constexpr std::string_view kFeatureSettingsInvalid = "feature settings state is invalid: ";

// A state that is no object, or whose revision is absent or of another kind, counts as revision 0,
// so its first change becomes revision 1.
uint64_t picker_revision(const json::Value& picker_state) {
    const json::Value* revision = picker_state.is_object() ? picker_state.find("revision") : nullptr;
    return revision != nullptr && revision->kind() == json::Value::Kind::unsigned_integer ? revision->as_unsigned() : 0;
}

// Saturates instead of wrapping, so a revision never falls back to 0: 7 gives 8, the largest value
// stays itself.
uint64_t next_revision(uint64_t revision) {
    return revision == std::numeric_limits<uint64_t>::max() ? revision : revision + 1;
}

// The pointer refers into the map of `state` and is null when the id has no entry.
const feature_settings::FeatureSettingsEntry* find_entry(const feature_settings::FeatureSettingsState& state,
                                                         const std::string& feature_id) {
    auto found = state.entries.find(feature_id);
    return found != state.entries.end() ? &found->second : nullptr;
}

// A non-negative integer member, else 0.
uint64_t counter(const json::Value& value, std::string_view key) {
    const json::Value* m = value.is_object() ? value.find(key) : nullptr;
    return m != nullptr && m->kind() == json::Value::Kind::unsigned_integer ? m->as_unsigned() : 0;
}

}  // namespace

Status<std::string> HostApplication::commit_picker(const json::Value* value, bool restored, DispatchOutput& out) {
    const uint64_t revision = picker_revision(snapshot_.picker_state);
    json::Value next = feature_settings::normalize_picker_state(value);
    // The stored revision goes on the candidate before the comparison, so only the content counts:
    // a value sent with revision 3 against a stored 5, otherwise equal, is no change and emits
    // nothing.
    next.set("revision", json::Value::unsigned_integer(revision));
    if (next == snapshot_.picker_state) return unit;
    next.set("revision", json::Value::unsigned_integer(next_revision(revision)));
    // Must run before the move below, because it reads the old picker state. A restore passes no
    // previous value.
    std::vector<std::string> refresh = application_read::settings_refresh_ids(
        feature_settings::kPickerFeatureId, restored ? nullptr : &snapshot_.picker_state, next);
    snapshot_.picker_state = std::move(next);
    out.emit(effect::FeatureSettingsCommitted{std::string(feature_settings::kPickerFeatureId), next_revision(revision),
                                              restored, std::move(refresh)});
    out.persist();
    return unit;
}

Status<std::string> HostApplication::arm(command::CommitFeatureSettings& c, DispatchOutput& out) {
    if (c.feature_id == feature_settings::kPickerFeatureId) {
        if (c.settings_contract_name != feature_settings::kPickerStateContractName ||
            c.settings_contract_version != feature_settings::kPickerStateContractVersion) {
            return err(std::string("picker settings contract is incompatible"));
        }
        return commit_picker(&c.value, false, out);
    }
    auto state = feature_settings::read_state_part(snapshot_.feature_settings, c.feature_id);
    if (!state) return err(std::string(kFeatureSettingsInvalid) + state.error());
    std::optional<feature_settings::FeatureSettingsEntry> before;
    // A copy, not the pointer: `commit` works on the same `state`, and the old entry is still
    // needed for the comparison and the refresh list.
    if (const auto* entry = find_entry(*state, c.feature_id)) before = *entry;
    if (c.feature_id == "video") {
        const json::Value* expected = c.value.is_object() ? c.value.find("expectedRevision") : nullptr;
        // The check applies only when the value carries an unsigned `expectedRevision`. With no
        // stored entry the catalogue counts as revision 0, so a first commit may send 0, while 4
        // against a stored 5 is refused.
        if (expected != nullptr && expected->kind() == json::Value::Kind::unsigned_integer &&
            expected->as_unsigned() != (before ? counter(before->value, "catalogRevision") : 0)) {
            return err(std::string("Media changed. Review the operation again."));
        }
        if (auto refused = media_workspace::validate(c.value)) return err(std::move(*refused));
    }
    feature_settings::CommitOutcome outcome = feature_settings::commit(
        *state, c.feature_id, c.settings_contract_name, c.settings_contract_version, std::move(c.value));
    // The lookup is dereferenced directly, so `commit` has to leave an entry under this id
    // whatever its outcome.
    const feature_settings::FeatureSettingsEntry& after = *find_entry(*state, c.feature_id);
    std::vector<std::string> refresh;
    const bool changed = !before || *before != after;
    // A changed entry that is not applied is still committed and persisted below, but with an
    // empty refresh list.
    if (changed && after.applied) {
        refresh = application_read::settings_refresh_ids(c.feature_id, before ? &before->value : nullptr, after.value);
    }
    feature_settings::write_state_part(snapshot_.feature_settings, *state, c.feature_id);
    if (changed) {
        out.emit(effect::FeatureSettingsCommitted{c.feature_id, outcome.revision, false, std::move(refresh)});
        out.persist();
    }
    // Independent of `changed`: a commit that leaves the entry as it was can still report a
    // diagnostic.
    if (outcome.diagnostic) out.emit(effect::FeatureSettingsDiagnostic{std::move(*outcome.diagnostic)});
    return unit;
}

Status<std::string> HostApplication::arm(command::RestoreFeatureSettingsDefaults& c, DispatchOutput& out) {
    if (c.feature_id == feature_settings::kPickerFeatureId) return commit_picker(nullptr, true, out);
    auto state = feature_settings::read_state_part(snapshot_.feature_settings, c.feature_id);
    if (!state) return err(std::string(kFeatureSettingsInvalid) + state.error());
    std::optional<feature_settings::FeatureSettingsEntry> before;
    if (const auto* entry = find_entry(*state, c.feature_id)) before = *entry;
    auto revision = feature_settings::restore_defaults(*state, c.feature_id);
    if (!revision) return err(std::move(revision).error());
    const feature_settings::FeatureSettingsEntry& after = *find_entry(*state, c.feature_id);
    // Already at the defaults, so no effect is emitted. Without a previous entry this test fails,
    // and the first restore is committed as a change.
    if (before && *before == after) return unit;
    std::vector<std::string> refresh = application_read::settings_refresh_ids(c.feature_id, nullptr, after.value);
    feature_settings::write_state_part(snapshot_.feature_settings, *state, c.feature_id);
    out.emit(effect::FeatureSettingsCommitted{c.feature_id, *revision, true, std::move(refresh)});
    out.persist();
    return unit;
}

// All or nothing: the commits are gathered first, then run in order against a copy, so a later one
// sees the state the earlier ones left.
Status<std::string> HostApplication::arm(command::CommitMobileFeatureSettings& c, DispatchOutput& out) {
    // The legacy keys that a mobile commit carries, in order.
    static constexpr std::pair<std::string_view, std::string_view> kMobileKeys[] = {
        {"displayPreferences", "display"}, {"raceCalculation", "race_setup"}, {"maneuverDetection", "maneuver_detection"},
        {"table", "table"}, {"values", "values"}, {"boat", "boat"}, {"xy", "xy"}, {"polar", "polar"},
        {"analysisFilters", "filters"}, {"start", "start"}, {"graph", "graph"}, {"track", "track"},
        {"boxplot", "boxplot"}, {"distribution", "distribution"}, {"segments", "segments"}, {"race", "race"},
        {"maneuvers", "maneuvers"},
    };
    std::vector<command::CommitFeatureSettings> commits;
    // The picker goes first, ahead of the table's order. A null picker state means that the
    // payload has none, not that the defaults are wanted.
    if (!c.picker_state.is_null()) {
        commits.push_back({std::string(feature_settings::kPickerFeatureId),
                           std::string(feature_settings::kPickerStateContractName),
                           feature_settings::kPickerStateContractVersion, c.picker_state});
    }
    for (const auto& [key, feature_id] : kMobileKeys) {
        const json::Value* settings = c.feature_settings.is_object() ? c.feature_settings.find(key) : nullptr;
        if (settings == nullptr || !settings->is_object()) continue;
        const json::Value* name = settings->find("contractName");
        const json::Value* version = settings->find("contractVersion");
        // A missing or mistyped contract field becomes an empty name or version 0 and is left to
        // the commit arm to judge; the feature is not skipped for it.
        commits.push_back({std::string(feature_id), name != nullptr && name->is_string() ? name->as_string() : "",
                           version != nullptr && version->kind() == json::Value::Kind::unsigned_integer
                               ? static_cast<uint32_t>(version->as_unsigned())
                               : 0,
                           *settings});
    }
    HostApplication copy = *this;
    DispatchOutput combined;
    std::vector<std::string> written;  // JSON texts of the effects collected so far
    for (command::CommitFeatureSettings& commit : commits) {
        auto transition = copy.dispatch(HostApplicationCommandKind{std::move(commit)});
        // Returning here drops the copy with all earlier commits, so this application stays as it
        // was before the command.
        if (!transition) return err(std::move(transition).error());
        for (HostApplicationEffect& e : transition->effects) {
            // Effects count as equal when their JSON texts are, and the first one stays. Two
            // changed features each ask to persist the snapshot, yet the combined list holds that
            // request once.
            std::string text = json::encode_text(e);
            if (std::find(written.begin(), written.end(), text) != written.end()) continue;
            written.push_back(std::move(text));
            combined.effects.push_back(std::move(e));
        }
        for (std::string& id : transition->changed_surface_ids) {
            auto& ids = combined.changed_surface_ids;
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
        }
    }
    *this = std::move(copy);
    // Built after the copy has taken over, so the transition shows the final state. Setting
    // `answered` also keeps the outer frame from repeating the fleet-role step that each nested
    // dispatch ran.
    out.answered = build_transition(std::move(combined));
    return unit;
}

}  // namespace tillerwise::host::host_application
