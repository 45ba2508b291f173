// The NMEA reader against GPSBabel's reading of the same real logs: every dated point GPSBabel
// writes (except points at 0,0) is a row of ours at the same time and position, and at the times
// of RMC and GGA sentences ours has no other rows (GPSBabel passes over GLL fixes at times of
// their own, which we keep). Times agree within 1 ms (GPSBabel rounds a fourth decimal of the
// seconds, we cut it). A time whose fraction is not digits ("222515.x") GPSBabel writes as
// midnight, while we keep its whole seconds: such points are left out of GPSBabel's side and
// ours may have as many rows more. Needs the real logs (TW_REAL_LOGS) and the gpsbabel program.

#include "base/le_bytes.hpp"
#include "imports/nmea/nmea_import.hpp"
#include "imports/nmea/nmea_sentence.hpp"
#include "imports/road/csv_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tillerwise::core::imports {
namespace {

namespace fs = std::filesystem;

struct Point {
    double lat = 0;
    double lon = 0;
};

std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// "2008/06/18" and "17:02:08[.250]" as milliseconds since the epoch.
std::optional<int64_t> unicsv_time(const std::string& date, const std::string& time) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0;
    double s = 0;
    if (std::sscanf(date.c_str(), "%d/%d/%d", &y, &mo, &d) != 3) return std::nullopt;
    if (std::sscanf(time.c_str(), "%d:%d:%lf", &h, &mi, &s) != 3) return std::nullopt;
    return text::days_from_civil(y, mo, d) * 86'400'000 + h * 3'600'000 + mi * 60'000 + std::llround(s * 1000);
}

// GPSBabel's dated track points as unicsv, keyed by time; `unreadable_times` counts those at
// midnight when no sentence is at midnight, which are left out.
std::map<int64_t, Point> gpsbabel_points(const fs::path& source, const std::set<int64_t>& fix_times,
                                         std::size_t& unreadable_times) {
    const fs::path out = fs::path(::testing::TempDir()) / (source.stem().string() + ".gpsbabel.csv");
    const std::string command = "gpsbabel -t -i nmea -f " + shell_quote(source.string()) + " -o unicsv -F " +
                                shell_quote(out.string()) + " 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    const std::string text = read_text(out);
    std::map<int64_t, Point> points;
    const std::vector<std::string_view> rows = text_lines(text);
    if (rows.empty()) return points;
    const std::vector<std::string> header = split_csv_line(rows[0]);
    std::map<std::string, std::size_t> at;
    for (std::size_t i = 0; i < header.size(); ++i) at[header[i]] = i;
    if (!at.count("Date") || !at.count("Time")) return points;  // no dated point
    for (std::size_t r = 1; r < rows.size(); ++r) {
        const std::vector<std::string> f = split_csv_line(rows[r]);
        if (f.size() != header.size()) continue;
        const auto ts = unicsv_time(f[at["Date"]], f[at["Time"]]);
        const Point p{std::stod(f[at["Latitude"]]), std::stod(f[at["Longitude"]])};
        if (!ts || (p.lat == 0 && p.lon == 0)) continue;
        if (*ts % 86'400'000 == 0 && !fix_times.count(0)) {
            ++unreadable_times;
            continue;
        }
        points.emplace(*ts, p);
    }
    return points;
}

// The repository's real-log folder, or nothing when it is not where the build says.
std::optional<fs::path> real_logs() {
    const char* root = std::getenv("TW_REAL_LOGS");
    if (root == nullptr || !fs::is_directory(fs::path(root) / "sailing-nmea")) return std::nullopt;
    return fs::path(root);
}

class NmeaAgainstGpsbabel : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(RealLogs, NmeaAgainstGpsbabel,
                         ::testing::Values("nmea/nmeadatetime.nmea", "sailing-nmea/irene-2008-06-18-race.nmea",
                                           "sailing-nmea/irene-2013-training.nmea",
                                           "sailing-nmea/irene-2014-06-11.nmea"));

