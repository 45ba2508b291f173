#include "imports/csv_engines/specialized_csv.hpp"

#include "imports/csv_engines/wakelogger_android_csv.hpp"

#include "imports/csv/canonical_csv.hpp"
#include "text/datetime_text.hpp"

#include <array>

namespace tillerwise::core::imports {

namespace {

struct SpecializedCsvProfile {
    std::string_view provider_id;
    std::string_view format_id;
    std::string_view label;
    std::string_view flag_key;
    std::vector<TimestampKind> timestamp_kinds;
    bool allow_rows_without_position = false;
    bool drop_consecutive_duplicate_positions = false;
};

const std::array<SpecializedCsvProfile, 9>& specialized_profiles() {
    using K = TimestampKind;
    static const std::array<SpecializedCsvProfile, 9> profiles = {{
        {"faro-csv", "faro_csv", "Faro CSV", "isFaroCsv", {K::compact_year_first}, false, false},
        {"deckman-csv", "deckman_csv", "Deckman CSV", "isDeckmanCsv", {K::day_first_slash, K::iso_year_first}, false,
         true},
        {"cyclops-csv", "cyclops_csv", "Cyclops CSV", "isCyclopsCsv", {K::iso_year_first}, true, false},
        {"ac40-sim-csv", "ac40_sim_csv", "AC40 Simulator CSV", "isAc40SimCsv", {K::numeric_auto}, false, false},
        {"autowind-system-csv", "autowind_system_csv", "AutoWindSystem CSV", "isAutoWindSystemCsv",
         {K::iso_year_first}, false, true},
        {"e1-sim-csv", "e1_sim_csv", "E1 Sim CSV", "isE1SimCsv", {K::numeric_auto}, false, false},
        {"e1-new-csv", "e1_new_csv", "E1 New CSV", "isE1NewCsv", {K::iso_year_first}, false, false},
        {"e1-racing-csv", "e1_racing_csv", "E1 Racing CSV", "isE1RacingCsv", {K::iso_year_first}, false, false},
        {"sailracer-csv", "sailracer_csv", "SailRacer CSV", "isSailRacerCsv", {K::iso_year_first}, false, true},
    }};
    return profiles;
}

Result<CanonicalProfileCsv> run_canonicaliser(std::string_view provider_id, const std::vector<uint8_t>& bytes,
                                              std::optional<int64_t> source_modified_at_ms) {
    if (provider_id == "faro-csv") return canonicalize_faro_csv(bytes);
    if (provider_id == "deckman-csv") return canonicalize_deckman_csv(bytes);
    if (provider_id == "cyclops-csv") return canonicalize_cyclops_csv(bytes);
    if (provider_id == "ac40-sim-csv") return canonicalize_ac40_sim_csv(bytes, source_modified_at_ms);
    if (provider_id == "autowind-system-csv") return canonicalize_autowind_texys_csv(bytes);
    if (provider_id == "e1-sim-csv") return canonicalize_e1_sim_csv(bytes, source_modified_at_ms);
    if (provider_id == "e1-new-csv") return canonicalize_e1_csv(bytes, E1Variant::e1_new);
    if (provider_id == "e1-racing-csv") return canonicalize_e1_csv(bytes, E1Variant::e1_racing);
    return canonicalize_sailracer_csv(bytes);
}

constexpr int64_t kSpecializedDayMs = 86'400'000;

}  // namespace

Result<int64_t> require_source_modified_time(std::string_view label, std::optional<int64_t> source_modified_at_ms) {
    if (!source_modified_at_ms) {
        return err(std::string(label) + " requires sourceModifiedAtMs for deterministic relative timestamps.");
    }
    // [1900-01-01, 2101-01-01) UTC; floor division keeps times before 1970 in their own day.
    static const int64_t first_ms = text::days_from_civil(1900, 1, 1) * kSpecializedDayMs;
    static const int64_t end_ms = text::days_from_civil(2101, 1, 1) * kSpecializedDayMs;
    const int64_t ms = *source_modified_at_ms;
    if (ms == 0 || ms < first_ms || ms >= end_ms) {
        return err(std::string(label) + " sourceModifiedAtMs is outside the supported 1900-2100 range.");
    }
    return ms;
}

Result<NativeImportParseResult> parse_specialized_csv_import(std::string_view provider_id,
                                                             const std::vector<uint8_t>& bytes,
                                                             std::string_view file_name,
                                                             std::optional<int64_t> source_modified_at_ms,
                                                             std::optional<json::Value> caller_metadata_patch) {
    if (provider_id == "wakelogger-android-csv") {
        return parse_wakelogger_android_csv_import(bytes, file_name, std::move(caller_metadata_patch));
    }
    if (bytes.empty()) return err(std::string(provider_id) + " import bytes are empty.");
    const SpecializedCsvProfile* profile = nullptr;
    for (const SpecializedCsvProfile& candidate : specialized_profiles()) {
        if (candidate.provider_id == provider_id) profile = &candidate;
    }
    if (profile == nullptr) {
        return err("Specialized CSV parser is not available for provider: " + std::string(provider_id));
    }
    auto canonical = run_canonicaliser(provider_id, bytes, source_modified_at_ms);
    if (!canonical) return err(std::move(canonical).error());

    const CsvReaderProfile reader{std::string(profile->provider_id), std::string(profile->format_id),
                                  std::string(profile->label), std::string(profile->flag_key)};
    CsvRowFlags flags;
    flags.allow_missing_position = profile->allow_rows_without_position;
    flags.drop_consecutive_duplicate_locations = profile->drop_consecutive_duplicate_positions;
    flags.sort_chronologically = false;
    CanonicalCsvDocument document;
    document.csv_text = std::move(canonical->text);
    document.metadata = std::move(canonical->leading);
    document.diagnostics = std::move(canonical->trailing);
    return parse_canonical_csv(reader, profile->timestamp_kinds, flags, std::move(document), file_name,
                               std::move(caller_metadata_patch));
}

}  // namespace tillerwise::core::imports
