/*
 * Recognises one kind of CSV log and turns its bytes into an import result. The text is split and
 * its header found first, then the header fields become canonical keys and the "#" lines above the
 * header are read, because the signature check needs both. Only when that check passes is the
 * import spec filled and handed, with the lines, to build_csv_import_result. A failed read or a
 * missing signature ends the import with an error.
 */
#include "imports/recorder_csv/recorder_csv.hpp"

#include "imports/road/csv_text.hpp"
#include "text/datetime_text.hpp"

#include <algorithm>

namespace tillerwise::core::imports {

namespace {

const std::string kWakeLoggerLabel = "WakeLogger CSV";

// The pointer leads into p, so it must not outlive p. Keys match exactly and by case: "Team" finds
// a slot, "team" gives null.
std::optional<std::string>* wakelogger_preamble_slot(WakeLoggerPreamble& p, std::string_view key) {
    if (key == "Source") return &p.source;
    if (key == "Type") return &p.type;
    if (key == "FormatVersion") return &p.format_version;
    if (key == "SessionID") return &p.session_id;
    if (key == "Team") return &p.team;
    if (key == "BoatNo") return &p.boat_no;
    if (key == "Class") return &p.sailing_class;
    if (key == "StartTime") return &p.start_time;
    if (key == "LoggingHz") return &p.logging_hz;
    if (key == "Interpolation") return &p.interpolation;
    if (key == "Platform") return &p.platform;
    if (key == "AppVersion") return &p.app_version;
    return nullptr;
}

bool wakelogger_has_key(const std::vector<std::string>& keys, std::string_view key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

WakeLoggerPreamble parse_wakelogger_preamble(const TextLines& lines, std::size_t header_line_index) {
    WakeLoggerPreamble out;
    // The second bound keeps a header index past the end from reading beyond the lines.
    for (std::size_t i = 0; i < header_line_index && i < lines.size(); ++i) {
        std::string_view line = trim_text(lines[i]);
        if (line.empty() || line.front() != '#') continue;
        line.remove_prefix(1);
        // Only the first colon splits key from value, so "# StartTime: 10:20:30" keeps "10:20:30"
        // whole.
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view value = trim_text(line.substr(colon + 1));
        if (value.empty()) continue;
        std::optional<std::string>* slot = wakelogger_preamble_slot(out, trim_text(line.substr(0, colon)));
        // The first non-empty value of a key wins. Empty ones were skipped above, so "# Team:"
        // followed by "# Team: A" still stores "A".
        if (slot != nullptr && !*slot) *slot = std::string(value);
    }
    return out;
}

// All seven columns are required in every case. A log without a "position_source" column is
// accepted only if its preamble source equals the given text exactly after trimming.
bool has_wakelogger_columns(const std::vector<std::string>& keys, std::string_view source) {
    for (const std::string_view key : {"timestamp", "latitude", "longitude", "sog", "cog", "heel", "pitch"}) {
        if (!wakelogger_has_key(keys, key)) return false;
    }
    return wakelogger_has_key(keys, "position_source") || trim_text(source) == "WakeLogger iOS";
}

Result<NativeImportParseResult> parse_wakelogger_csv_import(const std::vector<uint8_t>& bytes,
                                                            std::string_view file_name,
                                                            std::optional<json::Value> caller_metadata_patch) {
    CsvSource source;
    if (auto failure = read_csv_source(bytes, kWakeLoggerLabel, source)) return err(std::move(*failure));
    const std::vector<std::string>& fields = source.header_fields;
    CsvImportSpec spec;
    spec.header_keys = collect_canonical_column_keys(fields);
    const WakeLoggerPreamble preamble = parse_wakelogger_preamble(source.lines, source.header_index);
    if (!has_wakelogger_columns(spec.header_keys, preamble.source.value_or(""))) {
        return err("CSV is not WakeLogger CSV: missing WakeLogger column signature.");
    }
    spec.reader_metadata = json::Value::object();
    if (preamble.team) spec.reader_metadata.set("teamName", json::Value::string(*preamble.team));
    if (preamble.boat_no) {
        // The text is kept as "boatNo" whatever it holds, while "boatNumber" needs a whole number
        // of at least 1: "7" sets both, "0" or text that does not parse sets only "boatNo".
        const std::optional<int64_t> number = text::parse_signed_decimal(*preamble.boat_no);
        if (number && *number >= 1) spec.reader_metadata.set("boatNumber", json::Value::signed_integer(*number));
        spec.reader_metadata.set("boatNo", json::Value::string(*preamble.boat_no));
    }
    // One factor per header field, so that index i means the same column here, in the keys and in
    // the fields.
    spec.scales.assign(fields.size(), 1.0f);
    spec.extra_columns = derive_sog_cog_columns(spec.header_keys, fields, false);
    spec.caller_metadata_patch = std::move(caller_metadata_patch);
    spec.profile = {"wakelogger-csv", "wakelogger", kWakeLoggerLabel, "isWakeLoggerCsv"};
    spec.preferred_kinds = {TimestampKind::iso_year_first, TimestampKind::numeric_auto};
    spec.header_line_index = source.header_index;
    return build_csv_import_result(source.lines, file_name, std::move(spec));
}

}  // namespace tillerwise::core::imports
