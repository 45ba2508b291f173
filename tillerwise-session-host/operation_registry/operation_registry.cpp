/*
 * Decodes a registry document, replaces its per-operation contract versions with those of the
 * contract table, and accepts the result only when its cross-references and fingerprint hold. The
 * loader must fill the versions before validation, because both the version rule and the hashed
 * text read them. Validation checks the registry's own members first, then each descriptor, then
 * that the contract table and the contracts in use are the same set, and last the fingerprint.
 * Sets owned by the validating function collect IDs, JavaScript names and contracts across all
 * descriptors, so uniqueness holds for the whole registry. The first failure ends the work and its
 * text is returned.
 */
#include "operation_registry/operation_registry.hpp"

#include "codec/hex.hpp"
#include "codec/sha256.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <cstddef>
#include <array>
#include <set>

namespace tillerwise::host::operation_registry {

namespace {

#include "operation_registry/registry_document.inc"

using core::err;
using core::unit;

constexpr std::array<std::string_view, 8> kTransportKinds = {
    "none", "json", "packed", "binary", "scalar", "object", "binary+json", "portable-binary"};

// True for empty text and for text made only of Unicode whitespace, so a name of spaces counts as
// missing.
bool blank(std::string_view text) { return core::text::trim_unicode_whitespace(text).empty(); }

// The set holds views into the strings of `values`, so the elements must be real strings in the
// range, not temporaries made while iterating. For {"a", "b", "a"} the third insert fails and the
// answer is true.
template <typename Range>
bool has_duplicates(const Range& values) {
    std::set<std::string_view> seen;
    for (const auto& v : values) {
        if (!seen.insert(v).second) return true;
    }
    return false;
}

bool contains(const std::vector<std::string>& values, std::string_view value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

// `rest` brings its own leading space.
std::string op_text(const CoreOperationDescriptor& op, std::string_view rest) {
    return "Core operation " + op.id + std::string(rest);
}

// The version rule of one side: a contract in the table needs exactly the table's version,
// any other contract no version.
bool version_matches(const CoreOperationRegistry& registry, const std::string& contract,
                     const std::optional<uint32_t>& version) {
    const auto found = registry.contract_versions.find(contract);
    // A contract outside the table passes here when it has no version, but it has already entered
    // `referenced`, so the set comparison at the end of validation still refuses the registry. The
    // loader stops earlier, at the failed lookup.
    if (found == registry.contract_versions.end()) return !version.has_value();
    return version.has_value() && *version == found->second;
}

// Checks one descriptor and adds its ID, JavaScript method and contracts to the caller's sets. The
// sets keep views into `op`, so the registry must stay unchanged while they are in use. An error
// can leave them partly filled, which is harmless as the caller stops there.
Status<std::string> validate_operation(const CoreOperationRegistry& registry, const CoreOperationDescriptor& op,
                                       std::set<std::string_view>& ids, std::set<std::string_view>& javascript_methods,
                                       std::set<std::string_view>& referenced) {
    if (blank(op.id) || blank(op.method_name) || blank(op.call_shape) || blank(op.response_contract) || op.version == 0) {
        return err(op_text(op, " has an incomplete descriptor"));
    }
    if (!ids.insert(op.id).second) return err("Core operation ID " + op.id + " is duplicated");
    if (op.request_contract) {
        referenced.insert(*op.request_contract);
        if (!version_matches(registry, *op.request_contract, op.request_contract_version)) {
            return err(op_text(op, " request contract version drifted"));
        }
    } else if (op.request_contract_version) {
        // Cannot arise through the loader, which clears this version first; it guards registries
        // passed directly to validation.
        return err(op_text(op, " has a request version without a contract"));
    }
    referenced.insert(op.response_contract);
    if (!version_matches(registry, op.response_contract, op.response_contract_version)) {
        return err(op_text(op, " response contract version drifted"));
    }
    // Guidance is demanded of deprecated operations only; an active one may carry it or leave it
    // null.
    if (op.lifecycle == "deprecated") {
        if (!op.deprecation) return err("Deprecated Core operation " + op.id + " is missing deprecation guidance");
    } else if (op.lifecycle != "active") {
        return err(op_text(op, " has unsupported lifecycle " + op.lifecycle));
    }
    const auto transport_kind = [](const std::string& kind) {
        return std::find(kTransportKinds.begin(), kTransportKinds.end(), kind) != kTransportKinds.end();
    };
    if (!transport_kind(op.transport.request) || !transport_kind(op.transport.response)) {
        return err(op_text(op, " has an unsupported transport shape"));
    }
    // Equal sizes, no repeats and every binding found in the map together prove that both sides
    // name the same bindings. Without the repeat test, {wasm, wasm} against methods for wasm and
    // javascript would pass: 2 equals 2 and each lookup succeeds.
    bool methods_match = !has_duplicates(op.supported_bindings) && op.supported_bindings.size() == op.binding_methods.size();
    for (const std::string& binding : op.supported_bindings) {
        methods_match = methods_match && op.binding_methods.count(binding) == 1;
    }
    if (!methods_match) return err(op_text(op, " binding support and methods do not match"));
    // As the method map has the same keys by now, this covers its bindings too.
    for (const std::string& binding : op.supported_bindings) {
        if (!contains(registry.bindings, binding)) return err(op_text(op, " references an unknown binding"));
    }
    // Optional bindings must be a subset of the supported ones, without repeats; an empty list
    // passes.
    if (has_duplicates(op.optional_bindings) ||
        !std::all_of(op.optional_bindings.begin(), op.optional_bindings.end(),
                     [&](const std::string& b) { return contains(op.supported_bindings, b); })) {
        return err(op_text(op, " optional bindings are invalid"));
    }
    for (const auto& [binding, aliases] : op.binding_aliases) {
        if (!contains(op.supported_bindings, binding)) return err(op_text(op, " aliases reference an unsupported binding"));
    }
    for (const auto& [binding, method] : op.binding_client_methods) {
        if (!contains(op.supported_bindings, binding) || blank(method)) {
            return err(op_text(op, " client method mapping is invalid"));
        }
    }
    for (const auto& [binding, aliases] : op.binding_aliases) {
        if (std::any_of(aliases.begin(), aliases.end(), [](const std::string& a) { return blank(a); })) {
            return err(op_text(op, " contains an empty binding alias"));
        }
    }
    for (const auto& [binding, method] : op.binding_methods) {
        if (blank(method)) return err(op_text(op, " has an empty " + binding + " method"));
    }
    // An operation without a JavaScript binding skips this block. Where there is one, its method
    // must equal the canonical name and be unique across the registry; names under other bindings
    // may repeat between operations.
    const auto javascript = op.binding_methods.find(std::string(kJavascriptBinding));
    if (javascript != op.binding_methods.end()) {
        if (javascript->second != op.method_name) return err(op_text(op, " canonical method does not match JavaScript"));
        if (!javascript_methods.insert(javascript->second).second) {
            return err("JavaScript Core method " + javascript->second + " is duplicated");
        }
    }
    return unit;
}

}  // namespace

// The size is passed explicitly, so the view does not depend on a terminating null.
std::string_view embedded_registry_document() { return std::string_view(kRegistryDocument, kRegistryDocumentSize); }

Result<CoreOperationRegistry> load_core_operation_registry(std::string_view document) {
    auto decoded = core::json::decode_text<CoreOperationRegistry>(document);
    if (!decoded) return err("Core operation registry is invalid JSON: " + decoded.error().text());
    CoreOperationRegistry registry = std::move(decoded).value();
    for (CoreOperationDescriptor& op : registry.operations) {
        // Any version written in the document is discarded. An operation without a request
        // contract therefore ends with none, as validation requires.
        op.request_contract_version.reset();
        if (op.request_contract) {
            const auto found = registry.contract_versions.find(*op.request_contract);
            if (found == registry.contract_versions.end()) {
                return err(op_text(op, " request contract " + *op.request_contract + " has no version"));
            }
            op.request_contract_version = found->second;
        }
        const auto found = registry.contract_versions.find(op.response_contract);
        if (found == registry.contract_versions.end()) {
            return err(op_text(op, " response contract " + op.response_contract + " has no version"));
        }
        op.response_contract_version = found->second;
    }
    // Runs on the filled registry, so the fingerprint covers the table's versions and not what the
    // document said on each operation.
    auto valid = validate_core_operation_registry(registry);
    if (!valid) return core::Err{std::move(valid).error()};
    return registry;
}

Result<CoreOperationRegistry> core_operation_registry() { return load_core_operation_registry(embedded_registry_document()); }

// A registry built by hand needs its descriptor versions filled in first; a missing version for a
// contract in the table is reported as drift.
Status<std::string> validate_core_operation_registry(const CoreOperationRegistry& registry) {
    if (registry.contract_name != kRegistryContractName || registry.contract_version != kRegistryContractVersion) {
        return err("Core operation registry contract name or version is unsupported");
    }
    if (registry.binding_contract_name != kBindingContractName) {
        return err("Core operation registry binding contract name is unsupported");
    }
    // The binding contract needs its own table entry, and by the set comparison below some
    // operation must also use it.
    const auto binding_version = registry.contract_versions.find(std::string(kBindingContractName));
    if (binding_version == registry.contract_versions.end() || binding_version->second != kBindingContractVersion) {
        return err("Core operation registry binding contract version drifted from the host manifest");
    }
    if (registry.bindings.empty() || registry.operations.empty()) {
        return err("Core operation registry must declare bindings and operations");
    }
    // Zero is the default of an unset version and is refused as one.
    if (registry.contract_versions.empty() ||
        std::any_of(registry.contract_versions.begin(), registry.contract_versions.end(),
                    [](const auto& entry) { return entry.second == 0; })) {
        return err("Core operation registry contract versions are incomplete");
    }
    if (registry.fingerprint_algorithm != kFingerprintAlgorithm) {
        return err("Core operation registry fingerprint algorithm is unsupported");
    }
    if (blank(registry.scope)) return err("Core operation registry scope is missing");
    if (has_duplicates(registry.bindings)) return err("Core operation registry contains duplicate binding IDs");

    std::set<std::string_view> ids;
    std::set<std::string_view> javascript_methods;
    std::set<std::string_view> referenced;
    for (const CoreOperationDescriptor& op : registry.operations) {
        auto valid = validate_operation(registry, op, ids, javascript_methods, referenced);
        if (!valid) return valid;
    }
    // Equal size plus every table entry referenced means equal sets. With table {A, B}, references
    // {A} fail on size, and {A, C} fail because B is unused.
    const bool same_contracts =
        referenced.size() == registry.contract_versions.size() &&
        std::all_of(registry.contract_versions.begin(), registry.contract_versions.end(),
                    [&](const auto& entry) { return referenced.count(entry.first) == 1; });
    if (!same_contracts) return err("Core operation registry contains phantom contract versions");

    auto computed = core_operation_registry_fingerprint(registry);
    if (!computed) return core::Err{std::move(computed).error()};
    if (*computed != registry.fingerprint) {
        return err("Core operation registry fingerprint drifted: expected " + *computed + ", got " + registry.fingerprint);
    }
    return unit;
}

Result<std::string> core_operation_registry_fingerprint(const CoreOperationRegistry& registry) {
    core::json::Value value = core::json::encode_value(registry);
    if (!value.is_object()) return err("Core operation registry fingerprint payload is invalid");
    core::json::Members& members = value.members();
    // The digest cannot cover itself, so these two top-level members are dropped; the others keep
    // their order.
    members.erase(std::remove_if(members.begin(), members.end(),
                                 [](const core::json::Member& m) {
                                     return m.first == "fingerprintAlgorithm" || m.first == "fingerprint";
                                 }),
                  members.end());
    // The hash is over the exact text, so adding a member to a record contract changes the
    // fingerprint even where its value is null.
    const std::string text = core::json::to_text(value);
    const core::codec::Sha256Digest digest = core::codec::sha256(text.data(), text.size());
    return std::string(kFingerprintPrefix) + core::codec::to_hex(digest);
}

}  // namespace tillerwise::host::operation_registry

// The compiled codecs of the records of operation_registry.hpp.
namespace tillerwise::core::json {
TW_JSON_CODECS(host::operation_registry::CoreOperationDescriptor, read_text, write_text);
}  // namespace tillerwise::core::json
