#pragma once
// Random bytes from the kernel, for tokens, cookies and nonces.

#include <cstddef>
#include <string>

namespace tillerwise::shell::platform {

// `count` random bytes; aborts when the kernel's generator cannot be read, which never
// happens on a working system (a predictable token would be worse than stopping).
std::string random_bytes(std::size_t count);

// `bytes` random bytes as lower-case hex.
std::string random_hex(std::size_t bytes);

}  // namespace tillerwise::shell::platform
