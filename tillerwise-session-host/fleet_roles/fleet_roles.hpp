#pragma once
// Fleet roles of the open logs (watch, focus, hidden; normal is never stored), kept in the
// host's runtime state for as long as the loaded host application. Every id names an open log
// after each successful host command: closed logs are pruned.

#include "base/result.hpp"
#include "json/contract.hpp"
#include "json/record.hpp"
#include "model/fleet_roles.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::host::fleet_roles {

using core::Result;
using core::Status;

using core::model::FleetRole;
using core::model::FleetRoleAssignment;

inline constexpr std::string_view kFleetRoleSessionContractName = "TillerwiseFleetRoleSession";
inline constexpr uint32_t kFleetRoleSessionContractVersion = 1;

struct FleetRoleChange {
    bool changed = false;               // the roles changed and the revision rose
    bool primary_focus_changed = false;  // the primary focus differs from before
    friend bool operator==(const FleetRoleChange&, const FleetRoleChange&) = default;
};

// The id without surrounding Unicode white space; error "fleet role log IDs must not be empty".
Result<std::string> normalize_log_id(std::string_view log_id);

// A value-initialised session is the default, empty session (revision 0).
struct FleetRoleSession {
    std::string contract_name{kFleetRoleSessionContractName};
    uint32_t contract_version = kFleetRoleSessionContractVersion;
    uint64_t revision = 0;                       // saturates at the largest u64
    std::vector<core::model::FleetRoleAssignment> assignments;  // ascending by log id
    std::vector<std::string> watch_order;
    std::vector<std::string> focus_order;
    std::optional<std::string> primary_focus_log_id;  // the last of focus_order

    // All operations take the application session's open log ids; failures change nothing.
    Result<FleetRoleChange> set_roles(const std::vector<std::string>& open_log_ids,
                                      const std::vector<std::string>& log_ids, core::model::FleetRole role);
    Result<FleetRoleChange> make_primary_focus(const std::vector<std::string>& open_log_ids, std::string_view log_id);
    FleetRoleChange reset();
    FleetRoleChange prune_closed(const std::vector<std::string>& open_log_ids);

    core::model::FleetRole role_for(std::string_view log_id) const;

    friend bool operator==(const FleetRoleSession&, const FleetRoleSession&) = default;
};

// Compact JSON text of a session.
std::string fleet_role_session_json(const FleetRoleSession& session);

}  // namespace tillerwise::host::fleet_roles

template <>
struct tillerwise::core::json::RecordContract<tillerwise::host::fleet_roles::FleetRoleSession> {
    using R = tillerwise::host::fleet_roles::FleetRoleSession;
    static constexpr std::string_view name = "FleetRoleSession";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &R::contract_name), field("contractVersion", &R::contract_version),
        field("revision", &R::revision), field("assignments", &R::assignments).defaulted(),
        field("watchOrder", &R::watch_order).defaulted(), field("focusOrder", &R::focus_order).defaulted(),
        field("primaryFocusLogId", &R::primary_focus_log_id).defaulted().omit_when_absent());
};
