// The workspace model and its surface commands.

#include "host_application/host_application.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace tillerwise::host::host_application {

namespace {

// Smallest width or height of a frame, as a fraction of the viewport. Keeping it above zero also
// keeps the divisions in the frame solver meaningful.
constexpr double kMinimumFrameExtent = 0.01;
constexpr double kAspectEpsilon = 2.220446049250313e-16;

// Rounds to twelve decimals so that arithmetic noise does not make equal frames compare as
// different: 0.1 + 0.2 gives 0.30000000000000004 and comes out as 0.3. The change checks in the
// commands compare frames exactly and depend on this.
double round12(double v) { return std::round(v * 1e12) / 1e12; }

// Has to run before any clamping: std::clamp passes NaN through unchanged, and it would quietly
// turn an infinity into an edge value.
bool finite_frame(const NormalizedFrame& f) {
    return std::isfinite(f.x) && std::isfinite(f.y) && std::isfinite(f.width) && std::isfinite(f.height);
}

std::string unknown_surface(std::string_view id) { return "unknown workspace surface " + std::string(id); }
std::string no_state(std::string_view id) { return "workspace surface " + std::string(id) + " has no state"; }
std::string mode_not_allowed(std::string_view mode, std::string_view id) {
    return "workspace mode " + std::string(mode) + " is not allowed for " + std::string(id);
}

}  // namespace

// Fits a frame into the unit square by limiting the size first and then shifting the position.
// Size wins over position: x 0.9 with width 0.3 keeps the width and moves x to 0.7. Non-finite
// input is an error, while out-of-range input is corrected.
Result<NormalizedFrame> normalize_frame(const NormalizedFrame& frame) {
    if (!finite_frame(frame)) return err("workspace frame values must be finite");
    NormalizedFrame out;
    out.width = round12(std::clamp(frame.width, kMinimumFrameExtent, 1.0));
    out.height = round12(std::clamp(frame.height, kMinimumFrameExtent, 1.0));
    // The upper bound uses the width already limited to at most 1, so it cannot fall below 0, and
    // std::clamp needs its bounds in order.
    out.x = round12(std::clamp(frame.x, 0.0, 1.0 - out.width));
    out.y = round12(std::clamp(frame.y, 0.0, 1.0 - out.height));
    return out;
}

