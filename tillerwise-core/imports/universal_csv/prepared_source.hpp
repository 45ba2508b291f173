#pragma once
// One source's detection, shared by the inspection, the rebind and the import of one call so
// that the table is found once.

#include "base/result.hpp"
#include "imports/road/native_import.hpp"
#include "imports/universal_csv/csv_table.hpp"
#include "json/value.hpp"

#include <optional>
#include <span>
#include <string>

namespace tillerwise::core::imports::universal_csv {

class PreparedSource {
public:
    explicit PreparedSource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    std::span<const uint8_t> bytes() const { return bytes_; }
    const std::string& fingerprint();
    // The detected table, or nullptr with the detection message in `error`.
    const CsvTable* table(std::string& error);

private:
    std::span<const uint8_t> bytes_;
    std::optional<std::string> fingerprint_;
    std::optional<CsvTable> table_;
    std::optional<std::string> table_error_;
};

Result<json::Value> rebind_prepared(PreparedSource& source, json::Value mapping);
Result<NativeParsedImport> import_prepared(PreparedSource& source, const std::string& file_name,
                                           std::optional<int64_t> default_anchor, std::optional<json::Value> mapping,
                                           std::optional<json::Value> metadata_patch);
json::Value inspect_prepared(PreparedSource& source, std::optional<int64_t> source_modified_at_ms);
Result<json::Value> inspect_interpretations_prepared(PreparedSource& source,
                                                     std::optional<int64_t> source_modified_at_ms);
json::Value inspect_with_mapping_prepared(PreparedSource& source, std::optional<int64_t> source_modified_at_ms,
                                          json::Value mapping);

}  // namespace tillerwise::core::imports::universal_csv
