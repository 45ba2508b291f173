#include "lines/race_lines.hpp"

#include "json/record.hpp"

#include <cmath>

namespace tillerwise::core::lines {

namespace {

constexpr std::string_view kStartLineEnd = "start_line_end";
constexpr std::string_view kFinishLineEnd = "finish_line_end";
constexpr std::string_view kStartSignal = "start_signal";

bool usable_position(const std::optional<double>& lat, const std::optional<double>& lon) {
    if (!lat || !lon) return false;
    if (!std::isfinite(*lat) || !std::isfinite(*lon)) return false;
    if (std::fabs(*lat) > 90.0 || std::fabs(*lon) > 180.0) return false;
    return !(*lat == 0.0 && *lon == 0.0);
}

// A filled slot holds an entry of the slot's kind and side with a finite time; line ends
// also need a usable position.
bool slot_entry_valid(const std::optional<LineSelectionEntry>& slot, std::string_view kind,
                      std::optional<std::string_view> side) {
    if (!slot) return true;
    const LineValueSnapshot& v = slot->value;
    if (!std::isfinite(v.ts_ms)) return false;
    if (v.kind != kind) return false;
    if (side) {
        if (!v.side || *v.side != *side) return false;
        return usable_position(v.lat, v.lon);
    }
    return !v.side.has_value();
}

bool same_observation(const std::optional<LineSelectionEntry>& port, const std::optional<LineSelectionEntry>& starboard) {
    return port && starboard && port->observation_id && starboard->observation_id &&
           *port->observation_id == *starboard->observation_id;
}

double round_half_away(double x) { return std::round(x); }

std::optional<LineSelectionEntry> legacy_line_end(std::string_view side, double ts_ms, std::optional<double> lat,
                                                  std::optional<double> lon) {
    if (!usable_position(lat, lon)) return std::nullopt;
    LineSelectionEntry entry;
    entry.value.kind = std::string(kStartLineEnd);
    entry.value.side = std::string(side);
    entry.value.ts_ms = ts_ms;
    entry.value.lat = lat;
    entry.value.lon = lon;
    return entry;
}

}  // namespace

bool line_pair_complete(const std::optional<LineSelectionEntry>& port, const std::optional<LineSelectionEntry>& starboard,
                        std::string_view kind) {
    if (!port || !starboard) return false;
    if (same_observation(port, starboard)) return false;
    return port->value.kind == kind && port->value.side && *port->value.side == "port" &&
           starboard->value.kind == kind && starboard->value.side && *starboard->value.side == "starboard";
}

bool race_lines_consistent(const RaceLines& lines) {
    // The start-time slot, when empty, is taken from the race start time and is then valid
    // whenever that time is finite, which the time check below requires anyway.
    if (!slot_entry_valid(lines.start_port, kStartLineEnd, "port")) return false;
    if (!slot_entry_valid(lines.start_starboard, kStartLineEnd, "starboard")) return false;
    if (!slot_entry_valid(lines.start_time, kStartSignal, std::nullopt)) return false;
    if (!slot_entry_valid(lines.finish_port, kFinishLineEnd, "port")) return false;
    if (!slot_entry_valid(lines.finish_starboard, kFinishLineEnd, "starboard")) return false;
    if (same_observation(lines.start_port, lines.start_starboard)) return false;
    if (same_observation(lines.finish_port, lines.finish_starboard)) return false;
    if (lines.contract_name != kRaceLinesContractName || lines.contract_version != kRaceLinesContractVersion) return false;
    if (!std::isfinite(lines.race_start_time) || !std::isfinite(lines.saved_at_ms)) return false;
    return lines.start_complete == line_pair_complete(lines.start_port, lines.start_starboard, kStartLineEnd) &&
           lines.finish_complete == line_pair_complete(lines.finish_port, lines.finish_starboard, kFinishLineEnd);
}

std::optional<RaceLines> parse_race_lines(const json::Value& value) {
    auto decoded = json::decode_value<RaceLines>(value);
    if (!decoded || !race_lines_consistent(*decoded)) return std::nullopt;
    return std::move(*decoded);
}

std::optional<RaceLines> synthesize_legacy_race_lines(std::optional<double> race_start_time, std::optional<double> port_lat,
                                                      std::optional<double> port_lon, std::optional<double> stbd_lat,
                                                      std::optional<double> stbd_lon) {
    if (!race_start_time || !std::isfinite(*race_start_time)) return std::nullopt;
    const double start = round_half_away(*race_start_time);
    RaceLines lines;
    lines.contract_name = std::string(kRaceLinesContractName);
    lines.contract_version = kRaceLinesContractVersion;
    lines.race_start_time = start;
    lines.start_port = legacy_line_end("port", start, port_lat, port_lon);
    lines.start_starboard = legacy_line_end("starboard", start, stbd_lat, stbd_lon);
    lines.start_complete = lines.start_port.has_value() && lines.start_starboard.has_value();
    lines.finish_complete = false;
    lines.saved_at_ms = 0;
    return lines;
}

}  // namespace tillerwise::core::lines
