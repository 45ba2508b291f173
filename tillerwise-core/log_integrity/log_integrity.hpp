#pragma once
// Recording faults in a log's core telemetry (time, position, recorded speed and course over
// ground): the "tolerant_v1" integrity analysis, its result record and JSON forms, and two
// metadata classifiers. The analysis never fails as a call: structural problems of the input
// come back inside the result (`check_failed`).

#include "json/record.hpp"
#include "json/value.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::log_integrity {

inline constexpr std::string_view kLogIntegrityContractName = "TillerwiseLogIntegrityResult";
inline constexpr uint32_t kLogIntegrityContractVersion = 1;
inline constexpr std::string_view kLogIntegrityProfile = "tolerant_v1";
inline constexpr uint32_t kLogIntegrityProfileVersion = 1;
inline constexpr std::size_t kMaxListedIssues = 50;

// Issue codes.
inline constexpr std::string_view kImplausibleClock = "implausible_clock";
inline constexpr std::string_view kImpossibleRecordedSog = "impossible_recorded_sog";
inline constexpr std::string_view kFrozenGpsWhileMoving = "frozen_gps_while_moving";
inline constexpr std::string_view kImpossiblePositionSpeed = "impossible_position_speed";
inline constexpr std::string_view kSustainedCogDisagreement = "sustained_cog_disagreement";
inline constexpr std::string_view kGpsJumpAndReturn = "gps_jump_and_return";
inline constexpr std::string_view kClockReversal = "clock_reversal";
inline constexpr std::string_view kDuplicateTimestamps = "duplicate_timestamps";
inline constexpr std::string_view kLargeTimeGap = "large_time_gap";
inline constexpr std::string_view kInvalidCoordinatesDiscarded = "invalid_coordinates_discarded";
inline constexpr std::string_view kTruncatedLastRow = "truncated_last_row";

// Severities and confidences.
inline constexpr std::string_view kSeverityError = "error";
inline constexpr std::string_view kSeverityLikelyGlitch = "likely_glitch";
inline constexpr std::string_view kSeverityReview = "review";
inline constexpr std::string_view kConfidenceHigh = "high";
inline constexpr std::string_view kConfidenceMedium = "medium";

// "error" 3, "likely_glitch" 2, "review" 1, anything else 0.
int severity_rank(std::string_view severity);

// A borrowed column of 64-bit or 32-bit floats (32-bit values are widened before use).
struct FloatColumnView {
    enum class Element : uint8_t { f64, f32 };
    Element element = Element::f64;
    const void* data = nullptr;
    std::size_t size = 0;

    static FloatColumnView of(const double* values, std::size_t count) { return {Element::f64, values, count}; }
    static FloatColumnView of(const float* values, std::size_t count) { return {Element::f32, values, count}; }
    static FloatColumnView of(const std::vector<double>& values) { return of(values.data(), values.size()); }
    static FloatColumnView of(const std::vector<float>& values) { return of(values.data(), values.size()); }
    // Precondition: i < size.
    double at(std::size_t i) const {
        return element == Element::f64 ? static_cast<const double*>(data)[i]
                                       : static_cast<double>(static_cast<const float*>(data)[i]);
    }
};

// What the caller knows of the source beyond the columns.
struct LogIntegrityContext {
    // The present time, ms since the epoch, for the future-clock test (none: no such test).
    std::optional<double> now_ms;
    // Gaps are expected (mark logs): no large-time-gap issue.
    bool ignore_large_time_gaps = false;
    // Rows the caller already dropped for invalid coordinates, and the source's row count
    // before that.
    uint32_t invalid_coordinate_count = 0;
    uint32_t source_row_count = 0;
    // The source's last row, kept as the last point, was cut short (fewer fields than its header).
    bool truncated_last_row = false;
    friend bool operator==(const LogIntegrityContext&, const LogIntegrityContext&) = default;
};

struct LogIntegrityInput {
    FloatColumnView timestamps;  // ms since the epoch
    FloatColumnView latitudes;   // degrees
    FloatColumnView longitudes;  // degrees
    std::optional<FloatColumnView> sog;  // knots
    std::optional<FloatColumnView> cog;  // degrees
    LogIntegrityContext context;
};

struct LogIntegrityIssue {
    std::string code;
    std::string severity;
    std::string confidence;
    uint32_t start_index = 0;
    uint32_t end_index = 0;  // inclusive
    std::optional<double> start_ts;
    std::optional<double> end_ts;
    uint32_t count = 0;
    std::map<std::string, double> evidence;  // finite values only
    friend bool operator==(const LogIntegrityIssue&, const LogIntegrityIssue&) = default;
};

