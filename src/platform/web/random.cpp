/*
 * Fills strings with bytes from the kernel's getrandom, which random_hex spells out at two digits
 * each.
 */
#include "platform/web/random.hpp"

#include "codec/hex.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <sys/random.h>

namespace tillerwise::shell::platform {

std::string random_bytes(std::size_t count) {
    std::string out(count, '\0');
    std::size_t filled = 0;
    while (filled < count) {
        // A call may return fewer bytes than asked or be interrupted by a signal, so the loop goes
        // on until the string is full.
        const ssize_t n = getrandom(out.data() + filled, count - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::abort();
        }
        filled += static_cast<std::size_t>(n);
    }
    return out;
}

std::string random_hex(std::size_t bytes) {
    const std::string raw = random_bytes(bytes);
    return core::codec::to_hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
}

}  // namespace tillerwise::shell::platform
