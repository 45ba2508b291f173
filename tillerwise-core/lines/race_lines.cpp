/*
 * Turns a line selection into a record that can be stored with a log, turns it back, and decides
 * whether a stored record can be used. Writing goes through from_selection and serialize. Reading
 * goes through parse_race_lines, which decodes the record and has race_lines_consistent rebuild a
 * selection and put it through sanitize_selection, so both forms answer to the same slot rules.
 * Logs that hold separate start-line values get an equivalent record from
 * synthesize_legacy_race_lines.
 */
#include "lines/race_lines.hpp"

#include "json/record.hpp"

#include <cmath>

namespace tillerwise::core::lines {

namespace {

// The entry gets no observation id, so line_pair_complete and check_distinct_line_ends cannot take
// two such ends for one observation.
std::optional<LineSelectionEntry> legacy_line_end(std::string_view side, double ts_ms, std::optional<double> lat,
                                                  std::optional<double> lon) {
    if (!valid_position(lat, lon)) return std::nullopt;
    LineSelectionEntry entry;
    entry.value.kind = std::string(kStartLineEnd);
    entry.value.side = std::string(side);
    entry.value.ts_ms = ts_ms;
    entry.value.lat = lat;
    entry.value.lon = lon;
    return entry;
}

// Positions are written in whole micro-degrees: a port end at time 1000, latitude 50.1 and
// longitude -1.2 adds "|", its kind, then ":port:1000:50100000:-1200000". An empty slot adds "|-",
// which keeps the later slots in their places.
void append_slot_signature(std::string& out, const std::optional<LineSelectionEntry>& slot) {
    out.push_back('|');
    if (!slot) {
        out.push_back('-');
        return;
    }
    const LineValueSnapshot& v = slot->value;
    out += v.kind;
    out.push_back(':');
    out += v.side.value_or("");
    out.push_back(':');
    out += i64_text(round_i64(v.ts_ms));
    out.push_back(':');
    // A missing coordinate gives the same text as 0, so a slot without a position still fills its
    // two fields.
    out += i64_text(v.lat ? round_i64(*v.lat * 1000000.0) : 0);
    out.push_back(':');
    out += i64_text(v.lon ? round_i64(*v.lon * 1000000.0) : 0);
}

}  // namespace

// Takes the slots as they are, without checking them. A non-finite race start stays non-finite
// here and is refused later by race_lines_consistent.
RaceLines RaceLines::from_selection(const LineSelection& selection, double race_start_time, double saved_at_ms) {
    RaceLines r;
    r.contract_name = std::string(kRaceLinesContractName);
    r.contract_version = kRaceLinesContractVersion;
    r.race_start_time = std::round(race_start_time);
    r.start_port = selection.start_port;
    r.start_starboard = selection.start_starboard;
    r.start_time = selection.start_time;
    r.finish_port = selection.finish_port;
    r.finish_starboard = selection.finish_starboard;
    r.start_complete = line_pair_complete(r.start_port, r.start_starboard, kStartLineEnd);
    r.finish_complete = line_pair_complete(r.finish_port, r.finish_starboard, kFinishLineEnd);
    r.saved_at_ms = std::isfinite(saved_at_ms) ? std::round(saved_at_ms) : 0.0;
    return r;
}

LineSelection RaceLines::as_selection() const {
    LineSelection s = LineSelection::default_selection();
    s.saved_at_ms = saved_at_ms;
    s.start_port = start_port;
    s.start_starboard = start_starboard;
    s.start_time = start_time;
    s.finish_port = finish_port;
    s.finish_starboard = finish_starboard;
    // The start signal is filled in only from a finite time, because sanitize_selection refuses a
    // slot whose timestamp is NaN or infinite.
    if (!s.start_time && std::isfinite(race_start_time)) {
        LineSelectionEntry e;
        e.value.kind = std::string(kStartSignal);
        e.value.ts_ms = race_start_time;
        s.start_time = std::move(e);
    }
    return s;
}

json::Value RaceLines::serialize() const { return json::encode_value(*this); }

bool race_lines_consistent(const RaceLines& lines) {
    auto sanitized = sanitize_selection(lines.as_selection());
    if (!sanitized) return false;
    if (lines.contract_name != kRaceLinesContractName || lines.contract_version != kRaceLinesContractVersion) return false;
    // Tested on the record itself, since the rebuilt selection hides both defects: as_selection
    // skips a non-finite race start, and sanitize_selection turns a non-finite saved time into 0.
    if (!std::isfinite(lines.race_start_time) || !std::isfinite(lines.saved_at_ms)) return false;
    return lines.start_complete == line_pair_complete(sanitized->start_port, sanitized->start_starboard, kStartLineEnd) &&
           lines.finish_complete ==
               line_pair_complete(sanitized->finish_port, sanitized->finish_starboard, kFinishLineEnd);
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
    const double start = std::round(*race_start_time);
    RaceLines lines;
    lines.contract_name = std::string(kRaceLinesContractName);
    lines.contract_version = kRaceLinesContractVersion;
    lines.race_start_time = start;
    lines.start_port = legacy_line_end("port", start, port_lat, port_lon);
    lines.start_starboard = legacy_line_end("starboard", start, stbd_lat, stbd_lon);
    // Agrees with line_pair_complete, since both ends are built with the start-line kind, the
    // right sides and no ids.
    lines.start_complete = lines.start_port.has_value() && lines.start_starboard.has_value();
    lines.finish_complete = false;
    lines.saved_at_ms = 0;
    return lines;
}

// Saved time, completeness flags, observation ids, notes and source modes stay out of the key, so
// saving the same lines again leaves it unchanged.
std::string race_lines_signature(const RaceLines& lines) {
    std::string out = i64_text(round_i64(lines.race_start_time));
    append_slot_signature(out, lines.start_port);
    append_slot_signature(out, lines.start_starboard);
    append_slot_signature(out, lines.start_time);
    append_slot_signature(out, lines.finish_port);
    append_slot_signature(out, lines.finish_starboard);
    return out;
}

}  // namespace tillerwise::core::lines

// The compiled codecs of the records of race_lines.hpp.
namespace tillerwise::core::json {
TW_JSON_CODECS(lines::RaceLines, read_text, read_value, write_text, to_value);
}  // namespace tillerwise::core::json