struct LogIntegrityResult {
    std::string contract_name;
    uint32_t contract_version = 0;
    std::string profile;
    uint32_t profile_version = 0;
    uint32_t checked_points = 0;
    std::optional<double> baseline_cadence_ms;
    std::map<std::string, uint32_t> issue_counts;  // every issue record, before the listing limit
    std::optional<std::string> max_severity;
    std::vector<LogIntegrityIssue> issues;  // at most kMaxListedIssues
    uint32_t omitted_issue_count = 0;
    bool check_failed = false;
    std::optional<std::string> failure_reason;
    friend bool operator==(const LogIntegrityResult&, const LogIntegrityResult&) = default;
};

// Runs every check over the input.
LogIntegrityResult analyze_log_integrity(const LogIntegrityInput& input);

// The same over packed little-endian buffers: n f64 values in each core buffer, f32 values in
// the optional SOG and COG buffers (NaN past their end). Core buffers shorter than 8·n bytes
// give a failed result ("packed core columns are truncated").
LogIntegrityResult analyze_log_integrity_le_bytes(uint64_t point_count, std::string_view timestamps,
                                                  std::string_view latitudes, std::string_view longitudes,
                                                  std::optional<std::string_view> sog,
                                                  std::optional<std::string_view> cog,
                                                  const LogIntegrityContext& context);

// A result that says the analysis could not run.
LogIntegrityResult log_integrity_error_result(uint64_t checked_points, std::string reason);

// The first `n` f64 values of a little-endian buffer (precondition: it holds them), and `n`
// f32 values of one that may be shorter (NaN past its end; extra bytes ignored).
std::vector<double> read_f64_le_column(std::string_view bytes, std::size_t n);
std::vector<float> read_f32_le_column_padded(std::string_view bytes, std::size_t n);

// Mark logs, whose time gaps are expected (metadata given as a JSON object).
bool metadata_ignores_large_time_gaps(const json::Value& metadata);
// A log whose source's last row was cut short (metadata "sourceLastRowTruncated" true).
bool metadata_marks_truncated_last_row(const json::Value& metadata);
// The metadata members metadata_ignores_large_time_gaps and metadata_marks_truncated_last_row read.
std::span<const std::string_view> large_time_gap_metadata_keys();
// "auxiliary" for marks, committee and support boats, "racing_boat" otherwise.
std::string_view metadata_participant_role(const json::Value& metadata);

// The compact JSON text of a result, keys in declaration order.
std::string log_integrity_result_to_json_text(const LogIntegrityResult& result);

}  // namespace tillerwise::core::log_integrity

namespace tillerwise::core::json {

template <>
struct RecordContract<log_integrity::LogIntegrityContext> {
    using T = log_integrity::LogIntegrityContext;
    static constexpr std::string_view name = "LogIntegrityContext";
    static constexpr auto fields = std::make_tuple(
        field("nowMs", &T::now_ms), field("ignoreLargeTimeGaps", &T::ignore_large_time_gaps).defaulted(),
        field("invalidCoordinateCount", &T::invalid_coordinate_count).defaulted(),
        field("sourceRowCount", &T::source_row_count).defaulted(),
        field("truncatedLastRow", &T::truncated_last_row).defaulted());
};
TW_JSON_CODECS_EXTERN(log_integrity::LogIntegrityContext, read_text, read_value);

template <>
struct RecordContract<log_integrity::LogIntegrityIssue> {
    using T = log_integrity::LogIntegrityIssue;
    static constexpr std::string_view name = "LogIntegrityIssue";
    static constexpr auto fields = std::make_tuple(
        field("code", &T::code), field("severity", &T::severity), field("confidence", &T::confidence),
        field("startIndex", &T::start_index), field("endIndex", &T::end_index), field("startTs", &T::start_ts),
        field("endTs", &T::end_ts), field("count", &T::count), field("evidence", &T::evidence));
};

template <>
struct RecordContract<log_integrity::LogIntegrityResult> {
    using T = log_integrity::LogIntegrityResult;
    static constexpr std::string_view name = "LogIntegrityResult";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("profile", &T::profile), field("profileVersion", &T::profile_version),
        field("checkedPoints", &T::checked_points), field("baselineCadenceMs", &T::baseline_cadence_ms),
        field("issueCounts", &T::issue_counts), field("maxSeverity", &T::max_severity), field("issues", &T::issues),
        field("omittedIssueCount", &T::omitted_issue_count), field("checkFailed", &T::check_failed),
        field("failureReason", &T::failure_reason));
};
TW_JSON_CODECS_EXTERN(log_integrity::LogIntegrityResult, read_text, write_text, to_value);

}  // namespace tillerwise::core::json
