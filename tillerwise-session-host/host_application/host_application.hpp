#pragma once
// The host application: the workspace registry it was loaded with, the persisted snapshot, the
// runtime state, the open preflight and the import reservations. Every host command changes it
// in place and answers a transition for the page to carry out; it performs no input or output,
// takes no lock and starts no thread.

#include "base/result.hpp"
#include "host_application/host_command.hpp"
#include "host_application/host_state.hpp"
#include "host_application/workspace_registry.hpp"
#include "import_admission/import_admission.hpp"
#include "open_preflight/open_preflight.hpp"
#include "text/text_buffer.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::host::host_application {

// What one command gathers before its transition is built.
struct DispatchOutput {
    std::vector<std::string> changed_surface_ids;
    std::vector<HostApplicationEffect> effects;
    bool roles_changed = false;
    bool primary_focus_changed = false;
    // A transition the arm answers as it is (nested dispatches, a phone pane that already
    // shows the surface): the frame's fleet-role step does not run.
    std::optional<HostApplicationTransition> answered;

    void changed(std::string id) { changed_surface_ids.push_back(std::move(id)); }
    template <typename E>
    void emit(E e) {
        effects.emplace_back(std::move(e));
    }
    void persist() { effects.emplace_back(effect::PersistSnapshot{}); }
};

class HostApplication {
public:
    // Loads the registry, then the stored snapshot (absent or blank: the default one), migrates
    // and normalises it. Nothing is kept on failure.
    static Result<HostApplication> from_json(std::string_view registry_text,
                                             std::optional<std::string_view> snapshot_text);

    // One command document: the transition as compact JSON text, or the message.
    Result<std::string> dispatch_json(std::string_view command_text);
    Result<std::string> snapshot_json() const;
    Result<std::string> runtime_state_json() const;

    Result<HostApplicationTransition> dispatch(HostApplicationCommandKind command);
    // Re-checks and normalises the whole state against the registry.
    Status<std::string> normalize();

    const WorkspaceRegistry& registry() const { return *registry_; }
    const HostApplicationSnapshot& snapshot() const { return snapshot_; }
    const HostRuntimeState& runtime_state() const { return runtime_; }

    // ---- workspace operations shared by the arms -------------------------------------------
    // The descriptor of a registry surface that is not excluded: "unknown workspace surface {}".
    Result<const WorkspaceSurfaceDescriptor*> find_surface(std::string_view surface_id) const;
    Status<std::string> require_profile(std::string_view profile) const;
    void ensure_profile_panels(std::string_view profile);
    uint32_t next_z_index(std::string_view profile) const;
    std::map<std::string, WorkspacePanelState> default_panels(std::string_view profile) const;
    // Phone panes: known surfaces listed among the analysis windows.
    Status<std::string> require_phone_pane(std::string_view surface_id) const;
    Result<double> normalize_split_ratio(double ratio) const;

private:
    HostApplication() = default;

    // `normalize`, the feature settings left as they are when `feature_settings` is false.
    Status<std::string> normalize(bool feature_settings);

    Result<WorkspacePanelState*> active_panel_mut(std::string_view surface_id);
    Status<std::string> normalize_workspace();
    void normalize_phone_two_view();
    void refresh_phone_presentation();
    void push_fleet_role_effects(bool primary_focus_changed, DispatchOutput& out) const;
    HostApplicationTransition build_transition(DispatchOutput&& out) const;
    // Runs the command's arm and the fleet role effects into `out`.
    Status<std::string> dispatch_output(HostApplicationCommandKind command, DispatchOutput& out);

