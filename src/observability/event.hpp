#pragma once
// The records of the Sentry protocol that the crash reports use: an event, its exceptions,
// their stack traces and frames. Fields the program never fills still exist, so that the
// redaction and the report filter can be seen to empty them.

#include "json/value.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tillerwise::shell::observability {

struct Frame {
    std::optional<std::string> function;
    std::optional<std::string> symbol;
    std::optional<std::string> module;
    std::optional<std::string> package;
    std::optional<std::string> filename;
    std::optional<std::string> abs_path;
    std::optional<uint32_t> lineno;
    std::optional<uint32_t> colno;
    std::vector<std::string> pre_context;
    std::optional<std::string> context_line;
    std::vector<std::string> post_context;
    std::optional<bool> in_app;
    std::map<std::string, std::string> vars;
    std::optional<uint64_t> instruction_addr;
    std::optional<uint64_t> symbol_addr;
    std::optional<std::string> addr_mode;

    friend bool operator==(const Frame&, const Frame&) = default;
};

struct Stacktrace {
    std::vector<Frame> frames;  // oldest call first
    std::map<std::string, uint64_t> registers;

    friend bool operator==(const Stacktrace&, const Stacktrace&) = default;
};

struct Exception {
    std::string type;
    std::optional<std::string> value;
    std::optional<std::string> module;
    std::optional<Stacktrace> stacktrace;
    std::optional<Stacktrace> raw_stacktrace;
    std::optional<uint64_t> thread_id;
    std::optional<std::string> mechanism;  // the mechanism's type

    friend bool operator==(const Exception&, const Exception&) = default;
};

struct Event {
    std::string event_id;  // 32 lowercase hexadecimal digits
    std::string level;     // "fatal", "error", ...
    double timestamp = 0;  // seconds since the Unix epoch
    std::optional<std::string> message;
    std::optional<std::string> platform;
    std::optional<std::string> release;
    std::optional<std::string> dist;
    std::optional<std::string> environment;
    std::optional<std::string> logger;
    std::optional<std::string> server_name;
    std::map<std::string, std::string> tags;
    std::vector<std::string> fingerprint;
    std::vector<Exception> exceptions;
    // Everything else an event may carry (breadcrumbs, user, contexts, extra ...), by key.
    std::vector<std::pair<std::string, core::json::Value>> other;
};

// The event as the JSON payload of an envelope item.
std::string event_json(const Event& event);

}  // namespace tillerwise::shell::observability
