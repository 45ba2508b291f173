#pragma once
// The mutation dispatcher: checks a request, runs the handler of its command and drops the
// session state that an applied change made stale.

#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "model/mutations/mutation_request.hpp"
#include "model/mutations/mutation_result.hpp"
#include "portable_state/float_column.hpp"

#include <vector>

namespace tillerwise::core::model {
class CoreSession;
}  // namespace tillerwise::core::model

namespace tillerwise::core::edits {

// Values of a "setDerivedColumn" prepared by an internal caller, NaN where missing; compared byte
// for byte with the stored column and, when stored, moved into it without conversion or copy.
using PreparedDerivedInput = portable_state::FloatColumn;

// Errors (nothing applied) or the handler's result. `prepared` only with a "setDerivedColumn"
// whose `values` is present and empty.
Result<model::MutationResult, diagnostics::SessionDiagnostics> dispatch_mutation(
    model::CoreSession& session, const model::CoreSessionMutationRequest& request,
    PreparedDerivedInput* prepared = nullptr);
// The same for a request its caller gives up: a maneuver document that the session keeps is
// moved into it rather than copied (the rest of the request is only read).
Result<model::MutationResult, diagnostics::SessionDiagnostics> dispatch_mutation(
    model::CoreSession& session, model::CoreSessionMutationRequest&& request, PreparedDerivedInput* prepared = nullptr);

// One mutation request: refused whole with its diagnostics, or the handler's result.
Result<model::MutationResult, diagnostics::SessionDiagnostics> apply_mutation(
    model::CoreSession& session, const model::CoreSessionMutationRequest& request);

}  // namespace tillerwise::core::edits
