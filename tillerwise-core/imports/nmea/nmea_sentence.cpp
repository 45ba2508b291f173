/*
 * Reads one NMEA line into a typed sentence of optional values. read_nmea_line checks the frame
 * and the checksum, splits the data into fields, recognises the kind and lets read_fields fill in
 * what that kind offers. The field parsers return nothing for text they cannot use, so one bad
 * field does not cost the rest of the sentence. Views into the line are passed along without
 * copying, while the finished sentence holds plain numbers. A priority table, read through
 * nmea_field_priority, ranks the kinds that supply the same value.
 */
#include "imports/nmea/nmea_sentence.hpp"

#include "text/ascii.hpp"
#include "text/datetime_text.hpp"
#include "text/number_text.hpp"
#include "text/unicode.hpp"

#include <cmath>
#include <cstring>

namespace tillerwise::core::imports {

namespace {

// Most bytes of a log are printable ASCII, which no definition counts as white space.
bool is_plain_byte(char c) { return c > ' ' && c < 0x7F; }

std::string_view trim(std::string_view text) {
    // When both ends are plain there is nothing to remove, which spares most fields the Unicode
    // scan. Bytes from 0x80 up fail the plain test whether char is signed or not, and so take the
    // full path.
    if (text.empty() || (is_plain_byte(text.front()) && is_plain_byte(text.back()))) return text;
    return text::trim_unicode_whitespace(text);
}

std::string_view strip_quotes(std::string_view text) {
    text = trim(text);
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    // Trims again because blanks can sit inside the quotes: `" 12.5 "` becomes 12.5.
    return trim(text);
}

std::optional<double> finite_number(std::string_view text) {
    // An empty field means no value, which must stay distinct from 0. Infinities and NaN are
    // turned away below for the same reason: they would pass as readings.
    if (text.empty()) return std::nullopt;
    const auto value = text::parse_double(text);
    if (!value || !std::isfinite(*value)) return std::nullopt;
    return value;
}

// Brings a finite angle into the range from 0 up to but not including 360: 725 gives 5, and -10
// gives 350.
double wrapped_angle(double value) {
    double angle = std::fmod(value, 360.0);
    if (angle < 0) angle += 360.0;
    // A tiny negative remainder rounds up to 360 when shifted.
    if (angle >= 360.0) angle = 0.0;
    return angle;
}

std::optional<double> angle_field(std::optional<std::string_view> field) {
    if (!field) return std::nullopt;
    const auto value = finite_number(strip_quotes(*field));
    if (!value) return std::nullopt;
    return wrapped_angle(*value);
}

// A magnitude with its E or W letter, east positive; nothing without both.
std::optional<double> signed_east_field(std::optional<std::string_view> value,
                                        std::optional<std::string_view> letter);

// `upper` has to be a capital, since only the field's letter is converted before the comparison.
bool is_single_letter(std::optional<std::string_view> field, char upper) {
    if (!field) return false;
    const std::string_view text = trim(*field);
    return text.size() == 1 && text::to_upper_ascii(text[0]) == upper;
}

std::optional<char> single_upper_letter(std::optional<std::string_view> field) {
    if (!field) return std::nullopt;
    const std::string_view text = trim(*field);
    // Exactly one byte is accepted, so an empty field and a longer word both count as no letter.
    if (text.size() != 1) return std::nullopt;
    return text::to_upper_ascii(text[0]);
}

// The fields a reader looks at: MWD reads up to field 10.
constexpr std::size_t kMaxFields = 11;

// The fields are views into the line and hold only as long as its text does.
struct Fields {
    std::array<std::string_view, kMaxFields> items{};
    std::size_t count = 0;

