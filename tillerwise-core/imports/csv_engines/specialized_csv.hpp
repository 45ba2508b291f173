#pragma once
// The specialized CSV engine: profiles whose files need rules of their own (split date and time,
// degrees and minutes, simulator metres and relative times, fixed-position records). Each
// profile's canonicaliser rewrites the source into canonical CSV text, which one shared tail
// reads into the parser result.

#include "base/result.hpp"
#include "imports/road/csv_import_result.hpp"
#include "json/value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::imports {

// A canonicaliser's output: the canonical header and rows, the entries for the log metadata
// (`leading`, object or null) and for the parser diagnostics (`trailing`).
struct CanonicalProfileCsv {
    std::string text;
    json::Value leading;
    json::Value trailing;
};

// Reads the bytes under the profile of `provider_id` ("faro-csv", "deckman-csv", "cyclops-csv",
// "ac40-sim-csv", "autowind-system-csv", "e1-sim-csv", "e1-new-csv", "e1-racing-csv",
// "sailracer-csv"). Tests in this order: "wakelogger-android-csv" goes to its own reader; "<id>
// import bytes are empty."; "Specialized CSV parser is not available for provider: <id>"; then
// the canonicaliser's and the shared tail's messages.
Result<NativeImportParseResult> parse_specialized_csv_import(std::string_view provider_id,
                                                             const std::vector<uint8_t>& bytes,
                                                             std::string_view file_name,
                                                             std::optional<int64_t> source_modified_at_ms,
                                                             std::optional<json::Value> caller_metadata_patch);

// The modification time that anchors relative times: "<label> requires sourceModifiedAtMs for
// deterministic relative timestamps." when absent, "<label> sourceModifiedAtMs is outside the
// supported 1900-2100 range." for 0 or a UTC year outside 1900 to 2100.
Result<int64_t> require_source_modified_time(std::string_view label, std::optional<int64_t> source_modified_at_ms);

// The canonicalisers.
Result<CanonicalProfileCsv> canonicalize_faro_csv(const std::vector<uint8_t>& bytes);
Result<CanonicalProfileCsv> canonicalize_deckman_csv(const std::vector<uint8_t>& bytes);
Result<CanonicalProfileCsv> canonicalize_cyclops_csv(const std::vector<uint8_t>& bytes);
Result<CanonicalProfileCsv> canonicalize_ac40_sim_csv(const std::vector<uint8_t>& bytes,
                                                      std::optional<int64_t> source_modified_at_ms);
Result<CanonicalProfileCsv> canonicalize_autowind_texys_csv(const std::vector<uint8_t>& bytes);
Result<CanonicalProfileCsv> canonicalize_e1_sim_csv(const std::vector<uint8_t>& bytes,
                                                    std::optional<int64_t> source_modified_at_ms);
enum class E1Variant : uint8_t { e1_new, e1_racing };
Result<CanonicalProfileCsv> canonicalize_e1_csv(const std::vector<uint8_t>& bytes, E1Variant variant);
Result<CanonicalProfileCsv> canonicalize_sailracer_csv(const std::vector<uint8_t>& bytes);

// Degrees and decimal minutes with a trailing hemisphere letter ("5030.250N" with 2 degree
// digits, "00012.500W" with 3), in signed degrees.
std::optional<double> parse_deckman_coordinate(std::string_view text, std::size_t degree_digits);

}  // namespace tillerwise::core::imports