// Computes the frame to store from measured pixels and normalised input. It settles the size
// first, through limits, fit and aspect policy, and places it last, because the allowed position
// range depends on the final size. It changes no state, so a caller can reject the result freely.
Result<NormalizedFrame> solve_final_frame(const WorkspacePixelSize& viewport, double chrome_height,
                                          WorkspaceFrameOperation operation,
                                          const WorkspaceSurfaceDescriptor& descriptor,
                                          const NormalizedFrame& proposed, const NormalizedFrame& safe_bounds) {
    const double vw = viewport.width;
    const double vh = viewport.height;
    const double c = chrome_height;
    // The comparisons are written negated so that zero and negative sizes fail, since both
    // dimensions are used as divisors. A chrome height of zero is accepted.
    if (!std::isfinite(vw) || !std::isfinite(vh) || !(vw > 0) || !(vh > 0) || !std::isfinite(c) || c < 0) {
        return err("workspace host measurements must be finite and positive");
    }
    auto p_result = normalize_frame(proposed);
    if (!p_result) return err(std::move(p_result).error());
    auto s_result = normalize_frame(safe_bounds);
    if (!s_result) return err(std::move(s_result).error());
    const NormalizedFrame p = *p_result;
    const NormalizedFrame s = *s_result;

    // The pixel minimum becomes a viewport fraction and is then capped by the safe area, so the
    // clamp below has ordered bounds. A 300 px minimum in a 1200 px viewport gives 0.25, but with
    // a safe width of 0.2 the minimum drops to 0.2.
    const double min_w = std::min(std::max(descriptor.minimum_size.width / vw, kMinimumFrameExtent), s.width);
    const double min_h = std::min(std::max(descriptor.minimum_size.height / vh, kMinimumFrameExtent), s.height);
    double w = std::clamp(p.width, min_w, s.width);
    double h = std::clamp(p.height, min_h, s.height);

    const bool fit = operation == WorkspaceFrameOperation::fit_on_screen;
    if (fit) {
        // Fitting keeps the proposed pixel aspect and grows or shrinks it to fill the safe area.
        // With a 1000 by 500 viewport, a 0.4 by 0.4 proposal is 400 by 200 px, so the aspect is 2.
        // In a safe area of 1.0 by 0.8, full width would need height 1.0, so height becomes 0.8
        // and width 0.8.
        const double a = (vw * p.width) / std::max(vh * p.height, kAspectEpsilon);
        w = s.width;
        h = (vw * s.width) / (vh * a);
        if (h > s.height) {
            w = (a * vh * s.height) / vw;
            h = s.height;
        }
    }

    const WorkspaceAspectPolicy& aspect = descriptor.aspect_policy;
    if (aspect.type == "square-body") {
        // A missing ratio means 1, while a ratio that is present must be finite and positive
        // because the body height is found by dividing by it.
        const double r = aspect.ratio.value_or(1.0);
        if (!std::isfinite(r) || !(r > 0)) {
            return err("workspace surface " + descriptor.id + " has an invalid aspect ratio");
        }
        // The ratio applies to the body alone, so the chrome is added in pixels after the
        // division. With an 1000 by 800 viewport, width 0.4, ratio 1 and chrome 40, the height is
        // (400 + 40) / 800 = 0.55. If the safe height is 0.5, the width is worked back to (400 -
        // 40) / 1000 = 0.36.
        double hb = ((vw * w) / r + c) / vh;
        if (hb > s.height) {
            // The inner maximum covers chrome taller than the safe area, where the body height
            // would turn negative. The width then falls back to its minimum.
            w = std::max(std::max(vh * s.height - c, 0.0) * r / vw, min_w);
            hb = s.height;
        }
        // The limits have the last word over the ratio: when the minimum or safe size intervenes
        // here, the body may end up off its ratio.
        h = std::min(std::max(hb, min_h), s.height);
        w = std::min(std::max(w, min_w), s.width);
    } else if (aspect.type != "freeform") {
        return err("workspace surface " + descriptor.id + " has unsupported aspect policy " + aspect.type);
    }

    // A fit keeps the centre of the proposal, and the other operations keep its origin. For a fit,
    // x 0.5 with width 0.2 has its centre at 0.6, so a new width of 0.4 starts at 0.4.
    const double x0 = fit ? p.x + p.width / 2 - w / 2 : p.x;
    const double y0 = fit ? p.y + p.height / 2 - h / 2 : p.y;
    // The outer maximum keeps the bounds in order when the frame is as wide as the safe area and
    // rounding would push the upper bound just below s.x.
    const double x = std::clamp(x0, s.x, std::max(s.x + s.width - w, s.x));
    const double y = std::clamp(y0, s.y, std::max(s.y + s.height - h, s.y));
    return NormalizedFrame{round12(x), round12(y), round12(w), round12(h)};
}

// ---- shared operations ---------------------------------------------------------------------------

Result<const WorkspaceSurfaceDescriptor*> HostApplication::find_surface(std::string_view surface_id) const {
    const WorkspaceSurfaceDescriptor* descriptor = registry_->surface(surface_id);
    // An excluded surface gives the same error as one that does not exist, so commands cannot tell
    // the two apart. On success the pointer refers to the registry's descriptor, not to panel
    // state.
    if (descriptor == nullptr || registry_->is_excluded(surface_id)) return err(unknown_surface(surface_id));
    return descriptor;
}

Status<std::string> HostApplication::require_profile(std::string_view profile) const {
    if (!registry_->has_profile(profile)) return err("unknown workspace profile " + std::string(profile));
    return unit;
}

// Returns a copy the caller may store and edit; the cached map in the registry stays untouched. A
// profile that is not cached is built on the spot.
std::map<std::string, WorkspacePanelState> HostApplication::default_panels(std::string_view profile) const {
    if (auto built = registry_->default_panels_by_profile.find(profile); built != registry_->default_panels_by_profile.end()) {
        return built->second;
    }
    return registry_->build_default_panels(profile);
}

// Only the panels the profile lacks are built; their z order is the registry's.
void HostApplication::ensure_profile_panels(std::string_view profile) {
    const std::string key(profile);
    // Indexing creates the profile entry if it is absent, so callers that take names from a
    // command check them with require_profile first.
    WorkspaceProfileState& state = snapshot_.workspace.profiles[key];
    const auto& cached = registry_->default_panels_by_profile;
    if (auto built = cached.find(profile); built != cached.end()) {
        if (state.panels.empty()) {
            state.panels = built->second;
        } else {
            // try_emplace leaves existing ids alone, so positions, modes and visibility already
            // stored survive, and calling this repeatedly adds nothing new.
            for (const auto& [id, panel] : built->second) state.panels.try_emplace(id, panel);
        }
        return;
    }
    for (auto& [id, panel] : registry_->build_default_panels(profile)) state.panels.try_emplace(id, std::move(panel));
}

