/*
 * Packs JSON text and byte blocks into one body and takes such a body apart again. Reading checks
 * the magic, the header size, the block count and the sum of the lengths before it cuts any part,
 * so each cut lies inside the body. The parts are views, so the body must outlive the envelope.
 * Writing checks that the lengths fit their fields, then appends the parts in the order the reader
 * expects.
 */
#include "command_support/ipc_byte_envelope.hpp"

#include "base/le_bytes.hpp"

#include <limits>

namespace tillerwise::shell {

namespace {

constexpr std::size_t kFixedHeader = 16;  // magic, JSON length, block count

const uint8_t* bytes_of(std::string_view text) { return reinterpret_cast<const uint8_t*>(text.data()); }

// Appends the lowest byte first whatever the machine's own byte order: 258 becomes 02 01 00 00.
void put_u32(std::string& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

}  // namespace

bool is_ipc_byte_envelope(std::string_view body) { return body.starts_with(kIpcByteEnvelopeMagic); }

core::Result<IpcByteEnvelope, std::string> read_ipc_byte_envelope(std::string_view body) {
    if (!is_ipc_byte_envelope(body)) return core::err("byte envelope magic is missing");
    // Must come before the two loads, which read up to byte 16; the magic check alone does not
    // prove that many bytes.
    if (body.size() < kFixedHeader) return core::err("byte envelope header is truncated");
    const uint64_t json_length = core::load_u32_le(bytes_of(body) + 8);
    const uint64_t block_count = core::load_u32_le(bytes_of(body) + 12);
    // Each block takes four bytes of lengths, so the count is bounded by what remains.
    if (block_count > (body.size() - kFixedHeader) / 4) return core::err("byte envelope block lengths are truncated");
    // Offset of the JSON text, just past the length table: with two blocks it is 16 + 8 = 24.
    std::size_t at = kFixedHeader + static_cast<std::size_t>(block_count) * 4;
    // Summed in 64 bits: at most 2^32 terms, each below 2^32, cannot overflow.
    uint64_t total = json_length;
    std::vector<uint64_t> lengths;
    lengths.reserve(static_cast<std::size_t>(block_count));
    for (uint64_t i = 0; i < block_count; ++i) {
        lengths.push_back(core::load_u32_le(bytes_of(body) + kFixedHeader + 4 * i));
        total += lengths.back();
    }
    // The lengths must fill the body exactly. JSON of 10 bytes with blocks of 3 and 5 makes 18, so
    // a body of 24 + 18 = 42 bytes passes, while 41 or 43 fails. Zero lengths are allowed and give
    // empty views.
    if (total != body.size() - at) {
        return core::err(total > body.size() - at ? "byte envelope is shorter than its lengths"
                                                  : "byte envelope is longer than its lengths");
    }
    IpcByteEnvelope envelope;
    envelope.json = body.substr(at, static_cast<std::size_t>(json_length));
    at += static_cast<std::size_t>(json_length);
    envelope.blocks.reserve(lengths.size());
    for (uint64_t length : lengths) {
        envelope.blocks.push_back(body.substr(at, static_cast<std::size_t>(length)));
        at += static_cast<std::size_t>(length);
    }
    return envelope;
}

core::Result<std::string, std::string> write_ipc_byte_envelope(std::string_view json,
                                                               std::span<const std::span<const uint8_t>> blocks) {
    constexpr uint64_t kMaxLength = std::numeric_limits<uint32_t>::max();
    // Checked before the casts below, which would silently drop the upper bits of a larger size.
    if (json.size() > kMaxLength || blocks.size() > kMaxLength) return core::err("byte envelope part is too large");
    std::size_t size = kFixedHeader + 4 * blocks.size() + json.size();
    for (const auto& block : blocks) {
        if (block.size() > kMaxLength) return core::err("byte envelope part is too large");
        size += block.size();
    }
    std::string out;
    out.reserve(size);
    out.append(kIpcByteEnvelopeMagic);
    put_u32(out, static_cast<uint32_t>(json.size()));
    put_u32(out, static_cast<uint32_t>(blocks.size()));
    // The reader needs the whole length table ahead of the JSON text, hence a separate pass over
    // the blocks.
    for (const auto& block : blocks) put_u32(out, static_cast<uint32_t>(block.size()));
    out.append(json);
    for (const auto& block : blocks) {
        if (!block.empty()) out.append(reinterpret_cast<const char*>(block.data()), block.size());
    }
    return out;
}

}  // namespace tillerwise::shell
