// The WakeLogger Android reader (and the motion alignment under it) over arbitrary bytes.
// Nothing may crash or hang; it gives a log or one sentence; the rows are in time order, every
// column holds the row count of values, and every emitted row has a valid position.

#include "base/le_bytes.hpp"
#include "imports/csv_engines/wakelogger_android_csv.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace imports = tillerwise::core::imports;
using tillerwise::core::read_le;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Most inputs would fail the marker test: put the marker in front of every other one.
    std::vector<uint8_t> bytes;
    if (size > 0 && (data[0] & 1)) {
        const std::string marker = "#Source:WakeLoggerRaw\n";
        bytes.assign(marker.begin(), marker.end());
    }
    bytes.insert(bytes.end(), data, data + size);
    auto r = imports::parse_wakelogger_android_csv_import(bytes, "raw.csv", std::nullopt);
    if (!r) {
        check(!r.error().empty() && r.error().back() == '.');
        return 0;
    }
    const uint64_t rows = r->row_count;
    check(rows > 0);
    check(r->core_columns.ts.size() == rows * 8 && r->core_columns.lat.size() == rows * 8 &&
          r->core_columns.lon.size() == rows * 8);
    double previous = -INFINITY;
    for (uint64_t i = 0; i < rows; ++i) {
        const double t = *read_le<double>(r->core_columns.ts, i);
        const double lat = *read_le<double>(r->core_columns.lat, i);
        const double lon = *read_le<double>(r->core_columns.lon, i);
        check(std::isfinite(t) && t > previous);
        check(std::fabs(lat) <= 90.0 && std::fabs(lon) <= 180.0);
        previous = t;
    }
    for (const auto& column : r->value_columns) check(column.length == rows && column.bytes.size() == rows * 4);
    check(r->meta.is_object() && r->diagnostics.is_object());
    return 0;
}
