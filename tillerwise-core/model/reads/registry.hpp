/*
 * The request names its contract and carries queries; the result holds one entry per query in the
 * same order, tied back by the trimmed query id. The RecordContract and EnumContract
 * specialisations below list the JSON names for these members, so a member added to a struct also
 * needs a field entry there to travel.
 */
#pragma once
// The batch read of value definitions from the session's value registry: request and result
// records and their JSON contracts, and the read itself.

#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "json/record.hpp"
#include "portable_state/snapshot.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tillerwise::core::model {

// Compared with the contract name of each incoming request, so changing the text turns away
// callers that still send the old one.
inline constexpr std::string_view kValueRegistryBatchReadRequestContract = "TillerwiseValueRegistryBatchReadRequest";
inline constexpr std::string_view kValueRegistryBatchReadResultContract = "TillerwiseValueRegistryBatchReadResult";

// Both strings are kept as the caller sent them; trimming and normalising happen during the read.
struct ValueRegistryReadQuery {
    std::string query_id;
    std::string key;
    friend bool operator==(const ValueRegistryReadQuery&, const ValueRegistryReadQuery&) = default;
};

struct ValueRegistryBatchReadRequest {
    std::string contract_name;
    // Starts at 0 where the result starts at 1, so a request built in code has to set its version.
    uint32_t contract_version = 0;
    std::vector<ValueRegistryReadQuery> queries;
    friend bool operator==(const ValueRegistryBatchReadRequest&, const ValueRegistryBatchReadRequest&) = default;
};

// Which definition answered: the registry's row for the key, or its default definition.
enum class ValueRegistryDefinitionSource : uint8_t { active, default_definition };

// Carries a full copy of the definition, so the result does not depend on the registry after the
// read.
struct ValueRegistryReadQueryResult {
    std::string query_id;       // trimmed
    std::string requested_key;  // normalised
    // Tells apart a stored row and a default renamed to the key, which could otherwise look alike
    // to the caller.
    ValueRegistryDefinitionSource source = ValueRegistryDefinitionSource::active;
    portable_state::ValueDefinition definition;
    friend bool operator==(const ValueRegistryReadQueryResult&, const ValueRegistryReadQueryResult&) = default;
};

struct ValueRegistryBatchReadResult {
    // Filled in by default, so the read sets only the results.
    std::string contract_name{kValueRegistryBatchReadResultContract};
    uint32_t contract_version = 1;
    std::vector<ValueRegistryReadQueryResult> results;
    diagnostics::SessionDiagnostics diagnostics;  // always empty
    friend bool operator==(const ValueRegistryBatchReadResult&, const ValueRegistryBatchReadResult&) = default;
};

// A forward declaration is enough here, since the session is only taken by reference.
class CoreSession;

// Definitions of metric keys: the registry's row, or its default definition named after the key.
Result<ValueRegistryBatchReadResult, diagnostics::SessionDiagnostics> read_value_registry(
    const CoreSession& session, const ValueRegistryBatchReadRequest& request);

}  // namespace tillerwise::core::model

namespace tillerwise::core::json {

template <>
struct RecordContract<model::ValueRegistryReadQuery> {
    using T = model::ValueRegistryReadQuery;
    static constexpr std::string_view name = "ValueRegistryReadQuery";
    // The strings are the JSON names and the pointers the members behind them: renaming a member
    // leaves the format alone, changing a string does not.
    static constexpr auto fields = std::make_tuple(field("queryId", &T::query_id), field("key", &T::key));
};

template <>
struct RecordContract<model::ValueRegistryBatchReadRequest> {
    using T = model::ValueRegistryBatchReadRequest;
    static constexpr std::string_view name = "ValueRegistryBatchReadRequest";
    static constexpr auto fields = std::make_tuple(field("contractName", &T::contract_name),
                                                   field("contractVersion", &T::contract_version),
                                                   field("queries", &T::queries));
};
// Declares the text reader that registry.cpp instantiates; the listed codecs must agree with the
// line there.
TW_JSON_CODECS_EXTERN(model::ValueRegistryBatchReadRequest, read_text);

template <>
struct EnumContract<model::ValueRegistryDefinitionSource> {
    static constexpr std::string_view name = "ValueRegistryDefinitionSource";
    // Matched to the enumerators by position, so the order must follow the enum. The second is
    // written as "default", not as default_definition.
    static constexpr std::string_view names[] = {"active", "default"};
};

template <>
struct RecordContract<model::ValueRegistryReadQueryResult> {
    using T = model::ValueRegistryReadQueryResult;
    static constexpr std::string_view name = "ValueRegistryReadQueryResult";
    static constexpr auto fields =
        std::make_tuple(field("queryId", &T::query_id), field("requestedKey", &T::requested_key),
                        field("source", &T::source), field("definition", &T::definition));
};

template <>
struct RecordContract<model::ValueRegistryBatchReadResult> {
    using T = model::ValueRegistryBatchReadResult;
    static constexpr std::string_view name = "ValueRegistryBatchReadResult";
    // The diagnostics list is part of the format even though a successful read leaves it empty; a
    // refusal travels as the error of the Result instead.
    static constexpr auto fields = std::make_tuple(field("contractName", &T::contract_name),
                                                   field("contractVersion", &T::contract_version),
                                                   field("results", &T::results), field("diagnostics", &T::diagnostics));
};
TW_JSON_CODECS_EXTERN(model::ValueRegistryBatchReadResult, write_text);

}  // namespace tillerwise::core::json
