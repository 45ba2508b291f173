#pragma once
// Finalisation of a parsed import into a finished one: the SW2 v4 file, its import summary and
// its diagnostics.

#include "base/result.hpp"
#include "imports/road/native_import.hpp"
#include "json/value.hpp"
#include "sw2_v4/encode_request.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::imports {

// The parsed import encoded as SW2 v4 under the provider label, with the request's payload
// mode; `now_ms` is the current time for the integrity analysis. The result's `providerId` is
// the label; it has no split outputs.
Result<NativeImportSourceResult> finalize_native_import(std::string label, NativeParsedImport parsed,
                                                        std::optional<std::string> payload_mode, double now_ms);

// Rows the parser dropped plus the rows kept, saturating at the u32 maximum.
uint32_t source_row_count(uint32_t rows, const json::Value& parser_diagnostics);

// The request the encoder takes: the parsed columns with the payload mode, and an integrity
// context with the current time, the rows the parser dropped and the source's row count.
sw2_v4::Sw2EncodeColumnarRequest finalize_encode_request(NativeParsedImport parsed, std::optional<std::string> payload_mode,
                                                      double now_ms);

// The import summary: rows, first and last time, first position (each null unless the core
// columns hold a finite value there), the given thumbnail and the value keys sorted.
json::Value native_import_summary(const sw2::Sw2CoreColumnBytes& core, uint32_t rows,
                                  std::vector<std::string> value_keys, json::Value thumbnail);

// What the SW2 layer answers for one encoded import.
struct EncodedImport {
    std::vector<uint8_t> bytes;
    json::Value encode_report;  // the encode report as JSON, null when it cannot be written
    json::Value log_integrity;
    double integrity_ms = 0.0;
    json::Value meta;  // the metadata the encoder's request carried
};

// The finished import around an encoded file: diagnostics are the encode report overlaid
// with the integrity result, format version, label and the parser's diagnostics; metadata gets
// "boatNumberSource".
NativeImportSourceResult assemble_finalized_import(std::string label, EncodedImport encoded, json::Value summary,
                                                   json::Value parser_diagnostics,
                                                   std::string_view boat_number_source);

}  // namespace tillerwise::core::imports
