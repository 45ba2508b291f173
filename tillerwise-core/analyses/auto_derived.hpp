#pragma once
// Automatically derived values: for every value column whose registry definition asks for it,
// companion columns (travel per minute, direction changes, change rate) written as derived
// columns in one atomic batch, with a registry entry for every new key. Outputs whose sources
// are unchanged since they were written are kept.

#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "edits/mutation_batch.hpp"
#include "json/record.hpp"
#include "model/mutations/mutation_result.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::portable_state {
struct ValueDefinition;
}

namespace tillerwise::core::model {
class CoreSession;
}  // namespace tillerwise::core::model

namespace tillerwise::core {

namespace analyses {

enum class AutoDerivedScope : uint8_t { all, wind_dependent };
enum class AutoDerivedMode : uint8_t { travel, changes, rate };

inline constexpr std::string_view kAutoDerivedRequestContract = "TillerwiseAutoDerivedRequest";
inline constexpr std::string_view kAutoDerivedResultContract = "TillerwiseAutoDerivedResult";

struct AutoDerivedRequest {
    std::string contract_name;
    uint32_t contract_version = 1;
    std::vector<uint64_t> log_handles;
    AutoDerivedScope scope = AutoDerivedScope::all;
    std::vector<std::string> base_keys;
    std::vector<AutoDerivedMode> modes;
    std::string reason;
    friend bool operator==(const AutoDerivedRequest&, const AutoDerivedRequest&) = default;
};

struct AutoDerivedLogOutput {
    uint64_t log_handle = 0;
    std::string log_id;
    std::vector<std::string> computed_base_keys;
    std::vector<std::string> output_keys;
    std::map<std::string, uint64_t> point_counts_by_key;
};

struct AutoDerivedResult {
    std::string contract_name{kAutoDerivedResultContract};
    uint32_t contract_version = 1;
    AutoDerivedScope scope = AutoDerivedScope::all;
    std::string reason;
    std::vector<AutoDerivedLogOutput> outputs;
    std::vector<std::string> registry_keys_added;
    std::optional<edits::AtomicMutationBatchResult> mutation_batch;
    model::RevisionChanges revisions;
    diagnostics::SessionDiagnostics diagnostics;
};

// The trimmed reason, or "auto-derived".
std::string auto_derived_source_label(std::string_view reason);
// Every character other than an ASCII letter, digit or "_" as "-", then "-" trimmed at both ends.
std::string derived_key_slug(std::string_view label);
// A part exactly "ww" or "lw" when split at "_".
bool has_ww_lw_token(std::string_view key);
// The key, then (with a wind-side token) its forms without, and with each side word for, the token.
std::vector<std::string> ww_lw_variant_keys(std::string_view key);
// Replaces the value of the entry named `name` (ASCII case ignored) or appends one.
void set_extension_field(portable_state::ValueDefinition& definition, std::string_view name, std::string_view value);
// The registry entry of a new output key, built from the base key's definition.
portable_state::ValueDefinition derived_value_definition(const portable_state::ValueDefinition& base,
                                                         std::string_view base_key, std::string_view output_key,
                                                         AutoDerivedMode mode);

// Needs the session exclusively; replaces it on a committed run.
Result<AutoDerivedResult, diagnostics::SessionDiagnostics> compute_auto_derived(model::CoreSession& session,
                                                                                const AutoDerivedRequest& request);

}  // namespace analyses

template <>
struct json::EnumContract<analyses::AutoDerivedScope> {
    static constexpr std::string_view name = "AutoDerivedScope";
    static constexpr std::string_view names[] = {"all", "wind_dependent"};
};
template <>
struct json::EnumContract<analyses::AutoDerivedMode> {
    static constexpr std::string_view name = "AutoDerivedMode";
    static constexpr std::string_view names[] = {"travel", "changes", "rate"};
};

template <>
struct json::RecordContract<analyses::AutoDerivedRequest> {
    using T = analyses::AutoDerivedRequest;
    static constexpr std::string_view name = "AutoDerivedRequest";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("logHandles", &T::log_handles).defaulted(), field("scope", &T::scope).defaulted(),
        field("baseKeys", &T::base_keys).defaulted(), field("modes", &T::modes).defaulted(),
        field("reason", &T::reason).defaulted());
};
TW_JSON_CODECS_EXTERN(analyses::AutoDerivedRequest, read_text);

template <>
struct json::RecordContract<analyses::AutoDerivedLogOutput> {
    using T = analyses::AutoDerivedLogOutput;
    static constexpr std::string_view name = "AutoDerivedLogOutput";
    static constexpr auto fields = std::make_tuple(
        field("logHandle", &T::log_handle), field("logId", &T::log_id),
        field("computedBaseKeys", &T::computed_base_keys), field("outputKeys", &T::output_keys),
        field("pointCountsByKey", &T::point_counts_by_key));
};

template <>
struct json::RecordContract<analyses::AutoDerivedResult> {
    using T = analyses::AutoDerivedResult;
    static constexpr std::string_view name = "AutoDerivedResult";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("scope", &T::scope), field("reason", &T::reason), field("outputs", &T::outputs),
        field("registryKeysAdded", &T::registry_keys_added),
        field("mutationBatch", &T::mutation_batch).omit_when_absent(), field("revisions", &T::revisions),
        field("diagnostics", &T::diagnostics));
};
TW_JSON_CODECS_EXTERN(analyses::AutoDerivedResult, write_text);

}  // namespace tillerwise::core
