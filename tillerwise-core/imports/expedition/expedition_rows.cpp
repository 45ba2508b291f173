/*
 * Turns the bytes of an instrument log into typed rows. The text is checked as UTF-8, its marker
 * lines are gathered into a signature, and a log version other than v3 is refused before any data
 * line is read. Names from the header, the channel line and the built-in table pass through one
 * normalisation and are interned as small ids, so rows carry ids and ExpeditionKeys holds the
 * names. Each data line then yields a time and its readable values; a line without a usable time
 * is counted and dropped, while an unreadable value costs just that value.
 */
#include "imports/expedition/expedition_import.hpp"

#include "base/saturating.hpp"
#include "imports/road/csv_text.hpp"
#include "imports/road/field_key.hpp"
#include "text/datetime_text.hpp"
#include "text/number_text.hpp"
#include "text/utf8.hpp"

#include <cmath>
#include <limits>
#include <unordered_map>

namespace tillerwise::core::imports {

namespace {

bool starts_with_text(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// Folds A to Z and nothing else, so the bytes of multi-byte UTF-8 characters pass through
// unchanged and no locale is involved.
std::string ascii_lower_text(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Folds the text but not the prefix, so a prefix holding a capital letter could never match.
bool starts_with_ascii_ci(std::string_view text, std::string_view lower_prefix) {
    if (text.size() < lower_prefix.size()) return false;
    for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_prefix[i]) return false;
    }
    return true;
}

// What the decoder says about the first ill-formed sequence.
std::string expedition_utf8_problem(std::string_view text, std::size_t at) {
    const auto b = static_cast<unsigned char>(text[at]);
    std::size_t need = 0;
    // These bounds apply to the next continuation byte. The lead bytes E0, ED, F0 and F4 narrow
    // them, which shuts out overlong forms, surrogates and code points above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    }
    std::size_t len = 1;
    while (need > 0 && at + len < text.size()) {
        const auto c = static_cast<unsigned char>(text[at + len]);
        if (c < lo || c > hi) break;
        // The narrowed range concerns just the second byte; later ones may be anything from 80 to
        // BF.
        lo = 0x80;
        hi = 0xBF;
        ++len;
        --need;
    }
    // Running out of text in mid-sequence is told apart from a wrong byte: E2 82 at the very end
    // is incomplete, whereas E2 82 41 is an invalid sequence of 2 bytes. A byte that cannot lead a
    // sequence keeps need at 0 and reports 1 byte.
    if (need > 0 && at + len == text.size()) return "incomplete utf-8 byte sequence from index " + std::to_string(at);
    return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " + std::to_string(at);
}

// A decimal number, or the words "inf", "infinity" and "nan" in any case, each with a sign.
std::optional<double> expedition_double(std::string_view text) {
    if (const std::optional<double> v = text::parse_double(text)) return v;
    std::string_view word = text;
    bool negative = false;
    if (!word.empty() && (word.front() == '+' || word.front() == '-')) {
        negative = word.front() == '-';
        word.remove_prefix(1);
    }
    const std::string lower = ascii_lower_text(word);
    // Infinities and NaN are returned as real values, so a caller that needs a finite number has
    // to test for it, as expedition_time_ms does.
    if (lower == "inf" || lower == "infinity") {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (lower == "nan") return negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
    return std::nullopt;
}

std::optional<__int128> expedition_int128(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Rejects empty text as well as a lone sign.
    if (text.empty()) return std::nullopt;
    __int128 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        if (__builtin_mul_overflow(value, static_cast<__int128>(10), &value)) return std::nullopt;
        // Negative numbers are built downwards, "-12" going 0, -1, -10, -12, so the lowest 128-bit
        // value is reachable although its positive counterpart does not exist.
        if (negative ? __builtin_sub_overflow(value, static_cast<__int128>(digit), &value)
                     : __builtin_add_overflow(value, static_cast<__int128>(digit), &value)) {
            return std::nullopt;
        }
    }
    return value;
}

struct ExpeditionChannelEntry {
    int64_t code;
    std::string_view name;
};

// Codes 193 and 204 carry the same name and so end up under one key; if a row holds both, the
// later pair replaces the earlier.
constexpr ExpeditionChannelEntry kExpeditionChannels[] = {
    {1, "BSP"},       {3, "AWS"},       {18, "Heel"},     {19, "Trim"},     {48, "Lat"},     {49, "Lon"},
    {50, "COG"},      {51, "SOG"},      {161, "Mk Lat"},  {162, "Mk Lon"},  {163, "Port lat"}, {164, "Port lon"},
    {165, "Stbd lat"}, {166, "Stbd lon"}, {193, "TmToGun"}, {204, "TmToGun"},
};

// Sets `key` in the row's values, replacing an earlier value of it.
void set_expedition_value(ExpeditionRow& row, uint32_t key, double value) {
    // A linear search keeps one entry per key. A replaced value stays in its first position, so
    // the order of entries is that of first appearance.
    for (auto& entry : row.values) {
        if (entry.first == key) {
            entry.second = value;
            return;
        }
    }
    row.values.emplace_back(key, value);
}

}  // namespace

uint32_t ExpeditionKeys::id(std::string_view name) {
    if (const auto found = ids_.find(std::string(name)); found != ids_.end()) return found->second;
    // The new id is the index the name is about to take in names_, which is what name() relies on.
    // Both containers must grow together, and removing a name would break the ids already stored
    // in rows.
    const auto id = static_cast<uint32_t>(names_.size());
    names_.emplace_back(name);
    ids_.emplace(std::string(name), id);
    return id;
}

std::optional<uint32_t> ExpeditionKeys::find(std::string_view name) const {
    if (const auto found = ids_.find(std::string(name)); found != ids_.end()) return found->second;
    return std::nullopt;
}

std::string_view expedition_builtin_channel(int64_t code) {
    for (const ExpeditionChannelEntry& e : kExpeditionChannels) {
        if (e.code == code) return e.name;
    }
    return {};
}

std::string normalize_expedition_header_key(std::string_view name) {
    std::string replaced;
    replaced.reserve(name.size());
    // The signs are spelled out before normalize_field_key runs, so names that differ just in "+"
    // or "-" reach it as different text.
    for (const char c : name) {
        if (c == '+') {
            replaced += "_plus_";
        } else if (c == '-') {
            replaced += "_minus_";
        } else {
            replaced += c;
        }
    }
    return normalize_field_key(replaced);
}

std::string expedition_value_key(std::string_view name) {
    std::string key = normalize_expedition_header_key(name);
    static const std::pair<std::string_view, std::string_view> kRenames[] = {
        {"utc", "expedition_utc"},       {"gps_time", "expedition_utc"},  {"boat", "expedition_boat"},
        {"portlat", "port_start_lat"},   {"port_lat", "port_start_lat"},  {"portlon", "port_start_lon"},
        {"port_lon", "port_start_lon"},  {"stbdlat", "stbd_start_lat"},   {"stbd_lat", "stbd_start_lat"},
        {"stbdlon", "stbd_start_lon"},   {"stbd_lon", "stbd_start_lon"},  {"tmtogun", "tm_to_gun"},
        {"tm_to_gun", "tm_to_gun"},      {"heel_deg", "heel"},            {"roll_deg", "roll"},
        {"pitch_deg", "pitch"},
    };
    // The whole normalised key has to match, and one rename is applied at most. Several spellings
    // share a target: "utc" and "gps_time" both become "expedition_utc", so their columns write to
    // the same key.
    for (const auto& [from, to] : kRenames) {
        if (key == from) return std::string(to);
    }
    return key;
}

std::optional<ExpeditionSignature> detect_expedition_signature(std::string_view text) {
    const TextLines lines(text);
    std::optional<std::string_view> header, channel, version;
    std::optional<std::string> log_version;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = trim_text(lines[i]);
        if (line.empty()) continue;
        // The header prefixes are case-sensitive and the first match wins. The continue keeps a
        // "!Boat," header from also being taken as the channel line, so it takes another "!boat,"
        // line, in any case, to make the log keyed.
        if (!header) {
            if (starts_with_text(line, "!Boat,") || starts_with_text(line, "Boat,Utc,") ||
                starts_with_text(line, "Utc,")) {
                header = line;
                continue;
            }
        }
        if (!channel && starts_with_ascii_ci(line, "!boat,")) {
            channel = line;
        } else if (!version && starts_with_ascii_ci(line, "!v")) {
            version = line;
        } else if (!log_version && starts_with_ascii_ci(line, "!log=")) {
            log_version = ascii_lower_text(trim_text(line.substr(5)));
        }
        // Stops early when all four lines are known; a log lacking one of them is scanned to its
        // end, so markers may stand anywhere.
        if (header && channel && version && log_version) break;
    }
    if (!header) return std::nullopt;

