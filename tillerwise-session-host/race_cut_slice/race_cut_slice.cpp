#include "race_cut_slice/race_cut_slice.hpp"

#include "json/record.hpp"
#include "race_cut/slice.hpp"

#include <utility>

namespace tillerwise::host {

namespace {

HostResult<core::race_cut::RaceCutSliceRequest> decode_request(std::string_view operation,
                                                               std::string_view request_json) {
    auto request = core::json::decode_bytes<core::race_cut::RaceCutSliceRequest>(request_json);
    if (!request) {
        return core::Err<HostSessionError>{
            HostSessionError::with_message(operation, error_code::invalid_json, request.error().text())};
    }
    return std::move(*request);
}

}  // namespace

HostResult<core::Unit> check_race_cut_slice_request_json(std::string_view operation, std::string_view request_json) {
    auto request = decode_request(operation, request_json);
    if (!request) return core::Err<HostSessionError>{std::move(request).error()};
    return core::Unit{};
}

HostResult<PackedBytes> cut_sw2_v4_with_request_json(std::string_view operation, std::span<const uint8_t> log_bytes,
                                                     std::string_view request_json) {
    auto request = decode_request(operation, request_json);
    if (!request) return core::Err<HostSessionError>{std::move(request).error()};
    auto cut = core::race_cut::cut_sw2_source_bytes(log_bytes, *request);
    if (!cut) {
        return core::Err<HostSessionError>{host_made_rejection(operation, "race_cut_slice_rejected", std::move(cut).error())};
    }
    return std::move(cut->bytes);
}

}  // namespace tillerwise::host
