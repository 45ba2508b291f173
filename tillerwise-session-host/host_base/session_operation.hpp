#pragma once
// The shape that every session operation shares: a request given as JSON text or portable
// binary bytes is size-checked and decoded into its request type, one core call is made, and
// the result is written as JSON text or portable binary bytes. Every failure is one
// HostSessionError under the operation's name.

#include "base/result.hpp"
#include "calculation_timing/calculation_timing.hpp"
#include "host_base/host_session_error.hpp"
#include "json/portable_binary/portable_binary.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "text/text_buffer.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tillerwise::host {

// The largest request text or body an operation reads. A snapshot carries its columns as hex
// text (two characters a byte), so the bound admits 1 GiB of columns natively; the WebAssembly
// build holds the request and the restored columns in one 4 GiB memory.
#if defined(__EMSCRIPTEN__)
inline constexpr uint64_t kMaxRequestBytes = uint64_t{1} << 30;
#else
inline constexpr uint64_t kMaxRequestBytes = uint64_t{1} << 31;
#endif

// Result texts start in a buffer of this many bytes.
inline constexpr std::size_t kResultTextReserve = 128;

using PackedBytes = std::vector<uint8_t>;

// The calling thread's monotonic clock for the core's timings (std::chrono::steady_clock), for
// the life of one operation.
class HostOperationClock {
public:
    HostOperationClock();

private:
    core::calculation_timing::ScopedMonotonicClock clock_;
};

template <typename T>
using HostResult = core::Result<T, HostSessionError>;

// "request of <n> bytes exceeds the host limit of <max> bytes", under `code`; none when it fits.
core::Status<HostSessionError> check_request_size(std::string_view operation, std::string_view code,
                                                  uint64_t size);

// The answer of an operation whose analysis the core does not offer yet.
HostSessionError analysis_not_available(std::string_view operation);

// JSON text straight into the request type; "invalid_json" with the reader's message.
template <typename T>
HostResult<T> decode_json_request(std::string_view operation, std::string_view text) {
    if (auto size = check_request_size(operation, error_code::invalid_json, text.size()); !size) {
        return core::Err<HostSessionError>{std::move(size).error()};
    }
    auto decoded = core::json::decode_bytes<T>(text);
    if (!decoded) {
        return core::Err<HostSessionError>{
            HostSessionError::with_message(operation, error_code::invalid_json, decoded.error().text())};
    }
    return std::move(*decoded);
}

// JSON text as a generic value (sorted objects), for members outside a request contract.
HostResult<core::json::Value> parse_json_request_value(std::string_view operation, std::string_view text);

// Portable binary bytes into the request type, through a generic value; "invalid_binary" with
// the decoder's or the reader's message.
template <typename T>
HostResult<T> decode_packed_request(std::string_view operation, std::span<const uint8_t> bytes) {
    if (auto size = check_request_size(operation, error_code::invalid_binary, bytes.size()); !size) {
        return core::Err<HostSessionError>{std::move(size).error()};
    }
    auto value = core::json::portable_binary::decode_value(bytes);
    if (!value) {
        return core::Err<HostSessionError>{
            HostSessionError::with_message(operation, error_code::invalid_binary, std::move(value).error())};
    }
    auto decoded = core::json::decode_value<T>(std::move(*value));
    if (!decoded) {
        return core::Err<HostSessionError>{
            HostSessionError::with_message(operation, error_code::invalid_binary, decoded.error().text())};
    }
    return std::move(*decoded);
}

// The result as compact JSON text in member order.
template <typename T>
std::string write_json_result(const T& result) {
    core::text::TextBuffer out(kResultTextReserve);
    core::json::encode_text(out, result);
    return out.take();
}

// "serialization_failed" with the encoder's message.
core::Err<HostSessionError> packing_failed(std::string_view operation, std::string message);

// A generic value as portable binary bytes (plain form); "serialization_failed" with the
// encoder's message.
HostResult<PackedBytes> encode_packed_value(std::string_view operation, const core::json::Value& value);

// The result as portable binary bytes, the same as encode_packed_value of its value tree, written
// without building the tree.
template <typename T>
HostResult<PackedBytes> encode_packed_result(std::string_view operation, const T& result) {
    PackedBytes out;
    auto written = core::json::append_binary(result, out);
    if (!written) return packing_failed(operation, std::move(written).error());
    return out;
}

}  // namespace tillerwise::host
