/*
 * Defines the input side of the host: decode_host_command turns text into a
 * HostApplicationCommand, whose kind holds one of the command structs. The structs are plain data,
 * and rules such as distinct panes are applied later by the handlers, for the phone commands the
 * arm overloads of HostApplication. The order of the variant is part of the wire format, because a
 * command may be tagged by index: a kind inserted in the middle shifts the index of those after
 * it. The contracts are included last because they need the complete types.
 */
#pragma once
// The host command document: the envelope {contractName, contractVersion} and one of the 44
// command kinds, tagged by `type` (its kebab-case name, or its index as a JSON integer).

#include "application_session/application_session.hpp"
#include "base/result.hpp"
#include "host_application/workspace_frame.hpp"
#include "host_application/workspace_state.hpp"
#include "import_admission/import_admission.hpp"
#include "json/contract.hpp"
#include "json/value.hpp"
#include "library_management/library_management.hpp"
#include "model/fleet_roles.hpp"
#include "open_preflight/open_preflight.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

namespace tillerwise::host::host_application {

// The name and version belong to the envelope. Decoding does not compare them, so a caller has to
// do so before acting on the kind.
inline constexpr std::string_view kHostCommandContractName = "TillerwiseHostCommand";
inline constexpr uint32_t kHostCommandContractVersion = 4;

using application_session::ApplicationAdvanceOutcome;
using application_session::ApplicationOperationKind;
using core::model::FleetRole;

// Evidence records carried by commands, owned by the modules that judge them.
using application_session::ApplicationItemFailure;
using import_admission::ImportCatalogEvidence;
using import_admission::ImportOutputIdentity;
using library_management::LibraryRecordEvidence;
using open_preflight::OpenLogEvidence;

// ---- the command kinds, in declaration order -------------------------------------------------

namespace command {

// Both parts stay raw JSON values, so this type fixes no shape for them and a wrong shape is not
// caught by the struct itself.
struct CommitMobileFeatureSettings {
    core::json::Value picker_state;
    core::json::Value feature_settings;
};
struct PlanAnalysisShortcut {
    std::string key;
    bool has_open_logs = false;
    bool filters_foreground = false;
    bool track_visible = false;
    bool percentile_coloring_enabled = false;
};
struct PlanLibraryManagement {
    std::string action;
    std::vector<std::string> item_ids;
    std::vector<LibraryRecordEvidence> records;
    // A map holds one value per key and iterates in key order, so the order in which the fields
    // were written is not kept.
    std::map<std::string, std::string> fields;
};
struct ActivateProfile {
    std::string profile;
};
struct SetVisible {
    std::string surface_id;
    bool visible = false;
};
struct Focus {
    std::string surface_id;
};
struct Move {
    std::string surface_id;
    NormalizedFrame frame;
    bool commit = false;
};
struct Resize {
    std::string surface_id;
    NormalizedFrame frame;
    bool commit = false;
};
struct FitOnScreen {
    std::string surface_id;
    NormalizedFrame frame;
};
// Unlike Move and Resize, this command has no commit flag. The proposed frame travels with the
// profile and the measured bounds, viewport size and chrome height, and operation_type says which
// kind of edit it belongs to.
struct CommitFinalWorkspaceFrame {
    std::string surface_id;
    std::string profile;
    WorkspaceFrameOperation operation_type = WorkspaceFrameOperation::move;
    NormalizedFrame proposed_normalized_frame;
    NormalizedFrame host_measured_normalized_safe_bounds;
    WorkspacePixelSize host_measured_viewport_size;
    double host_measured_chrome_height = 0;
};
struct SetMode {
    std::string surface_id;
    std::string mode;
};
struct ApplyWorkspaceProfile {
    std::string profile;
    std::map<std::string, WorkspacePanelPatch> panels;
};
struct RestoreWorkspaceLayout {
    WorkspaceStateSnapshot workspace;
};
// Carries no fields: the tag alone is the whole command.
struct CloseAllSurfaces {};
struct SetControlDockExpanded {
    bool expanded = false;
};
// One command drives the whole chooser, with action as "begin", "mode", "select", "commit" or
// "cancel". "begin" and "select" need surface_id and "mode" needs mode; the handler refuses them
// when that value is absent. "commit" and "cancel" read neither.
struct PhoneViewsDraft {
    std::string action;
    std::optional<std::string> surface_id;
    std::optional<std::string> mode;
};
// The order matters: the first surface becomes pane 0 and takes the focus. Both must be phone
// analysis panes and they must differ.
struct EnterPhoneSplit {
    std::string first_surface_id;
    std::string second_surface_id;
};
// The surface need not be one of the current panes. The pane list is kept, only the mode and the
// focus change.
struct LeavePhoneSplit {
    std::string focused_surface_id;
};
struct ReplacePhonePane {
    // Only 0 and 1 are accepted, and only while two panes are shown; 2 is refused with the same
    // message as an inactive split.
    uint64_t pane_index = 0;
    std::string surface_id;
};
struct SwapPhonePanes {};
// The surface must already be in the pane list; this command does not bring a new one in.
struct FocusPhonePane {
    std::string surface_id;
};
struct CommitPhoneSplitRatio {
    std::string profile;
    // Any finite number is accepted. It is clamped to the registry's range, snapped or rounded
    // before it is stored, so the stored ratio can differ from the one sent.
    double ratio = 0;
};
// Feeds the runtime presentation only. The extent must be finite and not negative, and it is not
// written to the persisted layout.
struct SetPhoneSplitViewport {
    std::string profile;
    double usable_extent = 0;
};
struct CommitFeatureSettings {
    std::string feature_id;
    std::string settings_contract_name;
    uint32_t settings_contract_version = 0;
    // Raw JSON, described by the contract name and version beside it rather than by a C++ type.
    core::json::Value value;
};
struct RestoreFeatureSettingsDefaults {
    std::string feature_id;
};
struct ReserveImportOutput {
    std::string operation_id;
    std::string item_id;
    ImportOutputIdentity identity;
    std::vector<ImportCatalogEvidence> existing;
    bool allow_distinct = false;
};
struct FinishImportOutput {
    std::string operation_id;
    std::string item_id;
    std::string reservation_key;
    // An empty optional means that no log id was given, which stays distinct from an empty string.
    std::optional<std::string> log_id;
};
struct BeginOpenPreflight {
    std::string operation_id;
    std::vector<OpenLogEvidence> incoming;
    std::vector<OpenLogEvidence> existing;
    bool verify_incoming_evidence = false;
};
struct ResolveOpenPreflight {
    std::string operation_id;
    uint64_t revision = 0;
    std::string choice;
    std::vector<OpenLogEvidence> existing;
};
struct AbortOpenPreflight {
    std::string operation_id;
    std::vector<std::string> current_log_ids;
};
struct SettleOpenPreflight {
    std::string operation_id;
    std::vector<std::string> detached_log_ids;
};
struct FinishOpenPreflight {
    std::string operation_id;
    std::vector<std::string> successful_log_ids;
    std::vector<std::string> current_log_ids;
    bool failed = false;
    // Absent evidence and an empty list are different values here, so a handler can tell "not
    // supplied" from "supplied, but nothing in it".
    std::optional<std::vector<OpenLogEvidence>> current_evidence;
};
struct BeginApplicationOperation {
    std::string operation_id;
    ApplicationOperationKind operation_type = ApplicationOperationKind::open;
    std::vector<std::string> item_ids;
    bool attach_after_commit = true;
    bool progressive_display = false;
};
struct AdvanceApplicationOperation {
    std::string operation_id;
    std::optional<std::string> item_id;
    ApplicationAdvanceOutcome outcome = ApplicationAdvanceOutcome::source_acquired;
    // A single optional id and a list stand side by side; filling one does not fill the other.
    std::optional<std::string> log_id;
    std::vector<std::string> log_ids;
};
struct CancelApplicationOperation {
    std::string operation_id;
};
struct CompleteApplicationOperation {
    std::string operation_id;
};
struct FailApplicationOperation {
    std::string operation_id;
    std::optional<std::string> item_id;
    ApplicationItemFailure failure;
};
struct SetActiveLog {
    // An empty optional lets the command name no log at all.
    std::optional<std::string> log_id;
};
struct SetSelectedLogs {
    std::vector<std::string> log_ids;
};
struct SetFleetRole {
    std::string log_id;
    core::model::FleetRole role = core::model::FleetRole::normal;
};
// Gives one role to the whole list; SetFleetRole is the form for a single log.
struct SetFleetRoles {
    std::vector<std::string> log_ids;
    core::model::FleetRole role = core::model::FleetRole::normal;
};
struct MakePrimaryFocus {
    std::string log_id;
};
struct ResetFleetRoles {};
struct ResetProfile {};

}  // namespace command

using HostApplicationCommandKind = std::variant<
    command::CommitMobileFeatureSettings, command::PlanAnalysisShortcut, command::PlanLibraryManagement,
    command::ActivateProfile, command::SetVisible, command::Focus, command::Move, command::Resize,
    command::FitOnScreen, command::CommitFinalWorkspaceFrame, command::SetMode, command::ApplyWorkspaceProfile,
    command::RestoreWorkspaceLayout, command::CloseAllSurfaces, command::SetControlDockExpanded,
    command::PhoneViewsDraft, command::EnterPhoneSplit, command::LeavePhoneSplit, command::ReplacePhonePane,
    command::SwapPhonePanes, command::FocusPhonePane, command::CommitPhoneSplitRatio,
    command::SetPhoneSplitViewport, command::CommitFeatureSettings, command::RestoreFeatureSettingsDefaults,
    command::ReserveImportOutput, command::FinishImportOutput, command::BeginOpenPreflight,
    command::ResolveOpenPreflight, command::AbortOpenPreflight, command::SettleOpenPreflight,
    command::FinishOpenPreflight, command::BeginApplicationOperation, command::AdvanceApplicationOperation,
    command::CancelApplicationOperation, command::CompleteApplicationOperation, command::FailApplicationOperation,
    command::SetActiveLog, command::SetSelectedLogs, command::SetFleetRole, command::SetFleetRoles,
    command::MakePrimaryFocus, command::ResetFleetRoles, command::ResetProfile>;

// A default-built command has version 0, which differs from the contract version 4, and its kind
// is the first alternative, CommitMobileFeatureSettings. Such a value is therefore a placeholder
// until the decoder has filled it.
struct HostApplicationCommand {
    std::string contract_name;
    uint32_t contract_version = 0;
    HostApplicationCommandKind kind;
};

// Decodes one command document: the JSON reader's message on failure (not yet prefixed, and
// the contract name and version not yet checked).
Result<HostApplicationCommand> decode_host_command(std::string_view text);

}  // namespace tillerwise::host::host_application

#include "host_application/host_command_contracts.inc"
