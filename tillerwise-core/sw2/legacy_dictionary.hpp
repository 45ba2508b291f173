#pragma once
// Reading the SW2 version 1-3 metadata dictionary into the fields of the metadata summary.

#include "json/value.hpp"
#include "sw2/legacy_format.hpp"

#include <vector>

namespace tillerwise::core::sw2 {

// The entry's value as read: text (ill-formed UTF-8 replaced, trimmed) for type 1, for any
// unknown type and for a type 2 or 3 entry shorter than 8 bytes; the int64 of a type 2 entry;
// the f64 of a type 3 entry, null when not finite.
json::Value legacy_entry_value(const LegacyDictionaryEntry& entry);

// The metadata-summary fields that the entries fill, as a sorted object keyed by the summary's
// JSON keys (a later entry with the same id replaces the earlier one; a value that does not
// convert leaves its field out), with "unknownMetadataEntries" holding the entries of
// unassigned ids as {id, type, value} objects in file order. The summary's required fields
// that the dictionary fills are always there: "timeZone" ("UTC" when absent or blank),
// "sailGpTwsKmhBuckets" (empty), "isVtkRtkMarkProjection" (false).
json::Value legacy_dictionary_fields(const std::vector<LegacyDictionaryEntry>& entries);

}  // namespace tillerwise::core::sw2