    ExpeditionSignature sig;
    sig.header_line = std::string(*header);
    sig.channel_line = channel ? std::string(*channel) : std::string();
    sig.version_line = version ? std::string(*version) : std::string();
    sig.log_version = std::move(log_version);
    sig.keyed = channel.has_value();
    const std::vector<std::string> version_fields = split_csv_line(sig.version_line);
    // This view points into version_fields, which must outlive it; sig.version takes a copy. A
    // line "!v7,x" gives "v7".
    std::string_view first = version_fields.empty() ? std::string_view() : std::string_view(version_fields.front());
    while (!first.empty() && first.front() == '!') first.remove_prefix(1);
    first = trim_text(first);
    sig.version = first.empty() ? std::string("unversioned") : std::string(first);
    for (std::string& field : split_csv_line(sig.header_line)) sig.header_fields.emplace_back(trim_text(field));

    bool utc = false, lat = false, lon = false, utc_found = false;
    for (std::size_t i = 0; i < sig.header_fields.size(); ++i) {
        // Uses the normalised key before the renames, since expedition_value_key would turn "utc"
        // into "expedition_utc" and the test below would miss it.
        const std::string key = normalize_expedition_header_key(sig.header_fields[i]);
        utc = utc || key == "utc";
        lat = lat || key == "lat";
        lon = lon || key == "lon";
        // With duplicate "utc" columns the first one supplies the time.
        if (key == "utc" && !utc_found) {
            sig.utc_column = i;
            utc_found = true;
        }
    }
    // A flat log is recognised by its columns and needs all three; for a keyed log the channel
    // line is enough.
    if (!sig.keyed && !(utc && lat && lon)) return std::nullopt;
    return sig;
}

