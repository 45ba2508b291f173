// The FIT stream decoder and profile decode over arbitrary bytes. Nothing may crash or hang;
// every item consumes at least one byte and stays inside the buffer, and the decode stops at the
// first error.

#include "imports/fit/fit_decoder.hpp"
#include "imports/fit/fit_profile.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>

namespace fit = tillerwise::core::imports::fit;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fit::FitDecoder decoder(std::span<const uint8_t>(data, size));
    fit::FitProfileDecoder profile;
    while (!decoder.done()) {
        const size_t before = decoder.position();
        auto item = decoder.next();
        if (!item) {
            check(!item.error().empty());
            break;
        }
        check(item->size > 0 || item->kind == fit::FitItemKind::data);
        check(decoder.position() > before && decoder.position() <= size);
        check(item->offset == before && item->offset + item->size <= size);
        if (item->kind == fit::FitItemKind::data) {
            auto decoded = profile.decode(item->message, decoder);
            check(decoded || !decoded.error().empty());
        } else if (item->kind == fit::FitItemKind::file_crc) {
            decoder.reset();
            profile.reset();
        }
    }
    return 0;
}
