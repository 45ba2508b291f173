// SW2 version 1-3 files from arbitrary bytes: the metadata and columnar reads and both
// in-place rewrites must not crash; decoded columns have the sizes the row count gives; a
// successful boat-number rewrite reads back with that boat number and unchanged columns; a
// successful metadata rewrite still reads.

#include "json/value.hpp"
#include "sw2_v4/legacy_rewrite.hpp"
#include "sw2_v4/reader.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace tillerwise::core;
using namespace tillerwise::core::sw2;
using namespace tillerwise::core::sw2_v4;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void check_shape(const Sw2ParsedColumnar& c) {
    const std::size_t rows = c.row_count;
    check(c.core_columns.ts.size() == rows * 8 && c.core_columns.lat.size() == rows * 8 &&
          c.core_columns.lon.size() == rows * 8);
    for (const Sw2ValueColumnBytes& v : c.value_columns) check(v.bytes.size() == rows * 4 && v.length == c.row_count);
    for (const Sw2ChangeSeriesBytes& s : c.change_series) {
        check(s.idx_bytes.size() == s.val_bytes.size() && s.ts_bytes.size() == 2 * s.idx_bytes.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ByteSpan file(data, size);
    (void)parse_sw2_meta_bytes(file);
    auto all = parse_sw2_columnar_bytes(file, std::nullopt);
    if (all.ok()) check_shape(*all);
    auto some = parse_sw2_columnar_bytes(file, std::vector<std::string>{"sog", "Course Over Ground (M)"});
    if (some.ok()) check_shape(*some);

    auto boat = rewrite_sw2_boat_number_bytes(file, 42);
    if (boat.ok()) {
        auto meta = parse_sw2_meta_bytes(ByteSpan(*boat));
        check(meta.ok() && meta->boat_number == 42);
        auto after = parse_sw2_columnar_bytes(ByteSpan(*boat), std::nullopt);
        check(after.ok() == all.ok());
        if (after.ok()) check(after->value_columns == all->value_columns && after->core_columns == all->core_columns);
    }
    json::Value metadata = json::Value::object();
    metadata.set("teamName", json::Value::string("Fuzz"));
    auto rewritten = rewrite_sw2_metadata_bytes(file, metadata);
    if (rewritten.ok()) {
        auto meta = parse_sw2_meta_bytes(ByteSpan(*rewritten));
        check(meta.ok() && meta->team_name == "Fuzz");
    }
    return 0;
}
