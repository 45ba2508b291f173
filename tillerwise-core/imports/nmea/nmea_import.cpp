/*
 * Turns the bytes of an NMEA log into time-ordered columns plus metadata and diagnostics.
 * parse_nmea_import cuts the text into lines, and each line that reads as a sentence goes through
 * apply_nmea_sentence, which folds it into one shared NmeaLogState. That state holds the rows by
 * key, a rolling row of carried values, the current date and the clock that decides when a value
 * is stale. Sentences must arrive in log order, because date, midnight and expiry are all worked
 * out from what came before. Only after the last line does collect_nmea_output_rows pick and sort
 * the rows that are written out.
 */
#include "imports/nmea/nmea_import.hpp"

#include "base/saturating.hpp"
#include "imports/road/csv_text.hpp"
#include "imports/road/import_helpers.hpp"
#include "sw2/parsed_columnar.hpp"
#include "text/datetime_text.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace tillerwise::core::imports {

namespace {

constexpr int64_t kDayMs = 86'400'000;
// Half a day separates two readings of a time that goes backwards: a drop of more than 12 hours is
// taken as midnight, a smaller one as a sentence out of order.
constexpr int64_t kHalfDayMs = 43'200'000;
constexpr int64_t kMinExpiryMs = 2'000;
// Slots below this one hold the position and stay with their own row. Carrying and the value
// columns both start here, so the order of the slots matters to both.
constexpr std::size_t kFirstCarriedSlot = static_cast<std::size_t>(NmeaSlot::sog);

// Saturates instead of overflowing on an extreme day. Day 8847 with 45'319'000 ms (12:35:19) gives
// 764'426'119'000.
int64_t timestamp_of(int64_t day, int64_t time_of_day_ms) {
    return saturating_add(saturating_mul(day, kDayMs), time_of_day_ms);
}

NmeaRowKey timestamp_key(int64_t timestamp_ms) { return NmeaRowKey{false, timestamp_ms}; }

// An equal priority replaces, so among sentences of the same rank the latest one wins. A lower
// priority gets through only by the expiry test below.
bool replaces(const NmeaValueSlot& target, double value, int32_t priority, NmeaCarryCheck carry) {
    if (!target.present || !std::isfinite(target.value) || priority >= target.priority) return true;
    // A default NmeaCarryCheck has no clock, which leaves priority alone to decide. The source
    // must be checked before the cast, since kNmeaNoSource (255) would index past the clock's
    // tracks.
    return carry.clock != nullptr && target.source != kNmeaNoSource &&
           carry.clock->has_expired(static_cast<NmeaKind>(target.source), carry.now_ms);
}

void merge_slot(NmeaValueSlot& target, const NmeaValueSlot& incoming, NmeaCarryCheck carry) {
    if (!incoming.present || !std::isfinite(incoming.value)) return;
    // The whole slot is copied, so priority and source travel with the value. A value carried into
    // later rows can therefore still be outranked, or expire, by the kind that first gave it.
    if (replaces(target, incoming.value, incoming.priority, carry)) target = incoming;
}

// Logs are ASCII: the strict check runs from the first byte above 0x7F only.
bool is_valid_source_text(std::string_view text) {
    std::size_t i = 0;
    // Tests eight bytes at once for a set high bit; memcpy lets the word start at an unaligned
    // address. On a hit, i stays at the start of that word and the byte loop below finds the exact
    // place.
    for (; i + 8 <= text.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        if ((word & 0x8080808080808080ULL) != 0) break;
    }
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
    // Everything before i is ASCII, so the cut falls between characters and checking only the tail
    // is enough.
    return i == text.size() || text::is_valid_utf8(text.substr(i));
}

// Writes the last two decimal digits of v, with a leading zero; v must not be negative.
void write_two_digits(std::string& out, int64_t v) {
    out.push_back(static_cast<char>('0' + v / 10 % 10));
    out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

std::size_t NmeaRowKeyHash::operator()(const NmeaRowKey& key) const noexcept {
    // The multiplication is done unsigned, where wrapping is well defined. The pending flag is
    // mixed in as well, so a time of day and a timestamp with the same number tend to land apart;
    // equality still compares both members.
    uint64_t h = static_cast<uint64_t>(key.value) * 0x9E3779B97F4A7C15ULL;
    h ^= (h >> 29) ^ (key.pending ? 0xA24BAED4963EE407ULL : 0);
    return static_cast<std::size_t>(h);
}

std::string nmea_row_key_text(const NmeaRowKey& key) {
    if (key.pending) return "pending:" + nmea_time_label(key.value);
    return "ts:" + std::to_string(key.value);
}

std::string nmea_time_label(int64_t time_of_day_ms) {
    // A negative time is shown as midnight. 86'400'000 ms, which is what 23:59:60 parses to, gives
    // "240000"; resolve_pending_nmea_rows relies on that label being refused when read back.
    const int64_t t = std::max<int64_t>(time_of_day_ms, 0);
    std::string out;
    write_two_digits(out, t / 3'600'000);
    write_two_digits(out, t / 60'000 % 60);
    write_two_digits(out, t / 1'000 % 60);
    if (t % 1000 != 0) {
        out.push_back('.');
        const int64_t ms = t % 1000;
        // The milliseconds take three digits: 250 is written as '2' and then "50", and 5 as '0'
        // and then "05".
        out.push_back(static_cast<char>('0' + ms / 100));
        write_two_digits(out, ms % 100);
    }
    return out;
}

// Records a sighting and the interval since the previous one. The first sighting of a kind only
// sets the time, as there is no interval yet.
void NmeaKindClock::saw(NmeaKind kind, int64_t now_ms) {
    KindTrack& track = tracks_[static_cast<std::size_t>(kind)];
    if (track.last_seen_ms) {
        const int64_t interval = std::max<int64_t>(0, saturating_sub(now_ms, *track.last_seen_ms));
        // The lower heap keeps the smaller half and may hold one more entry than the upper; the
        // moves below restore that after each push. Intervals 1000, 5000, 1000 end as lower {1000,
        // 1000} and upper {5000}, so the median is 1000.
        if (track.lower.empty() || interval <= track.lower.top()) {
            track.lower.push(interval);
        } else {
            track.upper.push(interval);
        }
        if (track.lower.size() > track.upper.size() + 1) {
            track.upper.push(track.lower.top());
            track.lower.pop();
        } else if (track.upper.size() > track.lower.size()) {
            track.lower.push(track.upper.top());
            track.upper.pop();
        }
    }
    track.last_seen_ms = now_ms;
}

int64_t NmeaKindClock::expiry_window_ms(NmeaKind kind) const {
    const KindTrack& track = tracks_[static_cast<std::size_t>(kind)];
    // The lower heap is never the smaller one, so when it is empty no interval has been recorded
    // at all.
    if (track.lower.empty()) return kMinExpiryMs;
    // The middle interval; of an even count, the mean of the two middle ones.
    const int64_t median = track.lower.size() > track.upper.size()
                               ? track.lower.top()
                               : track.lower.top() + (track.upper.top() - track.lower.top()) / 2;
    // The floor protects fast sentences: a median of 200 ms would otherwise expire a value after
    // only 600 ms.
    return std::max(kMinExpiryMs, saturating_mul(median, int64_t{3}));
}

bool NmeaKindClock::has_expired(NmeaKind kind, int64_t now_ms) const {
    const KindTrack& track = tracks_[static_cast<std::size_t>(kind)];
    // A kind that was never seen has nothing to expire. The comparison below is strict: with a
    // window of 3000 ms, a kind last seen at 10'000 is still current at 13'000 and expired at
    // 13'001.
    if (!track.last_seen_ms) return false;
    return saturating_sub(now_ms, *track.last_seen_ms) > expiry_window_ms(kind);
}

void merge_nmea_sentence(NmeaRow& row, const NmeaSentence& sentence, NmeaCarryCheck carry) {
    for (std::size_t i = 0; i < kNmeaSlotCount; ++i) {
        const std::optional<double>& value = sentence.values[i];
        // An absent field leaves the row's slot as it was, so a sentence with blanks never erases
        // an earlier value.
        if (!value) continue;
        const NmeaValueSlot incoming{*value,
                                     static_cast<int8_t>(nmea_field_priority(static_cast<NmeaSlot>(i), sentence.kind)),
                                     static_cast<uint8_t>(sentence.kind), true};
        merge_slot(row.slots[i], incoming, carry);
    }
}

void merge_nmea_row(NmeaRow& target, const NmeaRow& source, NmeaCarryCheck carry) {
    for (std::size_t i = 0; i < kNmeaSlotCount; ++i) merge_slot(target.slots[i], source.slots[i], carry);
    // The flag and the timestamp are taken together, and the key is left alone: a caller that
    // moves a row to another key has to set it.
    if (!target.has_time) {
        target.has_time = source.has_time;
        target.timestamp_ms = source.timestamp_ms;
    }
    if (!target.label_time_ms && source.label_time_ms) target.label_time_ms = source.label_time_ms;
}

void merge_rolling_values(NmeaRow& rolling, const NmeaRow& row, NmeaCarryCheck carry) {
    for (std::size_t i = kFirstCarriedSlot; i < kNmeaSlotCount; ++i) merge_slot(rolling.slots[i], row.slots[i], carry);
}

void resolve_pending_nmea_rows(NmeaLogState& state) {
    if (!state.current_day || state.pending_keys.empty()) return;
    for (const NmeaRowKey& old_key : state.pending_keys) {
        // Taking the node out of the map lets its key be changed and the row put back without
        // copying it. An empty node means that no row is stored under this key.
        auto node = state.rows.extract(old_key);
        if (node.empty()) continue;
        NmeaRow& row = node.mapped();
        // A label of hour 24 (a leap second at the end of the day) does not read back as a
        // time of day: such a row stays undated.
        const std::optional<int64_t> time_of_day =
            row.label_time_ms ? parse_hhmmss_time_ms(nmea_time_label(*row.label_time_ms)) : std::nullopt;
        if (!time_of_day) {
            // The row goes back under its old key without a time, so collect_nmea_output_rows
            // passes over it. Its key still leaves the pending list below, so it is not tried
            // again.
            state.rows.insert(std::move(node));
            continue;
        }
        row.has_time = true;
        row.timestamp_ms = timestamp_of(*state.current_day, *time_of_day);
        row.key = timestamp_key(row.timestamp_ms);
        const auto existing = state.rows.find(row.key);
        // A row for this moment may already exist. The two are then merged by priority alone, and
        // on equal priority the formerly pending row's value is kept.
        if (existing != state.rows.end()) {
            merge_nmea_row(existing->second, row);
        } else {
            node.key() = row.key;
            state.rows.insert(std::move(node));
        }
        // The latest fix must follow its row to the new key; otherwise the next sentence without a
        // time would look for the fix under a key that has been taken away.
        if (state.current_fix_key == old_key) state.current_fix_key = timestamp_key(timestamp_of(*state.current_day, *time_of_day));
    }
    // Every date after the first one finds no pending rows: times are dated from then on.
    state.pending_keys.clear();
}

void apply_nmea_sentence(NmeaLogState& state, const NmeaSentence& s) {
    // The log's clock moves with every time of day, over midnight too.
    if (s.time_of_day_ms) {
        const int64_t t = *s.time_of_day_ms;
        if (state.clock_time_of_day_ms) {
            // From 23:59:59 to 00:00:01 the step is -86'398'000 ms; adding a day makes it 2'000. A
            // smaller step back leaves the clock where it is.
            const int64_t step = t - *state.clock_time_of_day_ms;
            if (step > 0) {
                state.clock_ms = saturating_add(state.clock_ms, step);
            } else if (step < -kHalfDayMs) {
                state.clock_ms = saturating_add(state.clock_ms, step + kDayMs);
            }
        }
        // The reference moves even after a step back, so the next step is measured from the
        // sentence just read.
        state.clock_time_of_day_ms = t;
    }
    // The sighting is recorded before anything is merged, so the expiry tests below already count
    // this kind as just seen. A sentence without a time uses the clock as the last timed one left
    // it.
    state.kind_clock.saw(s.kind, state.clock_ms);
    const NmeaCarryCheck carry{&state.kind_clock, state.clock_ms};

    if (s.kind == NmeaKind::zda) {
        // A ZDA sentence can date the log even when its time field does not parse, so its date is
        // applied here as well as in the timed branch below.
        if (s.date) state.current_day = text::days_from_civil(s.date->year, s.date->month, s.date->day);
        if (s.time_of_day_ms) state.last_time_of_day_ms = s.time_of_day_ms;
        if (s.date) resolve_pending_nmea_rows(state);
    }

    std::optional<NmeaRowKey> key;
    std::optional<int64_t> row_time;
    if (s.time_of_day_ms) {
        const int64_t t = *s.time_of_day_ms;
        if (s.date) {
            state.current_day = text::days_from_civil(s.date->year, s.date->month, s.date->day);
            state.last_time_of_day_ms = t;
            // Resolving must come before the row lookup below: a pending row for this same time
            // then already stands under its timestamp, and the sentence joins it instead of
            // starting a second row.
            resolve_pending_nmea_rows(state);
            row_time = timestamp_of(*state.current_day, t);
        } else if (state.current_day) {
            // With 86'399'000 as the last time and 1'000 as this one, 43'201'000 is less than
            // 86'399'000 and the day moves on. A sentence that is merely a few seconds late stays
            // on the same day.
            if (state.last_time_of_day_ms && t + kHalfDayMs < *state.last_time_of_day_ms) {
                state.current_day = *state.current_day + 1;
            }
            state.last_time_of_day_ms = t;
            row_time = timestamp_of(*state.current_day, t);
        }
        key = row_time ? timestamp_key(*row_time) : NmeaRowKey{true, t};
    } else if (!s.is_fix) {
        key = state.current_fix_key;
    }

    // With no row to join, the values go through a temporary row into the rolling one, and the
    // next new row picks them up. A position is dropped here, since the rolling merge begins after
    // it.
    if (!key) {
        NmeaRow capture;
        merge_nmea_sentence(capture, s, carry);
        merge_rolling_values(state.rolling_row, capture, carry);
        return;
    }
    auto found = state.rows.find(*key);
    if (found == state.rows.end()) {
        NmeaRow row;
        row.key = *key;
        row.has_time = row_time.has_value();
        row.timestamp_ms = row_time.value_or(0);
        row.label_time_ms = s.time_of_day_ms;
        // A new row starts from the carried values before its own sentence is merged. They keep
        // their original priority and source, so the sentence replaces them only if it ranks at
        // least as high or their kind has gone quiet.
        merge_nmea_row(row, state.rolling_row);
        found = state.rows.emplace(*key, row).first;
        if (key->pending) state.pending_keys.push_back(*key);
    } else if (row_time) {
        NmeaRow& row = found->second;
        if (!row.has_time) {
            row.has_time = true;
            row.timestamp_ms = *row_time;
        }
        if (!row.label_time_ms) row.label_time_ms = s.time_of_day_ms;
    }
    if (s.is_fix && s.time_of_day_ms) state.current_fix_key = *key;
    merge_nmea_sentence(found->second, s, carry);
    // The rolling row learns from the merged row, not from the bare sentence, so it receives the
    // values that won.
    merge_rolling_values(state.rolling_row, found->second, carry);
}

// The pointers refer to rows inside `state` and hold only while it lives and those rows stay in
// its map. The map has no useful order, hence the sort.
std::vector<const NmeaRow*> collect_nmea_output_rows(const NmeaLogState& state) {
    std::vector<const NmeaRow*> out;
    for (const auto& [key, row] : state.rows) {
        if (!row.has_time) continue;
        const NmeaValueSlot& lat = row.slot(NmeaSlot::lat);
        const NmeaValueSlot& lon = row.slot(NmeaSlot::lon);
        if (!lat.present || !lon.present || !std::isfinite(lat.value) || !std::isfinite(lon.value)) continue;
        if (std::fabs(lat.value) > 90.0 || std::fabs(lon.value) > 180.0) continue;
        // Only the exact pair 0,0 is dropped; a position on the equator or on the prime meridian
        // alone is kept.
        if (lat.value == 0.0 && lon.value == 0.0) continue;
        out.push_back(&row);
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const NmeaRow* a, const NmeaRow* b) { return a->timestamp_ms < b->timestamp_ms; });
    return out;
}

namespace {

// Each outcome has one counter, so the five add up to the number of lines unless a counter has
// reached its limit.
void count_line(NmeaCounters& c, const NmeaLine& line) {
    switch (line.outcome) {
        case NmeaLineOutcome::blank:
            saturating_increment(c.blank_lines);
            break;
        case NmeaLineOutcome::malformed:
            saturating_increment(c.malformed_lines);
            break;
        case NmeaLineOutcome::checksum_failure:
            saturating_increment(c.invalid_checksum);
            break;
        case NmeaLineOutcome::unsupported:
            saturating_increment(c.unsupported_sentences);
            break;
        case NmeaLineOutcome::sentence:
            saturating_increment(c.parsed_sentences);
            break;
    }
}

// The heading's reference as its sentences say: magnetic when every heading came from HDG (with
// the variation as its declination column when HDG gave one), true when every one came from
// HDT, unknown when the two mix.
struct NmeaHeadingReference {
    std::string reference = "unknown";
    std::optional<std::string> declination_key;
};

NmeaHeadingReference nmea_heading_reference(const std::vector<const NmeaRow*>& rows, bool has_declination) {
    bool hdg = false, hdt = false;
    for (const NmeaRow* row : rows) {
        // Carried headings count too, because a slot keeps its original source. Only output rows
        // are examined, so a heading that reached none of them has no say.
        const NmeaValueSlot& heading = row->slot(NmeaSlot::heading);
        if (!heading.present) continue;
        hdg = hdg || heading.source == static_cast<uint8_t>(NmeaKind::hdg);
        hdt = hdt || heading.source == static_cast<uint8_t>(NmeaKind::hdt);
    }
    NmeaHeadingReference out;
    if (hdg && !hdt) {
        out.reference = "magnetic";
        if (has_declination) out.declination_key = std::string(kNmeaSlotKeys[static_cast<std::size_t>(NmeaSlot::declination_deg)]);
    } else if (hdt && !hdg) {
        out.reference = "true";
    }
    return out;
}

template <typename Read>
std::vector<uint8_t> f64_column(const std::vector<const NmeaRow*>& rows, Read read) {
    std::vector<double> values;
    values.reserve(rows.size());
    for (const NmeaRow* row : rows) values.push_back(read(*row));
    return f64_le_bytes(values);
}

}  // namespace

Result<NativeImportParseResult> parse_nmea_import(const std::vector<uint8_t>& bytes, std::string_view file_name,
                                                  std::optional<json::Value> caller_metadata_patch) {
    if (bytes.empty()) return err(std::string("NMEA import bytes are empty."));
    const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::string decoded;
    std::string_view text = raw;
    if (!is_valid_source_text(raw)) {
        // `text` may point into `decoded`, so `decoded` has to stay alive and unchanged until the
        // last line is read.
        decoded = text::to_utf8_lossy(raw);
        text = decoded;
    }

    NmeaLogState state;
    std::size_t start = 0;
    while (start < text.size()) {
        const char* lf = static_cast<const char*>(std::memchr(text.data() + start, '\n', text.size() - start));
        // The last line may lack its newline and is still read. A newline at the very end of the
        // text adds no extra blank line, because start then equals the size.
        const std::size_t end = lf ? static_cast<std::size_t>(lf - text.data()) : text.size();
        std::string_view line = text.substr(start, end - start);
        if (lf && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        start = end + 1;
        saturating_increment(state.counters.lines);
        const NmeaLine read = read_nmea_line(line);
        count_line(state.counters, read);
        if (read.outcome == NmeaLineOutcome::sentence) apply_nmea_sentence(state, read.sentence);
    }
    resolve_pending_nmea_rows(state);

    const std::vector<const NmeaRow*> rows = collect_nmea_output_rows(state);
    const NmeaCounters& c = state.counters;
    if (rows.empty()) {
        return err("NMEA has no valid rows: parsed sentences=" + std::to_string(c.parsed_sentences) +
                   ", invalid checksums=" + std::to_string(c.invalid_checksum) +
                   ", malformed lines=" + std::to_string(c.malformed_lines) + ".");
    }

    NativeImportParseResult result;
    // From here on there is at least one row, which the front() and back() calls below depend on.
    result.row_count = saturating_cast<uint32_t>(rows.size());
    result.core_columns.ts = f64_column(rows, [](const NmeaRow& r) { return static_cast<double>(r.timestamp_ms); });
    // Collected rows are known to have a finite position, so latitude and longitude are read
    // without testing `present`.
    result.core_columns.lat = f64_column(rows, [](const NmeaRow& r) { return r.slot(NmeaSlot::lat).value; });
    result.core_columns.lon = f64_column(rows, [](const NmeaRow& r) { return r.slot(NmeaSlot::lon).value; });
    // One buffer serves all the columns; every pass overwrites each of its entries before the
    // bytes are made.
    std::vector<float> values(rows.size());
    for (std::size_t s = kFirstCarriedSlot; s < kNmeaSlotCount; ++s) {
        bool any_finite = false;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const NmeaValueSlot& slot = rows[i]->slots[s];
            // NaN marks a row without this value, which keeps each column as long as the row
            // count.
            values[i] = slot.present ? static_cast<float>(slot.value) : std::numeric_limits<float>::quiet_NaN();
            any_finite = any_finite || std::isfinite(values[i]);
        }
        // A slot that no row fills gives no column, so the set of columns depends on the log.
        if (!any_finite) continue;
        sw2::Sw2ValueColumnBytes column;
        column.key = std::string(kNmeaSlotKeys[s]);
        column.type = std::string(sw2::kSw2ScalarFloat32);
        column.bytes = f32_le_bytes(values);
        column.length = result.row_count;
        result.schema_columns.push_back(column.key);
        result.value_columns.push_back(std::move(column));
    }

    json::Value meta = json::Value::object();
    meta.set("fileSource", json::Value::string("NMEA"));
    meta.set("headerTitle", json::Value::string(std::string(default_log_title())));
    meta.set("logName", json::Value::string(std::string(default_log_title())));
    meta.set("timeZone", json::Value::string("UTC"));
    meta.set("originalFileName", json::Value::string(std::string(file_name)));
    meta.set("firstTs", json::Value::signed_integer(rows.front()->timestamp_ms));
    meta.set("lastTs", json::Value::signed_integer(rows.back()->timestamp_ms));
    meta.set("firstLat", json::Value::floating(rows.front()->slot(NmeaSlot::lat).value));
    meta.set("firstLon", json::Value::floating(rows.front()->slot(NmeaSlot::lon).value));
    meta.set("metadataSchemaVersion", json::Value::unsigned_integer(1));
    meta.set("isNmea", json::Value::boolean(true));
    meta.set("sourceFormat", json::Value::string("nmea"));
    meta.set("importProviderId", json::Value::string("nmea"));
    // This looks at the columns actually written, so the heading metadata names a declination
    // column only when one exists.
    const bool has_declination =
        std::any_of(result.value_columns.begin(), result.value_columns.end(), [](const sw2::Sw2ValueColumnBytes& c) {
            return c.key == kNmeaSlotKeys[static_cast<std::size_t>(NmeaSlot::declination_deg)];
        });
    const NmeaHeadingReference heading = nmea_heading_reference(rows, has_declination);
    meta.set("bearingSourceMetadata", bearing_source_metadata_value({{"cog", "true", std::nullopt},
                                                                     {"heading", heading.reference, heading.declination_key},
                                                                     {"heading_deg", heading.reference, heading.declination_key},
                                                                     {"twd", "true", std::nullopt},
                                                                     {"twd_mag", "magnetic", std::nullopt}}));
    // The patch is handed over once every field above is set; without one, a default json::Value
    // takes its place.
    result.meta = apply_import_metadata_patch(std::move(meta), std::move(caller_metadata_patch).value_or(json::Value()));

    json::Value diagnostics = json::Value::object();
    // The lambda holds a reference to `diagnostics`, so its last call has to come before the
    // object is moved into the result.
    const auto count = [&diagnostics](const char* key, uint64_t n) {
        diagnostics.set(key, json::Value::unsigned_integer(n));
    };
    diagnostics.set("sourceFormat", json::Value::string("nmea"));
    count("lines", c.lines);
    count("blankLines", c.blank_lines);
    count("invalidChecksum", c.invalid_checksum);
    count("malformedLines", c.malformed_lines);
    count("unsupportedSentences", c.unsupported_sentences);
    count("parsedSentences", c.parsed_sentences);
    count("rows", result.row_count);
    count("valueColumns", result.value_columns.size());
    result.diagnostics = std::move(diagnostics);
    return result;
}

}  // namespace tillerwise::core::imports
