/*
 * Wraps the lines errors as session diagnostics and offers list forms of the observation helpers.
 * Callers check the request contract, reduce a list to one entry per id and merge changes into it;
 * no state is kept here.
 */
#include "lines/list_ops.hpp"

namespace tillerwise::core::lines {

Diagnostics lines_diagnostic(std::string_view code, std::string_view message) {
    return {diagnostics::SessionDiagnostic::error(code, message)};
}

Diagnostics lines_diagnostic_owned(std::string_view code, std::string&& message) {
    return {diagnostics::SessionDiagnostic::error_owned(code, std::move(message))};
}

Diagnostics lines_error_diagnostics(const LinesError& error) {
    return lines_diagnostic_owned(error.code, std::string(error.message));
}

Status<Diagnostics> check_lines_request_contract(std::string_view contract_name, uint32_t contract_version) {
    if (contract_name != "TillerwiseLinesRequest" || contract_version != 1) {
        return Err{lines_diagnostic("lines_request_contract", "Unsupported Lines request contract.")};
    }
    return unit;
}

Result<std::vector<LineObservation>, Diagnostics> dedupe_observation_list(const std::vector<LineObservation>& observations) {
    auto map = dedupe_observations(observations);
    // One observation that fails normalization fails the whole list; there is no partial result.
    if (!map) return Err{lines_error_diagnostics(map.error())};
    std::vector<LineObservation> out;
    out.reserve(map->size());
    // The entries can be moved out because the map is local and not read again.
    for (auto& [id, o] : *map) out.push_back(std::move(o));
    return out;
}

void upsert_observations(std::vector<LineObservation>& list, const std::vector<LineObservation>& changes) {
    // Changes apply in order, so a later change replaces an earlier one of the same id, even one
    // just appended.
    for (const LineObservation& change : changes) {
        bool replaced = false;
        for (LineObservation& entry : list) {
            if (entry.id == change.id) {
                entry = change;
                replaced = true;
                break;
            }
        }
        if (!replaced) list.push_back(change);
    }
}

}  // namespace tillerwise::core::lines