    std::optional<std::string_view> operator[](std::size_t i) const {
        // Asking for a field past the end gives nothing, so the readers below can use fixed
        // positions on a short sentence without checking its length.
        if (i >= count) return std::nullopt;
        return items[i];
    }
};

// Empty fields are kept, because a value is known only by its position: "a,,b" gives three fields.
// Even empty data gives one field, so item 0 is always set. Reading stops at kMaxFields and the
// rest is ignored.
Fields split_fields(std::string_view data) {
    Fields out;
    std::size_t start = 0;
    while (out.count < kMaxFields) {
        const std::size_t comma = data.find(',', start);
        if (comma == std::string_view::npos) {
            out.items[out.count++] = trim(data.substr(start));
            break;
        }
        out.items[out.count++] = trim(data.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

std::optional<NmeaKind> kind_of(std::string_view address) {
    address = trim(address);
    // Only the last three characters decide the kind, in either case, so "GPRMC" and "GNRMC" are
    // both RMC whatever the talker prefix.
    if (address.size() < 3) return std::nullopt;
    char k[3];
    for (int i = 0; i < 3; ++i) k[i] = text::to_upper_ascii(address[address.size() - 3 + static_cast<std::size_t>(i)]);
    const std::string_view kind(k, 3);
    if (kind == "ZDA") return NmeaKind::zda;
    if (kind == "RMC") return NmeaKind::rmc;
    if (kind == "GGA") return NmeaKind::gga;
    if (kind == "GLL") return NmeaKind::gll;
    if (kind == "VTG") return NmeaKind::vtg;
    if (kind == "HDT") return NmeaKind::hdt;
    if (kind == "HDG") return NmeaKind::hdg;
    if (kind == "MWD") return NmeaKind::mwd;
    if (kind == "MWV") return NmeaKind::mwv;
    return std::nullopt;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    const char u = text::to_upper_ascii(c);
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    // -1 marks a character that is no hex digit; checksum_matches tests for it before it combines
    // the two halves.
    return -1;
}

// Length of the UTF-8 character that begins with `lead` (the text is well formed).
std::size_t utf8_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    // The tests run from the largest lead byte down, since each one would also accept the leads of
    // the longer characters.
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    return 2;
}

// Whether the two characters that open `text` are the checksum `computed`, or nothing when the
// text has fewer than two characters (no check).
std::optional<bool> checksum_matches(std::string_view text, uint8_t computed) {
    if (text.empty()) return std::nullopt;
    const std::size_t first = utf8_length(static_cast<unsigned char>(text[0]));
    // Zero or one character after the star counts as no checksum, and the caller then accepts the
    // line.
    if (first >= text.size()) return std::nullopt;
    // Two characters of which one is not ASCII do count as a checksum, but can never match.
    if (first != 1 || utf8_length(static_cast<unsigned char>(text[1])) != 1) return false;
    const int hi = hex_value(text[0]);
    const int lo = hex_value(text[1]);
    // Only the first two characters matter; text after them is ignored. "6A" gives (6 << 4) | 10,
    // which is 0x6A.
    return hi >= 0 && lo >= 0 && ((hi << 4) | lo) == computed;
}

uint8_t xor_bytes(std::string_view data) {
    // XOR does not depend on order, so eight bytes can be combined at a time and the eight lanes
    // folded together afterwards. The result is the same for either byte order, and the loop at
    // the end takes the up to seven bytes left over.
    uint64_t wide = 0;
    std::size_t i = 0;
    for (; i + 8 <= data.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, data.data() + i, 8);
        wide ^= word;
    }
    uint8_t out = 0;
    for (int shift = 0; shift < 64; shift += 8) out ^= static_cast<uint8_t>(wide >> shift);
    for (; i < data.size(); ++i) out ^= static_cast<uint8_t>(data[i]);
    return out;
}

std::optional<NmeaDate> checked_date(int64_t year, int64_t month, int64_t day) {
    // A date outside 1970 to 2100 is treated as no date, so it cannot become the log's current
    // day.
    if (month < 1 || month > 12 || year < 1970 || year > 2100 || day < 1 || day > 31) return std::nullopt;
    return NmeaDate{year, month, day};
}

std::optional<NmeaDate> zda_date(const Fields& f) {
    if (!f[2] || !f[3] || !f[4]) return std::nullopt;
    const auto day = text::parse_signed_decimal(*f[2]);
    const auto month = text::parse_signed_decimal(*f[3]);
    // The year is taken as written, with no century added: "94" falls below 1970 and the date is
    // refused.
    const auto year = text::parse_signed_decimal(*f[4]);
    if (!day || !month || !year) return std::nullopt;
    return checked_date(*year, *month, *day);
}

// The field is ddmmyy, six digits exactly: "230394" is 23 March 1994.
std::optional<NmeaDate> rmc_date(std::optional<std::string_view> field) {
    if (!field || field->size() != 6) return std::nullopt;
    for (const char c : *field) {
        if (!text::is_ascii_digit(c)) return std::nullopt;
    }
    const auto two = [&](std::size_t at) { return int64_t{((*field)[at] - '0') * 10 + ((*field)[at + 1] - '0')}; };
    const int64_t yy = two(4);
    // Years below 80 belong to the 2000s and the others to the 1900s, so 79 gives 2079 and 80
    // gives 1980.
    return checked_date(yy < 80 ? 2000 + yy : 1900 + yy, two(2), two(0));
}

std::optional<int64_t> time_field(std::optional<std::string_view> field) {
    if (!field) return std::nullopt;
    return parse_hhmmss_time_ms(*field);
}

std::optional<double> signed_east_field(std::optional<std::string_view> value,
                                        std::optional<std::string_view> letter) {
    if (!value) return std::nullopt;
    const auto magnitude = finite_number(strip_quotes(*value));
    // A magnitude above 180 is no usable angle to east or west and counts as missing.
    if (!magnitude || std::fabs(*magnitude) > 180.0) return std::nullopt;
    // A missing letter becomes '\0' and ends in the default case with no value. "3.1" with W gives
    // -3.1.
    switch (single_upper_letter(letter).value_or('\0')) {
        case 'E':
            return *magnitude;
        case 'W':
            return -*magnitude;
        default:
            return std::nullopt;
    }
}

void set(NmeaSentence& s, NmeaSlot slot, std::optional<double> value) {
    // A missing value leaves the slot untouched, so it stays absent and later merges skip it.
    if (value) s.values[static_cast<std::size_t>(slot)] = value;
}

// Expects four fields in a row from lat_at: latitude, its letter, longitude, its letter. Each half
// is set by itself, so one may be present without the other.
void read_position(NmeaSentence& s, const Fields& f, std::size_t lat_at) {
    set(s, NmeaSlot::lat, parse_nmea_coordinate(f[lat_at], f[lat_at + 1]));
    set(s, NmeaSlot::lon, parse_nmea_coordinate(f[lat_at + 2], f[lat_at + 3]));
}

// Each case uses the field positions of its own kind, where field 0 is the address. Slots that a
// kind does not supply stay empty.
void read_fields(NmeaSentence& s, const Fields& f) {
    switch (s.kind) {
        case NmeaKind::zda:
            s.time_of_day_ms = time_field(f[1]);
            s.date = zda_date(f);
            break;
        case NmeaKind::rmc:
            s.time_of_day_ms = time_field(f[1]);
            s.date = rmc_date(f[9]);
            // The position counts only with status A. Time, date, speed and course are read
            // whatever the status is, so such a sentence can still date the log.
            if (is_single_letter(f[2], 'A')) read_position(s, f, 3);
            set(s, NmeaSlot::sog, parse_nmea_speed_knots(f[7], std::string_view("N")));
            set(s, NmeaSlot::cog, angle_field(f[8]));
            break;
        case NmeaKind::gga: {
            s.time_of_day_ms = time_field(f[1]);
            // A missing or unreadable quality is treated like 0: the time is kept and the position
            // is not.
            const auto quality = f[6] ? finite_number(strip_quotes(*f[6])) : std::nullopt;
            if (quality && *quality > 0) read_position(s, f, 2);
            break;
        }
        case NmeaKind::gll:
            s.time_of_day_ms = time_field(f[5]);
            if (is_single_letter(f[6], 'A')) read_position(s, f, 1);
            break;
        case NmeaKind::vtg: {
            set(s, NmeaSlot::cog, angle_field(f[1]));
            // The speed of fields 5 and 6 is preferred; fields 7 and 8 are a fallback for when the
            // first number is missing. Each number is converted by its own unit letter.
            auto sog = parse_nmea_speed_knots(f[5], f[6]);
            if (!sog) sog = parse_nmea_speed_knots(f[7], f[8]);
            set(s, NmeaSlot::sog, sog);
            break;
        }
        case NmeaKind::hdt: {
            // Both heading slots get the same value, here and for HDG.
            const auto heading = angle_field(f[1]);
            set(s, NmeaSlot::heading, heading);
            set(s, NmeaSlot::heading_deg, heading);
            break;
        }
        case NmeaKind::hdg: {
            // The sensor's heading corrected by its deviation is the magnetic heading; the
            // variation is the declination that turns it into a true one.
            auto heading = angle_field(f[1]);
            // Without a usable deviation the heading is kept as it was read. The sum has to be
            // wrapped again: 358 with 5 E is 363 and becomes 3.
            if (const auto deviation = signed_east_field(f[2], f[3]); heading && deviation) {
                heading = wrapped_angle(*heading + *deviation);
            }
            set(s, NmeaSlot::heading, heading);
            set(s, NmeaSlot::heading_deg, heading);
            set(s, NmeaSlot::declination_deg, signed_east_field(f[4], f[5]));
            break;
        }
        case NmeaKind::mwd: {
            set(s, NmeaSlot::twd, angle_field(f[1]));
            set(s, NmeaSlot::twd_mag, angle_field(f[3]));
            std::optional<double> speed;
            // Tries the pairs 5 and 6, 7 and 8, 9 and 10, and stops at the first number that
            // parses. The last pair is what sets kMaxFields to 11.
            for (std::size_t at = 5; at <= 9 && !speed; at += 2) speed = parse_nmea_speed_knots(f[at], f[at + 1]);
            set(s, NmeaSlot::tws_kn, speed);
            break;
        }
        case NmeaKind::mwv:
            // Only relative wind with valid status is taken, because the two slots filled here are
            // for apparent wind; other references are left out.
            if (single_upper_letter(f[2]) == 'R' && single_upper_letter(f[5]) == 'A') {
                set(s, NmeaSlot::awa, angle_field(f[1]));
                set(s, NmeaSlot::aws_kn, parse_nmea_speed_knots(f[3], f[4]));
            }
            break;
    }
}

// Priorities by kind (rows) and slot (columns).
constexpr std::array<std::array<int8_t, kNmeaSlotCount>, kNmeaKindCount> kPriority = {{
    //  lat lon sog cog hdg hdd twd twm tws awa aws dec
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // ZDA
    {3, 3, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0},  // RMC
    {2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // GGA
    {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // GLL
    {0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0},  // VTG
    {0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 0, 0},  // HDT
    {0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 1},  // HDG
    {0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0},  // MWD
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0},  // MWV
}};

}  // namespace

std::string_view nmea_kind_text(NmeaKind kind) {
    // The texts must stand in the order of the NmeaKind values, both for the index below and for
    // the lookup by name in nmea_field_priority.
    static constexpr std::array<std::string_view, kNmeaKindCount> kTexts = {"ZDA", "RMC", "GGA", "GLL", "VTG",
                                                                            "HDT", "HDG", "MWD", "MWV"};
    return kTexts[static_cast<std::size_t>(kind)];
}

NmeaLine read_nmea_line(std::string_view line) {
    NmeaLine out;
    line = trim(line);
    // A blank line leaves with the outcome that a new NmeaLine starts with.
    if (line.empty()) return out;
    // Set ahead of the frame checks so that each early return below reports a malformed line
    // unless it says otherwise.
    out.outcome = NmeaLineOutcome::malformed;
    if (line.front() != '$' && line.front() != '!') return out;
    const std::string_view body = line.substr(1);
    std::string_view data = body;
    const std::size_t star = body.find('*');
    if (star == 0) return out;
    if (star != std::string_view::npos) {
        data = body.substr(0, star);
        // The checksum covers the bytes between the opening sign and the star, untrimmed, so it
        // has to be computed before the fields are split and trimmed.
        const auto matches = checksum_matches(trim(body.substr(star + 1)), xor_bytes(data));
        // Only a checksum that is present and wrong rejects the line. A line with no star, or with
        // too little after it, goes on unchecked.
        if (matches && !*matches) {
            out.outcome = NmeaLineOutcome::checksum_failure;
            return out;
        }
    } else if (body.empty()) {
        return out;
    }
    const Fields fields = split_fields(data);
    const auto kind = kind_of(fields.items[0]);
    if (!kind) {
        out.outcome = NmeaLineOutcome::unsupported;
        return out;
    }
    // From here the line counts as a sentence even if none of its fields can be read; the values
    // then simply stay empty.
    out.outcome = NmeaLineOutcome::sentence;
    out.sentence.kind = *kind;
    // These three kinds can start a row that sentences without a time join later, provided that
    // they carry a time themselves.
    out.sentence.is_fix = *kind == NmeaKind::rmc || *kind == NmeaKind::gga || *kind == NmeaKind::gll;
    read_fields(out.sentence, fields);
    return out;
}

std::optional<double> parse_nmea_coordinate(std::optional<std::string_view> value,
                                            std::optional<std::string_view> hemisphere) {
    if (!value || !hemisphere) return std::nullopt;
    const std::string_view text = trim(*value);
    const std::size_t dot = text.find('.');
    // The dot marks where the minutes begin, two digits before it, so a value without a dot cannot
    // be split and is refused.
    if (dot == std::string_view::npos || dot < 2) return std::nullopt;
    // "4807.038" splits into 48 degrees and 07.038 minutes, which gives 48.1173. "07.038" leaves
    // no text for the degrees and yields nothing.
    const auto degrees = finite_number(text.substr(0, dot - 2));
    const auto minutes = finite_number(text.substr(dot - 2));
    if (!degrees || !minutes) return std::nullopt;
    const auto letter = single_upper_letter(hemisphere);
    if (!letter) return std::nullopt;
    // The range is not checked here; collect_nmea_output_rows drops positions that lie outside it.
    const double result = *degrees + *minutes / 60.0;
    switch (*letter) {
        case 'N':
        case 'E':
            return result;
        case 'S':
        case 'W':
            return -result;
        default:
            return std::nullopt;
    }
}

std::optional<double> parse_nmea_speed_knots(std::optional<std::string_view> value,
                                             std::optional<std::string_view> unit) {
    if (!value) return std::nullopt;
    const auto speed = finite_number(trim(*value));
    if (!speed) return std::nullopt;
    // M stands for metres per second, S for statute miles per hour and K for kilometres per hour,
    // so 10 with M gives 19.4384 knots. Any other letter, or none, leaves the number as knots.
    switch (single_upper_letter(unit).value_or('\0')) {
        case 'M':
            return *speed * 1.94384;
        case 'S':
            return *speed * 0.868976;
        case 'K':
            return *speed * 0.539957;
        default:
            return speed;
    }
}

std::optional<int64_t> parse_hhmmss_time_ms(std::string_view text) {
    text = trim(text);
    if (text.size() < 6) return std::nullopt;
    // Only the first six characters must be digits. What follows is not checked apart from a
    // fraction after a dot, so "123519Z" reads as 12:35:19.
    for (std::size_t i = 0; i < 6; ++i) {
        if (!text::is_ascii_digit(text[i])) return std::nullopt;
    }
    const auto two = [&](std::size_t at) { return int64_t{(text[at] - '0') * 10 + (text[at + 1] - '0')}; };
    const int64_t hh = two(0);
    const int64_t mm = two(2);
    const int64_t ss = two(4);
    // Second 60 is allowed for a leap second. "235960" therefore gives 86'400'000, one more than
    // the last millisecond of an ordinary day.
    if (hh > 23 || mm > 59 || ss > 60) return std::nullopt;
    int64_t millis = 0;
    const std::size_t dot = text.find('.');
    if (dot != std::string_view::npos) {
        // Up to three digits, padded on the right; anything else (a sign included) counts 0.
        const std::string_view fraction = text.substr(dot + 1, 3);
        int64_t digits = 0;
        bool ok = true;
        for (const char c : fraction) {
            if (!text::is_ascii_digit(c)) {
                ok = false;
                break;
            }
            digits = digits * 10 + (c - '0');
        }
        // Padding gives each digit its place value: ".25" reads as 25 and becomes 250 ms, while
        // ".1239" is cut to 123 ms.
        for (std::size_t i = fraction.size(); i < 3; ++i) digits *= 10;
        millis = ok ? digits : 0;
    }
    return hh * 3'600'000 + mm * 60'000 + ss * 1'000 + millis;
}

int32_t nmea_field_priority(NmeaSlot slot, NmeaKind kind) {
    // The table is indexed by kind first and slot second, the reverse of the parameter order. A
    // higher number wins: for latitude RMC has 3, GGA 2 and GLL 1.
    return kPriority[static_cast<std::size_t>(kind)][static_cast<std::size_t>(slot)];
}

// Looks up by text: the kind in either case, the slot key exactly. An unknown kind or slot gives
// 0, the same as a kind that does not supply the slot.
int32_t nmea_field_priority(std::string_view slot_key, std::string_view kind) {
    if (kind.size() != 3) return 0;
    for (std::size_t k = 0; k < kNmeaKindCount; ++k) {
        if (!text::equals_ascii_ignoring_case(nmea_kind_text(static_cast<NmeaKind>(k)), kind)) continue;
        for (std::size_t s = 0; s < kNmeaSlotCount; ++s) {
            if (kNmeaSlotKeys[s] == slot_key) return kPriority[k][s];
        }
    }
    return 0;
}

}  // namespace tillerwise::core::imports
