#pragma once
// The lines operations' diagnostics, request contract check and observation list helpers.

#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "lines/observation.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::lines {

using Diagnostics = diagnostics::SessionDiagnostics;

Diagnostics lines_diagnostic(std::string_view code, std::string_view message);
Diagnostics lines_diagnostic_owned(std::string_view code, std::string&& message);
Diagnostics lines_error_diagnostics(const LinesError& error);
// "lines_request_contract" unless exactly "TillerwiseLinesRequest" version 1.
Status<Diagnostics> check_lines_request_contract(std::string_view contract_name, uint32_t contract_version);
// Normalised, one per id (by revision, then updatedAtMs), ordered by id.
Result<std::vector<LineObservation>, Diagnostics> dedupe_observation_list(const std::vector<LineObservation>& observations);
// Replaces the first entry of each change's id, else appends.
void upsert_observations(std::vector<LineObservation>& list, const std::vector<LineObservation>& changes);

}  // namespace tillerwise::core::lines