std::optional<double> expedition_time_ms(std::string_view text, bool v3) {
    double time = 0.0;
    if (v3) {
        const std::optional<__int128> ticks = expedition_int128(text);
        if (!ticks) return std::nullopt;
        // The difference fits: |ticks| < 2^127 and the epoch offset is far smaller, except at
        // the lowest values, which saturate.
        __int128 since_epoch = 0;
        // An overflowing difference gives no time, so the reader skips the row.
        if (__builtin_sub_overflow(*ticks, static_cast<__int128>(116444736000000000LL), &since_epoch)) {
            return std::nullopt;
        }
        // The subtraction is done in integers because tick counts of this size exceed what a
        // double holds exactly. For example, 116444736010000000 ticks leave 10000000, which is
        // 1000 ms. Times before 1970 or beyond the upper bound are refused.
        time = static_cast<double>(since_epoch) / 10000.0;
        if (!std::isfinite(time) || time < 0.0 || time > 4102444800000.0) return std::nullopt;
    } else {
        const std::optional<double> days = expedition_double(text);
        if (!days) return std::nullopt;
        // The subtracted constant is 25569 days in milliseconds, the distance from 1899-12-30 to
        // 1970-01-01, so 25569.5 gives 43200000 ms. This branch checks for a finite result but
        // sets no range, so earlier dates come out negative.
        time = *days * 86400000.0 - 2209161600000.0;
        if (!std::isfinite(time)) return std::nullopt;
    }
    return std::round(time);
}

