/*
 * Declares the functions that carry out one mutation command each on a CoreSession passed by
 * reference, plus two lookups from an optional log handle. The handlers share one shape: they read
 * their arguments from the request, change the session in place and describe the effect in a
 * returned MutationResult. Those that can also end in an error return MutationOutcome, which holds
 * either that result or session diagnostics.
 */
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
// The forward declaration is enough here because the session is only passed by reference; a source
// file that uses its members needs the full header.
class CoreSession;
}  // namespace tillerwise::core::model

namespace tillerwise::core::edits {

using MutationOutcome = Result<model::MutationResult, diagnostics::SessionDiagnostics>;

// Log lifecycle.
model::MutationResult upsert_log(model::CoreSession& session, const model::CoreSessionMutationRequest& request);
// The caller supplies the command name as a view, which owns no characters, so the string behind
// it must stay alive during the call.
model::MutationResult remove_log(model::CoreSession& session, const model::CoreSessionMutationRequest& request,
                                 std::string_view command);
model::MutationResult clear_logs(model::CoreSession& session);

// Metadata and time.
model::MutationResult update_meta(model::CoreSession& session, const model::CoreSessionMutationRequest& request);
model::MutationResult shift_log_time(model::CoreSession& session, const model::CoreSessionMutationRequest& request);

// Columns.
model::MutationResult set_value_column(model::CoreSession& session, const model::CoreSessionMutationRequest& request);
model::MutationResult delete_value_column(model::CoreSession& session,
                                          const model::CoreSessionMutationRequest& request);
model::MutationResult set_subset_series(model::CoreSession& session, const model::CoreSessionMutationRequest& request);
model::MutationResult set_derived_column_from_request(model::CoreSession& session,
                                                      const model::CoreSessionMutationRequest& request);
// The prepared input binds as an rvalue, so a caller must hand it over and not count on its
// contents afterwards.
model::MutationResult set_derived_column(model::CoreSession& session, const model::CoreSessionMutationRequest& request,
                                         PreparedDerivedInput&& prepared);
model::MutationResult delete_metric_column(model::CoreSession& session,
                                           const model::CoreSessionMutationRequest& request, model::SourceKind kind,
                                           std::string_view command);

// Auxiliary data.
model::MutationResult set_multiscale_level(model::CoreSession& session,
                                           const model::CoreSessionMutationRequest& request);
model::MutationResult delete_multiscale_level(model::CoreSession& session,
                                              const model::CoreSessionMutationRequest& request);
// `document`, when given, is the request's own maneuver document, moved into the log.
model::MutationResult set_maneuver_data(model::CoreSession& session, const model::CoreSessionMutationRequest& request,
                                        json::Value* document = nullptr);
model::MutationResult set_wind_annotations(model::CoreSession& session,
                                           const model::CoreSessionMutationRequest& request);

// Projection (edits/mutation_projection).
model::MutationResult recompute_common_origin(model::CoreSession& session,
                                              const model::CoreSessionMutationRequest& request);
// Uses the origin already stored in the session and never computes one. Named logs that can't be
// projected are skipped while at least one other can.
model::MutationResult reproject_logs(model::CoreSession& session, const model::CoreSessionMutationRequest& request);
// Recomputes the origin and then reprojects for the same request, reporting both as one result.
model::MutationResult reconcile_projection(model::CoreSession& session,
                                           const model::CoreSessionMutationRequest& request);
// Unlike reproject_logs this is all or nothing: one unknown handle, or one log without lat, lon, x
// and y columns, refuses the whole request.
model::MutationResult finalize_open_projection(model::CoreSession& session,
                                               const model::CoreSessionMutationRequest& request);

// Value edits (edits/mutation_value_edit).
MutationOutcome transform_value(model::CoreSession& session, const model::CoreSessionMutationRequest& request);
MutationOutcome edit_value_definition(model::CoreSession& session, const model::CoreSessionMutationRequest& request);

// Location cleanup (session/mutation_location_cleanup).
MutationOutcome apply_location_cleanup(model::CoreSession& session, const model::CoreSessionMutationRequest& request);

// The log of a handle and the log id its tombstone keeps (empty when none).
model::ResidentLeanLog* resident_log_of(model::CoreSession& session, std::optional<uint64_t> handle);
// The id comes back as a string of its own, so it stays usable after the session changes.
std::string tombstone_log_id(const model::CoreSession& session, std::optional<uint64_t> handle);

}  // namespace tillerwise::core::edits
