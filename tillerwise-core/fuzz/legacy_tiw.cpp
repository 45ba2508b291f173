// The earlier .tiw reader over arbitrary bytes, each input read in both forms: as given (mostly
// the binary form) and behind the "TWCACHE1" line (the JSON cache form). Nothing may crash or
// hang; the reader returns a log or a sentence naming the format or SW2; a log's columns hold
// exactly its row count of values, its times are finite and ascending, its positions in range.

#include "base/le_bytes.hpp"
#include "imports/tiw/legacy_tiw.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace imports = tillerwise::core::imports;
using tillerwise::core::read_le;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void read(const std::vector<uint8_t>& bytes) {
    auto r = imports::parse_legacy_tiw_import(bytes, "fuzz.tiw", std::nullopt);
    if (!r) {
        const std::string& e = r.error();
        check(e.rfind("Legacy TIW", 0) == 0 || e.rfind("This .tiw file", 0) == 0);
        return;
    }
    const uint64_t rows = r->row_count;
    check(rows > 0 && r->core_columns.ts.size() == rows * 8 && r->core_columns.lat.size() == rows * 8 &&
          r->core_columns.lon.size() == rows * 8);
    double previous = -INFINITY;
    for (uint64_t i = 0; i < rows; ++i) {
        const double ts = *read_le<double>(r->core_columns.ts, i);
        check(std::isfinite(ts) && ts >= previous);
        check(std::fabs(*read_le<double>(r->core_columns.lat, i)) <= 90);
        check(std::fabs(*read_le<double>(r->core_columns.lon, i)) <= 180);
        previous = ts;
    }
    for (const auto& column : r->value_columns) check(column.length == rows && column.bytes.size() == rows * 4);
    check(r->meta.is_object() && r->diagnostics.is_object());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    read(bytes);
    constexpr std::string_view kCache = "TWCACHE1\n";
    std::vector<uint8_t> cache(kCache.begin(), kCache.end());
    cache.insert(cache.end(), data, data + size);
    read(cache);
    return 0;
}
