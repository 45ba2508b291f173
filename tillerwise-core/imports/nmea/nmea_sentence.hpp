#pragma once
// One line of an NMEA 0183 log read into one sentence record: framing and checksum, the nine
// sentence kinds the importer keeps (ZDA, RMC, GGA, GLL, VTG, HDT, HDG, MWD, MWV) with their
// fields in the system's units, and how strongly each kind counts as the source of each value.
// Pure functions; no line is an error.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tillerwise::core::imports {

// The values a sentence and a row of the log carry, in this order. "declination_deg" is the
// magnetic variation an HDG sentence gives with its heading (east positive).
enum class NmeaSlot : uint8_t {
    lat, lon, sog, cog, heading, heading_deg, twd, twd_mag, tws_kn, awa, aws_kn, declination_deg
};
inline constexpr std::size_t kNmeaSlotCount = 12;
inline constexpr std::array<std::string_view, kNmeaSlotCount> kNmeaSlotKeys = {
    "lat", "lon", "sog", "cog", "heading", "heading_deg", "twd", "twd_mag", "tws_kn", "awa", "aws_kn",
    "declination_deg"};

enum class NmeaKind : uint8_t { zda, rmc, gga, gll, vtg, hdt, hdg, mwd, mwv };
inline constexpr std::size_t kNmeaKindCount = 9;

// "ZDA", "RMC", ...
std::string_view nmea_kind_text(NmeaKind kind);

struct NmeaDate {
    int64_t year = 0;
    int64_t month = 0;
    int64_t day = 0;
    friend bool operator==(const NmeaDate&, const NmeaDate&) = default;
};

struct NmeaSentence {
    NmeaKind kind = NmeaKind::zda;
    std::optional<NmeaDate> date;
    std::optional<int64_t> time_of_day_ms;
    std::array<std::optional<double>, kNmeaSlotCount> values{};  // each present value is finite
    bool is_fix = false;                                          // RMC, GGA, GLL

    const std::optional<double>& value(NmeaSlot slot) const { return values[static_cast<std::size_t>(slot)]; }
};

enum class NmeaLineOutcome : uint8_t { blank, malformed, checksum_failure, unsupported, sentence };

struct NmeaLine {
    NmeaLineOutcome outcome = NmeaLineOutcome::blank;
    NmeaSentence sentence;  // meaningful for NmeaLineOutcome::sentence
};

// One line without its terminator.
NmeaLine read_nmea_line(std::string_view line);

// "ddmm.mmm" or "dddmm.mmm" with its hemisphere letter, in signed degrees.
std::optional<double> parse_nmea_coordinate(std::optional<std::string_view> value,
                                            std::optional<std::string_view> hemisphere);

// A speed with its unit letter (N knots, M m/s, S mph, K km/h; any other unit leaves the value
// as it is), in knots.
std::optional<double> parse_nmea_speed_knots(std::optional<std::string_view> value,
                                             std::optional<std::string_view> unit);

// "hhmmss[.fff]" as milliseconds since midnight (second 60 accepted).
std::optional<int64_t> parse_hhmmss_time_ms(std::string_view text);

// 0 to 3: how strongly a kind counts as the source of a slot (a higher number wins).
int32_t nmea_field_priority(NmeaSlot slot, NmeaKind kind);
// The same by texts: the slot key and the kind in any letter case; 0 for anything unknown.
int32_t nmea_field_priority(std::string_view slot_key, std::string_view kind);

}  // namespace tillerwise::core::imports
