// The NMEA reader against GPSBabel's reading of the same real logs: every dated point GPSBabel
// writes (except points at 0,0) is a row of ours at the same time and position, and ours has no
// other rows. Needs the real logs (TW_REAL_LOGS) and the gpsbabel program.

#include "base/le_bytes.hpp"
#include "imports/csv_text.hpp"
#include "imports/nmea_import.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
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
    return days_from_civil(y, mo, d) * 86'400'000 + h * 3'600'000 + mi * 60'000 + std::llround(s * 1000);
}

// GPSBabel's track points as unicsv, keyed by time.
std::map<int64_t, Point> gpsbabel_points(const fs::path& source) {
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
        points.emplace(*ts, p);
    }
    return points;
}

TEST(NmeaAgainstGpsbabel, RealLogsGiveTheSamePoints) {
    const char* root = std::getenv("TW_REAL_LOGS");
    if (root == nullptr || !fs::is_directory(fs::path(root) / "sailing-nmea")) GTEST_SKIP() << "no real logs";
    ASSERT_EQ(std::system("command -v gpsbabel >/dev/null 2>&1"), 0) << "gpsbabel is missing: run tools/install-deps";

    std::vector<fs::path> sources = {fs::path(root) / "nmea" / "nmeadatetime.nmea"};
    for (const auto& entry : fs::directory_iterator(fs::path(root) / "sailing-nmea")) {
        if (entry.path().extension() == ".nmea") sources.push_back(entry.path());
    }
    for (const fs::path& source : sources) {
        SCOPED_TRACE(source.filename().string());
        const std::string text = read_text(source);
        auto ours = parse_nmea_import(std::vector<uint8_t>(text.begin(), text.end()), source.filename().string(),
                                      std::nullopt);
        ASSERT_TRUE(ours) << ours.error();
        const std::map<int64_t, Point> theirs = gpsbabel_points(source);
        ASSERT_FALSE(theirs.empty());

        std::size_t missing = 0, extra = 0, moved = 0;
        std::map<int64_t, Point> mine;
        for (uint32_t i = 0; i < ours->row_count; ++i) {
            mine.emplace(static_cast<int64_t>(*read_le<double>(ours->core_columns.ts, i)),
                         Point{*read_le<double>(ours->core_columns.lat, i), *read_le<double>(ours->core_columns.lon, i)});
        }
        for (const auto& [ts, p] : mine) {
            const auto it = theirs.find(ts);
            if (it == theirs.end()) {
                if (++extra <= 3) ADD_FAILURE() << "row only in ours at " << ts;
                continue;
            }
            // unicsv writes six decimals.
            if (std::fabs(it->second.lat - p.lat) > 1e-6 || std::fabs(it->second.lon - p.lon) > 1e-6) {
                if (++moved <= 3) {
                    ADD_FAILURE() << "position differs at " << ts << ": " << p.lat << "," << p.lon << " vs "
                                  << it->second.lat << "," << it->second.lon;
                }
            }
        }
        for (const auto& [ts, p] : theirs) {
            if (!mine.count(ts) && ++missing <= 3) ADD_FAILURE() << "GPSBabel point missing at " << ts;
        }
        EXPECT_EQ(extra + missing + moved, 0u) << "ours " << mine.size() << ", GPSBabel " << theirs.size();
    }

    // A log of GGA sentences only has no date: GPSBabel drops every point, we refuse the file.
    const std::string gga = read_text(fs::path(root) / "nmea" / "adddate.nmea");
    auto refused = parse_nmea_import(std::vector<uint8_t>(gga.begin(), gga.end()), "adddate.nmea", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind("NMEA has no valid rows: parsed sentences=", 0), 0u) << refused.error();
    EXPECT_TRUE(gpsbabel_points(fs::path(root) / "nmea" / "adddate.nmea").empty());
}

}  // namespace
}  // namespace tillerwise::core::imports
