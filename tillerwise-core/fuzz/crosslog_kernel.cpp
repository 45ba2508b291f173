// Fuzz target of the cross-log kernel: the input is a u16 length (little-endian), that many
// bytes of request JSON (without packedBytes), then the packed bytes. A request that decodes
// either fails with one of the decoder's messages or answers outputs inside the packed bytes.
#include "crosslog/kernel.hpp"
#include "json/record.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

using namespace tillerwise::core;

namespace {

void crosslog_fuzz_check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const std::size_t n = static_cast<std::size_t>(data[0]) | static_cast<std::size_t>(data[1]) << 8;
    if (n > size - 2) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 2), n);
    auto request = json::decode_text<crosslog::CrossLogDerivedPackedRequest>(text);
    if (!request) return 0;
    uint64_t rows = 0;
    for (const auto& e : request->entries) rows += e.length;
    if (rows > (uint64_t{1} << 16)) return 0;  // keeps one run small; sizes come from the bytes anyway
    std::vector<uint8_t> bytes(data + 2 + n, data + size);
    crosslog::TimelineCacheSlot slot;
    auto response = crosslog::run_crosslog_kernel(std::move(*request).with_packed_bytes(std::move(bytes)), &slot, "k");
    if (!response) {
        crosslog_fuzz_check(response.error().rfind("Current-leg ", 0) == 0);
        return 0;
    }
    for (const auto& out : response->outputs) {
        for (const auto* c : {&out.toturn, &out.currentlegsailed, &out.vmc, &out.dtl, &out.ttl, &out.leader, &out.rank}) {
            crosslog_fuzz_check(c->bytes.offset + c->bytes.byte_length <= response->packed_bytes.size());
            crosslog_fuzz_check(c->bytes.byte_length == 4 * c->length);
        }
    }
    return 0;
}
