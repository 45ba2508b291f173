/*
 * Keeps the directives of a policy in a list searched from front to back and joins them into one
 * header value, in the order they were first added.
 */
#include "platform/web/content_security.hpp"

namespace tillerwise::shell::platform {

void ContentSecurityPolicy::set(std::string directive, std::vector<std::string> sources) {
    sources_of(directive) = std::move(sources);
}

const std::vector<std::string>* ContentSecurityPolicy::find(std::string_view directive) const {
    for (const auto& [name, sources] : directives) {
        if (name == directive) return &sources;
    }
    return nullptr;
}

std::vector<std::string>& ContentSecurityPolicy::sources_of(std::string_view directive) {
    for (auto& [name, sources] : directives) {
        if (name == directive) return sources;
    }
    // Adding a pair may reallocate the vector, so references from here and pointers from find must
    // not be kept across a new directive.
    directives.emplace_back(std::string(directive), std::vector<std::string>{});
    return directives.back().second;
}

std::string ContentSecurityPolicy::header_text() const {
    std::string out;
    for (const auto& [name, sources] : directives) {
        if (!out.empty()) out += "; ";
        out += name;
        for (const std::string& s : sources) out += " " + s;
    }
    return out;
}

}  // namespace tillerwise::shell::platform
