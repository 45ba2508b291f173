/*
 * Both matchers locate the secret in a raw header value by plain comparison, then leave the secret
 * itself to same_secret.
 */
#include "platform/serve/request_credentials.hpp"

#include <string>

namespace tillerwise::shell::platform {

bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Differing bits gather in diff with no early exit, so timing does not show where the first
    // mismatch lies.
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool bearer_token_matches(std::string_view authorization, std::string_view token) {
    constexpr std::string_view prefix = "Bearer ";
    // The strict > refuses a bare "Bearer " even if the token is empty.
    return authorization.size() > prefix.size() && authorization.substr(0, prefix.size()) == prefix &&
           same_secret(authorization.substr(prefix.size()), token);
}

bool cookie_matches(std::string_view cookie_header, std::string_view name, std::string_view value) {
    const std::string prefix = std::string(name) + "=";
    std::string_view rest = cookie_header;
    while (!rest.empty()) {
        const std::size_t end = rest.find(';');
        std::string_view part = rest.substr(0, end);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        // The prefix includes "=", so name "a" does not match "ab=1"; after a wrong value, a later
        // pair of the same name can still match.
        if (part.substr(0, prefix.size()) == prefix && same_secret(part.substr(prefix.size()), value)) return true;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

}  // namespace tillerwise::shell::platform