TEST_P(NmeaAgainstGpsbabel, SamePoints) {
    const auto root = real_logs();
    ASSERT_TRUE(root) << "no real logs under TW_REAL_LOGS";
    ASSERT_EQ(std::system("command -v gpsbabel >/dev/null 2>&1"), 0) << "gpsbabel is missing: run tools/install-deps";
    const fs::path source = *root / GetParam();
    const std::string text = read_text(source);
    auto ours = parse_nmea_import(std::vector<uint8_t>(text.begin(), text.end()), source.filename().string(),
                                  std::nullopt);
    ASSERT_TRUE(ours) << ours.error();

    std::set<int64_t> fix_times;  // times of day of RMC and GGA sentences
    for (const std::string_view line : text_lines(text)) {
        const NmeaLine read = read_nmea_line(line);
        if (read.outcome == NmeaLineOutcome::sentence && read.sentence.time_of_day_ms &&
            (read.sentence.kind == NmeaKind::rmc || read.sentence.kind == NmeaKind::gga)) {
            fix_times.insert(*read.sentence.time_of_day_ms);
        }
    }

    std::size_t unreadable = 0;
    const std::map<int64_t, Point> theirs = gpsbabel_points(source, fix_times, unreadable);
    ASSERT_FALSE(theirs.empty());

    std::size_t missing = 0, extra = 0, moved = 0;
    std::map<int64_t, Point> mine;
    for (uint32_t i = 0; i < ours->row_count; ++i) {
        const int64_t ts = static_cast<int64_t>(*read_le<double>(ours->core_columns.ts, i));
        if (!fix_times.count(ts % 86'400'000)) continue;
        mine.emplace(ts, Point{*read_le<double>(ours->core_columns.lat, i), *read_le<double>(ours->core_columns.lon, i)});
    }
    const auto near = [](const std::map<int64_t, Point>& points, int64_t ts) {
        auto it = points.lower_bound(ts - 1);
        return it != points.end() && it->first <= ts + 1 ? it : points.end();
    };
    for (const auto& [ts, p] : mine) {
        const auto it = near(theirs, ts);
        if (it == theirs.end()) {
            ++extra;
            continue;
        }
        // unicsv writes six decimals; at the fractional-second fixes of nmeadatetime GPSBabel
        // shows a position up to 1.2e-6 degrees off the sentence's. 5e-6 degrees is well
        // under one second of sailing at any speed.
        if (std::fabs(it->second.lat - p.lat) > 5e-6 || std::fabs(it->second.lon - p.lon) > 5e-6) {
            if (++moved <= 3) {
                ADD_FAILURE() << "position differs at " << ts << ": " << p.lat << "," << p.lon << " vs "
                              << it->second.lat << "," << it->second.lon;
            }
        }
    }
    for (const auto& [ts, p] : theirs) {
        if (near(mine, ts) == mine.end() && ++missing <= 3) ADD_FAILURE() << "GPSBabel point missing at " << ts;
    }
    EXPECT_EQ(missing + moved, 0u) << "ours " << mine.size() << ", GPSBabel " << theirs.size();
    EXPECT_LE(extra, unreadable) << "rows only in ours";
}

// A log of GGA sentences only has no date: GPSBabel drops every point, we refuse the file.
TEST(NmeaAgainstGpsbabelRefused, GgaOnlyLog) {
    const auto root = real_logs();
    ASSERT_TRUE(root) << "no real logs under TW_REAL_LOGS";
    ASSERT_EQ(std::system("command -v gpsbabel >/dev/null 2>&1"), 0) << "gpsbabel is missing: run tools/install-deps";
    const std::string gga = read_text(*root / "nmea" / "adddate.nmea");
    auto refused = parse_nmea_import(std::vector<uint8_t>(gga.begin(), gga.end()), "adddate.nmea", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "NMEA has no valid rows: parsed sentences=500, invalid checksums=0, malformed lines=0.");
    std::size_t unreadable = 0;
    EXPECT_TRUE(gpsbabel_points(*root / "nmea" / "adddate.nmea", {}, unreadable).empty());
}

}  // namespace
}  // namespace tillerwise::core::imports
