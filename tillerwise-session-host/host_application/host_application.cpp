// Load, normalisation, the JSON entry points and the command dispatch frame.

#include "host_application/host_application.hpp"

#include "feature_settings/feature_settings.hpp"
#include "feature_settings/picker_state.hpp"
#include "host_application/host_limits.hpp"
#include "json/identical.hpp"
#include "json/record.hpp"
#include "json/text_reader.hpp"
#include "json/written_alike.hpp"

#include <algorithm>

namespace tillerwise::host::host_application {

namespace json = core::json;

namespace {

// Turns stored text into application state and runs commands against it. Loading reads the
// registry, then the snapshot or a default one, lifts older contract versions to the current one
// and normalises the result. A command passes through one frame: its arm changes the state in
// place and collects effects, closed logs are pruned from the fleet roles, and a transition is
// answered. Two memos spare repeated work: one per thread keeps the last normalised feature
// settings for loading, one per application keeps the texts last written for the workspace and the
// settings entries.
constexpr std::string_view kDefaultProfile = "tablet-landscape";

// True for empty text as well, so an empty stored snapshot loads the defaults just as an absent
// one does.
bool blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; });
}

// Drops the `map` panel and moves `events` to `lines` in each profile. It runs on every load
// whatever the version; once done, a further run finds nothing to change.
void migrate_panel_ids(WorkspaceStateSnapshot& workspace) {
    for (auto& [profile, state] : workspace.profiles) {
        state.panels.erase("map");
        auto events = state.panels.find("events");
        if (events == state.panels.end()) continue;
        // Moved out before the erase, which destroys the map node the iterator points to.
        WorkspacePanelState panel = std::move(events->second);
        state.panels.erase(events);
        // An existing `lines` panel wins: `try_emplace` then inserts nothing, and the old `events`
        // panel is dropped.
        state.panels.try_emplace("lines", std::move(panel));
    }
}

// Where the value of the `featureSettings` member of a stored snapshot lies in its text: an
// object whose keys the reader takes, that key once. Nothing for any other text. A value that
// begins with the bytes of `known`, an object or array text of its own, is that value: it
// ends where they end.
std::optional<std::string_view> feature_settings_text(std::string_view text, std::string_view known) {
    json::TextReader reader(text);
    auto form = reader.begin_record(json::expectation<HostApplicationSnapshot>());
    if (!form || *form != json::TextReader::Form::object) return std::nullopt;
    std::optional<std::string_view> found;
    for (bool first = true;; first = false) {
        auto key = reader.next_key(first);
        if (!key) return std::nullopt;
        if (!*key) break;
        const bool settings = **key == "featureSettings";
        if (!reader.expect_colon()) return std::nullopt;
        reader.skip_whitespace();
        const std::size_t start = reader.index();
        // The bracket test matters because only an object or array marks its own end. A known `12`
        // would also match the start of `123`, whereas text that ends on its closing bracket
        // cannot run on.
        if (settings && !known.empty() && (known.front() == '{' || known.front() == '[') &&
            text.substr(start).starts_with(known)) {
            reader.advance(known.size());
        } else if (!reader.skip_value()) {
            return std::nullopt;
        }
        if (!settings) continue;
        // A repeated key gives no answer, which sends the caller to the ordinary decoding of the
        // whole text.
        if (found) return std::nullopt;
        found = text.substr(start, reader.index() - start);
    }
    // The view points into `text` and must not outlive it; the caller also derives the member's
    // offset from it. It is empty when the object has no such key.
    return found;
}

// The text of the last stored `featureSettings` member each thread loaded, with its value
// normalised: a snapshot whose member has the same text takes that value without decoding it.
struct StoredSettingsMemo {
    // While this is false, the text and the value need not belong together and must not be used.
    bool filled = false;
    std::string text;
    json::Value normalized;
};

// One memo per thread, so loads on different threads share nothing and need no lock.
StoredSettingsMemo& stored_settings_memo() {
    thread_local StoredSettingsMemo memo;
    return memo;
}

}  // namespace

// ---- load ----------------------------------------------------------------------------------------

