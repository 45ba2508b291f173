/*
 * Turns a registry text into a checked record and answers lookups on it. A load goes through
 * from_json: size limit, decoding, contract check, surface checks, ratio range, and only then
 * derive, which fills the index and the per-profile panel maps from checked data. shared_from_json
 * puts a one-entry, mutex-guarded cache in front of that path and hands out a shared const record.
 * The surface lookup uses the index once it is built; the other id and profile queries scan their
 * lists.
 */
#include "host_application/workspace_registry.hpp"

#include "host_application/host_application.hpp"
#include "host_application/host_limits.hpp"
#include "json/record.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>

namespace tillerwise::host::host_application {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

Status<std::string> check_surfaces(const WorkspaceRegistry& registry) {
    std::set<std::string, std::less<>> seen;
    for (const WorkspaceSurfaceDescriptor& surface : registry.surfaces) {
        // Trimming serves only the blank test; the id is compared as written, so "a" and "a " are
        // two ids. The second member of insert's result is false for an id already seen.
        if (trimmed(surface.id).empty() || !seen.insert(surface.id).second) {
            return err("workspace registry surface ids must be non-empty and unique");
        }
        if (!surface.allows_mode(surface.default_mode)) {
            return err("workspace surface " + surface.id + " has an invalid default mode");
        }
        const bool geometry_ok =
            surface.minimum_size.width > 0 && surface.minimum_size.height > 0 &&
            surface.clamping_policy.safe_bounds == "host-measured" &&
            surface.clamping_policy.minimum_size == "descriptor-pixels" &&
            surface.clamping_policy.position == "fully-contained" &&
            (surface.aspect_policy.type == "square-body" || surface.aspect_policy.type == "freeform") &&
            !surface.geometry_participation_profiles.empty();
        if (!geometry_ok) return err("workspace surface " + surface.id + " has an invalid geometry policy");
        const FleetRoleSurfacePolicy& fleet = surface.fleet_role_policy;
        // Only a consuming surface is held to these rules, since the policy may be left out of the
        // document and then has consumes false and an empty refresh_behavior.
        if (fleet.consumes && (!fleet.settings_entry || fleet.refresh_behavior != "latest-wins")) {
            return err("workspace surface " + surface.id + " has an invalid Fleet Role policy");
        }
    }
    return unit;
}

// Frame lookup goes from specific to general: the surface's own geometry for the profile, then the
// shell's, then the whole area. A profile in neither map still gets a panel. restore_frame stays
// unset.
WorkspacePanelState default_panel_state(const WorkspaceRegistry& registry, const WorkspaceSurfaceDescriptor& descriptor,
                                        std::string_view profile, uint32_t z_index) {
    WorkspacePanelState panel;
    panel.is_visible = descriptor.default_visible;
    panel.mode = descriptor.default_mode;
    panel.z_index = z_index;
    const std::string key(profile);
    if (auto own = descriptor.default_geometry_by_profile.find(key); own != descriptor.default_geometry_by_profile.end()) {
        panel.frame = own->second;
    } else if (auto shell = registry.surface_shell.default_floating_geometry_by_profile.find(key);
               shell != registry.surface_shell.default_floating_geometry_by_profile.end()) {
        panel.frame = shell->second;
    } else {
        panel.frame = NormalizedFrame{0, 0, 1, 1};
    }
    return panel;
}

// The derived members: nothing in them changes what the registry answers, only how fast.
void derive(WorkspaceRegistry& registry) {
    // Positions, unlike pointers, stay right when the registry is copied. Ids are unique after
    // check_surfaces, so emplace drops none.
    for (std::size_t i = 0; i < registry.surfaces.size(); ++i) registry.surface_index.emplace(registry.surfaces[i].id, i);
    for (const std::string& profile : registry.profiles) {
        std::map<std::string, WorkspacePanelState> panels = registry.build_default_panels(profile);
        std::map<std::string, WorkspacePanelState> normalized = panels;
        bool all = true;
        for (auto& [id, panel] : normalized) {
            auto frame = normalize_frame(panel.frame);
            // One failing frame leaves the whole profile out of the normalised map, so an entry
            // there is complete; the as-built panels are still stored.
            if (!frame) {
                all = false;
                break;
            }
            panel.frame = *frame;
        }
        if (all) registry.normalized_default_panels_by_profile.emplace(profile, std::move(normalized));
        registry.default_panels_by_profile.emplace(profile, std::move(panels));
    }
}

}  // namespace

bool WorkspaceSurfaceDescriptor::allows_mode(std::string_view mode) const { return contains(allowed_modes, mode); }

