#pragma once
// The session's selection operations: evaluate a request into the stored selection (or answer
// it from the stored one), evaluate it detached, and prepare its projection.

#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "model/selection_request.hpp"
#include "selection/result.hpp"

#include <string_view>

namespace tillerwise::core::model {
class CoreSession;
}

namespace tillerwise::core::selection {

// Validates, loads the needed columns, runs the filter stage when its key (or its logs) changed
// and the selection stage, and stores the evaluation; a repeated request is answered from the
// stored one. Diagnostics leave the session unchanged.
Result<SelectionResult, diagnostics::SessionDiagnostics> get_selection_result(model::CoreSession& session,
                                                                          const model::SelectionRequest& request);

// The same, with the selection state and the selection revision put back afterwards.
Result<SelectionResult, diagnostics::SessionDiagnostics> evaluate_selection_detached(model::CoreSession& session,
                                                                                 const model::SelectionRequest& request);

Result<SelectionProjectionResult, diagnostics::SessionDiagnostics> prepare_selection_projection(
    model::CoreSession& session, const model::SelectionRequest& request, bool detached);

SelectionResult build_selection_result(const model::CoreSession& session, const model::SelectionRequest& request,
                                       std::string selected_key, std::string filter_key, bool changed);

}  // namespace tillerwise::core::selection
