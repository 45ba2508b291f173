// NMEA 0183 reader: one line to one sentence, and sentences joined into the rows of a log
// (dates, pending rows, priorities and carried values, output rows, result and bad input).

#include "base/le_bytes.hpp"
#include "imports/nmea/nmea_import.hpp"
#include "imports/nmea/nmea_sentence.hpp"
#include "imports/parser_dispatch.hpp"
#include "imports/source_import.hpp"

#include "contract_outcome.hpp"
#include "json/writer.hpp"
#include "sw2_v4/file.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace tillerwise::core::imports {
namespace {

using json::Value;
using testing::parse_or_die;

std::vector<uint8_t> nmea_bytes_of(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// A missing key reads as "<absent>", which JSON text cannot produce, so a test can tell a key that
// was removed from one holding null or an empty string. String values come back as JSON, with
// their quotes.
std::string nmea_meta_text(const Value& object, std::string_view key) {
    const Value* v = object.find(key);
    return v == nullptr ? "<absent>" : json::to_text(*v);
}

// "$" + body + "*" + its checksum.
std::string nmea(std::string_view body) {
    // The checksum is the exclusive-or of the bytes between "$" and "*", neither of them included.
    // That is why a caller can swap the leading "$" for "!" and still have a valid line.
    uint8_t sum = 0;
    for (const char c : body) sum ^= static_cast<uint8_t>(c);
    // Room for "*", two hexadecimal digits and the closing zero byte. The %02X below keeps a
    // leading zero, so ten is written 0A and not A.
    char tail[4];
    std::snprintf(tail, sizeof tail, "*%02X", sum);
    return "$" + std::string(body) + tail;
}

// The last line ends in a newline too, so results can be joined directly with further text.
std::string lines(std::initializer_list<std::string_view> bodies) {
    std::string out;
    for (const std::string_view body : bodies) out += nmea(body) + "\n";
    return out;
}

// A wrong outcome is recorded without stopping the test, and the sentence is still returned.
// Callers that dereference a slot therefore rely on the line being readable.
NmeaSentence sentence_of(std::string_view line) {
    NmeaLine read = read_nmea_line(line);
    EXPECT_EQ(read.outcome, NmeaLineOutcome::sentence) << line;
    return read.sentence;
}

// The checksum is written out here and not computed by nmea(), so the reader is also checked
// against a value that does not come from this file's own helper.
const std::string kRmc = "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A";

// ---------------------------------------------------------------------------------------------
// Sentence reading

TEST(NmeaSentence, RmcFieldsAndChecksumForms) {
    const NmeaSentence s = sentence_of(kRmc);
    EXPECT_EQ(s.kind, NmeaKind::rmc);
    EXPECT_TRUE(s.is_fix);
    // 12:35:19 is 12 x 3600 + 35 x 60 + 19 = 45,319 seconds of the day.
    EXPECT_EQ(s.time_of_day_ms, 45'319'000);
    EXPECT_EQ(s.date, (NmeaDate{1994, 3, 23}));
    // Coordinates are degrees and minutes run together: 4807.038 is 48 degrees and 7.038 minutes,
    // and 7.038 / 60 = 0.1173. In the same way 01131.000 is 11 + 31 / 60.
    EXPECT_NEAR(*s.value(NmeaSlot::lat), 48.1173, 1e-12);
    EXPECT_NEAR(*s.value(NmeaSlot::lon), 11.516666666666667, 1e-12);
    EXPECT_EQ(*s.value(NmeaSlot::sog), 22.4);
    EXPECT_EQ(*s.value(NmeaSlot::cog), 84.4);
    EXPECT_FALSE(s.value(NmeaSlot::heading));

    // Drops the two digits but keeps the "*", so each line below supplies its own checksum text.
    const std::string body = kRmc.substr(0, kRmc.size() - 2);
    EXPECT_EQ(read_nmea_line(body + "6a").outcome, NmeaLineOutcome::sentence);
    EXPECT_EQ(read_nmea_line(body + "6B").outcome, NmeaLineOutcome::checksum_failure);
    // A checksum is compared once two characters follow the "*"; with fewer the line is accepted
    // as it stands. The count is of characters, not bytes: the two bytes C3 A9 are one character
    // and pass, while one more letter makes two characters that do not match.
    EXPECT_EQ(read_nmea_line(body).outcome, NmeaLineOutcome::sentence);           // nothing after "*"
    EXPECT_EQ(read_nmea_line(body + "6").outcome, NmeaLineOutcome::sentence);     // one character
    EXPECT_EQ(read_nmea_line(body + " 6A \r").outcome, NmeaLineOutcome::sentence);  // trimmed
    EXPECT_EQ(read_nmea_line(body + "\xC3\xA9").outcome, NmeaLineOutcome::sentence);  // one character
    EXPECT_EQ(read_nmea_line(body + "\xC3\xA9x").outcome, NmeaLineOutcome::checksum_failure);
    // The checksum of a data part whose exclusive-or is ten is written 0A.
    EXPECT_EQ(nmea("\x0A").substr(2), "*0A");
    // The outcome is unsupported rather than checksum_failure, which shows that 0A was accepted as
    // the checksum of this data part. On the next line the single "a" is too short to be compared.
    EXPECT_EQ(read_nmea_line("$\x0A*0A").outcome, NmeaLineOutcome::unsupported);
    EXPECT_EQ(read_nmea_line("$\x0A*a").outcome, NmeaLineOutcome::unsupported);
}

TEST(NmeaSentence, LineOutcomes) {
    struct Case {
        std::string line;
        NmeaLineOutcome outcome;
    };
    // The kind is taken from the end of the first field, in any letter case and with spaces
    // trimmed: "RMC" without a talker, "IIrmc" and " XXHDT " all read. "GP" is too short to name a
    // kind and "GPXDT" names an unknown one, which makes them unsupported. Malformed is for lines
    // with no start character or with nothing between it and the checksum.
    const std::vector<Case> cases = {
        {"", NmeaLineOutcome::blank},
        {" \t\xE2\x80\x83", NmeaLineOutcome::blank},  // em space
        {"$", NmeaLineOutcome::malformed},
        {"!", NmeaLineOutcome::malformed},
        {"$*00", NmeaLineOutcome::malformed},
        {"GPRMC,123519,A", NmeaLineOutcome::malformed},
        {"garbage \xEF\xBF\xBD line", NmeaLineOutcome::malformed},
        {nmea("PGRMZ,246,f,3"), NmeaLineOutcome::unsupported},
        {"!" + nmea("AIVDM,1,1,,A,13aG?P0P00PD;88MD5MTDww@2<0L,0").substr(1), NmeaLineOutcome::unsupported},
        {nmea("GP"), NmeaLineOutcome::unsupported},
        {nmea("RMC"), NmeaLineOutcome::sentence},
        {nmea("IIrmc,"), NmeaLineOutcome::sentence},
        {nmea(" XXHDT ,12"), NmeaLineOutcome::sentence},
        {nmea("GPXDT,12"), NmeaLineOutcome::unsupported},
        {nmea("GP\xC3\xA9"), NmeaLineOutcome::unsupported},
    };
    for (const Case& c : cases) EXPECT_EQ(read_nmea_line(c.line).outcome, c.outcome) << c.line;
}

TEST(NmeaSentence, KindsAndTheirFields) {
    // GGA: position only with a fix quality above 0.
    NmeaSentence gga = sentence_of(nmea("GPGGA,123519.5,4807.038,S,01131.000,W,1,08,0.9,545.4,M,46.9,M,,"));
    // The fraction of the seconds is kept as milliseconds: 45,319 s and .5 give 45,319,500. South
    // and west turn the coordinates negative.
    EXPECT_EQ(gga.time_of_day_ms, 45'319'500);
    EXPECT_NEAR(*gga.value(NmeaSlot::lat), -48.1173, 1e-12);
    EXPECT_NEAR(*gga.value(NmeaSlot::lon), -11.516666666666667, 1e-12);
    // Fix quality 0 withholds the position but not the time, so the sentence can still mark a
    // moment in the log. A quality that is not a number, as in the third sentence, withholds the
    // position too.
    gga = sentence_of(nmea("GPGGA,123519,4807.038,N,01131.000,E,0,08,0.9,545.4,M,46.9,M,,"));
    EXPECT_EQ(gga.time_of_day_ms, 45'319'000);
    EXPECT_FALSE(gga.value(NmeaSlot::lat));
    EXPECT_FALSE(sentence_of(nmea("GPGGA,123519,4807.038,N,01131.000,E,x,08")).value(NmeaSlot::lat));

    // RMC with status V keeps time, date, speed and course.
    const NmeaSentence void_rmc = sentence_of(nmea("GPRMC,123519,V,4807.038,N,01131.000,E,022.4,-10,230394,,"));
    EXPECT_EQ(void_rmc.time_of_day_ms, 45'319'000);
    EXPECT_TRUE(void_rmc.date);
    EXPECT_FALSE(void_rmc.value(NmeaSlot::lat));
    EXPECT_EQ(*void_rmc.value(NmeaSlot::sog), 22.4);
    // Directions are brought into [0, 360), so a course of -10 becomes 350.
    EXPECT_EQ(*void_rmc.value(NmeaSlot::cog), 350.0);
    // A bad date leaves the rest.
    const NmeaSentence bad_date = sentence_of(nmea("GPRMC,123519,a,4807.038,N,01131.000,E,1,2,2303941,,"));
    // The date has seven digits where six are expected. The position still reads, with the status
    // given as a small "a".
    EXPECT_FALSE(bad_date.date);
    EXPECT_TRUE(bad_date.value(NmeaSlot::lat));

    // GLL: time from field 5, position with status A.
    const NmeaSentence gll = sentence_of(nmea("GPGLL,4916.45,N,12311.12,W,225444,A,"));
    // 22:54:44 is 22 x 3600 + 54 x 60 + 44 = 82,484 seconds.
    EXPECT_EQ(gll.time_of_day_ms, 82'484'000);
    EXPECT_NEAR(*gll.value(NmeaSlot::lat), 49.274166666666666, 1e-12);
    EXPECT_TRUE(gll.is_fix);
    // This sentence ends before field 5. The missing field gives an empty time and is not an
    // error.
    EXPECT_FALSE(sentence_of(nmea("GPGLL,4916.45,N,12311.12,W")).time_of_day_ms);

    // VTG: the unit letter after a value decides; the second pair when the first is empty.
    const NmeaSentence vtg_kmh = sentence_of(nmea("GPVTG,054.7,T,034.4,M,,N,010.2,K"));
    // The course is the true one, 54.7, not the magnetic 034.4 beside it. The knots field is
    // empty, so the speed comes from the km/h pair: 10.2 x 0.539957 is about 5.51 knots.
    EXPECT_EQ(*vtg_kmh.value(NmeaSlot::cog), 54.7);
    EXPECT_DOUBLE_EQ(*vtg_kmh.value(NmeaSlot::sog), 10.2 * 0.539957);
    // Here the first pair has a value and wins over the km/h pair. Its letter M means metres per
    // second, although the position in the sentence is the one used for knots: 3.0 x 1.94384 =
    // 5.83152.
    EXPECT_DOUBLE_EQ(*sentence_of(nmea("GPVTG,054.7,T,,M,3.0,M,010.2,K")).value(NmeaSlot::sog), 3.0 * 1.94384);
    EXPECT_FALSE(sentence_of(nmea("GPVTG,,T")).is_fix);

    // HDT / HDG: one heading in two slots, reduced into [0, 360).
    const NmeaSentence hdt = sentence_of(nmea("HEHDT,360,T"));
    // The upper end of the range is excluded, so 360 is stored as 0.
    EXPECT_EQ(*hdt.value(NmeaSlot::heading), 0.0);
    EXPECT_EQ(*hdt.value(NmeaSlot::heading_deg), 0.0);
    // Quotes around a field are removed before the number is read, and -90.5 + 360 = 269.5.
    EXPECT_EQ(*sentence_of(nmea("IIHDG,\"-90.5\",,,,")).value(NmeaSlot::heading), 269.5);
    EXPECT_FALSE(sentence_of(nmea("IIHDG,266,,,,")).value(NmeaSlot::declination_deg));
    EXPECT_FALSE(hdt.value(NmeaSlot::declination_deg));
    // HDG with deviation and variation: the magnetic heading (sensor + deviation, east positive)
    // and the variation as the declination; a letter missing leaves the field out.
    const NmeaSentence hdg = sentence_of(nmea("IIHDG,358,3.5,E,01,W"));
    // 358 + 3.5 = 361.5, which is reduced to 1.5 after the deviation is added. A west variation of
    // 1 becomes a declination of -1.
    EXPECT_DOUBLE_EQ(*hdg.value(NmeaSlot::heading), 1.5);
    EXPECT_DOUBLE_EQ(*hdg.value(NmeaSlot::heading_deg), 1.5);
    EXPECT_EQ(*hdg.value(NmeaSlot::declination_deg), -1.0);
    const NmeaSentence hdg_east = sentence_of(nmea("IIHDG,266,2,W,01,E"));
    // A west deviation is subtracted: 266 - 2 = 264.
    EXPECT_EQ(*hdg_east.value(NmeaSlot::heading), 264.0);
    EXPECT_EQ(*hdg_east.value(NmeaSlot::declination_deg), 1.0);
    // Without its E or W the sign of the deviation is unknown, so the sensor's 266 is kept
    // unchanged instead of being corrected by a guess.
    EXPECT_EQ(*sentence_of(nmea("IIHDG,266,2,,01,")).value(NmeaSlot::heading), 266.0);
    EXPECT_FALSE(sentence_of(nmea("IIHDG,266,2,,01,")).value(NmeaSlot::declination_deg));

    // MWD: true and magnetic direction, the first speed pair that reads.
    const NmeaSentence mwd = sentence_of(nmea("WIMWD,270.0,T,268.0,M,,N,5.0,M"));
    // The knots value is empty, so the speed is read from the metres per second pair behind it:
    // 5.0 x 1.94384 = 9.7192 knots.
    EXPECT_EQ(*mwd.value(NmeaSlot::twd), 270.0);
    EXPECT_EQ(*mwd.value(NmeaSlot::twd_mag), 268.0);
    EXPECT_DOUBLE_EQ(*mwd.value(NmeaSlot::tws_kn), 5.0 * 1.94384);

    // MWV: relative reference with valid status only.
    const NmeaSentence mwv = sentence_of(nmea("IIMWV,-45,r,12.5,N,a"));
    // The reference and status letters are accepted in small letters, and -45 becomes 315.
    EXPECT_EQ(*mwv.value(NmeaSlot::awa), 315.0);
    EXPECT_EQ(*mwv.value(NmeaSlot::aws_kn), 12.5);
    const NmeaSentence true_mwv = sentence_of(nmea("IIMWV,045,T,12.5,N,A"));
    // Reference T is a true wind angle. Storing it in the apparent wind slot would mix two
    // quantities in one column, so the slot stays empty.
    EXPECT_FALSE(true_mwv.value(NmeaSlot::awa));
    EXPECT_FALSE(sentence_of(nmea("IIMWV,045,R,12.5,N,V")).value(NmeaSlot::awa));

    // ZDA: date from day, month, year.
    const NmeaSentence zda = sentence_of(nmea("GPZDA,201530.00,04,07,2002,00,00"));
    EXPECT_EQ(zda.date, (NmeaDate{2002, 7, 4}));
    EXPECT_EQ(zda.time_of_day_ms, 72'930'000);
    // Month 13, the year 1969 and a day that is not a number each leave the date empty, while
    // sentence_of still expects the line to read as a sentence.
    EXPECT_FALSE(sentence_of(nmea("GPZDA,201530.00,04,13,2002")).date);
    EXPECT_FALSE(sentence_of(nmea("GPZDA,201530.00,04,07,1969")).date);
    EXPECT_FALSE(sentence_of(nmea("GPZDA,201530.00,4a,07,2002")).date);
}

TEST(NmeaSentence, NumberFieldHelpers) {
    using O = std::optional<std::string_view>;
    EXPECT_NEAR(*parse_nmea_coordinate(O("4807.038"), O("n")), 48.1173, 1e-12);
    EXPECT_NEAR(*parse_nmea_coordinate(O("01131.000"), O(" W ")), -11.516666666666667, 1e-12);
    // The last two digits before the point are the minutes and the digits in front of them the
    // degrees. "4807" has no point to count back from and "07.5" leaves nothing for the degrees,
    // so both are refused. The hemisphere must be one letter of N, S, E or W, trimmed and in any
    // case.
    EXPECT_FALSE(parse_nmea_coordinate(O("4807"), O("N")));
    EXPECT_FALSE(parse_nmea_coordinate(O("07.5"), O("N")));  // no degrees
    EXPECT_FALSE(parse_nmea_coordinate(O("4807.038"), O("NE")));
    EXPECT_FALSE(parse_nmea_coordinate(O("4807.038"), O("X")));
    EXPECT_FALSE(parse_nmea_coordinate(O("4807.038"), std::nullopt));
    EXPECT_FALSE(parse_nmea_coordinate(O("48x7.038"), O("N")));

    EXPECT_EQ(*parse_nmea_speed_knots(O("5"), O("n")), 5.0);
    // S stands for statute miles per hour: 5 x 0.868976 = 4.34488 knots. A unit that is not
    // recognised, such as "KM", or a missing unit leaves the number as knots.
    EXPECT_DOUBLE_EQ(*parse_nmea_speed_knots(O("5"), O("S")), 5 * 0.868976);
    EXPECT_EQ(*parse_nmea_speed_knots(O("5"), O("KM")), 5.0);
    EXPECT_EQ(*parse_nmea_speed_knots(O("5"), std::nullopt), 5.0);
    EXPECT_FALSE(parse_nmea_speed_knots(O(""), O("N")));
    // A number too large for a double is refused, so no infinite speed reaches a column.
    EXPECT_FALSE(parse_nmea_speed_knots(O("1e999"), O("N")));

    struct TimeCase {
        std::string_view text;
        std::optional<int64_t> ms;
    };
    // Second 60 is allowed for leap seconds, so 235960 is 86,399 + 1 = 86,400 seconds, one past
    // the last ordinary time of day. Hour 24 and minute 60 are refused. The first six characters
    // must be digits; what stands between them and the point is ignored, as in "123519x.25". A
    // fraction that is not digits counts as zero, and a long one is kept to the millisecond.
    const std::vector<TimeCase> times = {
        {"235960", 86'400'000}, {"240000", std::nullopt}, {"12345", std::nullopt}, {"1234a6", std::nullopt},
        {"126000", std::nullopt}, {"123519.5", 45'319'500}, {"123519.05", 45'319'050},
        {"123519.123456", 45'319'123}, {"123519.", 45'319'000}, {"123519x.25", 45'319'250},
        {"123519.-5", 45'319'000}, {" 000000 ", 0},
    };
    for (const TimeCase& c : times) EXPECT_EQ(parse_hhmmss_time_ms(c.text), c.ms) << c.text;

    // RMC years 79 and 80 and a 31 February.
    EXPECT_EQ(sentence_of(nmea("GPRMC,000000,V,,,,,,,010179")).date, (NmeaDate{2079, 1, 1}));
    EXPECT_EQ(sentence_of(nmea("GPRMC,000000,V,,,,,,,010180")).date, (NmeaDate{1980, 1, 1}));
    // The day is not checked against the length of its month here, so 31 February comes out as
    // written.
    EXPECT_EQ(sentence_of(nmea("GPRMC,000000,V,,,,,,,310294")).date, (NmeaDate{1994, 2, 31}));
}

TEST(NmeaSentence, FieldPriorities) {
    // A higher number wins when several sentences supply the same field, and 0 means that the
    // sentence does not supply it. The sentence name matches in any letter case, the field name
    // exactly: "Lat" gives 0.
    EXPECT_EQ(nmea_field_priority("lat", "rmc"), 3);
    EXPECT_EQ(nmea_field_priority("lat", "GGA"), 2);
    EXPECT_EQ(nmea_field_priority("lon", "Gll"), 1);
    EXPECT_EQ(nmea_field_priority("sog", "rmc"), 2);
    EXPECT_EQ(nmea_field_priority("cog", "vtg"), 1);
    EXPECT_EQ(nmea_field_priority("heading_deg", "hdt"), 2);
    EXPECT_EQ(nmea_field_priority("heading", "hdg"), 1);
    EXPECT_EQ(nmea_field_priority("declination_deg", "hdg"), 1);
    EXPECT_EQ(nmea_field_priority("declination_deg", "rmc"), 0);
    EXPECT_EQ(nmea_field_priority("twd_mag", "mwd"), 1);
    EXPECT_EQ(nmea_field_priority("aws_kn", "mwv"), 1);
    EXPECT_EQ(nmea_field_priority("heading", "rmc"), 0);
    EXPECT_EQ(nmea_field_priority("lat", "xyz"), 0);
    EXPECT_EQ(nmea_field_priority("Lat", "rmc"), 0);
}

// ---------------------------------------------------------------------------------------------
// Log assembly

struct Log {
    // The time and position columns decoded from little-endian bytes. Index i is the same row in
    // all three vectors and in the value columns of the result.
    std::vector<int64_t> ts;
    std::vector<double> lat, lon;
    NativeImportParseResult result;

    // A column that does not exist and a NaN cell both come back empty, so a test that needs to
    // tell them apart has to look at the column keys. The row must be below the row count, because
    // the read is dereferenced unchecked.
    std::optional<float> value(std::string_view key, std::size_t row) const {
        for (const auto& column : result.value_columns) {
            if (column.key == key) {
                const float v = *read_le<float>(column.bytes, row);
                if (std::isnan(v)) return std::nullopt;
                return v;
            }
        }
        return std::nullopt;
    }
};

// ASSERT macros need a function returning void, so a failed parse is recorded with EXPECT and an
// empty Log is returned. Tests that index into the rows check the size or compare the times first
// where a failure should stop there.
Log import(std::string_view text, std::optional<Value> patch = std::nullopt) {
    auto r = parse_nmea_import(nmea_bytes_of(text), "log.nmea", std::move(patch));
    EXPECT_TRUE(r) << r.error();
    Log log;
    if (!r) return log;
    for (uint32_t i = 0; i < r->row_count; ++i) {
        // Times are stored as doubles. Milliseconds since the epoch are far below 2^53, so the
        // cast back to an integer is exact.
        log.ts.push_back(static_cast<int64_t>(*read_le<double>(r->core_columns.ts, i)));
        log.lat.push_back(*read_le<double>(r->core_columns.lat, i));
        log.lon.push_back(*read_le<double>(r->core_columns.lon, i));
    }
    // The move has to come after the loop, which still reads the core columns through r.
    log.result = std::move(*r);
    return log;
}

// Success gives "ok" and not an empty string, so a comparison with an expected message shows
// plainly that the parse went through.
std::string import_error(std::string_view text) {
    auto r = parse_nmea_import(nmea_bytes_of(text), "log.nmea", std::nullopt);
    return r ? std::string("ok") : r.error();
}

constexpr int64_t kDay19940323 = 764'380'800'000;  // 1994-03-23T00:00:00Z

TEST(NmeaLog, GgaOnlyHasNoDateAndFails) {
    // The two GGA sentences read well and are counted, but their rows wait for a date that does
    // not come, so no row is left. The "*00" line counts as a bad checksum and "noise" as
    // malformed.
    EXPECT_EQ(import_error(lines({"GPGGA,120000,4807.0,N,01131.0,E,1", "GPGGA,120001,4807.0,N,01131.0,E,1"}) +
                           "$GPGGA,1*00\nnoise\n"),
              "NMEA has no valid rows: parsed sentences=2, invalid checksums=1, malformed lines=1.");
    EXPECT_EQ(import_error(""), "NMEA import bytes are empty.");
}

TEST(NmeaLog, PendingRowsTakeTheFirstDateAndMidnightSteps) {
    // The RMC dates both waiting rows, and the output is sorted by time and not by arrival. The
    // second sentence, one second earlier, therefore becomes row 0 with latitude 48 + 8 / 60.
    Log log = import(lines({"GPGGA,120001,4807.0,N,01131.0,E,1", "GPGGA,120000,4808.0,N,01131.0,E,1",
                            "GPRMC,120002,A,4809.0,N,01131.0,E,5,90,230394"}));
    EXPECT_EQ(log.ts, (std::vector<int64_t>{kDay19940323 + 43'200'000, kDay19940323 + 43'201'000,
                                            kDay19940323 + 43'202'000}));
    EXPECT_NEAR(log.lat[0], 48 + 8.0 / 60, 1e-12);

    // From 23:59:59 to 00:00:01 the clock falls by almost a day, which is taken as midnight: the
    // row lands at 86,401 seconds after the start of the RMC's day. The 11:00:00 fix then stays on
    // that new day.
    log = import(lines({"GPRMC,235959,A,4809.0,N,01131.0,E,5,90,230394", "GPGGA,000001,4807.0,N,01131.0,E,1",
                        "GPGGA,110000,4807.0,N,01131.0,E,1"}));
    EXPECT_EQ(log.ts, (std::vector<int64_t>{kDay19940323 + 86'399'000, kDay19940323 + 86'401'000,
                                            kDay19940323 + 86'400'000 + 39'600'000}));
    // A step back of one hour is not a midnight. The row keeps the RMC's date and is sorted in
    // front of it.
    log = import(lines({"GPRMC,120000,A,4809.0,N,01131.0,E,5,90,230394", "GPGGA,110000,4807.0,N,01131.0,E,1"}));
    EXPECT_EQ(log.ts, (std::vector<int64_t>{kDay19940323 + 39'600'000, kDay19940323 + 43'200'000}));

    // A dated ZDA dates the rows before it; its own row has no position and is dropped.
    log = import(lines({"GPGGA,120000,4807.0,N,01131.0,E,1", "GPZDA,120001,23,03,1994,,",
                        "GPGGA,120002,4807.0,N,01131.0,E,1"}));
    EXPECT_EQ(log.ts, (std::vector<int64_t>{kDay19940323 + 43'200'000, kDay19940323 + 43'202'000}));
    // A ZDA at the time of a fix shares its row.
    log = import(lines({"GPZDA,120001,23,03,1994,,", "GPGLL,4807.0,N,01131.0,E,120001,A"}));
    EXPECT_EQ(log.ts, (std::vector<int64_t>{kDay19940323 + 43'201'000}));
}

TEST(NmeaLog, PositionPriorityWithinOneRow) {
    // Both orders must give the RMC position, so the kind of sentence decides and not the arrival.
    // In the second order the GLL and GGA rows are still undated when the RMC comes, so their
    // waiting row must also be joined with the dated one.
    for (const bool rmc_first : {true, false}) {
        const std::string rmc = nmea("GPRMC,120000,A,4809.0,N,01131.0,E,5,90,230394") + "\n";
        const std::string gga = nmea("GPGGA,120000,4807.0,N,01130.0,E,1") + "\n";
        const std::string gll = nmea("GPGLL,4801.0,N,01101.0,E,120000,A") + "\n";
        const Log log = import(rmc_first ? rmc + gga + gll : gll + gga + rmc);
        ASSERT_EQ(log.ts.size(), 1u);
        EXPECT_NEAR(log.lat[0], 48.15, 1e-12) << rmc_first;
        EXPECT_NEAR(log.lon[0], 11 + 31.0 / 60, 1e-12) << rmc_first;
    }
    // GGA beats GLL.
    const Log log = import(lines({"GPGGA,120000,4807.0,N,01130.0,E,1", "GPGLL,4801.0,N,01101.0,E,120000,A",
                                  "GPRMC,120001,V,,,,,5,90,230394"}));
    EXPECT_NEAR(log.lat[0], 48 + 7.0 / 60, 1e-12);
}

TEST(NmeaLog, UntimedSentencesFoldIntoTheLatestFixAndCarryOn) {
    const Log log = import(lines({
        "IIVTG,10,T,,M,4.0,N,,K",  // before any fix: rolling values only
        "IIMWV,30,R,12,N,A",
        "GPRMC,120000,A,4809.0,N,01131.0,E,,,230394",
        "HEHDT,95,T",
        "GPGGA,120001,4809.0,N,01131.0,E,1",
        "IIVTG,20,T,,M,5.0,N,,K",
        "IIMWV,40,R,14,N,A",
        "GPRMC,120002,A,4809.0,N,01131.0,E,6.0,180,230394",
        "IIVTG,30,T,,M,7.0,N,,K",  // same row as an RMC speed: the RMC wins
    }));
    // Nine sentences give three rows, one for each timed fix. The untimed ones add values to the
    // latest row and do not open new ones.
    ASSERT_EQ(log.ts.size(), 3u);
    // The RMC's own speed and course are empty, so the values seen before the first fix fill them.
    EXPECT_EQ(log.value("sog", 0), 4.0f);
    EXPECT_EQ(log.value("awa", 0), 30.0f);
    EXPECT_EQ(log.value("heading", 0), 95.0f);
    EXPECT_EQ(log.value("heading_deg", 0), 95.0f);
    EXPECT_EQ(log.value("sog", 1), 5.0f);
    EXPECT_EQ(log.value("cog", 1), 20.0f);
    EXPECT_EQ(log.value("aws_kn", 1), 14.0f);
    EXPECT_EQ(log.value("heading", 1), 95.0f);  // carried
    // RMC has priority 2 for speed and VTG has 1, so the later 7.0 does not replace 6.0 in the
    // same row.
    EXPECT_EQ(log.value("sog", 2), 6.0f);
    EXPECT_EQ(log.value("cog", 2), 180.0f);
    // The bearing references include twd and twd_mag although this log has no MWD sentence. The
    // value columns checked below are limited to keys that received a value.
    EXPECT_EQ(nmea_meta_text(log.result.meta, "bearingSourceMetadata"),
              R"({"contractName":"TillerwiseBearingSourceMetadata","contractVersion":1,"values":[)"
              R"({"key":"cog","reference":"true"},{"key":"heading","reference":"true"},)"
              R"({"key":"heading_deg","reference":"true"},{"key":"twd","reference":"true"},)"
              R"({"key":"twd_mag","reference":"magnetic"}]})");
    std::vector<std::string> keys;
    for (const auto& column : log.result.value_columns) keys.push_back(column.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"sog", "cog", "heading", "heading_deg", "awa", "aws_kn"}));
    EXPECT_EQ(log.result.schema_columns, keys);
    EXPECT_EQ(nmea_meta_text(log.result.diagnostics, "valueColumns"), "6");
}

