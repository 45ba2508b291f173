// The VTK decoder and boat-log builder over arbitrary bytes. Nothing may crash, hang or allocate
// beyond the input's reach; the decoder returns a decoded log or a "VTK" sentence. A log's rows
// are valid positions with non-zero times, every value column one value per row, change-series
// rows below the row count, and the boat log built from it holds the same rows.

#include "base/le_bytes.hpp"
#include "imports/vtk/vtk_import.hpp"
#include "imports/vtk/vtk_records.hpp"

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
    auto r = imports::decode_vtk_records(bytes);
    if (!r) {
        check(r.error().find("VTK ") != std::string::npos && r.error().back() == '.');
        return 0;
    }
    imports::VtkDecodedLog& log = *r;  // the boat log takes its columns last
    const std::size_t n = log.ts.size();
    check(n > 0 && log.lat.size() == n && log.lon.size() == n && log.sog.size() == n && log.heading.size() == n);
    for (std::size_t i = 0; i < n; ++i) {
        check(log.ts[i] > 0 && std::fabs(log.lat[i]) <= 90 && std::fabs(log.lon[i]) <= 180);
        if (std::isfinite(log.cog[i])) check(log.cog[i] >= 0 && log.cog[i] < 360);
    }
    for (const auto& [key, values] : log.values) check(!key.empty() && values.size() == n);
    for (const auto& series : log.change_series) {
        for (std::size_t i = 0; i * 4 < series.idx_bytes.size(); ++i) check(*read_le<uint32_t>(series.idx_bytes, i) < n);
    }
    for (const auto* set : {&log.port, &log.stbd}) {
        check(set->sog.size() == set->times.size() && set->cog.size() == set->times.size());
    }
    auto boat = imports::build_vtk_boat_log(log, "fuzz.vtk", std::nullopt);
    check(boat.row_count == n && boat.core_columns.ts.size() == n * 8);
    for (const auto& column : boat.value_columns) check(column.length == n && column.bytes.size() == n * 4);
    return 0;
}
