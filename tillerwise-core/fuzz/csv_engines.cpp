// The declarative and specialized CSV engines and the Velocitek CSV reader over the same
// arbitrary bytes, for every provider they serve. Nothing may crash or hang; each returns a log
// or one sentence; every log's columns and change series hold exactly its row count of values.

#include "base/le_bytes.hpp"
#include "imports/csv_engines/declarative_csv.hpp"
#include "imports/csv_engines/specialized_csv.hpp"
#include "imports/recorder_csv/velocitek_csv.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace imports = tillerwise::core::imports;
using tillerwise::core::Result;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void check_result(const Result<imports::NativeImportParseResult>& r) {
    if (!r) {
        const std::string& e = r.error();
        // Sentences end in "."; the provider messages end in the provider id.
        check(!e.empty() && (e.back() == '.' || e.find("provider: ") != std::string::npos));
        return;
    }
    const uint64_t rows = r->row_count;
    check(rows > 0);
    check(r->core_columns.ts.size() == rows * 8 && r->core_columns.lat.size() == rows * 8 &&
          r->core_columns.lon.size() == rows * 8);
    for (uint64_t i = 0; i < rows; ++i) check(std::isfinite(*tillerwise::core::read_le<double>(r->core_columns.ts, i)));
    for (const auto& column : r->value_columns) check(column.length == rows && column.bytes.size() == rows * 4);
    for (const auto& series : r->change_series) {
        check(series.idx_bytes.size() == uint64_t{series.length} * 4);
        for (uint32_t i = 0; i < series.length; ++i) {
            check(*tillerwise::core::read_le<uint32_t>(series.idx_bytes, i) < rows);
        }
    }
    check(r->meta.is_object() && r->diagnostics.is_object());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    // The first byte picks a modification time: none, the edges of the accepted range or a
    // usual one.
    const std::optional<int64_t> modified_options[] = {std::nullopt, 0, -1, -2208988800000, 4133980799999,
                                                       1714560432345};
    const std::optional<int64_t> modified = size == 0 ? std::nullopt : modified_options[data[0] % 6];
    for (const char* provider : {"njord-csv", "airmar-csv", "sailmon-csv", "easywind-csv", "gbr-wind-csv",
                                 "velocitek-csv", "yacht-devices-csv"}) {
        check_result(imports::parse_declarative_csv_import(provider, bytes, "log.csv", std::nullopt));
    }
    for (const char* provider : {"faro-csv", "deckman-csv", "cyclops-csv", "ac40-sim-csv", "autowind-system-csv",
                                 "e1-sim-csv", "e1-new-csv", "e1-racing-csv", "sailracer-csv",
                                 "wakelogger-android-csv"}) {
        check_result(imports::parse_specialized_csv_import(provider, bytes, "log.csv", modified, std::nullopt));
    }
    check_result(imports::parse_velocitek_csv_import(bytes, "log.csv", std::nullopt));
    return 0;
}