// The heading's reference as its sentences say: HDT true, HDG magnetic (with the variation it
// carries as the declination column), both together unknown.
TEST(NmeaLog, HeadingReferenceAsTheSentencesSay) {
    struct Case {
        const char* name;
        std::string_view first, later;  // the heading sentence of the first second, of the others
        const char* heading_source;
        bool declination;
    };
    const Case cases[] = {
        {"HDT", "HEHDT,95,T", "HEHDT,95,T", R"({"key":"heading","reference":"true"})", false},
        {"HDG without variation", "IIHDG,266,,,,", "IIHDG,266,,,,", R"({"key":"heading","reference":"magnetic"})", false},
        {"HDG with variation", "IIHDG,266,,,01,E", "IIHDG,266,,,01,E",
         R"({"declinationKey":"declination_deg","key":"heading","reference":"magnetic"})", true},
        {"HDT, then HDG once HDT went quiet", "HEHDT,95,T", "IIHDG,266,,,,", R"({"key":"heading","reference":"unknown"})",
         false},
    };
    // In the last case HDT is seen once, at second 0, so its window is the minimum of 2 s. At
    // second 3 it has been quiet for longer than that and HDG takes over. The column then holds
    // true and magnetic headings, and neither reference would be right for all of it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text;
        for (int s = 0; s < 6; ++s) {
            text += nmea("GPRMC,12000" + std::to_string(s) + ",A,4809.0,N,01131.0,E,5,90,230394") + "\n";
            text += nmea(s == 0 ? c.first : c.later) + "\n";
        }
        const Log log = import(text);
        const std::string bearings = nmea_meta_text(log.result.meta, "bearingSourceMetadata");
        EXPECT_NE(bearings.find(c.heading_source), std::string::npos) << bearings;
        // Row 5 is the last one, well after the change of sentence in the mixed case. The
        // declination column must exist there just when the HDG sentences carried a variation.
        EXPECT_EQ(log.value("declination_deg", 5).has_value(), c.declination);
        if (c.declination) EXPECT_EQ(*log.value("declination_deg", 5), 1.0f);
    }
}

