// The cross-log kernel's direct export: request JSON and packed bytes in, one response block out.

#include "wasm/crosslog_direct.hpp"

#include "crosslog/kernel.hpp"
#include "host_base/session_operation.hpp"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Lowest byte first, whatever the machine's byte order: 0x01020304 is stored as 04 03 02 01.
// Writing single bytes also puts no alignment demand on the address.
void crosslog_direct_put_u32(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint8_t* crosslog_direct_text(std::string_view message, size_t* out_size) {
    // An empty message still asks for one byte, because malloc(0) may return null and the caller
    // reads null as out of memory.
    auto* out = static_cast<uint8_t*>(std::malloc(message.empty() ? 1 : message.size()));
    if (out == nullptr) return nullptr;
    if (!message.empty()) std::memcpy(out, message.data(), message.size());
    *out_size = message.size();
    return out;
}

}  // namespace

extern "C" {

// Size 0 and status 1 are set first, so each early return already reports failure; only the
// complete block at the end changes the status to 0.
uint8_t* tw_compute_crosslog_derived_packed_direct(const char* request, size_t request_size, const uint8_t* packed,
                                                   size_t packed_size, size_t* out_size, int32_t* status) {
    *out_size = 0;
    *status = 1;
    const tillerwise::host::HostOperationClock clock;
    auto response = tillerwise::core::crosslog::compute_crosslog_derived_packed_direct(
        std::string_view(request, request_size), std::span<const uint8_t>(packed, packed_size));
    if (!response) return crosslog_direct_text(response.error(), out_size);
    const std::string& text = response->response_json;
    const std::vector<uint8_t>& bytes = response->packed_bytes;
    // Summed in 64 bits, since size_t has 32 in a wasm32 module and the sum could wrap there. Both
    // parts can fit their u32 length fields while the whole block is still too large.
    const uint64_t size = kCrosslogDirectHeaderBytes + uint64_t{text.size()} + bytes.size();
    if (size > SIZE_MAX || text.size() > UINT32_MAX || bytes.size() > UINT32_MAX) {
        return crosslog_direct_text("Cross-log response is too large.", out_size);
    }
    auto* out = static_cast<uint8_t*>(std::malloc(static_cast<std::size_t>(size)));
    if (out == nullptr) return nullptr;
    crosslog_direct_put_u32(out, static_cast<uint32_t>(text.size()));
    crosslog_direct_put_u32(out + 4, static_cast<uint32_t>(bytes.size()));
    // With 10 bytes of text and 6 packed bytes the block has 24 bytes: text from offset 8, packed
    // bytes from 18.
    if (!text.empty()) std::memcpy(out + kCrosslogDirectHeaderBytes, text.data(), text.size());
    if (!bytes.empty()) std::memcpy(out + kCrosslogDirectHeaderBytes + text.size(), bytes.data(), bytes.size());
    *out_size = static_cast<std::size_t>(size);
    *status = 0;
    return out;
}

}