// Gives the index that puts a panel in front: with panels at 3 and 7 it returns 8, and with no
// panels 1. At the largest uint32_t it stays there, because wrapping to 0 would send the panel to
// the back. The lookup uses find so that asking does not create a profile.
uint32_t HostApplication::next_z_index(std::string_view profile) const {
    const auto found = snapshot_.workspace.profiles.find(std::string(profile));
    if (found == snapshot_.workspace.profiles.end() || found->second.panels.empty()) return 1;
    uint32_t highest = 0;
    for (const auto& [id, panel] : found->second.panels) highest = std::max(highest, panel.z_index);
    return highest == std::numeric_limits<uint32_t>::max() ? highest : highest + 1;
}

// Missing default panels are filled in first, so the error arises only for an id that neither the
// stored panels nor the defaults contain. The pointer leads into the live map and becomes invalid
// when that map is replaced, as ResetProfile does.
Result<WorkspacePanelState*> HostApplication::active_panel_mut(std::string_view surface_id) {
    ensure_profile_panels(snapshot_.active_profile);
    auto& panels = snapshot_.workspace.profiles[snapshot_.active_profile].panels;
    auto found = panels.find(std::string(surface_id));
    if (found == panels.end()) return err(no_state(surface_id));
    return &found->second;
}

// Checks the contract and active profile, then repairs panels in place. Bad ranges and disallowed
// modes are corrected, while non-finite frames are errors. An error can leave earlier panels
// already changed, so a caller that needs the old state must keep its own copy.
Status<std::string> HostApplication::normalize_workspace() {
    WorkspaceStateSnapshot& workspace = snapshot_.workspace;
    if (workspace.contract_name != kWorkspaceStateContractName ||
        workspace.contract_version != kWorkspaceStateContractVersion) {
        return err("workspace snapshot contract is incompatible");
    }
    auto active = require_profile(snapshot_.active_profile);
    if (!active) return active;
    normalize_phone_two_view();
    for (const std::string& profile : registry_->profiles) {
        std::map<std::string, WorkspacePanelState>& panels = workspace.profiles[profile].panels;
        if (panels.empty()) {
            // A profile without panels takes the defaults, normalised once per registry.
            const auto& normalized = registry_->normalized_default_panels_by_profile;
            // Cached panels are already normalised, so they are copied whole and the repair loop
            // is skipped. Without a cache entry, control falls through to the ordinary build and
            // repair.
            if (auto found = normalized.find(profile); found != normalized.end()) {
                panels = found->second;
                continue;
            }
        }
        ensure_profile_panels(profile);
        for (auto& [id, panel] : panels) {
            const WorkspaceSurfaceDescriptor* descriptor = registry_->surface(id);
            // A panel whose surface the registry does not know is kept as it is, since there is no
            // descriptor to check its mode against.
            if (descriptor == nullptr) continue;
            auto frame = normalize_frame(panel.frame);
            if (!frame) return err(std::move(frame).error());
            panel.frame = *frame;
            if (panel.restore_frame) {
                auto restore = normalize_frame(*panel.restore_frame);
                if (!restore) return err(std::move(restore).error());
                panel.restore_frame = *restore;
            }
            panel.z_index = std::max<uint32_t>(panel.z_index, 1);
            // The restore frame is dropped with the refused mode. A later SetMode from a docked or
            // other non-floating mode to floating then finds nothing to go back to and keeps the
            // current frame.
            if (!descriptor->allows_mode(panel.mode)) {
                panel.mode = descriptor->default_mode;
                panel.restore_frame.reset();
            }
        }
    }
    return unit;
}

// ---- surface commands ----------------------------------------------------------------------------

Status<std::string> HostApplication::arm(command::ActivateProfile& c, DispatchOutput& out) {
    auto known = require_profile(c.profile);
    if (!known) return known;
    // Runs even if the profile is already active, so missing panels are filled in either way; only
    // an actual switch requests a persist.
    ensure_profile_panels(c.profile);
    if (snapshot_.active_profile == c.profile) return unit;
    snapshot_.active_profile = c.profile;
    out.persist();
    return unit;
}

