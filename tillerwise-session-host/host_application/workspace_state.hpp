/*
 * Plain value types for the saved workspace, with memberwise equality and a RecordContract that
 * maps their members to camelCase JSON names. A WorkspaceStateSnapshot holds panels by profile
 * name and surface id, next to a single dock state and a single phone layout that do not vary by
 * profile. The types check nothing themselves. A new member also needs an entry in its contract's
 * fields, or JSON will not carry it.
 */
#pragma once
// The persisted workspace: panel frames and modes per layout profile, the analysis control
// dock and the phone two-view layout, with their JSON contracts.

#include "base/result.hpp"
#include "json/contract.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace tillerwise::host::host_application {

using core::err;
using core::Err;
using core::Result;
using core::Status;
using core::unit;

inline constexpr std::string_view kWorkspaceStateContractName = "TillerwiseWorkspaceState";
inline constexpr uint32_t kWorkspaceStateContractVersion = 5;

// Fractions of the workspace area, origin at its top left.
struct NormalizedFrame {
    // The defaults cover the whole area. Nothing here keeps values within 0 to 1. For example, x
    // 0.25 with width 0.5 spans from a quarter to three quarters.
    double x = 0;
    double y = 0;
    double width = 1;
    double height = 1;
    // Exact comparison of doubles: frames of width 0.1 + 0.2 and 0.3 differ, and a frame holding
    // NaN does not equal itself.
    friend bool operator==(const NormalizedFrame&, const NormalizedFrame&) = default;
};

// Pixels, not fractions. The zero defaults fail the registry's check that a surface's minimum_size
// is above 0.
struct WorkspacePixelSize {
    double width = 0;
    double height = 0;
    friend bool operator==(const WorkspacePixelSize&, const WorkspacePixelSize&) = default;
};

struct WorkspacePanelState {
    bool is_visible = false;
    NormalizedFrame frame;
    uint32_t z_index = 1;
    std::string mode;
    // Absent stays absent in JSON: the contract omits the key when there is no value.
    std::optional<NormalizedFrame> restore_frame;
    friend bool operator==(const WorkspacePanelState&, const WorkspacePanelState&) = default;
};

struct WorkspaceProfileState {
    // Keyed by surface id, like the result of build_default_panels; map order says nothing about
    // stacking, which z_index holds.
    std::map<std::string, WorkspacePanelState> panels;
    friend bool operator==(const WorkspaceProfileState&, const WorkspaceProfileState&) = default;
};

struct AnalysisControlDockState {
    bool is_expanded = true;
    friend bool operator==(const AnalysisControlDockState&, const AnalysisControlDockState&) = default;
};

struct PhoneTwoViewState {
    std::string mode = "two";
    std::vector<std::string> panes{"track", "table"};
    // Names one of panes; keep the two in step when changing the defaults.
    std::string focused_pane = "track";
    // One ratio per orientation. Both start at the 0.5 written here, not at the registry's
    // default_ratio.
    double portrait_ratio = 0.5;
    double landscape_ratio = 0.5;
    friend bool operator==(const PhoneTwoViewState&, const PhoneTwoViewState&) = default;
};

struct WorkspaceStateSnapshot {
    // Braces are needed: std::string's constructor from a string_view is explicit.
    std::string contract_name{kWorkspaceStateContractName};
    uint32_t contract_version = kWorkspaceStateContractVersion;
    std::map<std::string, WorkspaceProfileState> profiles;
    AnalysisControlDockState analysis_control_dock;
    PhoneTwoViewState phone_two_view;
    friend bool operator==(const WorkspaceStateSnapshot&, const WorkspaceStateSnapshot&) = default;
};

// One surface's change in "apply-workspace-profile"; an absent member leaves the panel's value.
struct WorkspacePanelPatch {
    // Empty differs from false: a patch holding false hides the panel, while an empty one leaves
    // its visibility alone.
    std::optional<bool> is_visible;
    std::optional<NormalizedFrame> frame;
    std::optional<uint32_t> z_index;
    std::optional<std::string> mode;
    friend bool operator==(const WorkspacePanelPatch&, const WorkspacePanelPatch&) = default;
};