Result<HostApplication> HostApplication::from_json(std::string_view registry_text,
                                                   std::optional<std::string_view> snapshot_text) {
    auto registry = WorkspaceRegistry::shared_from_json(registry_text);
    if (!registry) return err(std::move(registry).error());

    HostApplication app;
    app.registry_ = std::move(*registry);
    const WorkspaceRegistry& reg = *app.registry_;
    std::optional<std::string_view> settings_text;
    bool settings_normalized = false;

    if (snapshot_text && !blank(*snapshot_text)) {
        // Tested before the text is scanned or decoded, so an oversized snapshot costs no parsing.
        if (snapshot_text->size() > kMaxSnapshotTextBytes) {
            return err("host snapshot is invalid: the text is larger than " + std::to_string(kMaxSnapshotTextBytes) +
                       " bytes");
        }
        const StoredSettingsMemo& memo = stored_settings_memo();
        settings_text = feature_settings_text(*snapshot_text, memo.filled ? std::string_view(memo.text) : std::string_view());
        if (settings_text && memo.filled && *settings_text == memo.text) {
            // The same text with the member's value as null: a failure is decoded again from
            // the text as it came, for its own message and position.
            const std::size_t at = static_cast<std::size_t>(settings_text->data() - snapshot_text->data());
            std::string rest;
            // The 4 is the length of `null`, which takes the place of the member's value.
            rest.reserve(snapshot_text->size() - settings_text->size() + 4);
            rest.append(snapshot_text->substr(0, at)).append("null").append(snapshot_text->substr(at + settings_text->size()));
            if (auto stored = json::decode_text<HostApplicationSnapshot>(rest)) {
                app.snapshot_ = std::move(*stored);
                // Copied, not moved, so the memo can serve the next load too.
                app.snapshot_.feature_settings = memo.normalized;
                settings_normalized = true;
            }
        }
        if (!settings_normalized) {
            auto stored = json::decode_text<HostApplicationSnapshot>(*snapshot_text);
            if (!stored) return err("host snapshot is invalid: " + stored.error().text());
            app.snapshot_ = std::move(*stored);
        }
    } else {
        HostApplicationSnapshot& fresh = app.snapshot_;
        // The fallback takes the first listed profile, so the registry must have at least one.
        fresh.active_profile = reg.has_profile(kDefaultProfile) ? std::string(kDefaultProfile) : reg.profiles.front();
        for (const std::string& profile : reg.profiles) {
            fresh.workspace.profiles[profile] = WorkspaceProfileState{app.default_panels(profile)};
        }
        fresh.workspace.analysis_control_dock.is_expanded = reg.control_dock.default_expanded;
        fresh.workspace.phone_two_view.portrait_ratio = reg.phone_two_view_workspace.default_ratio;
        fresh.workspace.phone_two_view.landscape_ratio = reg.phone_two_view_workspace.default_ratio;
        fresh.feature_settings = feature_settings::state_value(feature_settings::FeatureSettingsState{});
    }

    HostApplicationSnapshot& snapshot = app.snapshot_;
    // Versions 1 to 3 are accepted by raising the number. This has to come before `normalize`,
    // which refuses any version but the current one.
    if (snapshot.contract_version >= 1 && snapshot.contract_version <= 3) {
        snapshot.contract_version = kHostSnapshotContractVersion;
    } else if (snapshot.contract_version != kHostSnapshotContractVersion) {
        return err("host snapshot contract is incompatible");
    }
    WorkspaceStateSnapshot& workspace = snapshot.workspace;
    migrate_panel_ids(workspace);
    switch (workspace.contract_version) {
        // Version 2 gets fresh panels for the default profile, replacing stored ones, and the
        // registry's dock setting. Other profiles stay, and it goes straight to the current
        // version without passing through the case below.
        case 2:
            workspace.profiles[std::string(kDefaultProfile)] = WorkspaceProfileState{app.default_panels(kDefaultProfile)};
            workspace.analysis_control_dock.is_expanded = reg.control_dock.default_expanded;
            workspace.contract_version = kWorkspaceStateContractVersion;
            break;
        case 3:
        // Versions 3 and 4 keep their profiles and dock; only the phone view is reset, to a single
        // `track` pane with the registry's default ratio in both orientations.
        case 4:
            workspace.phone_two_view = PhoneTwoViewState{"single", {"track"}, "track",
                                                         reg.phone_two_view_workspace.default_ratio,
                                                         reg.phone_two_view_workspace.default_ratio};
            workspace.contract_version = kWorkspaceStateContractVersion;
            break;
        case 5:
            break;
        default:
            return err("workspace snapshot contract is incompatible");
    }

    // Settings taken from the memo are already normalised, so that step is skipped for them.
    auto normalized = app.normalize(!settings_normalized);
    if (!normalized) return err(std::move(normalized).error());
    // Reached only after the whole load has succeeded, so settings from a refused snapshot never
    // enter the memo.
    if (settings_text && !settings_normalized) {
        StoredSettingsMemo& memo = stored_settings_memo();
        // Cleared first: if one of the copies below throws, the memo stays unfilled instead of
        // pairing the new text with the old value.
        memo.filled = false;
        memo.text.assign(*settings_text);
        memo.normalized = app.snapshot_.feature_settings;
        memo.filled = true;
    }
    return app;
}

