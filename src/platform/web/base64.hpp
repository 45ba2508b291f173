#pragma once
// Standard Base64 (RFC 4648, with padding).

#include <optional>
#include <string>
#include <string_view>

namespace tillerwise::shell::platform {

std::string base64_encode(std::string_view bytes);

// Strict decoding: the standard alphabet, padding to a multiple of four, no other characters
// (line breaks included); nothing on a malformed text.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace tillerwise::shell::platform
