#pragma once
// The table window's payload: one row per log, one cell per table key (metric aggregates in
// one batch, computed columns from the legs), fleet ranks, sorting and the port/starboard
// split; and the table export document built from it.

#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "model/core_session.hpp"
#include "windows/table_window/table_contracts.hpp"

namespace tillerwise::core::windows {

// The log's team name trimmed ("Unnamed" when empty), marked when its race-cut finish boundary
// is set: "≈ {name} [estimated finish]" for an interpolated one, "? {name} [finish gap]" else.
std::string decorated_team_name(const model::ResidentLeanLog& log);

// Every validation finding (errors), a hydration failure, the aggregate batch's refusal, or
// the payload.
Result<TableWindowPayload, diagnostics::SessionDiagnostics> build_table_window_payload(
    model::CoreSession& session, const TableWindowRequest& request);

// The contract check, the table, the snapshot check against the expected revisions, then the
// document; each failure is its own list of diagnostics.
Result<TableExportDocument, diagnostics::SessionDiagnostics> build_table_export_document(
    model::CoreSession& session, const TableExportDocumentRequest& request);

// The document of a payload: never fails.
TableExportDocument render_table_export_document(const TableWindowPayload& payload,
                                                 const TableExportDocumentRequest& request);

}  // namespace tillerwise::core::windows
