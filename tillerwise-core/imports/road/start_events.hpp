#pragma once
// Start events of several sources combined into the merged log's metadata.

#include "imports/road/native_import.hpp"
#include "json/value.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tillerwise::core::imports {

// The member as a signed 64-bit integer, or none when it is missing or not such an integer.
std::optional<int64_t> integer_member(const json::Value& object, std::string_view key);

// Removes every event whose "ts" is an integer equal to the "ts" of the event kept before it.
void dedup_events_by_ts(json::Array& events);

// Combines the sources' "vkxStartEvents" (RaceSense sets by start time, the first kept;
// manual pings and start-time events sorted and de-duplicated; the default set with the
// earliest start time) and writes them, with the race start time and start-line ends that
// follow, into the merged metadata when it is an object.
void merge_vkx_start_events(json::Value& merged_meta, std::span<const ParsedImportSource> sources);

// The same for the generic "importedStartEvents" document ("manual", "events", "raceSense",
// "lineSets", "defaultStartSet"); the race start time moves to the chosen set's start time
// unless an earlier or equal integer one is already there.
void merge_imported_start_events(json::Value& merged_meta, std::span<const ParsedImportSource> sources);

}  // namespace tillerwise::core::imports