// A carried HDT heading holds against HDG headings while HDT keeps coming; once HDT has been
// quiet for more than max(2 s, 3 x its median interval) the HDG heading takes over, and a
// returning HDT wins again.
TEST(NmeaLog, CarriedHigherPriorityValueExpiresWhenItsSentenceStops) {
    std::string text;
    // HDG is written after HDT within the same second, so without priorities the later 200 would
    // replace 100 in every row. The seconds are printed with two digits and must stay below 60.
    const auto second = [&](int s, bool hdt) {
        char body[96];
        std::snprintf(body, sizeof body, "GPRMC,1200%02d,A,4809.0,N,01131.0,E,6.0,,230394", s);
        text += nmea(body) + "\n";
        if (hdt) text += nmea("HEHDT,100,T") + "\n";
        text += nmea("IIHDG,200,,,,") + "\n";
    };
    for (int s = 0; s < 5; ++s) second(s, true);   // HDT every second: median 1 s, window 3 s
    for (int s = 5; s < 12; ++s) second(s, false);  // HDT stops
    // One returning HDT is enough to win back the row at once, although HDG has been filling the
    // rows since second 8.
    second(12, true);
    const Log log = import(text);
    ASSERT_EQ(log.ts.size(), 13u);
    for (int s = 0; s < 13; ++s) {
        // HDT last seen at 4 s: at 7 s it has been quiet 3 s (not more than the window).
        const float heading = (s <= 7 || s == 12) ? 100.0f : 200.0f;
        EXPECT_EQ(log.value("heading", static_cast<std::size_t>(s)), heading) << s;
    }
}