Status<std::string> HostApplication::normalize() { return normalize(true); }

// The contract is checked before anything is touched. The workspace comes last, and its status is
// the answer.
Status<std::string> HostApplication::normalize(bool feature_settings) {
    if (snapshot_.contract_name != kHostSnapshotContractName ||
        snapshot_.contract_version != kHostSnapshotContractVersion) {
        return err("host snapshot contract is incompatible");
    }
    // Normalised entry by entry (another contract or version: the empty state).
    if (feature_settings) feature_settings::normalize_state_value(snapshot_.feature_settings);
    // A JSON null is handed over as a null pointer, the form `commit_picker` also uses to ask for
    // the defaults.
    snapshot_.picker_state =
        feature_settings::normalize_picker_state(snapshot_.picker_state.is_null() ? nullptr : &snapshot_.picker_state);
    snapshot_.application_session = application_session::normalize_state(std::move(snapshot_.application_session));
    return normalize_workspace();
}

// ---- JSON entry points ---------------------------------------------------------------------------

Result<std::string> HostApplication::dispatch_json(std::string_view command_text) {
    if (command_text.size() > kMaxCommandTextBytes) {
        return err("host command is invalid: the text is larger than " + std::to_string(kMaxCommandTextBytes) +
                   " bytes");
    }
    auto command = decode_host_command(command_text);
    if (!command) return err("host command is invalid: " + command.error());
    // Checked before any arm runs, so a command of another contract leaves the state untouched.
    if (command->contract_name != kHostCommandContractName ||
        command->contract_version != kHostCommandContractVersion) {
        return err("host command contract is incompatible");
    }
    DispatchOutput out;
    auto ran = dispatch_output(std::move(command->kind), out);
    if (!ran) return err(std::move(ran).error());
    // An arm that answered has already filled in the state, so its transition is written as it
    // stands.
    if (out.answered) return transition_text(*out.answered);
    // The state is written where it stands, not copied into the transition first.
    HostApplicationTransition transition;
    transition.changed_surface_ids = std::move(out.changed_surface_ids);
    transition.effects = std::move(out.effects);
    // From here until `GiveBack` runs, `snapshot_` and `runtime_` are moved-from. Code that writes
    // the transition must read the state from its argument, not from these members.
    transition.state = std::move(snapshot_);
    transition.runtime_state = std::move(runtime_);
    // Its destructor returns the state on every way out, an exception while writing included. It
    // is declared after `transition`, so it is destroyed first and its reference is still valid.
    // The returned text is complete before that happens.
    struct GiveBack {
        HostApplication& app;
        HostApplicationTransition& t;
        ~GiveBack() {
            app.snapshot_ = std::move(t.state);
            app.runtime_ = std::move(t.runtime_state);
        }
    } give_back{*this, transition};
    return transition_text(transition);
}

