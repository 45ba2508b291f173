/*
 * Defines what the host keeps and what it answers. HostApplicationSnapshot is the stored part and
 * HostRuntimeState lives only as long as the application; a HostApplicationTransition carries both
 * together with the changed surfaces and the effects to carry out. Phone commands show the split:
 * pane layout and ratios go to the snapshot, while the open chooser and the computed presentation
 * stay in the runtime state. The contracts come last because they need the complete types.
 */
#pragma once
// The persisted host snapshot, the runtime state that is never persisted, and the transition
// that answers every host command, with its 27 effect kinds.

#include "application_session/application_operation.hpp"
#include "feature_settings/feature_settings_state.hpp"
#include "application_session/application_session.hpp"
#include "fleet_roles/fleet_roles.hpp"
#include "analysis_shortcuts/analysis_shortcuts.hpp"
#include "import_admission/import_admission.hpp"
#include "library_management/library_management.hpp"
#include "open_preflight/open_preflight.hpp"
#include "host_application/workspace_frame.hpp"
#include "host_application/workspace_state.hpp"
#include "json/contract.hpp"
#include "json/value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

namespace tillerwise::host::host_application {

// The three documents have separate versions, so a change to the runtime state alone need not
// touch the snapshot's number.
inline constexpr std::string_view kHostSnapshotContractName = "TillerwiseHostSnapshot";
inline constexpr uint32_t kHostSnapshotContractVersion = 4;
inline constexpr std::string_view kHostRuntimeStateContractName = "TillerwiseHostRuntimeState";
inline constexpr uint32_t kHostRuntimeStateContractVersion = 1;
inline constexpr std::string_view kHostTransitionContractName = "TillerwiseHostTransition";
inline constexpr uint32_t kHostTransitionContractVersion = 4;

struct HostApplicationSnapshot {
    // The name and version are filled by default, so a newly built snapshot already identifies
    // itself. The command envelope, in contrast, starts empty with version 0.
    std::string contract_name{kHostSnapshotContractName};
    uint32_t contract_version = kHostSnapshotContractVersion;
    std::string active_profile;
    WorkspaceStateSnapshot workspace;
    // These two are raw JSON, so their inner shape is not fixed by the snapshot type.
    core::json::Value feature_settings;
    core::json::Value picker_state;
    application_session::ApplicationSessionState application_session;
};

// The open chooser. Both selections are kept side by side, so switching the mode back and forth
// loses neither.
struct PhoneViewsDraftState {
    std::string mode;
    std::string single_selection;
    // Oldest choice first. A third choice pushes out the front entry, and on commit the order
    // becomes the pane order.
    std::vector<std::string> two_selection;
    friend bool operator==(const PhoneViewsDraftState&, const PhoneViewsDraftState&) = default;
};

// Derived from the stored ratio and the last reported extent, never a source of truth.
// refresh_phone_presentation recomputes it when either changes through a command, and keeps
// effective_ratio between the minimum and maximum.
struct PhoneTwoViewPresentation {
    std::string profile;
    double usable_extent = 0;
    double effective_ratio = 0.5;
    double minimum_ratio = 0.5;
    double maximum_ratio = 0.5;
    // True when two minimum-size panes do not fit; all three ratios are then 0.5.
    bool compact_viewport_fallback = false;
    friend bool operator==(const PhoneTwoViewPresentation&, const PhoneTwoViewPresentation&) = default;
};

struct HostRuntimeState {
    std::string contract_name{kHostRuntimeStateContractName};
    uint32_t contract_version = kHostRuntimeStateContractVersion;
    fleet_roles::FleetRoleSession fleet_roles;
    // Empty while the chooser is closed; "mode", "select" and "commit" are refused in that state.
    std::optional<PhoneViewsDraftState> phone_views_draft;
    // Stays empty until a viewport has been reported, and refreshing the presentation does nothing
    // before that.
    std::optional<PhoneTwoViewPresentation> phone_two_view_presentation;
};

// ---- effects, in declaration order -------------------------------------------------------------

namespace effect {

// The plan wrappers give each module's result its own alternative in the effect variant, and so
// its own tag.
struct OpenPreflightPlanned {
    open_preflight::OpenPreflightPlan plan;
};
struct AnalysisShortcutPlanned {
    analysis_shortcuts::AnalysisShortcutPlan plan;
};
struct LibraryManagementPlanned {
    library_management::LibraryManagementPlan plan;
};
struct ImportAdmission {
    import_admission::ImportAdmissionDecision decision;
};
// Needs no payload, since the snapshot itself travels in the transition's state.
struct PersistSnapshot {};
struct SurfaceVisibility {
    std::string surface_id;
    bool visible = false;
};
struct SurfaceFocus {
    std::string surface_id;
};
struct SurfaceMode {
    std::string surface_id;
    std::string mode;
};
// On entering a split the first pane gets a SurfaceFocus and the second gets this one, so the two
// effects together cover both panes.
struct RefreshSurface {
    std::string surface_id;
};
struct CancelSurface {
    std::string surface_id;
};
struct ControlDockExpansion {
    bool expanded = false;
};
struct FeatureSettingsCommitted {
    std::string feature_id;
    uint64_t revision = 0;
    bool restored = false;
    std::vector<std::string> refresh_surface_ids;
};
struct FeatureSettingsDiagnostic {
    // The namespace is needed: inside this struct the bare name FeatureSettingsDiagnostic means
    // the struct itself.
    feature_settings::FeatureSettingsDiagnostic diagnostic;
};
// The application session's effects are written under the same tags.
using AcquireSource = application_session::AcquireSourceEffect;
using ReadSource = application_session::ReadSourceEffect;
using CatalogueTransaction = application_session::CatalogueTransactionEffect;
using CoreAttach = application_session::CoreAttachEffect;
using CoreDetach = application_session::CoreDetachEffect;
using PresentBasicDisplay = application_session::PresentBasicDisplayEffect;
using InitializeAnalysis = application_session::InitializeAnalysisEffect;
using PersistCatalogue = application_session::PersistCatalogueEffect;
using RefreshWorkspace = application_session::RefreshWorkspaceEffect;
using UserFacingDiagnostic = application_session::UserFacingDiagnosticEffect;
struct SurfaceFrameCommitted {
    std::string surface_id;
    std::string profile;
    // The braces set the enum to its zero value, so a default-built effect holds no indeterminate
    // value.
    WorkspaceFrameOperation operation_type{};
    NormalizedFrame frame;
};
struct FleetRolesCommitted {
    uint64_t revision = 0;
    bool primary_focus_changed = false;
};
struct MarkSurfaceDirty {
    std::string surface_id;
    std::string reason;
    uint64_t revision = 0;
};
struct RecomputeAnalysisControl {
    // An empty optional stands for no log id, as distinct from an empty string.
    std::optional<std::string> primary_focus_log_id;
    uint64_t fleet_role_revision = 0;
};

}  // namespace effect

using HostApplicationEffect = std::variant<
    effect::OpenPreflightPlanned, effect::AnalysisShortcutPlanned, effect::LibraryManagementPlanned,
    effect::ImportAdmission, effect::PersistSnapshot, effect::SurfaceVisibility, effect::SurfaceFocus,
    effect::SurfaceMode, effect::RefreshSurface, effect::CancelSurface, effect::ControlDockExpansion,
    effect::FeatureSettingsCommitted, effect::FeatureSettingsDiagnostic, effect::AcquireSource, effect::ReadSource,
    effect::CatalogueTransaction, effect::CoreAttach, effect::CoreDetach, effect::PresentBasicDisplay,
    effect::InitializeAnalysis, effect::PersistCatalogue, effect::RefreshWorkspace, effect::UserFacingDiagnostic,
    effect::SurfaceFrameCommitted, effect::FleetRolesCommitted, effect::MarkSurfaceDirty,
    effect::RecomputeAnalysisControl>;

// Carries the full state rather than a difference. The order of effects is kept: a committed
// chooser lists those of entering the split before those of moving the focus.
struct HostApplicationTransition {
    std::string contract_name{kHostTransitionContractName};
    uint32_t contract_version = kHostTransitionContractVersion;
    HostApplicationSnapshot state;
    HostRuntimeState runtime_state;
    std::vector<std::string> changed_surface_ids;
    std::vector<HostApplicationEffect> effects;
};

}  // namespace tillerwise::host::host_application

#include "host_application/host_state_contracts.inc"