TEST(NmeaKindClockTest, MedianWindow) {
    NmeaKindClock clock;
    // Without any interval to take a median from, the window is its lower bound of 2 s, and a kind
    // that was not seen has nothing to expire.
    EXPECT_EQ(clock.expiry_window_ms(NmeaKind::mwd), 2000);
    EXPECT_FALSE(clock.has_expired(NmeaKind::mwd, 1'000'000));  // never seen
    for (const int64_t t : {0, 5000, 10000, 15000, 16000}) clock.saw(NmeaKind::mwd, t);
    EXPECT_EQ(clock.expiry_window_ms(NmeaKind::mwd), 15000);  // intervals 5,5,5,1 s: median 5 s
    // The last sighting was at 16,000 ms and the window is 3 x 5,000 ms. At 31,000 the silence
    // equals the window and is still accepted; one millisecond more expires it.
    EXPECT_FALSE(clock.has_expired(NmeaKind::mwd, 31000));
    EXPECT_TRUE(clock.has_expired(NmeaKind::mwd, 31001));
    // Repeated sightings at the same time must not pull the window below its lower bound of 2 s.
    for (int i = 0; i < 20; ++i) clock.saw(NmeaKind::hdt, 0);
    EXPECT_EQ(clock.expiry_window_ms(NmeaKind::hdt), 2000);
}

