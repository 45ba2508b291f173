#pragma once
// The credentials of a serve-mode request, read from its header values. Secrets are compared
// in time that depends only on their lengths.

#include <string_view>

namespace tillerwise::shell::platform {

// Equal texts, compared in time that depends only on their lengths.
bool same_secret(std::string_view a, std::string_view b);

// True when an Authorization value is "Bearer <token>" with exactly this (non-empty) token.
bool bearer_token_matches(std::string_view authorization, std::string_view token);

// True when a Cookie header value holds the pair <name>=<value> among its ";"-separated pairs
// (spaces before a pair are skipped).
bool cookie_matches(std::string_view cookie_header, std::string_view name, std::string_view value);

}  // namespace tillerwise::shell::platform
