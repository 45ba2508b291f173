#pragma once
// The cross-log envelope ("TWCL"), the same layout for the request and the answer:
//
//   0      4  magic "TWCL"
//   4      4  u32 directory length n
//   8      n  the directory: UTF-8 JSON text of one object
//   8 + n     the packed bytes, up to the end (opaque here; may be empty)
//
// Little-endian, no version, padding or trailer.

#include "base/result.hpp"
#include "host_base/host_session_error.hpp"
#include "json/record.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::host::crosslog_envelope {

using core::Result;
using core::Status;

inline constexpr std::string_view kOperation = "computeCrosslogDetachedPacked";
inline constexpr std::array<uint8_t, 4> kMagic = {'T', 'W', 'C', 'L'};
inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::string_view kHeaderInvalidDetail = "crosslog envelope header invalid";
inline constexpr std::string_view kDirectoryInvalidDetail = "crosslog envelope directory invalid";
inline constexpr std::string_view kDirectoryTooLargeDetail = "crosslog result directory too large";

// A request envelope taken apart: the directory text (a view into the envelope) and a copy of
// the packed bytes behind it.
struct CrosslogRequestEnvelope {
    std::string_view directory;
    std::vector<uint8_t> packed;
};

// The header and directory bounds; failures are "invalid_binary".
Result<CrosslogRequestEnvelope, HostSessionError> split_crosslog_envelope(std::span<const uint8_t> envelope);

// The directory read as `Request` from JSON bytes (strings must be valid UTF-8; white space may
// follow the object); the reader's message is "invalid_binary" here, not "invalid_json".
template <typename Request>
Result<Request, HostSessionError> decode_crosslog_directory(std::string_view directory) {
    auto decoded = core::json::decode_bytes<Request>(directory);
    if (!decoded) {
        return core::Err{HostSessionError::with_message(kOperation, error_code::invalid_binary, decoded.error().text())};
    }
    return std::move(decoded).value();
}

// The answer envelope around a result document's JSON text and its packed output bytes, in one
// buffer of its final size; a text of 2^32 bytes or more is "serialization_failed".
Result<std::vector<uint8_t>, HostSessionError> encode_crosslog_envelope(std::string_view directory,
                                                                         std::span<const uint8_t> packed);
// The length test of the writer, apart so that it can be tried without such a text.
bool crosslog_directory_fits(uint64_t directory_length);

}  // namespace tillerwise::host::crosslog_envelope
