/*
 * Turns request text into generic JSON values and values into packed bytes, reporting failures as
 * HostSessionError. The size check runs ahead of decoding, here and in the header's templates, and
 * the encoders share one way of wrapping a failure.
 */
#include "host_base/session_operation.hpp"

#include "json/value.hpp"

#include <chrono>

namespace tillerwise::host {

namespace {
// The count starts at the clock's own epoch, so only differences between two readings mean
// anything.
std::chrono::nanoseconds steady_now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
}
}  // namespace

HostOperationClock::HostOperationClock() : clock_(&steady_now) {}

core::Status<HostSessionError> check_request_size(std::string_view operation, std::string_view code,
                                                  uint64_t size) {
    // The limit itself is accepted: natively 2147483648 bytes pass and 2147483649 are refused.
    if (size <= kMaxRequestBytes) return core::unit;
    std::string detail = "request of ";
    detail += std::to_string(size);
    detail += " bytes exceeds the host limit of ";
    detail += std::to_string(kMaxRequestBytes);
    detail += " bytes";
    return core::Err<HostSessionError>{HostSessionError::with_message(operation, code, std::move(detail))};
}

HostSessionError analysis_not_available(std::string_view operation) {
    std::string detail = "Tillerwise Core analysis for ";
    detail += operation;
    detail += " is not available yet";
    return HostSessionError::with_message(operation, error_code::session_unavailable, std::move(detail));
}

HostResult<core::json::Value> parse_json_request_value(std::string_view operation, std::string_view text) {
    // Checked first, so oversized text is refused before any parsing work is spent on it.
    if (auto size = check_request_size(operation, error_code::invalid_json, text.size()); !size) {
        return core::Err<HostSessionError>{std::move(size).error()};
    }
    auto value = core::json::parse_bytes(text);
    if (!value) {
        return core::Err<HostSessionError>{
            HostSessionError::with_message(operation, error_code::invalid_json, value.error().text())};
    }
    // Without the move, the whole parsed tree would be copied into the result.
    return std::move(*value);
}

// Returning the Err wrapper lets callers return it directly, whatever value type their own result
// carries.
core::Err<HostSessionError> packing_failed(std::string_view operation, std::string message) {
    return core::Err<HostSessionError>{
        HostSessionError::with_message(operation, error_code::serialization_failed, std::move(message))};
}

HostResult<PackedBytes> encode_packed_value(std::string_view operation, const core::json::Value& value) {
    auto bytes = core::json::portable_binary::encode_value(value);
    if (!bytes) return packing_failed(operation, std::move(bytes).error());
    return std::move(*bytes);
}

}  // namespace tillerwise::host
