#pragma once
// The handlers of the mutation commands, called by the dispatcher on a validated request.

#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "edits/mutation_dispatch.hpp"
#include "model/mutations/mutation_request.hpp"
#include "model/mutations/mutation_result.hpp"
#include "model/resident_log.hpp"

#include <string_view>

namespace tillerwise::core::model {
class CoreSession;
}  // namespace tillerwise::core::model

namespace tillerwise::core::edits {

using namespace model;

using MutationOutcome = Result<MutationResult, SessionDiagnostics>;

// Log lifecycle.
MutationResult upsert_log(CoreSession& session, const CoreSessionMutationRequest& request);
MutationResult remove_log(CoreSession& session, const CoreSessionMutationRequest& request, std::string_view command);
MutationResult clear_logs(CoreSession& session);

// Metadata and time.
MutationResult update_meta(CoreSession& session, const CoreSessionMutationRequest& request);
MutationResult shift_log_time(CoreSession& session, const CoreSessionMutationRequest& request);

// Columns.
MutationResult set_value_column(CoreSession& session, const CoreSessionMutationRequest& request);
MutationResult delete_value_column(CoreSession& session, const CoreSessionMutationRequest& request);
MutationResult set_subset_series(CoreSession& session, const CoreSessionMutationRequest& request);
MutationResult set_derived_column_from_request(CoreSession& session, const CoreSessionMutationRequest& request);
MutationResult set_derived_column(CoreSession& session, const CoreSessionMutationRequest& request,
                                  PreparedDerivedInput&& prepared);
MutationResult delete_metric_column(CoreSession& session, const CoreSessionMutationRequest& request,
                                    SourceKind kind, std::string_view command);

// Auxiliary data.
MutationResult set_multiscale_level(CoreSession& session, const CoreSessionMutationRequest& request);
MutationResult delete_multiscale_level(CoreSession& session, const CoreSessionMutationRequest& request);
// `document`, when given, is the request's own maneuver document, moved into the log.
MutationResult set_maneuver_data(CoreSession& session, const CoreSessionMutationRequest& request,
                                 json::Value* document = nullptr);
MutationResult set_wind_annotations(CoreSession& session, const CoreSessionMutationRequest& request);

// Projection (edits/mutation_projection).
MutationResult recompute_common_origin(CoreSession& session, const CoreSessionMutationRequest& request);
MutationResult reproject_logs(CoreSession& session, const CoreSessionMutationRequest& request);
MutationResult reconcile_projection(CoreSession& session, const CoreSessionMutationRequest& request);
MutationResult finalize_open_projection(CoreSession& session, const CoreSessionMutationRequest& request);

// Value edits (edits/mutation_value_edit).
MutationOutcome transform_value(CoreSession& session, const CoreSessionMutationRequest& request);
MutationOutcome edit_value_definition(CoreSession& session, const CoreSessionMutationRequest& request);

// Location cleanup (session/mutation_location_cleanup).
MutationOutcome apply_location_cleanup(CoreSession& session, const CoreSessionMutationRequest& request);

// The log of a handle and the log id its tombstone keeps (empty when none).
ResidentLeanLog* resident_log_of(CoreSession& session, std::optional<uint64_t> handle);
std::string tombstone_log_id(const CoreSession& session, std::optional<uint64_t> handle);

}  // namespace tillerwise::core::edits
