/*
 * Runs the wind base kernel on a request given as JSON text plus a byte payload, and flattens the
 * result into one byte block. The request is decoded, given its payload and moved into the kernel;
 * the output columns are then laid end to end, while a directory entry notes where each one
 * starts. The record contract between the two namespace blocks has to precede the function,
 * because encoding the directory needs it.
 */
#include "wind_base/wind_base_packed.hpp"

#include "base/le_bytes.hpp"
#include "json/record.hpp"
#include "wind_base/wind_base_columns.hpp"

#include <bit>
#include <cstring>

namespace tillerwise::core::wind_base {

static_assert(std::endian::native == std::endian::little, "the packed response copies float32 values as they lie");

struct WindBaseDirectoryEntry {
    std::string key;
    WindByteRange bytes;
};

}  // namespace tillerwise::core::wind_base

template <>
struct tillerwise::core::json::RecordContract<tillerwise::core::wind_base::WindBaseDirectoryEntry> {
    using T = tillerwise::core::wind_base::WindBaseDirectoryEntry;
    static constexpr std::string_view name = "WindBaseDirectoryEntry";
    static constexpr auto fields = std::make_tuple(tillerwise::core::json::field("key", &T::key), tillerwise::core::json::field("bytes", &T::bytes));
};

namespace tillerwise::core::wind_base {

Result<WindBaseWasmPackedResponse> compute_wind_base_columns_packed(std::string_view request_json,
                                                                    std::span<const uint8_t> payload) {
    auto request = json::decode_text<WindBasePackedRequest>(request_json);
    if (!request) return err("Wind base request is invalid: " + request.error().text());
    // Set after the decode, so the kernel reads the bytes passed to this call whatever the text
    // held.
    request->packed_bytes = payload;
    auto computed = compute_wind_base_columns(std::move(*request));
    if (!computed) return err(std::move(computed).error());
    WindBaseWasmPackedResponse out;
    out.row_count = computed->row_count;
    uint64_t total = 0;
    for (const WindBaseOutputColumn& c : computed->columns) total += c.values.size();
    out.packed_bytes.resize(static_cast<std::size_t>(4 * total));
    std::vector<WindBaseDirectoryEntry> directory;
    directory.reserve(computed->columns.size());
    uint64_t offset = 0;
    for (const WindBaseOutputColumn& c : computed->columns) {
        const uint64_t length = 4 * static_cast<uint64_t>(c.values.size());
        // An empty column may have a null data pointer, which memcpy must not get even for zero
        // bytes.
        if (length > 0) std::memcpy(out.packed_bytes.data() + offset, c.values.data(), static_cast<std::size_t>(length));
        // Columns of 3 and 2 values get {0, 12} and {12, 8}, and the block is 20 bytes long.
        directory.push_back({c.key, {offset, length}});
        offset += length;
    }
    out.columns_json = json::encode_text(directory);
    out.debug_json = json::encode_text(computed->debug);
    out.profile_json = json::encode_text(computed->profile);
    return out;
}

}  // namespace tillerwise::core::wind_base
