/*
 * Decides which reliability events may leave the program. The embedded JSON document is decoded
 * once into lists of permitted values and a rule for each event name. The outgoing filter checks
 * consent, then the identifying tags, then every remaining tag against those lists, and one
 * missing or unlisted value drops the whole event. What passes is written into a new Event, so
 * nothing from the input travels unless a line here copies it.
 */
#include "observability/registry.hpp"

#include "json/record.hpp"
#include "observability/observability.hpp"
#include "observability/redaction.hpp"
#include "observability/settings.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>

template <>
struct tillerwise::core::json::RecordContract<tillerwise::shell::observability::ReliabilityEventRule> {
    using T = tillerwise::shell::observability::ReliabilityEventRule;
    static constexpr std::string_view name = "ReliabilityEventRule";
    // These lists narrow the registry's lists of the same names for one event; a value has to
    // stand in both.
    static constexpr auto fields = std::make_tuple(field("errorCodes", &T::error_codes), field("outcomes", &T::outcomes),
                                                   field("crashKinds", &T::crash_kinds));
};

template <>
struct tillerwise::core::json::RecordContract<tillerwise::shell::observability::ReliabilityRegistry> {
    using T = tillerwise::shell::observability::ReliabilityRegistry;
    static constexpr std::string_view name = "ReliabilityRegistry";
    static constexpr auto fields = std::make_tuple(
        field("eventContractName", &T::event_contract_name), field("eventContractVersion", &T::event_contract_version),
        field("redactionVersion", &T::redaction_version), field("eventNames", &T::event_names),
        field("errorCodes", &T::error_codes), field("platforms", &T::platforms), field("osFamilies", &T::os_families),
        field("architectures", &T::architectures), field("operations", &T::operations), field("stages", &T::stages),
        field("outcomes", &T::outcomes), field("crashKinds", &T::crash_kinds),
        field("durationBuckets", &T::duration_buckets), field("countBuckets", &T::count_buckets),
        field("eventRules", &T::event_rules));
};

namespace tillerwise::shell::observability {

namespace {

#include "observability/embedded_documents.inc"

// Exact comparison: case and surrounding spaces count, and an empty list permits nothing.
bool listed(const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

std::string_view reliability_registry_document() { return kReliabilityRegistryDocument; }

core::Result<ReliabilityRegistry, std::string> parse_reliability_registry(std::string_view document) {
    auto parsed = core::json::decode_text<ReliabilityRegistry>(document);
    // Only the message of the decoding error is passed on.
    if (!parsed) return core::err(parsed.error().message);
    return std::move(parsed).value();
}

const ReliabilityRegistry& reliability_registry() {
    // The language runs this initialiser once even when several threads arrive together, and the
    // result is const, so callers can read it without a lock and keep the reference.
    static const ReliabilityRegistry registry = [] {
        auto parsed = parse_reliability_registry(kReliabilityRegistryDocument);
        if (!parsed) {
            std::fputs("embedded remote reliability registry v1 must be valid\n", stderr);
            std::abort();
        }
        return std::move(parsed).value();
    }();
    return registry;
}

bool is_reliability_event_allowed(const ReliabilityRegistry& r, std::string_view event, std::string_view code) {
    // A document with another contract name or version still parses, but then permits no event at
    // all.
    if (r.event_contract_name != "TillerwiseRemoteReliabilityEvent" || r.event_contract_version != 1 ||
        r.redaction_version != 1) {
        return false;
    }
    // The code must be in the general list and in the event's own rule. An event name that is
    // listed but has no rule is refused.
    if (!listed(r.event_names, event) || !listed(r.error_codes, code)) return false;
    auto rule = r.event_rules.find(std::string(event));
    return rule != r.event_rules.end() && listed(rule->second.error_codes, code);
}

bool is_reliability_event_allowed(std::string_view event, std::string_view code) {
    return is_reliability_event_allowed(reliability_registry(), event, code);
}

std::optional<Event> filter_outgoing_event(const Event& event) {
    // Consent comes first, so without it the event is not even examined.
    if (!state().reporting_consent.load()) return std::nullopt;
    const ReliabilityRegistry& r = reliability_registry();
    // Returns a pointer into event.tags, with null for an absent tag, which keeps a missing tag
    // apart from an empty one.
    auto tag = [&](std::string_view key) -> const std::string* {
        auto it = event.tags.find(std::string(key));
        return it == event.tags.end() ? nullptr : &it->second;
    };
    const std::string* name = tag("tw_event");
    const std::string* code = tag("tw_error_code");
    if (name == nullptr || code == nullptr) return std::nullopt;
    // Looked up before the table below, which stores addresses of lists inside this rule.
    auto rule = r.event_rules.find(*name);
    if (rule == r.event_rules.end()) return std::nullopt;

    struct Condition {
        std::string_view key;
        const std::vector<std::string>* list;
        const std::vector<std::string>* rule_list;
    };
    // A null third entry means that the general list alone decides. For tw_outcome the value must
    // be in r.outcomes and also in the outcomes of this event's rule.
    const std::array<Condition, 9> conditions = {{
        {"tw_platform", &r.platforms, nullptr},
        {"tw_os", &r.os_families, nullptr},
        {"tw_arch", &r.architectures, nullptr},
        {"tw_operation", &r.operations, nullptr},
        {"tw_stage", &r.stages, nullptr},
        {"tw_outcome", &r.outcomes, &rule->second.outcomes},
        {"tw_crash_kind", &r.crash_kinds, &rule->second.crash_kinds},
        {"tw_duration_bucket", &r.duration_buckets, nullptr},
        {"tw_count_bucket", &r.count_buckets, nullptr},
    }};
    const std::string* contract = tag("tw_contract");
    const std::string* redaction = tag("tw_redaction_version");
    if (contract == nullptr || *contract != kEventContractTag) return std::nullopt;
    if (redaction == nullptr || *redaction != "1") return std::nullopt;
    if (!is_reliability_event_allowed(r, *name, *code)) return std::nullopt;
    Event out;
    out.tags["tw_contract"] = *contract;
    out.tags["tw_redaction_version"] = *redaction;
    out.tags["tw_event"] = *name;
    out.tags["tw_error_code"] = *code;
    for (const Condition& c : conditions) {
        const std::string* value = tag(c.key);
        // All nine tags are mandatory. A new row therefore drops events from any sender that does
        // not set its tag yet.
        if (value == nullptr || !listed(*c.list, *value)) return std::nullopt;
        if (c.rule_list != nullptr && !listed(*c.rule_list, *value)) return std::nullopt;
        out.tags[std::string(c.key)] = *value;
    }

    out.event_id = event.event_id;
    out.level = event.level;
    out.timestamp = event.timestamp;
    // The event name takes the place of the incoming message, whose free text is not sent.
    out.message = *name;
    // Other codes never carry an exception, and a panic carries only the first one, after
    // redaction.
    if (*code == "NATIVE_PANIC" && !event.exceptions.empty()) {
        out.exceptions.push_back(redact_exception(event.exceptions.front()));
    }
    // Sentry groups by fingerprint, so reports with the same event and code form one issue
    // whatever their stack.
    out.fingerprint = {*name, *code};
    out.platform = "native";
    // Release, distribution and environment come from the build, not from the incoming event.
    out.release = build_release();
    out.dist = build_distribution();
    out.environment = build_environment();
    return out;
}

}  // namespace tillerwise::shell::observability
