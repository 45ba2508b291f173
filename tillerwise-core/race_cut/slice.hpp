#pragma once
// The byte-level race cut: one SW2 log cut to the rows of a closed time range, optionally
// closed by a finish point inside a recording gap, and written as a new SW2 v4 file with its
// metadata rewritten for the race.

#include "base/result.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "lines/race_lines.hpp"
#include "log_metadata/finish_gap.hpp"
#include "sw2/parsed_columnar.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::race_cut {

inline constexpr std::string_view kRaceCutSliceRequestName = "TillerwiseRaceCutSliceRequest";
inline constexpr std::string_view kRaceCutSliceResultName = "TillerwiseRaceCutSliceResult";
inline constexpr std::string_view kExperimentalProvenanceName = "TillerwiseExperimentalRaceCutProvenance";
inline constexpr std::string_view kGuidedEvidenceName = "TillerwiseGuidedRaceCutEvidence";

// The header fields a cut file gets; an empty text is a field not given.
struct RaceCutMetadataPatch {
    std::string title;
    std::string venue_name;
    std::string comments;
    std::string race_type;
    std::string sailing_class;
    std::string event_name;
    std::string time_zone;
    std::optional<int64_t> race_number;
    std::optional<double> race_start_time;
    std::optional<log_metadata::RaceCutLine> start_line;
    std::optional<double> header_twd;
    std::optional<lines::RaceLines> race_lines;
    std::optional<log_metadata::RaceCutFinishGap> finish_boundary;
    std::optional<json::Value> guided_provenance;
    std::optional<json::Value> experimental_provenance;
};

struct RaceCutSliceRequest {
    std::string contract_name;
    uint32_t contract_version = 0;
    double from_ts_ms = 0;
    double to_ts_ms = 0;
    RaceCutMetadataPatch metadata;
};

struct RaceCutSliceResult {
    std::string contract_name{kRaceCutSliceResultName};
    uint32_t contract_version = 1;
    std::vector<uint8_t> bytes;
    double first_ts = 0;
    double last_ts = 0;
    uint32_t rows_count = 0;
};

// The contract and an ordered finite range, or the message.
Result<Unit> validate_race_cut_slice_request(const RaceCutSliceRequest& request);

// SW2 files of versions 1 to 4; versions 1 to 3 are transcoded to version 4 first.
Result<RaceCutSliceResult> cut_sw2_source_bytes(std::span<const uint8_t> bytes, const RaceCutSliceRequest& request);
// SW2 version 4 files only.
Result<RaceCutSliceResult> cut_sw2_v4_bytes(std::span<const uint8_t> bytes, const RaceCutSliceRequest& request);

// "leg", "legtype", "legmode", "leg_type", "legnumber", "leg_number", in any ASCII case.
bool is_leg_column_key(std::string_view key);

// Bytes [start x width, end x width) of `buffer`, or the overflow or range message.
Result<std::vector<uint8_t>> slice_column_bytes(std::span<const uint8_t> buffer, uint64_t start, uint64_t end,
                                                uint64_t width);
Result<sw2::Sw2ValueColumnBytes> slice_value_column(const sw2::Sw2ValueColumnBytes& column, uint64_t start,
                                                    uint64_t end, uint32_t rows);
// The changes of rows [start, end) re-indexed from `start`, the value in force at `start`
// stated at row 0, and each change's time that of its row in `source_ts`.
Result<sw2::Sw2ChangeSeriesBytes> slice_change_series(const sw2::Sw2ChangeSeriesBytes& series,
                                                      std::span<const double> source_ts, uint64_t start,
                                                      uint64_t end, uint32_t rows);

// The cut columns of a parsed log, before the finish boundary and the metadata.
struct RaceCutColumns {
    sw2::Sw2CoreColumnBytes core;
    std::vector<sw2::Sw2ValueColumnBytes> value_columns;
    std::vector<sw2::Sw2ChangeSeriesBytes> change_series;
    uint32_t rows = 0;
    double first_ts = 0;
    double last_ts = 0;
};

// Checks `gap` against the source rows and the range end `hi`; an "interpolated" choice
// appends the estimated row to `cut` (integer columns become float64, the new row NaN).
Result<Unit> apply_finish_boundary(const log_metadata::RaceCutFinishGap& gap, std::span<const double> source_ts,
                                   std::span<const uint8_t> source_lat, std::span<const uint8_t> source_lon,
                                   double hi, RaceCutColumns& cut);

}  // namespace tillerwise::core::race_cut

namespace tillerwise::core::json {

template <>
struct RecordContract<race_cut::RaceCutMetadataPatch> {
    using T = race_cut::RaceCutMetadataPatch;
    static constexpr std::string_view name = "RaceCutMetadataPatch";
    static constexpr auto fields = std::make_tuple(
        field("guidedProvenance", &T::guided_provenance), field("title", &T::title),
        field("venueName", &T::venue_name), field("raceNumber", &T::race_number), field("comments", &T::comments),
        field("raceType", &T::race_type), field("sailingClass", &T::sailing_class),
        field("eventName", &T::event_name), field("timeZone", &T::time_zone),
        field("raceStartTime", &T::race_start_time), field("startLine", &T::start_line),
        field("raceLines", &T::race_lines), field("headerTwd", &T::header_twd),
        field("finishBoundary", &T::finish_boundary), field("experimentalProvenance", &T::experimental_provenance));
};

template <>
struct RecordContract<race_cut::RaceCutSliceRequest> {
    using T = race_cut::RaceCutSliceRequest;
    static constexpr std::string_view name = "RaceCutSliceRequest";
    static constexpr auto fields =
        std::make_tuple(field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
                        field("fromTsMs", &T::from_ts_ms), field("toTsMs", &T::to_ts_ms),
                        field("metadata", &T::metadata));
};
TW_JSON_CODECS_EXTERN(race_cut::RaceCutSliceRequest, read_text);

}  // namespace tillerwise::core::json
