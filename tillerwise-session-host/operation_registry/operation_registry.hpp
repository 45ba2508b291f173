#pragma once
// The core operation registry: the embedded list of every operation that a binding of the
// resident session exposes (78 of them), with call shapes, contracts, transports and the method
// name under each binding. The document is core-operation-registry-v1.json beside this header;
// tools/gen-core-operation-registry embeds it here and writes the page's generated copy.
//
// core_operation_registry() parses the embedded document afresh on every call, takes the
// request and response versions from its contract table, validates it and checks its
// fingerprint; nothing is cached.

#include "base/result.hpp"
#include "json/record.hpp"
#include "json/value.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace tillerwise::host::operation_registry {

using core::Result;
using core::Status;

inline constexpr std::string_view kRegistryContractName = "TillerwiseCoreOperationRegistry";
inline constexpr uint32_t kRegistryContractVersion = 1;
inline constexpr std::string_view kBindingContractName = "TillerwiseCoreHostSessionBinding";
// The binding manifest version of this host; the registry's contract table must agree.
inline constexpr uint32_t kBindingContractVersion = 43;
inline constexpr std::string_view kFingerprintAlgorithm = "sha256";
inline constexpr std::string_view kFingerprintPrefix = "sha256:";

// Binding keys.
inline constexpr std::string_view kJavascriptBinding = "javascript";
inline constexpr std::string_view kWasmBinding = "wasm";
inline constexpr std::string_view kDesktopBinding = "desktop-ipc";
inline constexpr std::string_view kNativeBinding = "native-library";

struct CoreOperationTransport {
    std::string request;
    std::string response;
    friend bool operator==(const CoreOperationTransport&, const CoreOperationTransport&) = default;
};

struct CoreOperationDescriptor {
    std::string id;
    std::string method_name;
    std::string call_shape;
    std::optional<std::string> request_contract;
    std::optional<uint32_t> request_contract_version;
    std::string response_contract;
    std::optional<uint32_t> response_contract_version;
    CoreOperationTransport transport;
    std::vector<std::string> supported_bindings;
    std::map<std::string, std::string> binding_methods;
    std::map<std::string, std::string> binding_client_methods;
    std::map<std::string, std::vector<std::string>> binding_aliases;
    std::vector<std::string> optional_bindings;
    uint32_t version = 0;
    std::string lifecycle;
    std::optional<std::string> deprecation;
    friend bool operator==(const CoreOperationDescriptor&, const CoreOperationDescriptor&) = default;
};

struct CoreOperationRegistry {
    std::string contract_name;
    uint32_t contract_version = 0;
    std::string binding_contract_name;
    std::string scope;
    std::vector<std::string> bindings;
    std::map<std::string, uint32_t> contract_versions;
    std::string fingerprint_algorithm;
    std::string fingerprint;
    std::vector<CoreOperationDescriptor> operations;
    friend bool operator==(const CoreOperationRegistry&, const CoreOperationRegistry&) = default;
};

// The bytes of the embedded document.
std::string_view embedded_registry_document();

// Parses `document`, sets every descriptor's request and response versions from the contract
// table (failing for a contract the table lacks) and validates the result.
Result<CoreOperationRegistry> load_core_operation_registry(std::string_view document);
// The same over the embedded document.
Result<CoreOperationRegistry> core_operation_registry();

// Success, or the text of the first failed check (the fingerprint check last).
Status<std::string> validate_core_operation_registry(const CoreOperationRegistry& registry);

// "sha256:" and the lower-case hex SHA-256 of the registry written as compact JSON with sorted
// keys, without `fingerprintAlgorithm` and `fingerprint`.
Result<std::string> core_operation_registry_fingerprint(const CoreOperationRegistry& registry);

}  // namespace tillerwise::host::operation_registry

namespace tillerwise::core::json {

template <>
struct RecordContract<host::operation_registry::CoreOperationTransport> {
    using T = host::operation_registry::CoreOperationTransport;
    static constexpr std::string_view name = "CoreOperationTransport";
    static constexpr auto fields = std::make_tuple(field("request", &T::request), field("response", &T::response));
};

// Every member is written, absent optionals as null and empty maps and lists as they are.
template <>
struct RecordContract<host::operation_registry::CoreOperationDescriptor> {
    using T = host::operation_registry::CoreOperationDescriptor;
    static constexpr std::string_view name = "CoreOperationDescriptor";
    static constexpr auto fields = std::make_tuple(
        field("id", &T::id), field("methodName", &T::method_name), field("callShape", &T::call_shape),
        field("requestContract", &T::request_contract),
        field("requestContractVersion", &T::request_contract_version).defaulted(),
        field("responseContract", &T::response_contract),
        field("responseContractVersion", &T::response_contract_version).defaulted(),
        field("transport", &T::transport), field("supportedBindings", &T::supported_bindings),
        field("bindingMethods", &T::binding_methods),
        field("bindingClientMethods", &T::binding_client_methods).defaulted(),
        field("bindingAliases", &T::binding_aliases).defaulted(),
        field("optionalBindings", &T::optional_bindings).defaulted(), field("version", &T::version),
        field("lifecycle", &T::lifecycle), field("deprecation", &T::deprecation));
};
TW_JSON_CODECS_EXTERN(host::operation_registry::CoreOperationDescriptor, read_text, write_text);

template <>
struct RecordContract<host::operation_registry::CoreOperationRegistry> {
    using T = host::operation_registry::CoreOperationRegistry;
    static constexpr std::string_view name = "CoreOperationRegistry";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("bindingContractName", &T::binding_contract_name), field("scope", &T::scope),
        field("bindings", &T::bindings), field("contractVersions", &T::contract_versions),
        field("fingerprintAlgorithm", &T::fingerprint_algorithm), field("fingerprint", &T::fingerprint),
        field("operations", &T::operations));
};

}  // namespace tillerwise::core::json
