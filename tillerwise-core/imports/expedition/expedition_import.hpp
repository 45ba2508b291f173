#pragma once
// Expedition instrument logs (provider "expedition-csv"), flat or keyed: recognition and row
// reading, per-boat samples with joined feeds merged and values carried forward, and the
// finished logs (one per boat of a keyed log of several boats, as split outputs).

#include "base/result.hpp"
#include "imports/road/native_import.hpp"
#include "json/value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tillerwise::core::imports {

struct ExpeditionSignature {
    std::string version;  // "unversioned" without a usable version line
    std::string header_line;
    std::string channel_line;  // empty for the flat form
    std::string version_line;
    std::vector<std::string> header_fields;
    std::optional<std::string> log_version;  // ASCII lower case
    std::size_t utc_column = 1;
    bool keyed = false;

    std::string_view subtype() const { return keyed ? "expedition_keyed_csv" : "expedition_flat_csv"; }
    std::string_view label() const { return keyed ? "Expedition Keyed CSV" : "Expedition Flat CSV"; }
};

std::optional<ExpeditionSignature> detect_expedition_signature(std::string_view text);

// "+" as "_plus_" and "-" as "_minus_", then the shared field key.
std::string normalize_expedition_header_key(std::string_view name);
// The normalised key with the Expedition renames ("utc" -> "expedition_utc", "port_lat" ->
// "port_start_lat", "heel_deg" -> "heel", ...).
std::string expedition_value_key(std::string_view name);
// The built-in name of a channel code, empty when the table has none.
std::string_view expedition_builtin_channel(int64_t code);

// One data line: boat id, time (ms since the Unix epoch, whole) and values by key id (one
// entry per key; a later value of a key replaces the earlier one).
struct ExpeditionRow {
    std::string boat_id;
    double time_ms = 0.0;
    std::vector<std::pair<uint32_t, double>> values;
};

// Value keys by id; each name once.
class ExpeditionKeys {
public:
    uint32_t id(std::string_view name);
    std::optional<uint32_t> find(std::string_view name) const;
    const std::string& name(uint32_t id) const { return names_[id]; }
    std::size_t size() const { return names_.size(); }

private:
    std::vector<std::string> names_;
    std::unordered_map<std::string, uint32_t> ids_;
};

struct ExpeditionParsedRows {
    ExpeditionSignature signature;
    ExpeditionKeys keys;
    std::vector<ExpeditionRow> rows;
    uint32_t source_data_rows = 0;
    uint32_t skipped_invalid_core_rows = 0;
    bool header_has_pitch = false;
    bool header_has_heel = false;
};

// Decoding, recognition, the version gate and the data lines; the messages of the format.
Result<ExpeditionParsedRows> read_expedition_rows(const std::vector<uint8_t>& bytes);

// The time of a time text under the legacy (days since 1899-12-30) or the v3 (100 ns ticks
// since 1601) base, rounded to a whole millisecond.
std::optional<double> expedition_time_ms(std::string_view text, bool v3);

// The logs before finalisation: one, or one per boat (`split`), each with the boat's id.
struct ExpeditionLogs {
    ExpeditionSignature signature;
    std::string title;       // without a boat suffix
    json::Value diagnostics;  // the parser diagnostics
    std::vector<NativeParsedImport> logs;
    std::vector<std::string> boat_ids;
    bool split = false;
    uint64_t rows = 0;  // samples of every log
};

Result<ExpeditionLogs> build_expedition_logs(const std::vector<uint8_t>& bytes, std::string_view file_name,
                                             const std::optional<json::Value>& metadata_patch,
                                             const GainByKey& add_gain_by_key);

Result<NativeImportSourceResult> parse_expedition_import(const std::vector<uint8_t>& bytes,
                                                         std::string_view file_name,
                                                         std::optional<json::Value> metadata_patch,
                                                         std::optional<std::string> payload_mode,
                                                         const GainByKey& add_gain_by_key, double now_ms);

}  // namespace tillerwise::core::imports
