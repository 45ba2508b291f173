/*
 * Feeds SW2 bytes to the log integrity analysis. The byte entry settles the present time, decodes
 * the file and passes the columns on; the columnar entry hands over views of their bytes, which
 * hold only while the decoded log lives.
 */
#include "sw2_v4/integrity_bytes.hpp"

#include "sw2_v4/reader.hpp"

#include <string_view>

namespace tillerwise::core::sw2_v4 {

namespace {

// The length is passed explicitly, so zero bytes inside a column do not cut the view short.
std::string_view as_text(const std::vector<uint8_t>& bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A missing column gives nullopt, while a column that exists without bytes gives an empty view.
std::optional<std::string_view> series_of(const sw2::Sw2ParsedColumnar& columnar, std::string_view key) {
    const sw2::Sw2ValueColumnBytes* column = find_sw2_value_column(columnar, key);
    if (column == nullptr) return std::nullopt;
    return as_text(column->bytes);
}

}  // namespace

log_integrity::LogIntegrityResult analyze_sw2_columnar_integrity(const sw2::Sw2ParsedColumnar& columnar,
                                                                 log_integrity::LogIntegrityContext context) {
    // The flag is only raised here: a caller's true survives metadata that does not ask for it.
    if (log_integrity::metadata_ignores_large_time_gaps(columnar.meta)) context.ignore_large_time_gaps = true;
    const sw2::Sw2CoreColumnBytes& core = columnar.core_columns;
    return log_integrity::analyze_log_integrity_le_bytes(columnar.row_count, as_text(core.ts), as_text(core.lat),
                                                         as_text(core.lon), series_of(columnar, "sog"),
                                                         series_of(columnar, "cog"), context);
}

Result<log_integrity::LogIntegrityResult> analyze_sw2_log_integrity_bytes(sw2::ByteSpan file,
                                                                          log_integrity::LogIntegrityContext context,
                                                                          double now_ms) {
    // A time already in the context wins over `now_ms`.
    if (!context.now_ms) context.now_ms = now_ms;
    // Keep these names in step with the `series_of` lookups, or a series reaches the analysis as
    // absent.
    auto columnar = parse_sw2_columnar_bytes(file, std::vector<std::string>{"sog", "cog"});
    if (!columnar) return err(std::move(columnar).error());
    return analyze_sw2_columnar_integrity(*columnar, context);
}

}  // namespace tillerwise::core::sw2_v4

// The compiled codecs of the records of integrity_bytes.hpp.
namespace tillerwise::core::json {
TW_JSON_CODECS(sw2_v4::AnalyzeSw2IntegrityRequest, read_text, read_value);
}  // namespace tillerwise::core::json
