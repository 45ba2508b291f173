#pragma once
// Fleet roles: the role a log plays in the fleet view, and the scope that window requests
// carry to say which logs are watched, focused or hidden and in which order they are painted.

#include "base/result.hpp"
#include "json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace tillerwise::core {

namespace model {

enum class FleetRole : uint8_t { normal, watch, focus, hidden };

inline constexpr std::string_view kFleetRoleScopeContractName = "TillerwiseFleetRoleScope";
inline constexpr uint32_t kFleetRoleScopeContractVersion = 1;

// The fleet role of one log. Logs without an assignment are "normal".
struct FleetRoleAssignment {
    std::string log_id;
    FleetRole role = FleetRole::normal;

    friend bool operator==(const FleetRoleAssignment&, const FleetRoleAssignment&) = default;
};

// The fleet roles a window request applies. A value-initialised scope is the default scope:
// the contract name and version, revision 0, no assignments, empty orders, no primary focus.
struct FleetRoleScope {
    std::string contract_name{kFleetRoleScopeContractName};
    uint32_t contract_version = kFleetRoleScopeContractVersion;
    uint64_t revision = 0;  // the host's fleet-role revision; carried, not checked
    std::vector<FleetRoleAssignment> assignments;
    std::vector<std::string> watch_order;  // watch logs in painting order
    std::vector<std::string> focus_order;  // focus logs in painting order; the last is the primary focus
    std::optional<std::string> primary_focus_log_id;

    // What a window uses when its request carries no scope.
    static FleetRoleScope default_scope() { return FleetRoleScope{}; }

    // Nothing, or the first problem found as one English message.
    Status<std::string> validate() const;

    // The lookups do not validate; callers validate first.
    // Role of the first assignment whose log id equals `log_id` byte for byte, else normal.
    FleetRole role_for(std::string_view log_id) const;
    bool is_hidden(std::string_view log_id) const;
    // Painting rank: 0 for normal, hidden and unordered logs; watch logs 1..W in watch order;
    // focus logs W+1..W+F in focus order, so the primary focus paints last.
    uint64_t painter_order_for(std::string_view log_id) const;

    friend bool operator==(const FleetRoleScope&, const FleetRoleScope&) = default;
};

}  // namespace model

template <>
struct json::EnumContract<model::FleetRole> {
    static constexpr std::string_view name = "FleetRole";
    static constexpr std::string_view names[] = {"normal", "watch", "focus", "hidden"};
};

template <>
struct json::RecordContract<model::FleetRoleAssignment> {
    using R = tillerwise::core::model::FleetRoleAssignment;
    static constexpr std::string_view name = "FleetRoleAssignment";
    static constexpr auto fields = std::make_tuple(json::field("logId", &R::log_id), json::field("role", &R::role));
};
TW_JSON_CODECS_EXTERN(model::FleetRoleAssignment, read_text, read_value, write_text);

template <>
struct json::RecordContract<model::FleetRoleScope> {
    using R = tillerwise::core::model::FleetRoleScope;
    static constexpr std::string_view name = "FleetRoleScope";
    static constexpr auto fields = std::make_tuple(
        json::field("contractName", &R::contract_name), json::field("contractVersion", &R::contract_version),
        json::field("revision", &R::revision), json::field("assignments", &R::assignments).defaulted(),
        json::field("watchOrder", &R::watch_order).defaulted(), json::field("focusOrder", &R::focus_order).defaulted(),
        json::field("primaryFocusLogId", &R::primary_focus_log_id).defaulted());
};
TW_JSON_CODECS_EXTERN(model::FleetRoleScope, read_text, read_value, write_text, to_value);

}  // namespace tillerwise::core
