// The universal CSV reader over arbitrary bytes: the table detection, the inspection, and the
// import under the inspection's own mapping and under mappings whose bindings the input picks.
// Nothing may crash or hang; the inspection is always a document of one of its three states;
// every import gives a log whose columns hold its row count of values, or one sentence.

#include "base/le_bytes.hpp"
#include "imports/universal_csv/csv_table.hpp"
#include "imports/universal_csv/universal_csv.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace csv = tillerwise::core::imports::universal_csv;
namespace json = tillerwise::core::json;

namespace {

// Aborts on a broken promise, so the fuzzer records the input as a crash whatever the build does
// with assert.
void check(bool condition) {
    if (!condition) std::abort();
}

// Time formats and position formats share one list, so a picked binding can give a latitude a time
// format or a timestamp a position format. The import has to answer such a mismatch with a
// sentence or a well-formed log.
constexpr const char* kFormats[] = {
    "unix-s", "unix-ms", "unix-us", "unix-ns", "iso", "day-first", "month-first", "compact", "excel-1900",
    "excel-1904", "time-only", "hhmmss", "elapsed-s", "elapsed-ms", "fit-s", "julian", "mjd", "custom",
    "components", "gps-week-seconds", "degrees", "dms", "nmea", "radians", "e7", "e6", "semicircles",
    "pair-lat", "pair-lon", "wkt-lat", "wkt-lon", "degrees-hemisphere", "bogus"};
constexpr std::size_t kFormatCount = sizeof(kFormats) / sizeof(kFormats[0]);

// Builds one column binding from five bytes, p[0] to p[4], which the caller must have readable.
// With p[0] = 0x52 and p[4] = 34, the binding gets two columns (0x52 % 4), an anchorMs (0x10), the
// unitMillis and epochMs pair (0x40), no sign, and the format at 34 % 33 = 1, "unix-ms".
json::Value binding_from(const uint8_t* p) {
    json::Value b = json::Value::object();
    json::Array columns;
    // At most three columns, so the loop stops at p[3] and never reaches the format byte. The
    // indexes run from 0 to 7 and may repeat or lie past the table's last column.
    const int count = p[0] % 4;
    for (int i = 0; i < count; ++i) columns.push_back(json::Value::unsigned_integer(p[1 + i] % 8));
    b.set("columns", json::Value::array(std::move(columns)));
    b.set("format", json::Value::string(kFormats[p[4] % kFormatCount]));
    if (p[0] & 0x10) b.set("anchorMs", json::Value::signed_integer(1714560432345));
    if (p[0] & 0x20) b.set("sign", json::Value::signed_integer(-1));
    if (p[0] & 0x40) {
        b.set("unitMillis", json::Value::floating(1000));
        b.set("epochMs", json::Value::signed_integer(0));
    }
    return b;
}

void check_import(const tillerwise::core::Result<tillerwise::core::imports::NativeParsedImport>& r) {
    if (!r) {
        // The empty test comes first because back() on an empty string is undefined.
        check(!r.error().empty() && r.error().back() == '.');
        return;
    }
    const uint64_t rows = r->row_count;
    check(rows > 0);
    check(r->core_columns.ts.size() == rows * 8 && r->core_columns.lat.size() == rows * 8);
    for (const auto& column : r->value_columns) check(column.bytes.size() == rows * 4);
    // Equal neighbouring times pass, but a NaN on either side makes the comparison false and
    // aborts. The size check on ts has to come before this loop, which dereferences read_le
    // without testing it.
    for (uint64_t i = 1; i < rows; ++i) {
        check(*tillerwise::core::read_le<double>(r->core_columns.ts, i) >=
              *tillerwise::core::read_le<double>(r->core_columns.ts, i - 1));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first 16 bytes pick the mapping edits; the rest is the file.
    constexpr std::size_t kHead = 16;
    // Bytes the input does not supply stay zero, and a zeroed binding means no columns and the
    // format "unix-s".
    uint8_t head[kHead] = {};
    for (std::size_t i = 0; i < kHead && i < size; ++i) head[i] = data[i];
    const std::span<const uint8_t> bytes(data + (size < kHead ? size : kHead), size < kHead ? 0 : size - kHead);
    const std::optional<int64_t> modified = (head[15] & 1) ? std::optional<int64_t>(1714560432345) : std::nullopt;

    (void)csv::detect_csv_table(bytes);
    const json::Value doc = csv::inspect_universal_csv(bytes, modified);
    const json::Value* state = doc.find("state");
    check(state != nullptr && state->is_string());
    const std::string& s = state->as_string();
    check(s == "ready" || s == "needs-resolution" || s == "unsupported");

    const json::Value* proposed = doc.find("proposedMapping");
    if (proposed == nullptr || !proposed->is_object()) return 0;
    check_import(csv::parse_universal_csv_import(bytes, "fuzz.csv", modified, *proposed, std::nullopt));
    json::Value edited = *proposed;
    edited.set("timestamp", binding_from(head));
    edited.set("latitude", binding_from(head + 5));
    edited.set("longitude", binding_from(head + 10));
    // This binding reuses head[3] to head[7], which the timestamp and latitude bindings also read,
    // so its choices are tied to theirs. Byte 15 lies outside all the bindings and carries only
    // flags.
    if (head[15] & 2) {
        json::Value optional = json::Value::object();
        optional.set((head[15] & 4) ? "heading" : "heel", binding_from(head + 3));
        edited.set("optional", std::move(optional));
    }
    check_import(csv::parse_universal_csv_import(bytes, "fuzz.csv", modified, edited, std::nullopt));
    (void)csv::inspect_universal_csv_with_mapping(bytes, modified, edited);
    return 0;
}
