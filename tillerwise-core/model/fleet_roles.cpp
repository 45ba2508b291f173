/*
 * Checks a fleet role scope as a whole and answers questions about single logs: role, hiding and
 * painting rank. Validation indexes the assignments by trimmed log id, holds both painting orders
 * against that index, and only then looks at the primary focus, which relies on a checked focus
 * order. The lookups take no part in this: they scan the scope's vectors on each call and keep no
 * state, so an edit to the scope shows at once.
 */
#include "model/fleet_roles.hpp"

#include "text/unicode.hpp"

#include <map>
#include <set>

namespace tillerwise::core::model {

namespace {

constexpr const char* kIncompatible = "fleet role scope contract is incompatible";
constexpr const char* kBadAssignments = "fleet role assignments must be unique, non-empty, and non-normal";
constexpr const char* kBadOrdering = "fleet role ordering must exactly reference assigned logs";
constexpr const char* kIncompleteOrdering = "fleet role ordering is incomplete";
constexpr const char* kBadPrimaryFocus = "primary focus must be the last Focus assignment";

bool is_blank(std::string_view text) { return text::trim_unicode_whitespace(text).empty(); }

// Trimmed log id to role; the views point into the scope's assignments.
using AssignmentMap = std::map<std::string_view, model::FleetRole>;

// Every entry names, as written, a distinct log assigned `role`, and every such log is named.
Status<std::string> check_order(const std::vector<std::string>& order, FleetRole role, const AssignmentMap& assigned) {
    // Views into `order`, which must not change while the set is in use.
    std::set<std::string_view> seen;
    for (const std::string& entry : order) {
        if (is_blank(entry)) return err(kBadOrdering);
        if (!seen.insert(entry).second) return err(kBadOrdering);
        // The entry is looked up untrimmed while the map keys are trimmed, so an id with spaces
        // around it matches nothing and is refused.
        const auto it = assigned.find(entry);
        if (it == assigned.end() || it->second != role) return err(kBadOrdering);
    }
    // With A and B both assigned watch, the order {A} passes the loop but gives 1 against 2 and is
    // reported as incomplete.
    std::size_t with_role = 0;
    for (const auto& [id, r] : assigned) {
        if (r == role) ++with_role;
    }
    // The entries are distinct ids of that role, so equal counts mean equal sets.
    if (seen.size() != with_role) return err(kIncompleteOrdering);
    return unit;
}

// The pointer refers into `assignments` and lasts only until that vector changes; null means the
// log has no entry.
const FleetRoleAssignment* find_assignment(const std::vector<FleetRoleAssignment>& assignments,
                                           std::string_view log_id) {
    for (const FleetRoleAssignment& a : assignments) {
        if (a.log_id == log_id) return &a;
    }
    return nullptr;
}

// Position + 1 of the first entry equal to `log_id`, or 0.
uint64_t rank_in(const std::vector<std::string>& order, std::string_view log_id) {
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (order[i] == log_id) return static_cast<uint64_t>(i) + 1;
    }
    return 0;
}

}  // namespace

// Stops at the first problem, so the order of the checks decides which message the caller sees.
Status<std::string> FleetRoleScope::validate() const {
    if (contract_name != model::kFleetRoleScopeContractName || contract_version != model::kFleetRoleScopeContractVersion) {
        return err(kIncompatible);
    }

    AssignmentMap assigned;
    for (const FleetRoleAssignment& a : assignments) {
        const std::string_view id = text::trim_unicode_whitespace(a.log_id);
        if (id.empty() || a.role == FleetRole::normal) return err(kBadAssignments);
        // Ids are compared after trimming, so "A" and "A " count as a duplicate, even when their
        // roles agree.
        if (!assigned.emplace(id, a.role).second) return err(kBadAssignments);
    }

    auto watch = check_order(watch_order, FleetRole::watch, assigned);
    if (!watch) return watch;
    auto focus = check_order(focus_order, FleetRole::focus, assigned);
    if (!focus) return focus;

    // The order is known to hold exactly the focus logs here, so an empty order means no focus log
    // exists and a primary focus would name nothing.
    if (focus_order.empty()) {
        if (primary_focus_log_id.has_value()) return err(kBadPrimaryFocus);
    } else if (!primary_focus_log_id.has_value() || *primary_focus_log_id != focus_order.back()) {
        return err(kBadPrimaryFocus);
    }
    return unit;
}

FleetRole FleetRoleScope::role_for(std::string_view log_id) const {
    const FleetRoleAssignment* a = find_assignment(assignments, log_id);
    return a != nullptr ? a->role : FleetRole::normal;
}

bool FleetRoleScope::is_hidden(std::string_view log_id) const { return role_for(log_id) == FleetRole::hidden; }

// With watch order {A, B} and focus order {C, D} the ranks are A 1, B 2, C 3 and D 4.
uint64_t FleetRoleScope::painter_order_for(std::string_view log_id) const {
    switch (role_for(log_id)) {
        case FleetRole::watch:
            return rank_in(watch_order, log_id);
        case FleetRole::focus: {
            const uint64_t j = rank_in(focus_order, log_id);
            // A focus log missing from the order must stay 0; adding the offset regardless would
            // give it the rank of the last watch log.
            return j == 0 ? 0 : static_cast<uint64_t>(watch_order.size()) + j;
        }
        case FleetRole::normal:
        case FleetRole::hidden:
            break;
    }
    return 0;
}

}  // namespace tillerwise::core::model

// The compiled codecs of the records of fleet_roles.hpp.
namespace tillerwise::core {
// The codec kinds listed here mirror the TW_JSON_CODECS_EXTERN lines in the header; change both
// together.
TW_JSON_CODECS(model::FleetRoleAssignment, read_text, read_value, write_text);
TW_JSON_CODECS(model::FleetRoleScope, read_text, read_value, write_text, to_value);
}  // namespace tillerwise::core
