// The FIT activity import over arbitrary bytes. Nothing may crash or hang; a failure is one of
// the import's messages, a result has columns of exactly its row count, ascending times and
// positions in range or NaN.

#include "base/le_bytes.hpp"
#include "imports/fit/fit_import.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace fit = tillerwise::core::imports::fit;
using tillerwise::core::load_f64_le;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    auto r = fit::parse_fit_import(bytes, "fuzz.fit", std::nullopt);
    if (!r) {
        check(r.error().rfind("FIT ", 0) == 0);
        return 0;
    }
    const uint64_t rows = r->row_count;
    check(rows > 0);
    check(r->core_columns.ts.size() == rows * 8 && r->core_columns.lat.size() == rows * 8 &&
          r->core_columns.lon.size() == rows * 8);
    for (const auto& column : r->value_columns) check(column.bytes.size() == rows * 4 && column.length == rows);
    double previous = -INFINITY;
    for (uint64_t k = 0; k < rows; ++k) {
        const double t = load_f64_le(r->core_columns.ts.data() + 8 * k);
        const double lat = load_f64_le(r->core_columns.lat.data() + 8 * k);
        const double lon = load_f64_le(r->core_columns.lon.data() + 8 * k);
        check(std::isfinite(t) && t >= previous);
        previous = t;
        check(std::isnan(lat) == std::isnan(lon));
        check(std::isnan(lat) || (std::fabs(lat) <= 90 && std::fabs(lon) <= 180));
    }
    return 0;
}