// Functions because defaulted_by takes an address; inline because several source files may include
// this header.
inline AnalysisControlDockState expanded_dock() { return AnalysisControlDockState{true}; }
inline PhoneTwoViewState default_phone_two_view() { return PhoneTwoViewState{}; }

}  // namespace tillerwise::host::host_application

namespace tillerwise::core::json {

template <>
struct RecordContract<host::host_application::NormalizedFrame> {
    using T = host::host_application::NormalizedFrame;
    static constexpr std::string_view name = "NormalizedFrame";
    // No field is marked defaulted, so the member defaults above do not stand in for a missing
    // key.
    static constexpr auto fields = std::make_tuple(field("x", &T::x), field("y", &T::y), field("width", &T::width),
                                                   field("height", &T::height));
};

template <>
struct RecordContract<host::host_application::WorkspacePixelSize> {
    using T = host::host_application::WorkspacePixelSize;
    static constexpr std::string_view name = "WorkspacePixelSize";
    static constexpr auto fields = std::make_tuple(field("width", &T::width), field("height", &T::height));
};

template <>
struct RecordContract<host::host_application::WorkspacePanelState> {
    using T = host::host_application::WorkspacePanelState;
    static constexpr std::string_view name = "WorkspacePanelState";
    static constexpr auto fields = std::make_tuple(
        field("isVisible", &T::is_visible), field("frame", &T::frame), field("zIndex", &T::z_index),
        field("mode", &T::mode), field("restoreFrame", &T::restore_frame).defaulted().omit_when_absent());
};

template <>
struct RecordContract<host::host_application::WorkspaceProfileState> {
    using T = host::host_application::WorkspaceProfileState;
    static constexpr std::string_view name = "WorkspaceProfileState";
    static constexpr auto fields = std::make_tuple(field("panels", &T::panels));
};

template <>
struct RecordContract<host::host_application::AnalysisControlDockState> {
    using T = host::host_application::AnalysisControlDockState;
    static constexpr std::string_view name = "AnalysisControlDockState";
    static constexpr auto fields = std::make_tuple(field("isExpanded", &T::is_expanded));
};

template <>
struct RecordContract<host::host_application::PhoneTwoViewState> {
    using T = host::host_application::PhoneTwoViewState;
    static constexpr std::string_view name = "PhoneTwoViewState";
    static constexpr auto fields =
        std::make_tuple(field("mode", &T::mode), field("panes", &T::panes), field("focusedPane", &T::focused_pane),
                        field("portraitRatio", &T::portrait_ratio), field("landscapeRatio", &T::landscape_ratio));
};

template <>
struct RecordContract<host::host_application::WorkspaceStateSnapshot> {
    using T = host::host_application::WorkspaceStateSnapshot;
    static constexpr std::string_view name = "WorkspaceStateSnapshot";
    // A text without the last two keys still decodes, with an expanded dock and the default phone
    // layout; the other three have no such fallback.
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("profiles", &T::profiles),
        field("analysisControlDock", &T::analysis_control_dock).defaulted_by(&host::host_application::expanded_dock),
        field("phoneTwoView", &T::phone_two_view).defaulted_by(&host::host_application::default_phone_two_view));
};

template <>
struct RecordContract<host::host_application::WorkspacePanelPatch> {
    using T = host::host_application::WorkspacePanelPatch;
    static constexpr std::string_view name = "WorkspacePanelPatch";
    // The keys match WorkspacePanelState, but restoreFrame is not among them, so a patch cannot
    // carry a restore frame.
    static constexpr auto fields = std::make_tuple(field("isVisible", &T::is_visible), field("frame", &T::frame),
                                                   field("zIndex", &T::z_index), field("mode", &T::mode));
};

}  // namespace tillerwise::core::json
