#pragma once
// The Velocitek VTK import: the boat log of a decoded file, the RTK mark logs of its start-line
// ends, and the import framework's direct entry with its split outputs.

#include "base/result.hpp"
#include "imports/road/csv_import_result.hpp"
#include "imports/road/native_import.hpp"
#include "imports/vtk/vtk_records.hpp"
#include "json/value.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::imports {

json::Value vtk_import_diagnostics(const VtkDecodedLog& log, uint64_t value_columns);

// A start set of a snapshot whose two end fixes are valid; null otherwise.
json::Value vtk_start_set_json(const VtkStartSnapshot& snapshot);
json::Value vtk_start_snapshot_json(const VtkStartSnapshot& snapshot);
json::Value vtk_start_event_json(const VtkStartEvent& event);

// Takes the decoded rows, value columns, change series, start data, codebooks and field catalog
// out of `log` (its counters and marks stay).
NativeImportParseResult build_vtk_boat_log(VtkDecodedLog& log, std::string_view file_name,
                                           std::optional<json::Value> metadata_patch);

// `side` is "port" or "stbd"; `boat_meta` is the boat log's finalised metadata.
Result<NativeImportParseResult> build_vtk_rtk_mark_log(const VtkMarkObservationSet& track, std::string_view side,
                                                       std::string_view file_name, const json::Value& boat_meta);

// The direct route: one finished output, or with RTK mark records the boat log
// ("velocitek_rtk_boat_split") and the PIN and RC mark logs ("velocitek_rtk_mark_split").
// The file's bytes are released once decoded.
Result<NativeImportSourceResult> parse_vtk_import(std::vector<uint8_t> bytes, std::string_view file_name,
                                                  std::optional<json::Value> metadata_patch,
                                                  std::optional<std::string> payload_mode, double now_ms);

}  // namespace tillerwise::core::imports