Status<std::string> HostApplication::arm(command::SetVisible& c, DispatchOutput& out) {
    auto surface = find_surface(c.surface_id);
    if (!surface) return err(std::move(surface).error());
    // Showing a panel also brings it to the front, so the index is taken before the panel is
    // touched. When hiding, the 0 is never stored and the panel keeps its old index.
    const uint32_t z = c.visible ? next_z_index(snapshot_.active_profile) : 0;
    auto panel = active_panel_mut(c.surface_id);
    if (!panel) return err(std::move(panel).error());
    // Showing a panel that is already visible stops here, so it is not raised and sends no focus
    // or refresh. Raising it is the job of Focus.
    if ((*panel)->is_visible == c.visible) return unit;
    (*panel)->is_visible = c.visible;
    if (c.visible) (*panel)->z_index = z;
    out.changed(c.surface_id);
    out.emit(effect::SurfaceVisibility{c.surface_id, c.visible});
    if (c.visible) {
        out.emit(effect::SurfaceFocus{c.surface_id});
        out.emit(effect::RefreshSurface{c.surface_id});
    } else {
        out.emit(effect::CancelSurface{c.surface_id});
    }
    out.persist();
    return unit;
}

Status<std::string> HostApplication::arm(command::Focus& c, DispatchOutput& out) {
    auto surface = find_surface(c.surface_id);
    if (!surface) return err(std::move(surface).error());
    // z - 1 is the highest index in the profile (or 0 when it has none).
    const uint32_t z = next_z_index(snapshot_.active_profile);
    auto panel = active_panel_mut(c.surface_id);
    if (!panel) return err(std::move(panel).error());
    // A panel already at the highest index is left alone. With a highest index of 7, z is 8: a
    // panel at 7 gives 8 >= 8 and returns, one at 5 gives 6 and is raised to 8. The sum is 64-bit
    // so that the largest index does not wrap to 0.
    if (uint64_t{(*panel)->z_index} + 1 >= z) return unit;
    (*panel)->z_index = z;
    out.changed(c.surface_id);
    out.emit(effect::SurfaceFocus{c.surface_id});
    out.persist();
    return unit;
}

Status<std::string> HostApplication::move_or_resize(std::string_view surface_id, const NormalizedFrame& frame,
                                                    bool commit, DispatchOutput& out) {
    auto surface = find_surface(surface_id);
    if (!surface) return err(std::move(surface).error());
    auto normalized = normalize_frame(frame);
    if (!normalized) return err(std::move(normalized).error());
    auto panel = active_panel_mut(surface_id);
    if (!panel) return err(std::move(panel).error());
    if ((*panel)->frame != *normalized) {
        (*panel)->frame = *normalized;
        // While a panel floats, its restore frame follows its frame. In other modes the saved
        // floating frame is left alone.
        if ((*panel)->mode == "floating") (*panel)->restore_frame = *normalized;
        out.changed(std::string(surface_id));
    }
    // Persisting depends on commit, not on whether this call moved anything: earlier uncommitted
    // calls may already have changed the frame, and a final call with the same frame must still
    // save it.
    if (commit) out.persist();
    return unit;
}

Status<std::string> HostApplication::arm(command::FitOnScreen& c, DispatchOutput& out) {
    auto surface = find_surface(c.surface_id);
    if (!surface) return err(std::move(surface).error());
    auto normalized = normalize_frame(c.frame);
    if (!normalized) return err(std::move(normalized).error());
    // The panel is always raised, and the command always persists, even if the frame and mode were
    // already the same.
    const uint32_t z = next_z_index(snapshot_.active_profile);
    auto panel = active_panel_mut(c.surface_id);
    if (!panel) return err(std::move(panel).error());
    (*panel)->mode = "floating";
    (*panel)->frame = *normalized;
    (*panel)->restore_frame = *normalized;
    (*panel)->z_index = z;
    out.changed(c.surface_id);
    out.emit(effect::SurfaceMode{c.surface_id, "floating"});
    out.emit(effect::SurfaceFocus{c.surface_id});
    out.persist();
    return unit;
}

