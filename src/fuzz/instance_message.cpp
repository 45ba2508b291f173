// Fuzz target: arbitrary bytes as the JSON of a single-instance hand-over message. A message
// that decodes is encoded again in its wire form (a 4-byte little-endian length, then the
// JSON), and that JSON decodes to the same message.

#include "platform/app/single_instance.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace platform = tillerwise::shell::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto message = platform::decode_instance_message(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!message) return 0;
    const std::string wire = platform::encode_instance_message(*message);
    if (wire.size() < 4) std::abort();
    uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length |= uint32_t{static_cast<uint8_t>(wire[static_cast<std::size_t>(i)])} << (8 * i);
    if (length != wire.size() - 4) std::abort();
    auto again = platform::decode_instance_message(std::string_view(wire).substr(4));
    if (!again || again->args != message->args || again->cwd != message->cwd) std::abort();
    return 0;
}
