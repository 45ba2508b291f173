#pragma once
// Shared helpers of the host application tests: the shipped registry, command documents and
// the pieces of a transition text.

#include "host_application/host_application.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace tillerwise::host::host_application::testing {

inline const std::string& shipped_registry() {
    static const std::string text = [] {
        std::ifstream in(TW_WORKSPACE_REGISTRY_ASSET, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }();
    return text;
}

inline HostApplication load(std::optional<std::string_view> snapshot = std::nullopt) {
    auto app = HostApplication::from_json(shipped_registry(), snapshot);
    if (!app) throw std::runtime_error(app.error());
    return std::move(*app);
}

// {"contractName":"TillerwiseHostCommand","contractVersion":4,"type":"<type>",<body>}
inline std::string command(std::string_view type, std::string_view body = "") {
    std::string text = R"({"contractName":"TillerwiseHostCommand","contractVersion":4,"type":")";
    text += type;
    text += "\"";
    if (!body.empty()) {
        text += ",";
        text += body;
    }
    return text + "}";
}

// The transition text, or "error: <message>".
inline std::string run(HostApplication& app, std::string_view type, std::string_view body = "") {
    auto r = app.dispatch_json(command(type, body));
    return r ? *r : "error: " + r.error();
}

// The `effects` array of a transition text as written (it is the last member).
inline std::string effects_of(const std::string& transition) {
    const auto at = transition.find(",\"effects\":");
    if (at == std::string::npos) return transition;
    return transition.substr(at + 11, transition.size() - at - 12);
}

inline std::string changed_of(const std::string& transition) {
    auto value = core::json::parse(transition);
    if (!value) return "parse error";
    const core::json::Value* changed = value->find("changedSurfaceIds");
    return changed == nullptr ? "none" : core::json::to_text(*changed);
}

}  // namespace tillerwise::host::host_application::testing