Status<std::string> HostApplication::arm(command::CommitFinalWorkspaceFrame& c, DispatchOutput& out) {
    auto known = require_profile(c.profile);
    if (!known) return known;
    auto surface = find_surface(c.surface_id);
    if (!surface) return err(std::move(surface).error());
    const WorkspaceSurfaceDescriptor& descriptor = **surface;
    const auto& participating = descriptor.geometry_participation_profiles;
    // Being a known profile is not enough; the surface's descriptor must also list the profile as
    // taking part in geometry.
    if (std::find(participating.begin(), participating.end(), c.profile) == participating.end()) {
        return err("workspace profile " + c.profile + " does not participate in freeform geometry");
    }
    // Solving comes before any write, so refused measurements or an unsupported aspect policy
    // leave the workspace unchanged.
    auto frame = solve_final_frame(c.host_measured_viewport_size, c.host_measured_chrome_height, c.operation_type,
                                   descriptor, c.proposed_normalized_frame, c.host_measured_normalized_safe_bounds);
    if (!frame) return err(std::move(frame).error());
    ensure_profile_panels(c.profile);
    // Taken after the defaults are filled in, so their indices count and the committed panel
    // really lands in front of them.
    const uint32_t z = next_z_index(c.profile);
    auto& panels = snapshot_.workspace.profiles[c.profile].panels;
    auto found = panels.find(c.surface_id);
    if (found == panels.end()) return err(no_state(c.surface_id));
    WorkspacePanelState& panel = found->second;
    const WorkspacePanelState before = panel;
    // Fitting and restoring put the panel into floating mode, while other operations keep the mode
    // it has.
    if (c.operation_type == WorkspaceFrameOperation::fit_on_screen ||
        c.operation_type == WorkspaceFrameOperation::restore) {
        panel.mode = "floating";
    }
    panel.frame = *frame;
    panel.restore_frame = *frame;
    panel.z_index = z;
    if (panel == before) return unit;
    out.changed(c.surface_id);
    if (panel.mode != before.mode) out.emit(effect::SurfaceMode{c.surface_id, panel.mode});
    // The command may name a profile that is not on display. Its frame is still stored and
    // reported, but focus is sent only for the active profile.
    if (c.profile == snapshot_.active_profile) out.emit(effect::SurfaceFocus{c.surface_id});
    out.emit(effect::SurfaceFrameCommitted{c.surface_id, c.profile, c.operation_type, *frame});
    out.persist();
    return unit;
}

Status<std::string> HostApplication::arm(command::SetMode& c, DispatchOutput& out) {
    auto surface = find_surface(c.surface_id);
    if (!surface) return err(std::move(surface).error());
    if (!(*surface)->allows_mode(c.mode)) return err(mode_not_allowed(c.mode, c.surface_id));
    const uint32_t z = next_z_index(snapshot_.active_profile);
    auto panel_result = active_panel_mut(c.surface_id);
    if (!panel_result) return err(std::move(panel_result).error());
    WorkspacePanelState& panel = **panel_result;
    if (panel.mode == c.mode) return unit;
    // Leaving floating saves the current frame, and coming back takes it again and clears the
    // saved copy. A panel floating at x 0.2 that changes mode and later returns is at x 0.2 again.
    // Without a saved frame it floats where it is, and a change between two other modes touches
    // neither frame.
    if (panel.mode == "floating") {
        panel.restore_frame = panel.frame;
    } else if (c.mode == "floating") {
        if (panel.restore_frame) panel.frame = *panel.restore_frame;
        panel.restore_frame.reset();
    }
    panel.mode = c.mode;
    panel.z_index = z;
    out.changed(c.surface_id);
    out.emit(effect::SurfaceMode{c.surface_id, c.mode});
    out.persist();
    return unit;
}

