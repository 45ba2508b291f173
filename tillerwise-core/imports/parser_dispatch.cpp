/*
 * Turns a provider id into a finished import by looking the id up in one constant table and
 * calling the parser that the row names. The lookup, the list of ids and the dispatch read the
 * same table, so they agree on which ids exist. The dispatcher takes its input by value, moves the
 * parts a parser consumes into the call and returns that parser's result or error directly. The
 * SW2 source is the one format assembled here: its decoded columns are moved into the import and
 * only the metadata and diagnostics are rebuilt.
 */
#include "imports/parser_dispatch.hpp"

#include "imports/csv/custom_csv.hpp"
#include "imports/csv/generic_track_csv.hpp"
#include "imports/csv/tf35_csv.hpp"
#include "imports/csv_engines/declarative_csv.hpp"
#include "imports/csv_engines/specialized_csv.hpp"
#include "imports/fit/fit_import.hpp"
#include "imports/nmea/nmea_import.hpp"
#include "imports/recorder_csv/recorder_csv.hpp"
#include "imports/recorder_csv/velocitek_csv.hpp"
#include "imports/road/import_helpers.hpp"
#include "imports/tiw/legacy_tiw.hpp"
#include "imports/vkx/vkx_import.hpp"
#include "imports/xml/gpx_import.hpp"
#include "imports/xml/kml_import.hpp"
#include "sw2_v4/reader.hpp"

#include <array>
#include <utility>

