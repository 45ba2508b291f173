/*
 * Looks up value definitions for a batch of metric keys in two passes over the queries. The first
 * collects a diagnostic for each problem, and a single one refuses the whole batch, so there are
 * no partial answers. The second trims and normalises again, then answers in request order from
 * the session, which it only reads. A key without a row is not an error: it gets the default
 * definition under its own name.
 */
#include "model/reads/registry.hpp"

#include "model/core_session.hpp"
#include "model/metric_keys.hpp"
#include "text/unicode.hpp"

#include <set>

namespace tillerwise::core::model {

using namespace diagnostics;

Result<ValueRegistryBatchReadResult, SessionDiagnostics> read_value_registry(
    const CoreSession& session, const ValueRegistryBatchReadRequest& request) {
    SessionDiagnostics refused;
    check_request_contract(refused, "registry_read_contract_name", "registry_read_contract_version",
                           kValueRegistryBatchReadRequestContract, "registry batch read", request.contract_name,
                           request.contract_version);
    if (request.queries.empty()) {
        refused.push_back(SessionDiagnostic::error("registry_read_queries", "At least one value registry query is required"));
    }
    // Views into the request's strings, compared after trimming.
    std::set<std::string_view> ids;
    for (const ValueRegistryReadQuery& query : request.queries) {
        const std::string_view id = text::trim_unicode_whitespace(query.query_id);
        // Left unset for a blank id, so a key diagnostic for the same query carries no id.
        std::optional<std::string_view> qid;
        if (id.empty()) {
            refused.push_back(SessionDiagnostic::error("registry_read_query_id", "Registry query id is required"));
        } else {
            qid = id;
            if (!ids.insert(id).second) {
                refused.push_back(SessionDiagnostic::error_owned("registry_read_query_id_duplicate",
                                                                 "Duplicate registry query id " + std::string(id),
                                                                 std::string(id)));
            }
        }
        // Tests the normalised form, because that is the one looked up below; a key that is not
        // blank as sent may still be refused.
        if (normalize_metric_key(query.key).empty()) {
            refused.push_back(SessionDiagnostic::error("registry_read_key",
                                                       "Registry query key must normalize to a non-empty value", qid));
        }
    }
    if (!refused.empty()) return Err{std::move(refused)};

    ValueRegistryBatchReadResult result;
    result.results.reserve(request.queries.size());
    for (const ValueRegistryReadQuery& query : request.queries) {
        ValueRegistryReadQueryResult entry;
        entry.query_id = std::string(text::trim_unicode_whitespace(query.query_id));
        entry.requested_key = normalize_metric_key(query.key);
        // A null row selects the default branch below.
        if (const portable_state::ValueDefinition* row = session.value_definition(entry.requested_key)) {
            entry.source = ValueRegistryDefinitionSource::active;
            entry.definition = *row;
        } else {
            entry.source = ValueRegistryDefinitionSource::default_definition;
            entry.definition = session.value_registry().default_definition;
            // The copied default carries its own key and name, so both are replaced. A missing key
            // that normalises to "speed" comes back with key and show_name "speed" and the
            // default's other fields.
            entry.definition.key = entry.requested_key;
            entry.definition.show_name = entry.requested_key;
        }
        result.results.push_back(std::move(entry));
    }
    return result;
}

}  // namespace tillerwise::core::model

// The compiled codecs of the records of registry.hpp.
namespace tillerwise::core::json {
// Requests are only read from text and results only written to it, matching the extern
// declarations in the header.
TW_JSON_CODECS(model::ValueRegistryBatchReadRequest, read_text);
TW_JSON_CODECS(model::ValueRegistryBatchReadResult, write_text);
}  // namespace tillerwise::core::json
