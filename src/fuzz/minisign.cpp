// Fuzz target: a minisign public key, a signature file and data from arbitrary bytes, cut at
// the first two NUL bytes. Keys and signatures are read in both their text and base64 forms;
// the one-shot and the streaming check agree.

#include "platform/update/minisign.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace platform = tillerwise::shell::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const auto cut = [&]() {
        const std::size_t at = rest.find('\0');
        const std::string_view part = rest.substr(0, at);
        rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
        return part;
    };
    const std::string_view key_text = cut();
    const std::string_view signature_text = cut();
    auto key = platform::parse_minisign_public_key(key_text);
    if (!key) key = platform::parse_minisign_public_key_base64(key_text);
    auto signature = platform::parse_minisign_signature(signature_text);
    if (!key || !signature) return 0;
    const bool once = static_cast<bool>(platform::verify_minisign(*key, *signature, rest));
    platform::MinisignVerifier streaming(*key, *signature);
    for (std::size_t at = 0; at < rest.size(); at += 7) streaming.update(rest.substr(at, 7));
    if (static_cast<bool>(streaming.finish()) != once) std::abort();
    return 0;
}