Result<ExpeditionParsedRows> read_expedition_rows(const std::vector<uint8_t>& bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (const std::size_t bad = text::find_invalid_utf8(text); bad != text.size()) {
        return err("Expedition CSV is not valid UTF-8: " + expedition_utf8_problem(text, bad));
    }
    std::optional<ExpeditionSignature> signature = detect_expedition_signature(text);
    if (!signature) return err(std::string("Expedition CSV signature not found."));
    // A log without a "!log=" line passes and is read with the legacy time base. One with the line
    // must say v3, which is why the mere presence of log_version selects v3 below.
    if (signature->log_version && *signature->log_version != "v3") {
        return err("Unsupported Expedition log version: " + *signature->log_version + ".");
    }
    ExpeditionParsedRows out;
    out.signature = std::move(*signature);
    const ExpeditionSignature& sig = out.signature;
    const bool v3 = sig.log_version.has_value();
    ExpeditionKeys& keys = out.keys;

    std::vector<uint32_t> header_keys;
    header_keys.reserve(sig.header_fields.size());
    // header_keys stays parallel to the columns, so a column index finds its key id. Columns whose
    // names reduce to the same key share an id.
    for (const std::string& field : sig.header_fields) {
        const std::string key = expedition_value_key(field);
        out.header_has_pitch = out.header_has_pitch || key == "pitch";
        out.header_has_heel = out.header_has_heel || key == "heel";
        header_keys.push_back(keys.id(key));
    }

    // Channel code to key id: the channel line's names (the built-in table's name winning for
    // its codes), else the built-in table.
    std::unordered_map<int64_t, std::string> channel_names;
    if (sig.keyed) {
        const std::vector<std::string> fields = split_csv_line(sig.channel_line);
        // Codes and names are paired by position. With the header "!Boat,Utc,BSP,Foo" and the
        // channel line "!boat,0,1,999", code 999 becomes "Foo" while code 1 takes its name from
        // the table. Fields that are not integers, such as the leading "!boat", are passed over.
        for (std::size_t i = 0; i < fields.size() && i < sig.header_fields.size(); ++i) {
            const std::optional<int64_t> code = text::parse_signed_decimal(trim_text(fields[i]));
            if (!code) continue;
            const std::string_view builtin = expedition_builtin_channel(*code);
            const std::string_view name = builtin.empty() ? std::string_view(sig.header_fields[i]) : builtin;
            if (trim_text(name).empty()) continue;
            channel_names[*code] = std::string(name);
        }
    }
    // Codes without a name are remembered too, as an empty optional, so a repeated unknown code
    // costs one lookup and its pairs are dropped.
    std::unordered_map<int64_t, std::optional<uint32_t>> code_keys;
    const auto key_of_code = [&](int64_t code) -> std::optional<uint32_t> {
        if (const auto found = code_keys.find(code); found != code_keys.end()) return found->second;
        std::optional<uint32_t> key;
        std::string_view name;
        if (!channel_names.empty()) {
            if (const auto named = channel_names.find(code); named != channel_names.end()) name = named->second;
        }
        if (name.empty()) name = expedition_builtin_channel(code);
        if (!name.empty()) key = keys.id(expedition_value_key(name));
        code_keys.emplace(code, key);
        return key;
    };
    // Returns the existing id when the header already has a column renamed to this key.
    const uint32_t utc_key = keys.id("expedition_utc");

    const TextLines lines(text);
    CsvFields fields;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = trim_text(lines[i]);
        // A header such as "Utc,..." has no leading "!", so it is recognised by comparing text;
        // repeats of it further down are dropped the same way.
        if (line.empty() || line.front() == '!' || line == sig.header_line || line == sig.channel_line ||
            line == sig.version_line) {
            continue;
        }
        fields.split(line, ',');
        if (fields.size() < 2) continue;
        // Counted before the time is parsed, so the total includes the rows skipped below, but not
        // lines with fewer than two fields.
        saturating_increment(out.source_data_rows);
        ExpeditionRow row;
        std::string_view time_text;
        if (sig.keyed) {
            const std::string_view boat = trim_text(fields[0]);
            // A blank boat id falls back to "0", the same id that flat rows get.
            row.boat_id = boat.empty() ? std::string("0") : std::string(boat);
            time_text = fields[1];
        } else {
            row.boat_id = "0";
            // A line too short to reach the time column leaves the time text empty.
            if (sig.utc_column < fields.size()) time_text = fields[sig.utc_column];
        }
        time_text = trim_text(time_text);
        const std::optional<double> time = expedition_time_ms(time_text, v3);
        if (!time) {
            saturating_increment(out.skipped_invalid_core_rows);
            continue;
        }
        row.time_ms = *time;
        row.values.reserve(sig.keyed ? fields.size() / 2 + 1 : fields.size());
        // Stores the number as written in the log, days or ticks, not the milliseconds of time_ms.
        // As a double it may lose the last digits of a tick count, and it is NaN when the text
        // does not parse as one.
        set_expedition_value(row, utc_key, expedition_double(time_text).value_or(std::numeric_limits<double>::quiet_NaN()));
        if (sig.keyed) {
            // Code and value pairs start at the third field. In "3,45000.5,1,6.2,51" boat 3 gets
            // 6.2 for code 1, and the trailing 51 is ignored because no value follows it.
            for (std::size_t p = 2; p + 1 < fields.size(); p += 2) {
                const std::optional<int64_t> code = text::parse_signed_decimal(trim_text(fields[p]));
                if (!code) continue;
                const std::optional<uint32_t> key = key_of_code(*code);
                if (!key) continue;
                const std::optional<double> value = expedition_double(trim_text(fields[p + 1]));
                if (!value) continue;
                set_expedition_value(row, *key, *value);
            }
        } else {
            // Stops at the shorter of header and line. An unreadable cell leaves its key absent
            // from the row rather than zero, and where two columns share a key the last readable
            // one wins.
            for (std::size_t c = 0; c < header_keys.size() && c < fields.size(); ++c) {
                const std::optional<double> value = expedition_double(trim_text(fields[c]));
                if (value) set_expedition_value(row, header_keys[c], *value);
            }
        }
        // Rows keep the order of the file; nothing here sorts them by time or groups them by boat.
        out.rows.push_back(std::move(row));
    }
    return out;
}

}  // namespace tillerwise::core::imports