namespace tillerwise::core::imports {

namespace {

// The id is a view, not an owned string. It must point at storage that lives as long as the
// program, such as the literals below, because the same views are handed to callers by
// native_parser_provider_ids.
struct ProviderRow {
    std::string_view id;
    NativeParser parser;
};

// The size is written out, so a new row needs the number raised too: one row too many fails to
// compile, while a number set too high compiles and leaves trailing rows with an empty id and the
// first enumerator, gpx. Rows run from the shortest id to the longest. The lookup does not depend
// on that order, but callers of native_parser_provider_ids see it.
constexpr std::array<ProviderRow, 34> kProviders = {{
    {"gpx", NativeParser::gpx},
    {"kml", NativeParser::kml_single_log},
    {"vkx", NativeParser::vkx_boat_log},
    {"fit", NativeParser::fit},
    {"sw2", NativeParser::sw2_merge_source},
    {"nmea", NativeParser::nmea},
    {"faro-csv", NativeParser::specialized_csv},
    {"tf35-csv", NativeParser::tf35_csv},
    {"njord-csv", NativeParser::declarative_csv},
    {"custom-csv", NativeParser::custom_csv},
    {"airmar-csv", NativeParser::declarative_csv},
    {"e1-sim-csv", NativeParser::specialized_csv},
    {"e1-new-csv", NativeParser::specialized_csv},
    {"sailgp-csv", NativeParser::sailgp_csv},
    {"legacy-tiw", NativeParser::legacy_tiw},
    {"sailmon-csv", NativeParser::declarative_csv},
    {"deckman-csv", NativeParser::specialized_csv},
    {"cyclops-csv", NativeParser::specialized_csv},
    {"racebox-csv", NativeParser::racebox_csv},
    {"vakaros-csv", NativeParser::vakaros_csv},
    {"b-and-g-csv", NativeParser::b_and_g_csv},
    {"easywind-csv", NativeParser::declarative_csv},
    {"gbr-wind-csv", NativeParser::declarative_csv},
    {"ac40-sim-csv", NativeParser::specialized_csv},
    {"sailteck-csv", NativeParser::sailteck_csv},
    {"velocitek-csv", NativeParser::velocitek_csv},
    {"sailracer-csv", NativeParser::specialized_csv},
    {"e1-racing-csv", NativeParser::specialized_csv},
    {"wakelogger-csv", NativeParser::wakelogger_csv},
    {"wakelogger2-csv", NativeParser::wakelogger2_csv},
    {"generic-track-csv", NativeParser::generic_track_csv},
    {"yacht-devices-csv", NativeParser::declarative_csv},
    {"autowind-system-csv", NativeParser::specialized_csv},
    {"wakelogger-android-csv", NativeParser::specialized_csv},
}};

// Used both for an id outside the table and, through parser_not_built_message, for a parser
// without a case in the switch, so the two situations give the same text.
std::string not_available_message(std::string_view provider_id) {
    std::string out = "Native import parser is not available for provider: ";
    out.append(provider_id);
    return out;
}

}  // namespace

// Skips the shared switch because it needs no file name and calls no further parser. A decoding
// error is returned unchanged, before any output is built.
Result<NativeParsedImport> parse_sw2_merge_source(NativeParserInput input) {
    auto decoded = sw2_v4::parse_sw2_columnar_bytes(input.bytes, std::nullopt);
    if (!decoded) return err(std::move(decoded).error());
    // A reference into the decoded result, so the members below are moved out rather than copied.
    // After each move that member of the decoded value must not be read again.
    sw2::Sw2ParsedColumnar& columnar = *decoded;
    NativeParsedImport out;
    out.schema_columns = std::move(columnar.schema_columns);
    out.core_columns = std::move(columnar.core_columns);
    out.value_columns = std::move(columnar.value_columns);
    out.change_series = std::move(columnar.change_series);
    out.storage_mode_by_key = std::move(columnar.storage_mode_by_key);
    // Taken over as decoded and not recounted, so it has to go on describing the columns moved
    // above; code that filters rows here must update it too.
    out.row_count = columnar.row_count;
    // An absent patch becomes a default JSON value, so the patch function is called in both cases
    // and the decoded metadata passes through it either way.
    out.meta = apply_import_metadata_patch(std::move(columnar.meta), std::move(input.metadata_patch).value_or(json::Value()));
    // Starts from an empty object, so the result's diagnostics hold just the source format set
    // below.
    out.diagnostics = json::Value::object();
    out.diagnostics.set("sourceFormat", json::Value::string("sw2_merge_source"));
    return out;
}

// A linear scan in which the first matching row wins, so a second row with the same id would be
// unreachable. No case folding or trimming happens here; "GPX" finds nothing.
std::optional<NativeParser> native_parser_for_provider(std::string_view provider_id) {
    for (const ProviderRow& row : kProviders) {
        if (row.id.size() == provider_id.size() && row.id == provider_id) return row.parser;
    }
    return std::nullopt;
}

// The list is built on the first call and kept in a function-local static, whose initialisation
// C++ makes thread-safe. The returned reference stays valid for later calls, and the views in it
// point at the table's literals.
const std::vector<std::string_view>& native_parser_provider_ids() {
    static const std::vector<std::string_view> ids = [] {
        std::vector<std::string_view> out;
        for (const ProviderRow& row : kProviders) out.push_back(row.id);
        return out;
    }();
    return ids;
}

std::string parser_not_built_message(std::string_view provider_id) { return not_available_message(provider_id); }

// Owning the input allows moving from it, but provider_id and file_name are passed on without a
// move, so they remain readable for the whole call. The id is resolved first; an unknown one fails
// before the bytes are looked at.
Result<NativeParsedImport> dispatch_native_parser(NativeParserInput input) {
    const auto parser = native_parser_for_provider(input.provider_id);
    if (!parser) return err(not_available_message(input.provider_id));
    // Handled ahead of the switch, which has no case for it; without this line an SW2 source would
    // reach the default branch and be reported as unavailable.
    if (*parser == NativeParser::sw2_merge_source) return parse_sw2_merge_source(std::move(input));
    // Only the SailGP CSV parser takes the gain map, only the specialized CSV engine the
    // modification time, the two CSV engines the provider id.
    switch (*parser) {
        // Parsers differ in whether they receive the bytes by move or as a plain argument. Where
        // the bytes are moved, nothing after the call may use input.bytes, which holds because
        // each case returns at once.
        case NativeParser::gpx:
            return parse_gpx_import(std::move(input.bytes), input.file_name, std::move(input.metadata_patch));
        case NativeParser::kml_single_log:
            return parse_kml_single_log(input.bytes, input.file_name, std::move(input.metadata_patch));
        case NativeParser::custom_csv:
            return parse_custom_csv_import(std::move(input.bytes), input.file_name, std::move(input.metadata_patch));
        case NativeParser::fit:
            return fit::parse_fit_import(std::move(input.bytes), input.file_name, std::move(input.metadata_patch));
        case NativeParser::nmea:
            return parse_nmea_import(input.bytes, input.file_name, std::move(input.metadata_patch));
        case NativeParser::generic_track_csv:
            return parse_generic_track_csv_import(std::move(input.bytes), input.file_name,
                                                  std::move(input.metadata_patch));
        case NativeParser::vkx_boat_log:
            return parse_vkx_boat_log(input.bytes, input.file_name, std::move(input.metadata_patch));
        case NativeParser::legacy_tiw:
            return parse_legacy_tiw_import(input.bytes, input.file_name, std::move(input.metadata_patch));
        case NativeParser::sailteck_csv:
            return parse_sailteck_csv_import(input.bytes, input.file_name, std::move(input.metadata_patch));
        case NativeParser::vakaros_csv:
            return parse_vakaros_csv_import(input.bytes, input.file_name, std::move(input.metadata_patch));
        case NativeParser::racebox_csv:
            return parse_racebox_csv_import(input.bytes, input.file_name, std::move(input.metadata_patch));
        case NativeParser::b_and_g_csv:
            return parse_b_and_g_csv_import(input.bytes, input.file_name, std::move(input.metadata_patch));
        case NativeParser::sailgp_csv:
            return parse_sailgp_csv_import(std::move(input.bytes), input.file_name, std::move(input.metadata_patch),
                                           input.add_gain_by_key);
        case NativeParser::wakelogger_csv:
            return parse_wakelogger_csv_import(input.bytes, input.file_name, std::move(input.metadata_patch));
        case NativeParser::wakelogger2_csv:
            return parse_wakelogger2_csv_import(input.bytes, input.file_name, std::move(input.metadata_patch));
        case NativeParser::tf35_csv:
            return parse_tf35_csv_import(input.bytes, input.file_name, std::move(input.metadata_patch));
        case NativeParser::velocitek_csv:
            return parse_velocitek_csv_import(input.bytes, input.file_name, std::move(input.metadata_patch));
        // Six ids of the table share this engine, for example "njord-csv" and "sailmon-csv", so
        // the id has to travel with the bytes to tell them apart.
        case NativeParser::declarative_csv:
            return parse_declarative_csv_import(input.provider_id, std::move(input.bytes), input.file_name,
                                                std::move(input.metadata_patch));
        // Ten ids share this engine. The modification time is optional and is forwarded as it
        // came, including when it is absent.
        case NativeParser::specialized_csv:
            return parse_specialized_csv_import(input.provider_id, input.bytes, input.file_name,
                                                input.source_modified_at_ms, std::move(input.metadata_patch));
        // Reached when an enumerator has a table row but no case above. Because a default exists,
        // compilers usually do not warn about the omission, so adding a parser means changing the
        // enum, the table and this switch together.
        default:
            return err(parser_not_built_message(input.provider_id));
    }
}

}  // namespace tillerwise::core::imports
