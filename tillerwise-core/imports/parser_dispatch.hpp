#pragma once
// The provider table: which parser reads a source of each provider id, and the dispatch that
// runs it.

#include "base/result.hpp"
#include "imports/road/native_import.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::imports {

// The parsers the dispatcher reaches. The two table-driven CSV engines serve several ids.
enum class NativeParser : uint8_t {
    gpx,
    kml_single_log,
    vkx_boat_log,
    fit,
    sw2_merge_source,
    nmea,
    tf35_csv,
    custom_csv,
    sailgp_csv,
    legacy_tiw,
    racebox_csv,
    vakaros_csv,
    b_and_g_csv,
    sailteck_csv,
    velocitek_csv,
    wakelogger_csv,
    wakelogger2_csv,
    generic_track_csv,
    declarative_csv,
    specialized_csv,
};

// The parser of a normalised provider id: exact, case-sensitive match; none for any other id
// (the providers that the source import routes directly are not in the table either).
std::optional<NativeParser> native_parser_for_provider(std::string_view provider_id);

// Every provider id of the table, in table order.
const std::vector<std::string_view>& native_parser_provider_ids();

struct NativeParserInput {
    std::string provider_id;  // normalised
    std::vector<uint8_t> bytes;
    std::string file_name;
    std::optional<int64_t> source_modified_at_ms;
    std::optional<json::Value> metadata_patch;
    GainByKey add_gain_by_key;  // handed to the SailGP CSV parser only
};

// Runs the parser of the input's provider id. An id outside the table fails with "Native import
// parser is not available for provider: <id>"; a parser's own message passes unchanged.
Result<NativeParsedImport> dispatch_native_parser(NativeParserInput input);

// An SW2 file of any version as a merge input: its columnar form unchanged, the metadata
// patch applied, diagnostics {"sourceFormat": "sw2_merge_source"}.
Result<NativeParsedImport> parse_sw2_merge_source(NativeParserInput input);

// The message of a provider whose parser this build does not contain yet: the unknown-id text.
std::string parser_not_built_message(std::string_view provider_id);

}  // namespace tillerwise::core::imports
