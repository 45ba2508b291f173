#pragma once
// The metadata summary of an SW2 version 1-3 file as a JSON object with the summary's keys:
// header figures, key-name table, dictionary fields and, for raw payloads, the first and last
// time and first position read from the columns themselves. Nothing is decompressed.

#include "json/value.hpp"
#include "sw2/legacy_format.hpp"

#include <string>
#include <vector>

namespace tillerwise::core::sw2 {

struct LegacyTables {
    LegacyHeader header;
    std::vector<std::string> names;
    std::vector<LegacyColumnDescriptor> descriptors;
};

// Precondition: at least kLegacyHeaderMinSize bytes with the magic.
LegacyTables read_legacy_tables(ByteSpan file);

// The name of a descriptor's column, or nullptr when its key index has no name or an empty one.
const std::string* legacy_column_name(const LegacyTables& tables, const LegacyColumnDescriptor& d);

// Every key of the summary that a version 1-3 file fills (the other optional keys absent).
json::Value legacy_meta_summary_object(ByteSpan file, const LegacyTables& tables);

}  // namespace tillerwise::core::sw2
