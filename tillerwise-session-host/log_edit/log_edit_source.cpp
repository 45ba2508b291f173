/*
 * Checks, patches, rewrites and reopens one saved log in a single pass, keeping no state between
 * calls. The request is checked in full before the log bytes are looked at, and each step returns
 * at its first failure, so the caller gets either a complete packed answer or one error. The error
 * code tells the stage: invalid_json for the request, invalid_binary for the source log,
 * core_rejected for the rewrite and its read-back.
 */
#include "log_edit/log_edit_source.hpp"

#include "host_base/session_operation.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "sw2/file_version.hpp"
#include "sw2_v4/file.hpp"
#include "sw2_v4/metadata_rewrite.hpp"
#include "sw2_v4/policy.hpp"

#include <algorithm>

namespace tillerwise::host::log_edit {

namespace json = core::json;

namespace {

// Ties each refusal to the one operation name, so the steps below choose just a code and a detail
// text.
core::Err<HostSessionError> refused(std::string_view code, std::string detail) {
    return core::Err<HostSessionError>{HostSessionError::with_message(kEditLogSourceOperation, code, std::move(detail))};
}

}  // namespace

HostResult<std::string> edit_log_source_packed(std::span<const uint8_t> bytes, std::string_view request_json) {
    if (auto size = check_request_size(kEditLogSourceOperation, error_code::invalid_json, request_json.size()); !size) {
        return core::Err<HostSessionError>{std::move(size).error()};
    }
    auto request = json::parse(request_json);
    if (!request) return refused(error_code::invalid_json, "Log edit request is invalid: " + request.error().text());
    const json::Value* name = request->find("contractName");
    const json::Value* version = request->find("contractVersion");
    // The kind is tested before the number is read, so a version sent as the text "1" is refused
    // rather than converted.
    if (!request->is_object() || name == nullptr || name->as_string() != kLogEditRequestContract || version == nullptr ||
        version->kind() != json::Value::Kind::unsigned_integer || version->as_unsigned() != 1) {
        return refused(error_code::invalid_json, "Log edit request contract is incompatible");
    }
    const json::Value* patch = request->find("metadataPatch");
    if (patch == nullptr || !patch->is_object()) return refused(error_code::invalid_json, "Log edit request needs a `metadataPatch` object");
    if (bytes.empty()) return refused(error_code::invalid_binary, "Saved log bytes are empty");
    auto file_version = core::sw2::sw2_file_version(bytes);
    if (!file_version) return refused(error_code::invalid_binary, std::move(file_version).error());
    if (*file_version != 4) return refused(error_code::invalid_binary, "SW2 v4 metadata rewrite requires a version 4 source.");
    auto opened = core::sw2_v4::open_sw2_v4_bytes(bytes, core::sw2_v4::kDefaultDecodedCacheBudget);
    if (!opened) return refused(error_code::invalid_binary, std::move(opened).error());
    auto current = (*opened)->metadata_value();
    if (!current) return refused(error_code::invalid_binary, std::move(current).error());
    json::Value metadata = current->is_object() ? std::move(*current).to_sorted_object() : json::Value::object();
    // The patch works on top-level members: a nested object replaces the held one whole and is not
    // merged into it. With {a:1, b:2} held, the patch {a:null, c:3} gives {b:2, c:3}. Removing an
    // absent member changes nothing.
    for (const json::Member& m : patch->members()) {
        if (m.second.is_null()) {
            std::erase_if(metadata.members(), [&](const json::Member& held) { return held.first == m.first; });
        } else {
            metadata.set(m.first, m.second);
        }
    }
    auto rewritten = core::sw2_v4::rewrite_sw2_v4_metadata_bytes(
        bytes, metadata, core::sw2_v4::Sw2V4WritePolicy::speed_first(core::sw2_v4::Sw2V4Codec::lz4));
    if (!rewritten) return refused(error_code::core_rejected, std::move(rewritten).error());
    // The output is opened again so that the header carries the metadata a reader will find in the
    // new file, not the value that was passed to the writer.
    auto reopened = core::sw2_v4::open_sw2_v4_bytes(rewritten->bytes, core::sw2_v4::kDefaultDecodedCacheBudget);
    if (!reopened) return refused(error_code::core_rejected, std::move(reopened).error());
    auto back = (*reopened)->metadata_value();
    if (!back) return refused(error_code::core_rejected, std::move(back).error());
    json::Value header = json::Value::object();
    header.set("contractName", json::Value::string(std::string(kLogEditResultContract)));
    header.set("contractVersion", json::Value::unsigned_integer(1));
    header.set("metadata", std::move(*back));
    header.set("byteLength", json::Value::unsigned_integer(rewritten->bytes.size()));
    const std::string text = json::to_text(header);
    std::string out;
    out.reserve(4 + text.size() + rewritten->bytes.size());
    // The length counts the header text alone, lowest byte first: 300 is 0x12C and goes out as 2C
    // 01 00 00. The file's bytes start at offset 4 + n.
    const auto n = static_cast<uint32_t>(text.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    out += text;
    out.append(reinterpret_cast<const char*>(rewritten->bytes.data()), rewritten->bytes.size());
    return out;
}

}  // namespace tillerwise::host::log_edit
