// The wind base kernel's direct export: request JSON and payload in, one response block out.

#include "wasm/wind_base_direct.hpp"

#include "wind_base/wind_base_packed.hpp"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Runs the wind base calculation and packs its outcome into one malloc block that the caller owns.
// A good answer is a header of little-endian u32 fields, three JSON texts and the packed columns;
// a failure is a bare message without header or closing zero. Size 0 and status 1 are set first
// and status turns 0 only at the end, so a null return still reads as a failure.
void wind_direct_put_u32(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// malloc(0) may return null, so an empty message still gets one byte and null keeps meaning a
// failed allocation.
uint8_t* wind_direct_block(std::size_t size) { return static_cast<uint8_t*>(std::malloc(size > 0 ? size : 1)); }

}  // namespace

extern "C" {

uint8_t* tw_compute_wind_base_columns_packed_direct(const char* request, size_t request_size, const uint8_t* payload,
                                                    size_t payload_size, size_t* out_size, int32_t* status) {
    *out_size = 0;
    *status = 1;
    auto response = tillerwise::core::wind_base::compute_wind_base_columns_packed(
        std::string_view(request, request_size), std::span<const uint8_t>(payload, payload_size));
    if (!response) {
        const std::string& message = response.error();
        uint8_t* out = wind_direct_block(message.size());
        if (out == nullptr) return nullptr;
        if (!message.empty()) std::memcpy(out, message.data(), message.size());
        *out_size = message.size();
        return out;
    }
    const std::string_view texts[3] = {response->columns_json, response->debug_json, response->profile_json};
    const uint64_t packed = response->packed_bytes.size();
    // Summed in 64 bits, since parts that each fit a 32-bit size_t can together exceed it and
    // would wrap to a block that is too small.
    uint64_t size = kWindDirectHeaderBytes + packed;
    for (std::string_view t : texts) size += t.size();
    if (size > SIZE_MAX || texts[0].size() > UINT32_MAX || texts[1].size() > UINT32_MAX ||
        texts[2].size() > UINT32_MAX || packed > UINT32_MAX) {
        const std::string_view message = "Wind base response is too large.";
        uint8_t* out = wind_direct_block(message.size());
        if (out == nullptr) return nullptr;
        std::memcpy(out, message.data(), message.size());
        *out_size = message.size();
        return out;
    }
    uint8_t* out = wind_direct_block(static_cast<std::size_t>(size));
    if (out == nullptr) return nullptr;
    // Row count, then the four lengths in the order of the parts below; a reader finds each part
    // by adding up the lengths before it.
    wind_direct_put_u32(out, response->row_count);
    wind_direct_put_u32(out + 4, static_cast<uint32_t>(texts[0].size()));
    wind_direct_put_u32(out + 8, static_cast<uint32_t>(texts[1].size()));
    wind_direct_put_u32(out + 12, static_cast<uint32_t>(texts[2].size()));
    wind_direct_put_u32(out + 16, static_cast<uint32_t>(packed));
    uint8_t* at = out + kWindDirectHeaderBytes;
    for (std::string_view t : texts) {
        if (!t.empty()) std::memcpy(at, t.data(), t.size());
        // With text lengths 10, 0 and 5, the packed bytes start 15 bytes after the header.
        at += t.size();
    }
    if (packed > 0) std::memcpy(at, response->packed_bytes.data(), static_cast<std::size_t>(packed));
    *out_size = static_cast<std::size_t>(size);
    *status = 0;
    return out;
}

}