TEST(NmeaLog, OutputRowsAndResult) {
    // One row of three survives: the point at 0,0 is dropped, and so is the one at latitude 91,
    // which is out of range. The middle row shows that a latitude of 0 alone is no reason to drop
    // a row.
    const std::string text = lines({"GPRMC,120000,A,0000.0,N,00000.0,E,5,90,230394",
                                    "GPRMC,120001,A,0000.0,N,00500.0,E,5,90,230394"}) +
                             "\n" + nmea("GPRMC,120002,A,9100.0,N,00500.0,E,5,90,230394") + "\r\n\n";
    const Log log = import(text, parse_or_die(R"({"logName":"Race 3","headerTitle":"  ","eventName":null})"));
    ASSERT_EQ(log.ts.size(), 1u);
    EXPECT_EQ(log.lon[0], 5.0);
    EXPECT_EQ(log.lat[0], 0.0);
    const Value& meta = log.result.meta;
    EXPECT_EQ(nmea_meta_text(meta, "logName"), R"("Race 3")");
    // A blank title in the patch falls back to "No Title", and a null value below leaves its key
    // out of the metadata.
    EXPECT_EQ(nmea_meta_text(meta, "headerTitle"), R"("No Title")");
    EXPECT_EQ(nmea_meta_text(meta, "eventName"), "<absent>");
    EXPECT_EQ(nmea_meta_text(meta, "fileSource"), R"("NMEA")");
    // First and last times are equal because they are taken from the rows kept, not from the
    // sentences read.
    EXPECT_EQ(nmea_meta_text(meta, "firstTs"), std::to_string(kDay19940323 + 43'201'000));
    EXPECT_EQ(nmea_meta_text(meta, "lastTs"), std::to_string(kDay19940323 + 43'201'000));
    EXPECT_EQ(nmea_meta_text(meta, "firstLon"), "5.0");
    EXPECT_EQ(nmea_meta_text(meta, "isNmea"), "true");
    EXPECT_EQ(nmea_meta_text(meta, "originalFileName"), R"("log.nmea")");
    EXPECT_EQ(nmea_meta_text(meta, "importProviderId"), R"("nmea")");
    // The final newline does not open a sixth line, and the "\r" before a newline is not part of
    // the sentence. Dropped rows still count as parsed sentences, hence 3 parsed and 1 row.
    EXPECT_EQ(json::to_text(log.result.diagnostics),
              R"({"blankLines":2,"invalidChecksum":0,"lines":5,"malformedLines":0,"parsedSentences":3,)"
              R"("rows":1,"sourceFormat":"nmea","unsupportedSentences":0,"valueColumns":2})");
    EXPECT_TRUE(log.result.change_series.empty());
    EXPECT_TRUE(log.result.storage_mode_by_key.empty());
}

