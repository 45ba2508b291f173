// The Expedition reader over arbitrary bytes, with and without a gain map and a title. Nothing
// may crash or hang; it gives logs or one sentence; every log's columns and change series hold
// exactly its row count of values, its times are finite and in order, and its positions valid.

#include "base/le_bytes.hpp"
#include "imports/expedition/expedition_import.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace imports = tillerwise::core::imports;
namespace json = tillerwise::core::json;
using tillerwise::core::read_le;

namespace {

// Aborts in every build, unlike assert, which NDEBUG removes, so a broken rule always reaches the
// fuzzer as a crash.
void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    // Byte 0 chooses the options but also stays in the log: a file starting with '1' (0x31) gets
    // gains and no title, '2' (0x32) a title and no gains, '3' both.
    const imports::GainByKey gains = size > 0 && (data[0] & 1) ? imports::GainByKey{{"bsp", 2.0f}, {"cog", -1.0f}}
                                                               : imports::GainByKey{};
    std::optional<json::Value> patch;
    if (size > 0 && (data[0] & 2)) {
        patch = json::Value::object();
        patch->set("headerTitle", json::Value::string("Race"));
    }
    auto r = imports::build_expedition_logs(bytes, "log.csv", patch, gains);
    if (!r) {
        const std::string& e = r.error();
        // The UTF-8 message is matched by its prefix because it need not end in a full stop.
        check(!e.empty() && (e.back() == '.' || e.rfind("Expedition CSV is not valid UTF-8: ", 0) == 0));
        return 0;
    }
    check(!r->logs.empty());
    check(r->split == (r->logs.size() > 1));
    check(r->logs.size() == r->boat_ids.size());
    uint64_t total = 0;
    for (const imports::NativeParsedImport& log : r->logs) {
        const uint64_t rows = log.row_count;
        total += rows;
        check(rows > 0);
        // Columns are raw bytes, 8 per double, so 3 rows need 24. The sizes are settled before the
        // loop dereferences what read_le returns.
        check(log.core_columns.ts.size() == rows * 8 && log.core_columns.lat.size() == rows * 8 &&
              log.core_columns.lon.size() == rows * 8);
        double previous = -INFINITY;
        for (uint64_t i = 0; i < rows; ++i) {
            const double t = *read_le<double>(log.core_columns.ts, i);
            const double lat = *read_le<double>(log.core_columns.lat, i);
            const double lon = *read_le<double>(log.core_columns.lon, i);
            // Starting from -INFINITY admits any finite first time. Equal neighbours pass; only a
            // step back fails.
            check(std::isfinite(t) && t >= previous);
            // NaN fails both range comparisons. Exactly 0,0 is refused, while latitude 0 with
            // longitude 5 passes.
            check(std::fabs(lat) <= 90.0 && std::fabs(lon) <= 180.0 && !(lat == 0.0 && lon == 0.0));
            previous = t;
        }
        for (const auto& column : log.value_columns) check(column.length == rows && column.bytes.size() == rows * 4);
        // A change series has its own length, which is not compared with the row count; each entry
        // points at a row through a 32-bit index.
        for (const auto& series : log.change_series) {
            check(series.idx_bytes.size() == uint64_t{series.length} * 4);
            check(series.ts_bytes.size() == uint64_t{series.length} * 8);
            check(series.val_bytes.size() == uint64_t{series.length} * 4);
            check(log.storage_mode_by_key.count(series.key) == 1);
            for (uint32_t i = 0; i < series.length; ++i) check(*read_le<uint32_t>(series.idx_bytes, i) < rows);
        }
        check(log.meta.is_object() && log.diagnostics.is_object());
    }
    // The logs together account for the reported rows, so a split can neither lose nor double one
    // unnoticed.
    check(total == r->rows);
    return 0;
}