Status<std::string> HostApplication::arm(command::ApplyWorkspaceProfile& c, DispatchOutput& out) {
    auto known = require_profile(c.profile);
    if (!known) return known;
    // The command runs in two passes. This first one checks ids, modes and frames and keeps the
    // normalised frames, so a refusal on any of these returns before a panel has been altered.
    std::map<std::string, std::optional<NormalizedFrame>> frames;
    for (const auto& [id, patch] : c.panels) {
        auto surface = find_surface(id);
        if (!surface) return err(std::move(surface).error());
        if (patch.mode && !(*surface)->allows_mode(*patch.mode)) return err(mode_not_allowed(*patch.mode, id));
        std::optional<NormalizedFrame> frame;
        if (patch.frame) {
            auto normalized = normalize_frame(*patch.frame);
            if (!normalized) return err(std::move(normalized).error());
            frame = *normalized;
        }
        // An entry is added even for a patch without a frame, because the second pass looks ids up
        // with at(), which throws on a missing key.
        frames.emplace(id, frame);
    }
    ensure_profile_panels(c.profile);
    const bool switching = c.profile != snapshot_.active_profile;
    bool any_changed = false;
    auto& panels = snapshot_.workspace.profiles[c.profile].panels;
    for (const auto& [id, patch] : c.panels) {
        auto found = panels.find(id);
        if (found == panels.end()) return err(no_state(id));
        WorkspacePanelState& panel = found->second;
        const WorkspacePanelState before = panel;
        if (patch.is_visible) panel.is_visible = *patch.is_visible;
        if (const auto& frame = frames.at(id)) {
            panel.frame = *frame;
            // The mode before the patch decides here, so a patch that moves a floating panel and
            // changes its mode still records the new frame as the one to restore.
            if (before.mode == "floating") panel.restore_frame = *frame;
        }
        // The index is taken as given, with 0 raised to 1. Unlike the single-surface commands, a
        // profile patch does not bring panels to the front.
        if (patch.z_index) panel.z_index = std::max<uint32_t>(*patch.z_index, 1);
        if (patch.mode) panel.mode = *patch.mode;
        if (panel == before) continue;
        any_changed = true;
        out.changed(id);
        if (panel.is_visible != before.is_visible) {
            out.emit(effect::SurfaceVisibility{id, panel.is_visible});
            if (panel.is_visible) {
                out.emit(effect::RefreshSurface{id});
            } else {
                out.emit(effect::CancelSurface{id});
            }
        }
        if (panel.mode != before.mode) out.emit(effect::SurfaceMode{id, panel.mode});
    }
    // Switching profiles is worth saving even if no panel differed, while applying an identical
    // patch to the active profile saves nothing.
    if (switching || any_changed) {
        snapshot_.active_profile = c.profile;
        out.persist();
    }
    return unit;
}

Status<std::string> HostApplication::arm(command::RestoreWorkspaceLayout& c, DispatchOutput& out) {
    // The whole snapshot is copied, not just the workspace, because normalising may also alter
    // other parts of it, and a failure has to put everything back.
    HostApplicationSnapshot previous = snapshot_;
    snapshot_.workspace = std::move(c.workspace);
    auto normalized = normalize();
    if (!normalized) {
        snapshot_ = std::move(previous);
        return normalized;
    }
    // The phone views draft is discarded only after the new layout has been accepted, so a refused
    // layout leaves it in place.
    runtime_.phone_views_draft.reset();
    out.changed_surface_ids = registry_->workspace_surface_ids();
    out.persist();
    return unit;
}

Status<std::string> HostApplication::arm(command::CloseAllSurfaces&, DispatchOutput& out) {
    // A set, because the same surface can be visible in several profiles: hidden in two of them,
    // it is still reported once.
    std::set<std::string> hidden;
    for (auto& [profile, state] : snapshot_.workspace.profiles) {
        const bool active = profile == snapshot_.active_profile;
        for (auto& [id, panel] : state.panels) {
            if (!panel.is_visible) continue;
            panel.is_visible = false;
            hidden.insert(id);
            // Panels are hidden in every profile, but visibility and cancel effects go out only
            // for the active one. The others change in stored state and appear just in the list of
            // changed ids.
            if (active) {
                out.emit(effect::SurfaceVisibility{id, false});
                out.emit(effect::CancelSurface{id});
            }
        }
    }
    out.changed_surface_ids.assign(hidden.begin(), hidden.end());
    if (!hidden.empty()) out.persist();
    return unit;
}

Status<std::string> HostApplication::arm(command::SetControlDockExpanded& c, DispatchOutput& out) {
    // The dock state belongs to the workspace as a whole, not to a profile, so it stays the same
    // when profiles are switched.
    AnalysisControlDockState& dock = snapshot_.workspace.analysis_control_dock;
    if (dock.is_expanded == c.expanded) return unit;
    dock.is_expanded = c.expanded;
    out.emit(effect::ControlDockExpansion{c.expanded});
    out.persist();
    return unit;
}

Status<std::string> HostApplication::arm(command::ResetProfile&, DispatchOutput& out) {
    // Replaces the state of the active profile outright, dropping stored frames, modes and order;
    // other profiles are untouched. There is no comparison with the old state, so every workspace
    // surface is reported as changed and a persist always follows.
    snapshot_.workspace.profiles[snapshot_.active_profile] = WorkspaceProfileState{default_panels(snapshot_.active_profile)};
    out.changed_surface_ids = registry_->workspace_surface_ids();
    out.persist();
    return unit;
}

}  // namespace tillerwise::host::host_application