std::string HostApplication::transition_text(const HostApplicationTransition& transition) {
    // A new transition member breaks the build here until the count and the writes below are
    // brought up to date; otherwise it would be missing from the text unnoticed.
    static_assert(json::field_count<HostApplicationTransition>() == 6, "every transition member is written below");
    core::text::TextBuffer out;
    json::ObjectWriter object(out);
    json::write_member(object, "contractName", transition.contract_name);
    json::write_member(object, "contractVersion", transition.contract_version);
    write_state(object.key("state"), transition.state);
    json::write_member(object, "runtimeState", transition.runtime_state);
    json::write_member(object, "changedSurfaceIds", transition.changed_surface_ids);
    json::write_member(object, "effects", transition.effects);
    object.close();
    return out.take();
}

void HostApplication::write_state(core::text::TextBuffer& out, const HostApplicationSnapshot& state) {
    static_assert(json::field_count<HostApplicationSnapshot>() == 7, "every snapshot member is written below");
    json::ObjectWriter object(out);
    json::write_member(object, "contractName", state.contract_name);
    json::write_member(object, "contractVersion", state.contract_version);
    json::write_member(object, "activeProfile", state.active_profile);
    core::text::TextBuffer& workspace = object.key("workspace");
    // On a match the stored text is appended as it is. Otherwise the workspace is encoded, and
    // text and value are both replaced, since the next comparison relies on them belonging
    // together.
    if (text_memo_.workspace && json::written_alike(*text_memo_.workspace, state.workspace)) {
        workspace.append(text_memo_.workspace_text);
    } else {
        // The buffer already holds the members written before, so only the part from `start` on is
        // the workspace's text.
        const std::size_t start = workspace.size();
        json::encode_text(workspace, state.workspace);
        text_memo_.workspace_text.assign(workspace.view().substr(start));
        text_memo_.workspace = state.workspace;
    }
    write_feature_settings(object.key("featureSettings"), state.feature_settings);
    json::write_member(object, "pickerState", state.picker_state);
    json::write_member(object, "applicationSession", state.application_session);
    object.close();
}

// The value as `write_value` writes it, the text of each entry that is identical to the one
// last written taken from the memo.
void HostApplication::write_feature_settings(core::text::TextBuffer& out, const json::Value& value) {
    const json::Value* entries = value.is_object() ? value.find("entries") : nullptr;
    // Without an object of entries there are no ids to remember texts by, so the value is written
    // plainly.
    if (entries == nullptr || !entries->is_object()) {
        json::write_value(out, value);
        return;
    }
    json::ObjectWriter object(out);
    for (const json::Member& member : value.members()) {
        core::text::TextBuffer& text = object.key(member.first);
        // Compared by address to single out the very member that `find` returned. The others are
        // written in place, which keeps the order of the members.
        if (&member.second != entries) {
            json::write_value(text, member.second);
            continue;
        }
        json::ObjectWriter list(text);
        for (const auto& [id, entry] : entries->members()) {
            core::text::TextBuffer& entry_text = list.key(id);
            auto known = text_memo_.entries.find(id);
            // The id alone is not enough: the remembered value must be identical too, so an edited
            // entry is written anew.
            if (known != text_memo_.entries.end() && json::identical(known->second.first, entry)) {
                entry_text.append(known->second.second);
                continue;
            }
            const std::size_t start = entry_text.size();
            json::write_value(entry_text, entry);
            std::string written(entry_text.view().substr(start));
            // Value and text are replaced as a pair. An id absent from this value keeps its pair,
            // which is used again only if an identical entry returns.
            if (known != text_memo_.entries.end()) {
                known->second = {entry, std::move(written)};
            } else {
                text_memo_.entries.emplace(id, std::pair{entry, std::move(written)});
            }
        }
        list.close();
    }
    object.close();
}

Result<std::string> HostApplication::snapshot_json() const { return json::encode_text(snapshot_); }

Result<std::string> HostApplication::runtime_state_json() const { return json::encode_text(runtime_); }

// ---- dispatch frame ------------------------------------------------------------------------------

