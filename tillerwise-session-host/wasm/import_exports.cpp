// The native import entry as the page's in-page import runtime calls it: the import command's
// request as JSON text with the source bytes beside it, the finished import with its SW2 bytes
// beside its JSON.

#include "wasm/exports.hpp"

#include "csv_import/csv_import.hpp"
#include "imports/road/native_import.hpp"
#include "imports/source_import.hpp"
#include "json/arguments.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "wasm/runtime.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Given to the argument decoder as the name of the command being decoded.
constexpr std::string_view kImportCommand = "parse_import_source_native";

// Asks for at least one byte, so that null stands for exhausted memory and not for an empty block.
uint8_t* import_export_block(std::size_t size) { return static_cast<uint8_t*>(std::malloc(size > 0 ? size : 1)); }

// Writes the lowest byte first, independent of the machine: 300 becomes 2C 01 00 00.
void import_export_put_u32(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Shared failure path of both exports. out_size is written only once the block exists, so the
// callers set it to 0 beforehand.
uint8_t* import_export_message(std::string_view message, size_t* out_size, int32_t* status) {
    *status = 1;
    uint8_t* out = import_export_block(message.size());
    if (out == nullptr) return nullptr;
    if (!message.empty()) std::memcpy(out, message.data(), message.size());
    *out_size = message.size();
    return out;
}

// Wall clock time in milliseconds since the epoch of system_clock; a double holds such counts
// exactly up to 2^53.
double import_export_now_ms() {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

extern "C" {

// Decodes the request, runs the import, then packs header and files into one block. Failures along
// the way leave through import_export_message as plain text without the length prefix, so the
// caller must look at the status before reading a header length.
uint8_t* tw_parse_native_import_source(const char* request, size_t request_size, const uint8_t* bytes,
                                       size_t bytes_size, size_t* out_size, int32_t* status) {
    using namespace tillerwise::core;
    *out_size = 0;
    auto parsed = json::parse_bytes(std::string_view(request, request_size));
    if (!parsed) {
        return import_export_message("invalid args `request` for command `parse_import_source_native`: " +
                                         parsed.error().text(),
                                     out_size, status);
    }
    // The decoder looks up arguments by name, so the parsed text is wrapped as the member
    // "request" of an arguments object.
    json::Value args = json::Value::object();
    args.set("request", std::move(*parsed));
    json::CommandArguments arguments(kImportCommand, std::move(args));
    auto decoded = arguments.required<imports::NativeImportSourceRequest>("request");
    if (!decoded) return import_export_message(decoded.error(), out_size, status);
    // With no bytes beside the request, its own "bytes" member stays as decoded.
    if (bytes_size > 0) decoded->bytes.assign(bytes, bytes + bytes_size);

    // Has to be a named object: it then lives through the import until the function returns, while
    // a temporary would be gone before the import starts.
    const tillerwise::host::wasm_runtime::ProgressForwarding progress;
    auto result = imports::parse_native_import_source(std::move(*decoded), import_export_now_ms());
    if (!result) return import_export_message(result.error(), out_size, status);

    // The SW2 files travel beside the JSON: the main file, then each split output's in order.
    std::vector<std::vector<uint8_t>> files;
    files.push_back(std::move(result->bytes));
    // A moved-from vector has no guaranteed content. Clearing it, here and for each split, makes
    // sure that the JSON encoded below carries no file bytes.
    result->bytes.clear();
    for (auto& split : result->split_outputs) {
        files.push_back(std::move(split.bytes));
        split.bytes.clear();
    }
    // The lengths follow the order of files, which is also the order of the copies below. A main
    // file of 100 bytes and one split of 40 give {"byteLengths":[100,40],"result":...}.
    std::string header = "{\"byteLengths\":[";
    uint64_t total = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i > 0) header += ',';
        header += std::to_string(files[i].size());
        total += files[i].size();
    }
    header += "],\"result\":";
    header += json::encode_text(*result);
    header += '}';
    // For those two files and a header of 500 bytes: 4 + 500 + 140 = 644, with the main file at
    // offset 504 and the split at 604.
    const uint64_t size = 4 + header.size() + total;
    if (size > SIZE_MAX || header.size() > UINT32_MAX) {
        return import_export_message("Native import result is too large.", out_size, status);
    }
    uint8_t* out = import_export_block(static_cast<std::size_t>(size));
    if (out == nullptr) return nullptr;
    import_export_put_u32(out, static_cast<uint32_t>(header.size()));
    std::memcpy(out + 4, header.data(), header.size());
    uint8_t* at = out + 4 + header.size();
    for (const auto& file : files) {
        // An empty file has nothing to copy and its data pointer may be null. Its 0 still stands
        // in byteLengths, so the files after it keep their places.
        if (!file.empty()) std::memcpy(at, file.data(), file.size());
        at += file.size();
    }
    *out_size = static_cast<std::size_t>(size);
    *status = 0;
    return out;
}

}

extern "C" {

// Unlike the import above, the answer is one JSON text without a length prefix, and out_size is
// its full length.
uint8_t* tw_inspect_universal_csv(const uint8_t* bytes, size_t bytes_size, const char* options, size_t options_size,
                                  size_t* out_size, int32_t* status) {
    using namespace tillerwise::core;
    *out_size = 0;
    auto parsed = json::parse_bytes(std::string_view(options, options_size));
    if (!parsed) {
        return import_export_message("invalid args `request` for command `inspect_universal_csv_native`: " +
                                         parsed.error().text(),
                                     out_size, status);
    }
    // The span only borrows the caller's bytes, which must stay in place until the inspection
    // returns.
    const std::span<const uint8_t> source(bytes, bytes_size);
    auto inspection = tillerwise::host::csv_import::inspect(source, *parsed);
    // The inspection's own errors reach the caller the same way as options that do not parse:
    // message text with status 1.
    if (!inspection) return import_export_message(inspection.error(), out_size, status);
    const std::string text = json::to_text(*inspection);
    uint8_t* out = import_export_block(text.size());
    if (out == nullptr) return nullptr;
    if (!text.empty()) std::memcpy(out, text.data(), text.size());
    *out_size = text.size();
    *status = 0;
    return out;
}

}
