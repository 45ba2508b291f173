#pragma once
// The shared builder of the canonical columnar log from parsed rows, and the conversion of a
// parsed import into the SW2 encoder's request.

#include "base/result.hpp"
#include "imports/road/native_import.hpp"
#include "json/value.hpp"
#include "sw2_v4/encode_request.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tillerwise::core::imports {

// One telemetry row: values by key (normalised by the builder), time in ms since the Unix
// epoch, position in degrees.
struct ParsedTelemetryRow {
    std::vector<std::pair<std::string, float>> values;
    double time_ms = 0.0;
    double lat = 0.0;
    double lon = 0.0;
};

struct CanonicalColumnarInput {
    std::string provider_id;
    std::string file_name;
    std::string file_source_label;  // the importer's display name, also in its messages
    json::Value parser_meta;
    std::optional<json::Value> metadata_patch;
    json::Value parser_diagnostics;
    // The rows are already in time order; this also keeps rows at exactly 0, 0.
    bool rows_ordered = false;
};

// Drops rows without a finite time or a position within range, sorts the rest by time
// (stable), and builds one float32 column per value key with at least one finite value.
// Fails with "<label> contains no valid telemetry rows." when no row is left.
Result<NativeParsedImport> build_canonical_columnar(CanonicalColumnarInput input,
                                                    std::vector<ParsedTelemetryRow> rows);

// The same rows given as columns: times and positions, and per raw key one value per row, NaN
// where the row has none. Equal to the rows form whose rows list their values in column order.
struct ParsedTelemetryColumns {
    std::vector<double> ts;
    std::vector<double> lat;
    std::vector<double> lon;
    std::vector<std::pair<std::string, std::vector<float>>> values;
};

Result<NativeParsedImport> build_canonical_columnar(CanonicalColumnarInput input, ParsedTelemetryColumns columns);

// The encoder's request for a parsed import (moved), with the payload mode asked for.
sw2_v4::Sw2EncodeColumnarRequest to_encode_request(NativeParsedImport parsed, std::optional<std::string> payload_mode);

}  // namespace tillerwise::core::imports