Status<std::string> HostApplication::dispatch_output(HostApplicationCommandKind command, DispatchOutput& out) {
    auto ran = run_arm(command, out);
    if (!ran) return ran;
    if (out.answered) return unit;
    // Pruning follows the arm because the arm may have changed which logs are open. Closing a log
    // that held a role can thus trigger the role effects even when the arm set no flag.
    const fleet_roles::FleetRoleChange pruned =
        runtime_.fleet_roles.prune_closed(snapshot_.application_session.open_log_ids);
    if (out.roles_changed || pruned.changed) {
        push_fleet_role_effects(out.primary_focus_changed || pruned.primary_focus_changed, out);
    }
    return unit;
}

// Unlike `dispatch_json`, this copies the state into the transition, so the caller's result does
// not depend on later commands.
Result<HostApplicationTransition> HostApplication::dispatch(HostApplicationCommandKind command) {
    DispatchOutput out;
    auto ran = dispatch_output(std::move(command), out);
    if (!ran) return err(std::move(ran).error());
    if (out.answered) return std::move(*out.answered);
    return build_transition(std::move(out));
}

// Announces the current role revision, then goes through the surfaces that consume roles: visible
// ones are refreshed now, the rest are marked dirty with that revision.
void HostApplication::push_fleet_role_effects(bool primary_focus_changed, DispatchOutput& out) const {
    const uint64_t revision = runtime_.fleet_roles.revision;
    out.emit(effect::FleetRolesCommitted{revision, primary_focus_changed});
    // Stays null when the active profile has no stored state; every consuming surface then counts
    // as not visible.
    const std::map<std::string, WorkspacePanelState>* panels = nullptr;
    if (auto active = snapshot_.workspace.profiles.find(snapshot_.active_profile);
        active != snapshot_.workspace.profiles.end()) {
        panels = &active->second.panels;
    }
    for (const WorkspaceSurfaceDescriptor& descriptor : registry_->surfaces) {
        if (!descriptor.fleet_role_policy.consumes) continue;
        const std::string& id = descriptor.id;
        auto& changed = out.changed_surface_ids;
        // The arm may have listed the surface already, and an id is not added a second time.
        if (std::find(changed.begin(), changed.end(), id) == changed.end()) changed.push_back(id);
        const WorkspacePanelState* panel = nullptr;
        if (panels != nullptr) {
            if (auto found = panels->find(id); found != panels->end()) panel = &found->second;
        }
        if (panel != nullptr && panel->is_visible) {
            // The cancel is emitted ahead of the refresh, so in list order it concerns earlier
            // work and not the refresh just asked for.
            out.emit(effect::CancelSurface{id});
            out.emit(effect::RefreshSurface{id});
        } else {
            out.emit(effect::MarkSurfaceDirty{id, "fleet-role-change", revision});
        }
    }
    if (primary_focus_changed) {
        out.emit(effect::RecomputeAnalysisControl{runtime_.fleet_roles.primary_focus_log_id, revision});
    }
}

HostApplicationTransition HostApplication::build_transition(DispatchOutput&& out) const {
    HostApplicationTransition transition;
    // A copy, because the method is const and the application goes on using its own state. Only
    // the gathered ids and effects are moved.
    transition.state = snapshot_;
    transition.runtime_state = runtime_;
    transition.changed_surface_ids = std::move(out.changed_surface_ids);
    transition.effects = std::move(out.effects);
    return transition;
}

// The branch is picked at compile time from the command's type. Arms get a mutable reference into
// the variant and may move members out of it, so the command is spent afterwards.
Status<std::string> HostApplication::run_arm(HostApplicationCommandKind& command, DispatchOutput& out) {
    return std::visit(
        [&](auto& c) -> Status<std::string> {
            using C = std::decay_t<decltype(c)>;
            // These two are named explicitly because they share one method instead of having an
            // `arm` overload each.
            if constexpr (std::is_same_v<C, command::Move> || std::is_same_v<C, command::Resize>) {
                return move_or_resize(c.surface_id, c.frame, c.commit, out);
            } else if constexpr (requires { arm(c, out); }) {
                return arm(c, out);
            } else {
                // Takes any command type without an `arm` overload and passes the whole variant
                // on. A newly added type therefore compiles without an arm and ends up here.
                return session_arm(command, out);
            }
        },
        command);
}

}  // namespace tillerwise::host::host_application
