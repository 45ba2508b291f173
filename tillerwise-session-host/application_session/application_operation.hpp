/*
 * Names the vocabulary of a session operation and gives each enumerator its JSON text. A kind
 * fixes where an operation starts, a phase says which step it is waiting on, and an outcome
 * reports that this step is done. The first twelve phases have one matching outcome each; the last
 * three are end states with none.
 */
#pragma once
// Application session operations: their kinds, their phases and the outcomes that advance
// them.

#include "json/contract.hpp"

#include <cstdint>
#include <string_view>

namespace tillerwise::host::application_session {

enum class ApplicationOperationKind : uint8_t { open, close, import, restore };

enum class ApplicationOperationPhase : uint8_t {
    acquiring,
    reading,
    staging,
    verifying,
    committing,
    attaching,
    presenting_basic_display,
    detaching,
    rolling_back,
    initializing_analysis,
    persisting,
    refreshing,
    completed,
    cancelled,
    failed,
};

enum class ApplicationAdvanceOutcome : uint8_t {
    source_acquired,
    source_read,
    staged,
    verified,
    committed,
    attached,
    basic_display_presented,
    detached,
    rollback_completed,
    analysis_initialized,
    catalogue_persisted,
    workspace_refreshed,
};

}  // namespace tillerwise::host::application_session

template <>
struct tillerwise::core::json::EnumContract<tillerwise::host::application_session::ApplicationOperationKind> {
    static constexpr std::string_view name = "ApplicationOperationKind";
    static constexpr std::string_view names[] = {"open", "close", "import", "restore"};
};

template <>
struct tillerwise::core::json::EnumContract<tillerwise::host::application_session::ApplicationOperationPhase> {
    static constexpr std::string_view name = "ApplicationOperationPhase";
    // The texts stand in enumerator order, since position is the only link between the two lists:
    // rolling_back is ninth in both. A phase added in the middle of the enum needs its text at the
    // same place here.
    static constexpr std::string_view names[] = {
        "acquiring", "reading", "staging", "verifying", "committing",
        "attaching", "presenting-basic-display", "detaching", "rolling-back",
        "initializing-analysis", "persisting", "refreshing", "completed", "cancelled", "failed",
    };
};

template <>
struct tillerwise::core::json::EnumContract<tillerwise::host::application_session::ApplicationAdvanceOutcome> {
    static constexpr std::string_view name = "ApplicationAdvanceOutcome";
    // The same order rule holds here: detached is eighth in both lists.
    static constexpr std::string_view names[] = {
        "source-acquired", "source-read", "staged", "verified",
        "committed", "attached", "basic-display-presented", "detached",
        "rollback-completed", "analysis-initialized", "catalogue-persisted", "workspace-refreshed",
    };
};
