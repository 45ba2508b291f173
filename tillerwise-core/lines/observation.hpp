#pragma once
// Line observations: one recorded start-line end, finish-line end or start signal, its
// normalisation, stable ids of imported observations, and the small shared text helpers of
// the lines model. Pure functions over values.

#include "base/result.hpp"
#include "base/total_order.hpp"
#include "json/record.hpp"
#include "json/value.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::lines {

struct LinesError {
    std::string code;
    std::string message;
    static LinesError make(std::string_view code, std::string_view message) {
        return LinesError{std::string(code), std::string(message)};
    }
    friend bool operator==(const LinesError&, const LinesError&) = default;
};

inline constexpr std::string_view kStartLineEnd = "start_line_end";
inline constexpr std::string_view kFinishLineEnd = "finish_line_end";
inline constexpr std::string_view kStartSignal = "start_signal";
inline constexpr std::string_view kLineObservationContractName = "TillerwiseLineObservation";

inline constexpr std::array<std::string_view, 5> SLOT_NAMES = {"startPort", "startStarboard", "startTime", "finishPort",
                                                               "finishStarboard"};

struct LineObservation {
    std::string contract_name;
    uint32_t contract_version = 0;
    std::string id;
    std::string kind;
    std::optional<std::string> side;
    double ts_ms = 0;
    std::optional<double> lat;
    std::optional<double> lon;
    std::string note;
    std::string source_identity;
    std::string provider;
    std::string source_log_id;
    std::string source_asset_id;
    std::string source_mode;
    std::string participant_name;
    bool imported = false;
    double created_at_ms = 0;
    double updated_at_ms = 0;
    uint64_t revision = 0;
    bool tombstone = false;

    // Compact JSON text; absent side and coordinates and non-finite numbers as null.
    std::string serialize() const;
    friend bool operator==(const LineObservation&, const LineObservation&) = default;
};

// Halves away from zero; values beyond the 64-bit range saturate, NaN gives 0.
int64_t round_i64(double value);
// "-12" / "34": decimal text of a signed integer.
std::string i64_text(int64_t value);
// Both coordinates present and finite, |lat| <= 90, |lon| <= 180, not both zero.
bool valid_position(const std::optional<double>& lat, const std::optional<double>& lon);
// `revision` + 1, staying at the largest value.
uint64_t bump_revision(uint64_t revision);

// Trimmed, ASCII letters lower-cased, runs of white space joined as "_".
std::string normalize_token(std::string_view text);
// Two 64-bit lanes (FNV-1a and an index-mixed lane) as 32 lowercase hex digits.
std::string lines_hash_hex(std::string_view text);
// The two lanes of lines_hash_hex.
std::pair<uint64_t, uint64_t> lines_hash_lanes(std::string_view text);
bool is_canonical_uuid(std::string_view text);
// The first non-blank of sourceIdentity, sourceAssetId, sourceLogId, trimmed.
std::string source_identity(const LineObservation& observation);
// The first key whose value is a JSON string, trimmed; "" otherwise.
std::string first_string_field(const json::Value& object, std::initializer_list<std::string_view> keys);
// The first `limit` Unicode scalar values of the text (invalid bytes count one each).
std::string take_scalars(std::string_view text, std::size_t limit);

Result<LineObservation, LinesError> normalize_observation(LineObservation observation);
std::string deterministic_imported_id(const LineObservation& observation);
Result<LineObservation, LinesError> restore_from_tombstone(const LineObservation& observation, double now_ms);
std::optional<std::string_view> slot_for_observation(const LineObservation& observation);
std::string legacy_event_type_for(std::string_view kind, const std::optional<std::string>& side);
// kind and side of a legacy type word (already a token); none for any other word.
struct LegacyType {
    std::string_view kind;
    std::optional<std::string_view> side;
};
std::optional<LegacyType> legacy_type(std::string_view word);

using ObservationMap = std::map<std::string, LineObservation>;
Result<ObservationMap, LinesError> dedupe_observations(const std::vector<LineObservation>& observations);

}  // namespace tillerwise::core::lines

namespace tillerwise::core::json {

template <>
struct RecordContract<lines::LineObservation> {
    using T = lines::LineObservation;
    static constexpr std::string_view name = "LineObservation";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version), field("id", &T::id),
        field("kind", &T::kind), field("side", &T::side).defaulted(), field("tsMs", &T::ts_ms),
        field("lat", &T::lat).defaulted(), field("lon", &T::lon).defaulted(), field("note", &T::note).defaulted(),
        field("sourceIdentity", &T::source_identity).defaulted(), field("provider", &T::provider).defaulted(),
        field("sourceLogId", &T::source_log_id).defaulted(), field("sourceAssetId", &T::source_asset_id).defaulted(),
        field("sourceMode", &T::source_mode).defaulted(), field("participantName", &T::participant_name).defaulted(),
        field("imported", &T::imported).defaulted(), field("createdAtMs", &T::created_at_ms).defaulted(),
        field("updatedAtMs", &T::updated_at_ms).defaulted(), field("revision", &T::revision).defaulted(uint64_t{1}),
        field("tombstone", &T::tombstone).defaulted());
};
TW_JSON_CODECS_EXTERN(lines::LineObservation, read_text, to_value);

}  // namespace tillerwise::core::json