    Status<std::string> run_arm(HostApplicationCommandKind& command, DispatchOutput& out);
    // Workspace surface commands.
    Status<std::string> arm(command::ActivateProfile& c, DispatchOutput& out);
    Status<std::string> arm(command::SetVisible& c, DispatchOutput& out);
    Status<std::string> arm(command::Focus& c, DispatchOutput& out);
    Status<std::string> move_or_resize(std::string_view surface_id, const NormalizedFrame& frame, bool commit,
                                       DispatchOutput& out);
    Status<std::string> arm(command::FitOnScreen& c, DispatchOutput& out);
    Status<std::string> arm(command::CommitFinalWorkspaceFrame& c, DispatchOutput& out);
    Status<std::string> arm(command::SetMode& c, DispatchOutput& out);
    Status<std::string> arm(command::ApplyWorkspaceProfile& c, DispatchOutput& out);
    Status<std::string> arm(command::RestoreWorkspaceLayout& c, DispatchOutput& out);
    Status<std::string> arm(command::CloseAllSurfaces& c, DispatchOutput& out);
    Status<std::string> arm(command::SetControlDockExpanded& c, DispatchOutput& out);
    Status<std::string> arm(command::ResetProfile& c, DispatchOutput& out);
    // Phone two-view commands.
    Status<std::string> arm(command::PhoneViewsDraft& c, DispatchOutput& out);
    Status<std::string> arm(command::EnterPhoneSplit& c, DispatchOutput& out);
    Status<std::string> arm(command::LeavePhoneSplit& c, DispatchOutput& out);
    Status<std::string> arm(command::ReplacePhonePane& c, DispatchOutput& out);
    Status<std::string> arm(command::SwapPhonePanes& c, DispatchOutput& out);
    Status<std::string> arm(command::FocusPhonePane& c, DispatchOutput& out);
    Status<std::string> arm(command::CommitPhoneSplitRatio& c, DispatchOutput& out);
    Status<std::string> arm(command::SetPhoneSplitViewport& c, DispatchOutput& out);
    // Feature settings and the value picker.
    Status<std::string> arm(command::CommitFeatureSettings& c, DispatchOutput& out);
    Status<std::string> arm(command::RestoreFeatureSettingsDefaults& c, DispatchOutput& out);
    Status<std::string> arm(command::CommitMobileFeatureSettings& c, DispatchOutput& out);
    // The picker state from a committed value, or the defaults (null).
    Status<std::string> commit_picker(const core::json::Value* value, bool restored, DispatchOutput& out);
    // Application session, open preflight, import outputs, planning and fleet roles.
    Status<std::string> session_arm(HostApplicationCommandKind& command, DispatchOutput& out);

    // The transition as compact JSON text, the parts of the state that did not change since
    // the last one taken from `text_memo_`.
    std::string transition_text(const HostApplicationTransition& transition);
    void write_state(core::text::TextBuffer& out, const HostApplicationSnapshot& state);
    void write_feature_settings(core::text::TextBuffer& out, const core::json::Value& value);

    // The texts last written for the workspace and for each feature settings entry, with the
    // values they were written from.
    struct StateTextMemo {
        std::optional<WorkspaceStateSnapshot> workspace;
        std::string workspace_text;
        std::map<std::string, std::pair<core::json::Value, std::string>, std::less<>> entries;
    };

    std::shared_ptr<const WorkspaceRegistry> registry_;
    StateTextMemo text_memo_;
    HostApplicationSnapshot snapshot_;
    HostRuntimeState runtime_;
    open_preflight::OpenPreflight open_preflight_;
    import_admission::ImportAdmissionState import_admission_;
};

// Frame normalisation: finite members, 0.01 <= width, height <= 1, inside the area, rounded
// to twelve decimals. Error "workspace frame values must be finite".
Result<NormalizedFrame> normalize_frame(const NormalizedFrame& frame);

// The frame a committed final frame takes, from the host's measurements.
Result<NormalizedFrame> solve_final_frame(const WorkspacePixelSize& viewport, double chrome_height,
                                          WorkspaceFrameOperation operation,
                                          const WorkspaceSurfaceDescriptor& descriptor,
                                          const NormalizedFrame& proposed, const NormalizedFrame& safe_bounds);

}  // namespace tillerwise::host::host_application
