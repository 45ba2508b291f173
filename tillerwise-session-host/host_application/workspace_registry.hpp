#pragma once
// The workspace registry document: profiles, surfaces with their modes, sizes and policies,
// the surface shell, the control dock and the phone two-view rules. Read once at load and
// checked there; never changed afterwards.

#include "base/result.hpp"
#include "host_application/workspace_state.hpp"
#include "json/contract.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace tillerwise::host::host_application {

inline constexpr std::string_view kWorkspaceRegistryContractName = "TillerwiseWorkspaceHostProjection";
inline constexpr uint32_t kWorkspaceRegistryContractVersion = 9;
inline constexpr std::string_view kWorkspaceSourceContractName = "TillerwiseWorkspaceContract";
inline constexpr uint32_t kWorkspaceSourceContractVersion = 9;

struct WorkspaceAspectPolicy {
    std::string type;
    std::optional<double> ratio;
};

struct WorkspaceClampingPolicy {
    std::string safe_bounds;
    std::string minimum_size;
    std::string position;
};

struct FleetRoleSurfacePolicy {
    bool consumes = false;
    bool settings_entry = false;
    std::string refresh_behavior;
};

struct WorkspaceSurfaceDescriptor {
    std::string id;
    std::string kind;
    bool default_visible = false;
    std::string default_mode;
    std::vector<std::string> allowed_modes;
    WorkspacePixelSize minimum_size;
    std::string geometry_policy;
    WorkspaceAspectPolicy aspect_policy;
    WorkspaceClampingPolicy clamping_policy;
    std::vector<std::string> geometry_participation_profiles;
    std::map<std::string, NormalizedFrame> default_geometry_by_profile;
    FleetRoleSurfacePolicy fleet_role_policy;

    bool allows_mode(std::string_view mode) const;
};

struct WorkspaceSurfaceShell {
    std::vector<std::string> excluded_surface_ids;
    std::map<std::string, NormalizedFrame> default_floating_geometry_by_profile;
};

struct WorkspaceControlDock {
    bool default_expanded = true;
};

struct PhoneSplitRatioRange {
    double minimum = 0;
    double maximum = 1;
};

struct PhoneTwoViewWorkspaceContract {
    std::vector<std::string> profiles;
    double default_ratio = 0.5;
    std::vector<double> snap_ratios;
    PhoneSplitRatioRange ratio_range;
    double minimum_pane_extent = 0;
};

struct WorkspaceRegistry {
    std::string contract_name;
    uint32_t contract_version = 0;
    std::string source_contract_name;
    uint32_t source_contract_version = 0;
    std::vector<std::string> profiles;
    std::vector<std::string> analysis_window_ids;
    std::vector<WorkspaceSurfaceDescriptor> surfaces;
    WorkspaceSurfaceShell surface_shell;
    WorkspaceControlDock control_dock;
    PhoneTwoViewWorkspaceContract phone_two_view_workspace;

    // Derived by `from_json`, not part of the document: the position of each surface id in
    // `surfaces`, and per profile the panels of its workspace surfaces in their default state,
    // as built (`default_panels_by_profile`) and with their frames normalised (absent when a
    // frame does not normalise).
    std::map<std::string, std::size_t, std::less<>> surface_index;
    std::map<std::string, std::map<std::string, WorkspacePanelState>, std::less<>> default_panels_by_profile;
    std::map<std::string, std::map<std::string, WorkspacePanelState>, std::less<>> normalized_default_panels_by_profile;

    // Decodes and checks a registry text: "workspace registry is invalid: ..." for a text
    // that does not decode, then the contract and per-surface checks.
    static Result<WorkspaceRegistry> from_json(std::string_view text);
    // The decoded registry shared by every load of the same text: decoded and checked once.
    static Result<std::shared_ptr<const WorkspaceRegistry>> shared_from_json(std::string_view text);

    bool has_profile(std::string_view profile) const;
    bool is_excluded(std::string_view surface_id) const;
    bool is_analysis_window_id(std::string_view surface_id) const;
    bool is_phone_profile(std::string_view profile) const;
    // The registry surface with this id (any kind, excluded or not), or null.
    const WorkspaceSurfaceDescriptor* surface(std::string_view surface_id) const;
    // Kind "analysis-window" or "control-panel", and not excluded.
    bool is_workspace_surface(const WorkspaceSurfaceDescriptor& descriptor) const;
    // The workspace surface ids in registry order.
    std::vector<std::string> workspace_surface_ids() const;
    // The default state of every workspace surface's panel in `profile`, z order by registry
    // order (built here, whatever `default_panels_by_profile` holds).
    std::map<std::string, WorkspacePanelState> build_default_panels(std::string_view profile) const;
};

}  // namespace tillerwise::host::host_application

