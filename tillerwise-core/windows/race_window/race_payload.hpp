#pragma once
// The race window payload: the request checked, the race logs' columns loaded, then the race
// section and one section per leg over the logs' spans, the race progress, the fleet roles'
// visibility and the summary.

#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "model/core_session.hpp"
#include "windows/race_window/race_contracts.hpp"

namespace tillerwise::core::windows {

// Every request check (errors, in order), a loading failure, or the payload; changes nothing in
// the session but the columns it loads.
Result<RaceWindowPayload, diagnostics::SessionDiagnostics> prepare_race_window_payload(
    model::CoreSession& session, const RaceWindowRequest& request);

}  // namespace tillerwise::core::windows