TEST(NmeaLog, LeapSecondRowsAndKeys) {
    // 23:59:60 is the next day's midnight and shares its row with 00:00:00.
    Log log = import(lines({"GPRMC,235960,A,4809.0,N,01131.0,E,5,90,230394", "GPGGA,000000,4807.0,N,01131.0,E,1"}));
    EXPECT_EQ(log.ts, (std::vector<int64_t>{kDay19940323 + 86'400'000}));
    // Latitude 48.15 is the RMC's, which outranks the GGA that joins the row later.
    EXPECT_NEAR(log.lat[0], 48.15, 1e-12);
    // Pending with the label 240000: never dated, dropped.
    log = import(lines({"GPGGA,235960,4807.0,N,01131.0,E,1", "GPRMC,120000,A,4809.0,N,01131.0,E,5,90,230394"}));
    EXPECT_EQ(log.ts, (std::vector<int64_t>{kDay19940323 + 43'200'000}));

    // The label is the time in the form of a sentence, with a fraction added when there is one.
    // 86,400,000 gives "240000", which the time reader refuses; this is why the pending leap
    // second above could not be dated.
    EXPECT_EQ(nmea_time_label(45'319'000), "123519");
    EXPECT_EQ(nmea_time_label(45'319'250), "123519.250");
    EXPECT_EQ(nmea_time_label(86'400'000), "240000");
    // A dated key holds milliseconds since the epoch, a pending key the time of day. The prefix
    // keeps the two kinds apart.
    EXPECT_EQ(nmea_row_key_text(NmeaRowKey{false, 764'426'119'000}), "ts:764426119000");
    EXPECT_EQ(nmea_row_key_text(NmeaRowKey{true, 45'319'000}), "pending:123519");
}

TEST(NmeaLog, BadInputIsCountedNotFatal) {
    const std::string good = lines({"GPRMC,120000,A,4809.0,N,01131.0,E,5,90,230394"});
    // Garbage, a bad checksum, invalid UTF-8, a lone CR inside a line and a truncated last line.
    const std::string text = "\xFF\xFE garbage\n" + nmea("GPGGA,120000,4807.0,N,01131.0,E,1").substr(0, 30) +
                             "*00\r\n" + good + "\r" + lines({"GPRMC,120001,A,4809.0,N,01131.0,E,5,90,230394"}) +
                             "\r\n" + nmea("GPRMC,120002,A,4809.0,N,01131.0,E,5,90,230394").substr(0, 25);
    const Log log = import(text);
    EXPECT_EQ(log.ts.size(), 2u);
    EXPECT_EQ(nmea_meta_text(log.result.diagnostics, "malformedLines"), "1");
    EXPECT_EQ(nmea_meta_text(log.result.diagnostics, "invalidChecksum"), "1");
    EXPECT_EQ(nmea_meta_text(log.result.diagnostics, "lines"), "6");
    EXPECT_EQ(nmea_meta_text(log.result.diagnostics, "blankLines"), "1");
}

// A single line of 100 MB: one unsupported sentence, then a bad checksum before a good line.
TEST(NmeaLog, HundredMegabyteLine) {
    const std::string good = lines({"GPRMC,120000,A,4809.0,N,01131.0,E,5,90,230394"});
    std::vector<uint8_t> huge;
    // The extra 256 bytes leave room for the tail inserted later, so the large buffer does not
    // have to be copied to a bigger one.
    huge.reserve((100u << 20) + 256);
    huge.assign({'$', 'G', 'P'});
    huge.resize(huge.size() + (100u << 20), ',');
    auto r = parse_nmea_import(huge, "huge.nmea", std::nullopt);
    // An unsupported sentence appears in none of the three counts of this message, so all of them
    // are zero.
    EXPECT_EQ(r.error(), "NMEA has no valid rows: parsed sentences=0, invalid checksums=0, malformed lines=0.");
    // The number of commas is even, so they cancel out in the exclusive-or and leave 'X' with 'P',
    // 58 with 50 in hexadecimal, which is 08. The "*00" added below is therefore a wrong checksum,
    // and the good line after it must still be read.
    huge[1] = 'X';
    const std::string tail = "*00\n" + good;
    huge.insert(huge.end(), tail.begin(), tail.end());
    r = parse_nmea_import(huge, "huge.nmea", std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->row_count, 1u);
    EXPECT_EQ(nmea_meta_text(r->diagnostics, "invalidChecksum"), "1");
}

TEST(NmeaLog, ThroughTheDispatcherAndTheImportRoad) {
    const std::string text = lines({"GPRMC,120000,A,4809.0,N,01131.0,E,5,90,230394", "HEHDT,95,T",
                                    "GPRMC,120001,A,4809.1,N,01131.0,E,5,90,230394"});
    NativeParserInput input;
    input.provider_id = "nmea";
    input.bytes = nmea_bytes_of(text);
    input.file_name = "a.nmea";
    // The input is moved from here, so the second half of the test builds its bytes again from the
    // text.
    auto parsed = dispatch_native_parser(std::move(input));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->row_count, 2u);

    NativeImportSourceRequest request;
    request.provider_id = "nmea";
    request.file_name = "a.nmea";
    request.bytes = nmea_bytes_of(text);
    auto result = parse_native_import_source(std::move(request), 1.8e12);
    ASSERT_TRUE(result) << result.error();
    // The import road returns an encoded file and not columns, so it is opened again to check that
    // both rows were written.
    auto opened = sw2_v4::open_sw2_v4_bytes(result->bytes, sw2_v4::kDefaultDecodedCacheBudget);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ((*opened)->row_count(), 2u);
    // The summary lists the keys alphabetically, unlike the value columns of the parser, which
    // start with sog.
    EXPECT_EQ(nmea_meta_text(result->summary, "importedValueKeys"), R"(["cog","heading","heading_deg","sog"])");

    NmeaLine a = read_nmea_line("$");
    EXPECT_EQ(a.outcome, NmeaLineOutcome::malformed);
    NativeImportSourceRequest bad;
    bad.provider_id = "nmea";
    bad.file_name = "b.nmea";
    bad.bytes = nmea_bytes_of(lines({"GPGGA,120000,4807.0,N,01131.0,E,1"}));
    // The parser's message must come through the import road unchanged.
    EXPECT_EQ(parse_native_import_source(std::move(bad), 1.8e12).error(),
              "NMEA has no valid rows: parsed sentences=1, invalid checksums=0, malformed lines=0.");
}

}  // namespace
}  // namespace tillerwise::core::imports
