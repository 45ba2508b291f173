// The recorder CSV readers (Sailteck, Vakaros, SailGP, RaceBox, B&G, WakeLogger, WakeLogger2,
// TF35) over the same arbitrary bytes. Nothing may crash or hang; each reader returns a log or
// one sentence; every log's columns hold exactly its row count of values.

#include "base/le_bytes.hpp"
#include "imports/csv/tf35_csv.hpp"
#include "imports/recorder_csv/recorder_csv.hpp"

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
        // The strict UTF-8 message ends in the offset of the bad byte.
        check(!e.empty() && (e.back() == '.' || e.rfind("WakeLogger2 CSV must be UTF-8 text: ", 0) == 0 ||
                             e.find(": ") != std::string::npos));
        return;
    }
    const uint64_t rows = r->row_count;
    check(rows > 0);
    check(r->core_columns.ts.size() == rows * 8 && r->core_columns.lat.size() == rows * 8 &&
          r->core_columns.lon.size() == rows * 8);
    for (uint64_t i = 0; i < rows; ++i) check(std::isfinite(*tillerwise::core::read_le<double>(r->core_columns.ts, i)));
    check(r->schema_columns.size() == r->value_columns.size());
    for (const auto& column : r->value_columns) check(column.length == rows && column.bytes.size() == rows * 4);
    check(r->meta.is_object() && r->diagnostics.is_object());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    const std::string name = size % 2 == 0 ? "dir/Crew A-12_25hz.csv" : "log.csv";
    check_result(imports::parse_sailteck_csv_import(bytes, name, std::nullopt));
    check_result(imports::parse_vakaros_csv_import(bytes, name, std::nullopt));
    const imports::GainByKey gains = {{"TWS SGP km h 1", 2.0f}, {"boat_speed_km_h_1", 0.5f}};
    check_result(imports::parse_sailgp_csv_import(bytes, name, std::nullopt, gains));
    check_result(imports::parse_racebox_csv_import(bytes, name, std::nullopt));
    check_result(imports::parse_b_and_g_csv_import(bytes, name, std::nullopt));
    check_result(imports::parse_wakelogger_csv_import(bytes, name, std::nullopt));
    check_result(imports::parse_wakelogger2_csv_import(bytes, name, std::nullopt));
    check_result(imports::parse_tf35_csv_import(bytes, name, std::nullopt));
    return 0;
}
