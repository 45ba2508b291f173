// Fuzz target of the portable binary decoder: whatever decodes re-encodes, both encoders agree
// on the sorted tree, and the bytes decode back to the same value.
#include "json/portable_binary/portable_binary.hpp"
#include "json/value.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

using namespace tillerwise::core;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto decoded = json::portable_binary::decode_value(std::span<const uint8_t>(data, size));
    if (!decoded) return 0;
    auto plain = json::portable_binary::encode_value(*decoded);
    auto canonical = json::portable_binary::encode_canonical_value(*decoded);
    check(plain.ok() && canonical.ok());
    check(*plain == *canonical);
    // Only the i64 tag of non-negative numbers and the member order can differ from the input.
    check(plain->size() == size);
    auto again = json::portable_binary::decode_value(std::span<const uint8_t>(*plain));
    check(again.ok() && *again == *decoded);
    return 0;
}
