/*
 * Hands out mutable references to a session's members, so a handler's write takes effect in the
 * session at once, without a commit step. Nothing here updates one structure when another is
 * written: a handler that changes the logs must itself bring the indexes and cursors into line.
 */
#pragma once
// The mutation handlers' access to the session's own structures (maps, cursors, registry),
// which no other code writes.

#include "model/core_session.hpp"

namespace tillerwise::core::model {

struct SessionEditor {
    static std::vector<ResidentLeanLog>& logs(CoreSession& s) { return s.logs_; }
    static std::vector<uint64_t>& handle_order(CoreSession& s) { return s.handle_order_; }
    static std::map<uint64_t, std::size_t>& handle_index(CoreSession& s) { return s.handle_index_; }
    static std::map<std::string, uint64_t, std::less<>>& log_id_index(CoreSession& s) { return s.log_id_index_; }
    static std::map<uint64_t, std::string>& closed_handles(CoreSession& s) { return s.closed_handles_; }
    static portable_state::ValueRegistrySnapshot& value_registry(CoreSession& s) { return s.value_registry_; }
    static std::map<std::string, std::size_t, std::less<>>& registry_key_index(CoreSession& s) {
        return s.registry_key_index_;
    }
    static std::optional<portable_state::CommonOrigin>& common_origin(CoreSession& s) { return s.common_origin_; }
    static uint64_t& identity_cursor(CoreSession& s) { return s.identity_cursor_; }
    static uint64_t& handle_cursor(CoreSession& s) { return s.handle_cursor_; }
    // Runs the session's own rebuild instead of exposing a member. No accessor above triggers it,
    // so the handler has to call it.
    static void rebuild_handle_index(CoreSession& s) { s.rebuild_handle_index(); }
};

}  // namespace tillerwise::core::model