Result<WorkspaceRegistry> WorkspaceRegistry::from_json(std::string_view text) {
    if (text.size() > kMaxRegistryTextBytes) {
        return err("workspace registry is invalid: the text is larger than " + std::to_string(kMaxRegistryTextBytes) +
                   " bytes");
    }
    auto decoded = core::json::decode_text<WorkspaceRegistry>(text);
    if (!decoded) return err("workspace registry is invalid: " + decoded.error().text());
    WorkspaceRegistry registry = std::move(*decoded);
    // Names and versions must match exactly, so a version 8 document is refused, as is version 10.
    // Empty profiles or surfaces give the same message.
    if (registry.contract_name != kWorkspaceRegistryContractName ||
        registry.contract_version != kWorkspaceRegistryContractVersion ||
        registry.source_contract_name != kWorkspaceSourceContractName ||
        registry.source_contract_version != kWorkspaceSourceContractVersion || registry.profiles.empty() ||
        registry.surfaces.empty()) {
        return err("workspace registry contract is incompatible");
    }
    auto surfaces = check_surfaces(registry);
    if (!surfaces) return err(std::move(surfaces).error());
    // The ratio clamps of the phone layout need an ordered, finite range.
    const PhoneSplitRatioRange& range = registry.phone_two_view_workspace.ratio_range;
    // The isfinite tests are needed for NaN, for which minimum > maximum is false and would pass.
    // Equal bounds are accepted.
    if (!std::isfinite(range.minimum) || !std::isfinite(range.maximum) || range.minimum > range.maximum) {
        return err("workspace registry phone split ratio range is invalid");
    }
    derive(registry);
    return registry;
}

Result<std::shared_ptr<const WorkspaceRegistry>> WorkspaceRegistry::shared_from_json(std::string_view text) {
    // The last registry text decoded, with its record; a load of another text replaces it.
    static std::mutex guard;
    static std::string last_text;
    static std::shared_ptr<const WorkspaceRegistry> last;
    {
        std::lock_guard lock(guard);
        // Testing last first stops an empty text from matching the still empty last_text and
        // returning null before a load has succeeded.
        if (last && text == last_text) return last;
    }
    // Decoding runs outside the lock, so a slow load does not hold up one whose text is cached. A
    // failure returns here and leaves the cached pair as it was.
    auto decoded = from_json(text);
    if (!decoded) return err(std::move(decoded).error());
    auto shared = std::make_shared<const WorkspaceRegistry>(std::move(*decoded));
    std::lock_guard lock(guard);
    // Text and record change under one lock, or a hit could pair the new text with the old record.
    // Earlier callers keep their record alive through their own shared_ptr.
    last_text.assign(text);
    last = shared;
    return shared;
}

bool WorkspaceRegistry::has_profile(std::string_view profile) const { return contains(profiles, profile); }

bool WorkspaceRegistry::is_excluded(std::string_view surface_id) const {
    return contains(surface_shell.excluded_surface_ids, surface_id);
}

bool WorkspaceRegistry::is_analysis_window_id(std::string_view surface_id) const {
    return contains(analysis_window_ids, surface_id);
}

bool WorkspaceRegistry::is_phone_profile(std::string_view profile) const {
    return contains(phone_two_view_workspace.profiles, profile);
}

const WorkspaceSurfaceDescriptor* WorkspaceRegistry::surface(std::string_view surface_id) const {
    // An empty index means derive has not run, as in a registry built by hand, and the scan below
    // answers instead. The pointer refers into surfaces and lasts only as long as that vector is
    // unchanged.
    if (!surface_index.empty()) {
        auto found = surface_index.find(surface_id);
        return found != surface_index.end() ? &surfaces[found->second] : nullptr;
    }
    for (const WorkspaceSurfaceDescriptor& descriptor : surfaces) {
        if (descriptor.id == surface_id) return &descriptor;
    }
    return nullptr;
}

bool WorkspaceRegistry::is_workspace_surface(const WorkspaceSurfaceDescriptor& descriptor) const {
    return (descriptor.kind == "analysis-window" || descriptor.kind == "control-panel") && !is_excluded(descriptor.id);
}

std::vector<std::string> WorkspaceRegistry::workspace_surface_ids() const {
    std::vector<std::string> ids;
    for (const WorkspaceSurfaceDescriptor& descriptor : surfaces) {
        if (is_workspace_surface(descriptor)) ids.push_back(descriptor.id);
    }
    return ids;
}

std::map<std::string, WorkspacePanelState> WorkspaceRegistry::build_default_panels(std::string_view profile) const {
    std::map<std::string, WorkspacePanelState> panels;
    uint32_t n = 0;
    for (const WorkspaceSurfaceDescriptor& descriptor : surfaces) {
        if (!is_workspace_surface(descriptor)) continue;
        // The number rises only for workspace surfaces: with the second of three excluded, the
        // first gets 1 and the third 2. The map sorts by id, so registry order survives in z_index
        // alone.
        panels.emplace(descriptor.id, default_panel_state(*this, descriptor, profile, ++n));
    }
    return panels;
}

}  // namespace tillerwise::host::host_application