namespace tillerwise::core::json {

template <>
struct RecordContract<host::host_application::WorkspaceAspectPolicy> {
    using T = host::host_application::WorkspaceAspectPolicy;
    static constexpr std::string_view name = "WorkspaceAspectPolicy";
    static constexpr auto fields = std::make_tuple(field("type", &T::type), field("ratio", &T::ratio).defaulted());
};

template <>
struct RecordContract<host::host_application::WorkspaceClampingPolicy> {
    using T = host::host_application::WorkspaceClampingPolicy;
    static constexpr std::string_view name = "WorkspaceClampingPolicy";
    static constexpr auto fields = std::make_tuple(field("safeBounds", &T::safe_bounds),
                                                   field("minimumSize", &T::minimum_size), field("position", &T::position));
};

template <>
struct RecordContract<host::host_application::FleetRoleSurfacePolicy> {
    using T = host::host_application::FleetRoleSurfacePolicy;
    static constexpr std::string_view name = "FleetRoleSurfacePolicy";
    static constexpr auto fields =
        std::make_tuple(field("consumes", &T::consumes).defaulted(), field("settingsEntry", &T::settings_entry).defaulted(),
                        field("refreshBehavior", &T::refresh_behavior).defaulted());
};

template <>
struct RecordContract<host::host_application::WorkspaceSurfaceDescriptor> {
    using T = host::host_application::WorkspaceSurfaceDescriptor;
    static constexpr std::string_view name = "WorkspaceSurfaceDescriptor";
    static constexpr auto fields = std::make_tuple(
        field("id", &T::id), field("kind", &T::kind), field("defaultVisible", &T::default_visible),
        field("defaultMode", &T::default_mode), field("allowedModes", &T::allowed_modes),
        field("minimumSize", &T::minimum_size), field("geometryPolicy", &T::geometry_policy),
        field("aspectPolicy", &T::aspect_policy), field("clampingPolicy", &T::clamping_policy),
        field("geometryParticipationProfiles", &T::geometry_participation_profiles),
        field("defaultGeometryByProfile", &T::default_geometry_by_profile).defaulted(),
        field("fleetRolePolicy", &T::fleet_role_policy).defaulted());
};

template <>
struct RecordContract<host::host_application::WorkspaceSurfaceShell> {
    using T = host::host_application::WorkspaceSurfaceShell;
    static constexpr std::string_view name = "WorkspaceSurfaceShell";
    static constexpr auto fields =
        std::make_tuple(field("excludedSurfaceIds", &T::excluded_surface_ids),
                        field("defaultFloatingGeometryByProfile", &T::default_floating_geometry_by_profile));
};

template <>
struct RecordContract<host::host_application::WorkspaceControlDock> {
    using T = host::host_application::WorkspaceControlDock;
    static constexpr std::string_view name = "WorkspaceControlDock";
    static constexpr auto fields = std::make_tuple(field("defaultExpanded", &T::default_expanded));
};

template <>
struct RecordContract<host::host_application::PhoneSplitRatioRange> {
    using T = host::host_application::PhoneSplitRatioRange;
    static constexpr std::string_view name = "PhoneSplitRatioRange";
    static constexpr auto fields = std::make_tuple(field("minimum", &T::minimum), field("maximum", &T::maximum));
};

template <>
struct RecordContract<host::host_application::PhoneTwoViewWorkspaceContract> {
    using T = host::host_application::PhoneTwoViewWorkspaceContract;
    static constexpr std::string_view name = "PhoneTwoViewWorkspaceContract";
    static constexpr auto fields = std::make_tuple(
        field("profiles", &T::profiles), field("defaultRatio", &T::default_ratio), field("snapRatios", &T::snap_ratios),
        field("ratioRange", &T::ratio_range), field("minimumPaneExtent", &T::minimum_pane_extent));
};

template <>
struct RecordContract<host::host_application::WorkspaceRegistry> {
    using T = host::host_application::WorkspaceRegistry;
    static constexpr std::string_view name = "WorkspaceRegistry";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("sourceContractName", &T::source_contract_name),
        field("sourceContractVersion", &T::source_contract_version), field("profiles", &T::profiles),
        field("analysisWindowIds", &T::analysis_window_ids), field("surfaces", &T::surfaces),
        field("surfaceShell", &T::surface_shell), field("controlDock", &T::control_dock),
        field("phoneTwoViewWorkspace", &T::phone_two_view_workspace));
};

}  // namespace tillerwise::core::json
