#pragma once
// Saved start and finish lines of a log and the per-slot choices they are made of.

#include "json/record.hpp"
#include "json/value.hpp"
#include "lines/selection.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tillerwise::core::lines {

inline constexpr std::string_view kRaceLinesContractName = "TillerwiseRaceLines";
inline constexpr uint32_t kRaceLinesContractVersion = 1;

struct RaceLines {
    std::string contract_name;
    uint32_t contract_version = 0;
    double race_start_time = 0;
    std::optional<LineSelectionEntry> start_port;
    std::optional<LineSelectionEntry> start_starboard;
    std::optional<LineSelectionEntry> start_time;
    std::optional<LineSelectionEntry> finish_port;
    std::optional<LineSelectionEntry> finish_starboard;
    bool start_complete = false;
    bool finish_complete = false;
    double saved_at_ms = 0;

    // The slots copied; times rounded (a non-finite saved time gives 0); flags computed.
    static RaceLines from_selection(const LineSelection& selection, double race_start_time, double saved_at_ms);
    // The slots copied; an empty start time filled from a finite race start time.
    LineSelection as_selection() const;
    // The JSON object of the record (non-finite numbers as null).
    json::Value serialize() const;
    friend bool operator==(const RaceLines&, const RaceLines&) = default;
};

// The canonical form every stored race lines record must have: contract
// "TillerwiseRaceLines"/1, finite times, every filled slot of its slot's kind and side with a
// finite time (line ends also with a usable position), distinct observations on the two ends
// of a line, and completeness flags that agree with the ends.
bool race_lines_consistent(const RaceLines& lines);

// Race lines read from a JSON value (object or array form), kept only when consistent. The
// decoded record is returned unchanged; any defect gives none.
std::optional<RaceLines> parse_race_lines(const json::Value& value);

// Race lines built from the separate start-line values of older logs: none without a finite
// start time; a start-line end only where its coordinates are usable.
std::optional<RaceLines> synthesize_legacy_race_lines(std::optional<double> race_start_time, std::optional<double> port_lat,
                                                      std::optional<double> port_lon, std::optional<double> stbd_lat,
                                                      std::optional<double> stbd_lon);

// Content key: race start and the five slots' kinds, sides, times and micro-degree positions.
std::string race_lines_signature(const RaceLines& lines);

}  // namespace tillerwise::core::lines

namespace tillerwise::core::json {

template <>
struct RecordContract<lines::RaceLines> {
    using T = lines::RaceLines;
    static constexpr std::string_view name = "RaceLines";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("raceStartTime", &T::race_start_time).null_as_nan(), field("startPort", &T::start_port).defaulted(),
        field("startStarboard", &T::start_starboard).defaulted(), field("startTime", &T::start_time).defaulted(),
        field("finishPort", &T::finish_port).defaulted(), field("finishStarboard", &T::finish_starboard).defaulted(),
        field("startComplete", &T::start_complete), field("finishComplete", &T::finish_complete),
        field("savedAtMs", &T::saved_at_ms).null_as_nan());
};
TW_JSON_CODECS_EXTERN(lines::RaceLines, read_text, read_value, write_text, to_value);

}  // namespace tillerwise::core::json
