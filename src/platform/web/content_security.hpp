#pragma once
// Content-security policies: a map from directive name to its sources, in insertion order.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tillerwise::shell::platform {

struct ContentSecurityPolicy {
    std::vector<std::pair<std::string, std::vector<std::string>>> directives;

    void set(std::string directive, std::vector<std::string> sources);
    const std::vector<std::string>* find(std::string_view directive) const;
    std::vector<std::string>& sources_of(std::string_view directive);  // added when missing

    // "directive source source; directive source"
    std::string header_text() const;
};

}  // namespace tillerwise::shell::platform
