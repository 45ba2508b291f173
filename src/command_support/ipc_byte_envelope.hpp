#pragma once
// The byte envelope: a raw IPC body (or reply) that carries a command's JSON arguments (or
// result) with its byte fields beside it instead of inside it as arrays of numbers. Layout,
// little-endian: the magic "TWIPC001", the u32 length of the JSON text, the u32 number of byte
// blocks, one u32 length per block, the JSON text (UTF-8), then the blocks in order. The JSON
// holds each carried byte field as an empty array; which block fills which field is the
// command's rule (its byte fields in declaration order).

#include "base/result.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::shell {

inline constexpr std::string_view kIpcByteEnvelopeMagic = "TWIPC001";

struct IpcByteEnvelope {
    std::string_view json;
    std::vector<std::string_view> blocks;  // views into the body read
};

// Whether a raw body claims to be a byte envelope (starts with the magic).
bool is_ipc_byte_envelope(std::string_view body);

// The parts of an envelope, viewed in `body`; an English message naming the failed check.
core::Result<IpcByteEnvelope, std::string> read_ipc_byte_envelope(std::string_view body);

// An envelope of the JSON text and the blocks; a message when a part is longer than a u32 length.
core::Result<std::string, std::string> write_ipc_byte_envelope(std::string_view json,
                                                               std::span<const std::span<const uint8_t>> blocks);

}  // namespace tillerwise::shell
