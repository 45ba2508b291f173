// The VKX record reader over arbitrary bytes. Nothing may crash or hang; the reader returns a
// decoded log or a "Vakaros VKX" sentence. A log's rows have strictly ascending times and
// positions in range, every value column one value per row, the "inrace" series rising row
// indexes below the row count, mark rows valid endpoints; the boat log built from it holds the
// same rows.

#include "base/le_bytes.hpp"
#include "imports/vkx/vkx_import.hpp"
#include "imports/vkx/vkx_records.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace imports = tillerwise::core::imports;
using tillerwise::core::read_le;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    auto r = imports::parse_vkx_records(bytes);
    if (!r) {
        check(r.error().rfind("Vakaros VKX ", 0) == 0 && r.error().back() == '.');
        return 0;
    }
    const imports::VkxDecodedLog& log = *r;
    const std::size_t n = log.ts.size();
    check(n > 0 && log.lat.size() == n && log.lon.size() == n);
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) check(log.ts[i] > log.ts[i - 1]);
        check(std::fabs(log.lat[i]) <= 90 && std::fabs(log.lon[i]) <= 180);
    }
    for (const auto& [key, values] : log.values) check(!key.empty() && values.size() == n);
    check(log.inrace.length == n && log.inrace.idx_bytes.size() / 4 == log.inrace.ts_bytes.size() / 8);
    for (std::size_t i = 0; i * 4 < log.inrace.idx_bytes.size(); ++i) {
        const uint32_t row = *read_le<uint32_t>(log.inrace.idx_bytes, i);
        check(row < n);
        if (i > 0) check(row > *read_le<uint32_t>(log.inrace.idx_bytes, i - 1));
    }
    check(log.mark_logs.empty() || log.mark_logs.size() == 2);
    for (const auto& mark : log.mark_logs) {
        for (const auto& row : mark.rows) {
            check(imports::is_valid_vkx_endpoint(row.lat, row.lon));
            if (row.cog) check(*row.cog >= 0 && *row.cog < 360);
        }
    }
    check(log.event_stats.is_object() && log.parse_diagnostics.is_object() && log.start_events.is_object());
    auto boat = imports::build_vkx_boat_log(log, "fuzz.vkx", std::nullopt);
    check(boat && boat->row_count == n && boat->core_columns.ts.size() == n * 8);
    for (const auto& column : boat->value_columns) check(column.length == n && column.bytes.size() == n * 4);
    return 0;
}
