/*
 * Keeps the roles of open logs and the order in which watch and focus were given. The assignments
 * hold the roles, the two order lists repeat the ids of their role, and the primary focus follows
 * from the end of the focus order. Both role commands check their whole input before the first
 * write, and an operation that changes nothing leaves the revision alone.
 */
#include "fleet_roles/fleet_roles.hpp"

#include "text/unicode.hpp"

#include <algorithm>
#include <limits>
#include <set>

namespace tillerwise::host::fleet_roles {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

// A plain + 1 on the largest value would wrap to 0, so the revision would fall while the roles
// move on.
uint64_t raised(uint64_t revision) {
    return revision == std::numeric_limits<uint64_t>::max() ? revision : revision + 1;
}

}  // namespace

Result<std::string> normalize_log_id(std::string_view log_id) {
    const std::string_view trimmed = core::text::trim_unicode_whitespace(log_id);
    if (trimmed.empty()) return core::err("fleet role log IDs must not be empty");
    return std::string(trimmed);
}

// Compares the id as given, without trimming, so callers normalise first. Having no entry is what
// normal means here.
core::model::FleetRole FleetRoleSession::role_for(std::string_view log_id) const {
    for (const auto& a : assignments) {
        if (a.log_id == log_id) return a.role;
    }
    return core::model::FleetRole::normal;
}

Result<FleetRoleChange> FleetRoleSession::set_roles(const std::vector<std::string>& open_log_ids,
                                                    const std::vector<std::string>& log_ids, core::model::FleetRole role) {
    std::vector<std::string> ids;
    std::set<std::string, std::less<>> seen;
    for (const auto& raw : log_ids) {
        auto id = normalize_log_id(raw);
        if (!id) return core::err(std::move(id).error());
        // Duplicates are judged after trimming and the first place counts: {"a", " a ", "b"} gives
        // a, b. This order decides the order lists and so the primary focus.
        if (seen.insert(*id).second) ids.push_back(std::move(id).value());
    }
    if (ids.empty()) return core::err("fleet role command requires at least one log ID");
    // One id that is not open refuses the whole command, also for the open logs beside it.
    if (open_log_ids.empty() ||
        std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return !contains(open_log_ids, id); })) {
        return core::err("fleet roles can only be assigned to open logs");
    }
    // Giving focus again to logs that all have it does not reorder them. If just one log differs,
    // all the given ids move: focus order {a, b} with a and c set to focus becomes {b, a, c}, and
    // c is primary.
    if (std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return role_for(id) == role; })) {
        return FleetRoleChange{};
    }

    const std::optional<std::string> old_primary = primary_focus_log_id;
    for (const auto& id : ids) {
        // Taking the id out of all three lists first keeps it to one assignment and at most one
        // order list; normal stops after this removal.
        std::erase_if(assignments, [&](const core::model::FleetRoleAssignment& a) { return a.log_id == id; });
        std::erase(watch_order, id);
        std::erase(focus_order, id);
        if (role == core::model::FleetRole::normal) continue;
        assignments.push_back({id, role});
        if (role == core::model::FleetRole::watch) watch_order.push_back(id);
        if (role == core::model::FleetRole::focus) focus_order.push_back(id);
    }
    std::stable_sort(assignments.begin(), assignments.end(),
                     [](const core::model::FleetRoleAssignment& a, const core::model::FleetRoleAssignment& b) { return a.log_id < b.log_id; });
    // Runs for each role, since a primary that leaves focus hands over to the one before it: {a,
    // b} with b set to watch leaves a.
    primary_focus_log_id = focus_order.empty() ? std::nullopt : std::optional<std::string>(focus_order.back());
    revision = raised(revision);
    return FleetRoleChange{true, old_primary != primary_focus_log_id};
}

Result<FleetRoleChange> FleetRoleSession::make_primary_focus(const std::vector<std::string>& open_log_ids,
                                                             std::string_view log_id) {
    auto id = normalize_log_id(log_id);
    if (!id) return core::err(std::move(id).error());
    if (!contains(open_log_ids, *id)) return core::err("primary Focus log must be open");
    if (role_for(*id) != core::model::FleetRole::focus) return core::err("primary Focus log must already have the Focus role");
    if (primary_focus_log_id == *id) return FleetRoleChange{};
    // Moving the id to the end keeps the primary equal to the last entry: {a, b, c} with a chosen
    // becomes {b, c, a}, and c follows if a later loses focus.
    std::erase(focus_order, *id);
    focus_order.push_back(*id);
    primary_focus_log_id = std::move(id).value();
    revision = raised(revision);
    return FleetRoleChange{true, true};
}

FleetRoleChange FleetRoleSession::reset() {
    if (assignments.empty()) return {};
    const bool had_primary = primary_focus_log_id.has_value();
    assignments.clear();
    watch_order.clear();
    focus_order.clear();
    primary_focus_log_id.reset();
    revision = raised(revision);
    return {true, had_primary};
}

FleetRoleChange FleetRoleSession::prune_closed(const std::vector<std::string>& open_log_ids) {
    // Holds views into the caller's strings, which is enough because the set does not outlive this
    // call.
    const std::set<std::string_view> open(open_log_ids.begin(), open_log_ids.end());
    auto closed = [&](std::string_view id) { return open.find(id) == open.end(); };
    const std::size_t before = assignments.size();
    const std::optional<std::string> old_primary = primary_focus_log_id;
    std::erase_if(assignments, [&](const core::model::FleetRoleAssignment& a) { return closed(a.log_id); });
    std::erase_if(watch_order, closed);
    std::erase_if(focus_order, closed);
    primary_focus_log_id = focus_order.empty() ? std::nullopt : std::optional<std::string>(focus_order.back());
    // Erasing can only shrink the list, so a smaller size proves that a role was removed.
    const bool changed = assignments.size() < before;
    if (changed) revision = raised(revision);
    return {changed, old_primary != primary_focus_log_id};
}

std::string fleet_role_session_json(const FleetRoleSession& session) { return core::json::encode_text(session); }

}  // namespace tillerwise::host::fleet_roles
