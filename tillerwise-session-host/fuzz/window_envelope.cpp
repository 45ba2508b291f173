// Fuzz target of the binary window envelope writer: the first byte picks the alignment (1 or 8)
// and the second where the metadata ends; the envelope must frame both parts exactly, with the
// payload at a multiple of the alignment and only spaces after the metadata text.
#include "track_geometry_binary/track_geometry_binary.hpp"

#include "base/le_bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace tillerwise;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace tgb = host::track_geometry_binary;
    if (size < 2) return 0;
    const uint32_t alignment = (data[0] & 1) != 0 ? 8 : 1;
    const size_t split = 2 + data[1] % (size - 1);
    const std::string metadata(reinterpret_cast<const char*>(data) + 2, split - 2);
    const std::vector<uint8_t> payload(data + split, data + size);
    auto out = tgb::encode_prepared_payload_envelope("fuzz", "TWFUZZ01", {metadata, payload}, alignment);
    check(out.ok());
    const std::vector<uint8_t>& e = *out;
    check(e.size() >= tgb::kEnvelopeHeaderSize && std::memcmp(e.data(), "TWFUZZ01", 8) == 0);
    const uint64_t m = core::load_u32_le(e.data() + 8);
    const uint64_t p = core::load_u32_le(e.data() + 12);
    check(tgb::kEnvelopeHeaderSize + m + p == e.size());
    check((tgb::kEnvelopeHeaderSize + m) % alignment == 0 && m >= metadata.size() && m - metadata.size() < alignment);
    check(p == payload.size());
    check(std::memcmp(e.data() + 16, metadata.data(), metadata.size()) == 0);
    for (uint64_t i = metadata.size(); i < m; ++i) check(e[16 + i] == ' ');
    check(payload.empty() || std::memcmp(e.data() + 16 + m, payload.data(), payload.size()) == 0);
    return 0;
}
