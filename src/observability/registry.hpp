#pragma once
// The remote reliability registry: what a crash report may say. `filter_outgoing_event` is the
// reporting client's before-send filter: it drops anything that is not a well-formed
// reliability event and rebuilds what it lets through from scratch.

#include "observability/event.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::shell::observability {

// The crash kind of a native crash (registry crashKinds and the app_crashed rule).
inline constexpr std::string_view kNativePanicCrashKind = "native_panic";
inline constexpr std::string_view kEventContractTag = "TillerwiseRemoteReliabilityEvent/v1";

struct ReliabilityEventRule {
    std::vector<std::string> error_codes;
    std::vector<std::string> outcomes;
    std::vector<std::string> crash_kinds;
};

struct ReliabilityRegistry {
    std::string event_contract_name;
    uint32_t event_contract_version = 0;
    uint32_t redaction_version = 0;
    std::vector<std::string> event_names;
    std::vector<std::string> error_codes;
    std::vector<std::string> platforms;
    std::vector<std::string> os_families;
    std::vector<std::string> architectures;
    std::vector<std::string> operations;
    std::vector<std::string> stages;
    std::vector<std::string> outcomes;
    std::vector<std::string> crash_kinds;
    std::vector<std::string> duration_buckets;
    std::vector<std::string> count_buckets;
    std::map<std::string, ReliabilityEventRule> event_rules;
};

// The embedded document's bytes, as the page also carries them.
std::string_view reliability_registry_document();
// Parsed once for the process; stops the program when the embedded document is broken.
const ReliabilityRegistry& reliability_registry();
core::Result<ReliabilityRegistry, std::string> parse_reliability_registry(std::string_view document);

bool is_reliability_event_allowed(const ReliabilityRegistry& registry, std::string_view event, std::string_view code);
bool is_reliability_event_allowed(std::string_view event, std::string_view code);

// The event to send, or none. Reads the consent flag.
std::optional<Event> filter_outgoing_event(const Event& event);

}  // namespace tillerwise::shell::observability
