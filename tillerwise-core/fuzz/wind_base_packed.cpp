// The wind base kernel over arbitrary payloads and descriptors. The first byte picks the form:
// with its top bit set the rest is a JSON request, a zero byte and the payload (the page's direct
// call); otherwise the next bytes describe the row count and up to 12 descriptors (offset, byte
// length, length, type) over the payload that follows. No request may crash or read outside the
// payload, and an answer always has every column at the row count.

#include "wind_base/wind_base_columns.hpp"
#include "wind_base/wind_base_packed.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

using namespace tillerwise::core::wind_base;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

struct Cursor {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint64_t take(int bytes) {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(at < size ? data[at++] : 0) << (8 * i);
        return v;
    }
};

constexpr std::array<const char*, 6> kTypes = {"f64", "float32", "I32", "uint8", "Float64", ""};

WindInputColumnRef descriptor(Cursor& c, const char* key) {
    WindInputColumnRef ref;
    ref.key = std::string(key);
    const uint64_t flags = c.take(1);
    ref.type = kTypes[flags % kTypes.size()];
    ref.bytes.offset = c.take(2);
    ref.bytes.byte_length = c.take(2);
    ref.length = c.take(2);
    if (flags & 0x40) ref.bytes.offset = UINT64_MAX - ref.bytes.offset;  // range overflow
    if (flags & 0x80) ref.length = UINT64_MAX;
    return ref;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    if (data[0] & 0x80) {
        const auto* start = reinterpret_cast<const char*>(data + 1);
        const void* zero = std::memchr(start, 0, size - 1);
        const size_t json_size = zero ? static_cast<const char*>(zero) - start : size - 1;
        const size_t payload_at = zero ? 1 + json_size + 1 : size;
        std::vector<uint8_t> payload(data + payload_at, data + size);  // exactly the payload, for ASan
        auto out = compute_wind_base_columns_packed(std::string_view(start, json_size), payload);
        if (out) check(out->packed_bytes.size() % (4ull * out->row_count) == 0);
        return 0;
    }
    Cursor c{data, size, 1};
    WindBasePackedRequest r;
    r.row_count = c.take(2) % 600;
    if (data[0] & 0x40) r.row_count = UINT64_MAX - r.row_count;
    r.wind_deg = static_cast<double>(c.take(2)) - 400;
    if (data[0] & 0x20) r.up_ref_y = static_cast<double>(c.take(1));
    r.is_sail_gp_identity = (data[0] & 0x10) != 0;
    r.core_columns = {descriptor(c, "ts"), descriptor(c, "x"), descriptor(c, "y")};
    WindOptionalColumnsRequest o;
    if (data[0] & 0x01) o.cog = descriptor(c, "cog");
    if (data[0] & 0x02) o.sog = descriptor(c, "sog");
    if (data[0] & 0x04) o.heel = descriptor(c, "heel");
    if (data[0] & 0x08) o.sail_gp_side = descriptor(c, "side");
    r.optional_columns = o;
    r.windward_columns = std::vector<WindInputColumnRef>{descriptor(c, "atw"), descriptor(c, "rudder")};
    r.legwise_columns = std::vector<WindInputColumnRef>{descriptor(c, "vmg")};
    WindPortStarboardPairRequest pair;
    pair.port_key = "p";
    pair.stbd_key = "s";
    pair.ww_key = "ww";
    pair.lw_key = "length_rh_lw_mm";
    pair.port = descriptor(c, "p");
    pair.stbd = descriptor(c, "s");
    r.portstarboard_pairs = std::vector<WindPortStarboardPairRequest>{pair};
    std::vector<uint8_t> payload(data + std::min(c.at, size), data + size);
    r.packed_bytes = payload;
    const uint64_t rows = r.row_count;
    auto out = compute_wind_base_columns(std::move(r));
    if (!out) return 0;
    uint64_t values = 0;
    for (const WindBaseOutputColumn& column : out->columns) {
        check(column.values.size() == rows);
        values += column.values.size();
    }
    check(out->profile.returned_bytes == 4 * values);
    return 0;
}
