// FIT import of real device logs against GPSBabel's GPX reading of the same files: the positioned
// rows and the GPX points, each sorted by time, agree in count, time, position, altitude and
// speed. Needs the real logs (TW_REAL_LOGS).

#include "base/le_bytes.hpp"
#include "imports/fit/fit_import.hpp"
#include "imports/source_import.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace tillerwise::core::imports::fit {
namespace {

namespace fs = std::filesystem;

// An unset variable and one set to an empty string both give an empty path, and the tests take
// that as the signal to skip rather than fail.
fs::path real_logs() {
    const char* dir = std::getenv("TW_REAL_LOGS");
    return dir != nullptr ? fs::path(dir) : fs::path();
}

// A file that can't be opened yields an empty vector and no error, so a caller that cares must
// check for emptiness itself. Binary mode keeps the bytes free of newline translation.
std::vector<uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// One track point in the units both sides are compared in: time in Unix milliseconds, position in
// degrees. NaN in ele or speed means the source gave no value, which the comparison later tests
// with isfinite.
struct Point {
    double time = 0;
    double lat = 0;
    double lon = 0;
    double ele = NAN;
    double speed = NAN;  // m/s
};

// Reads the points by regular expression, so it depends on the exact spelling GPSBabel writes,
// with lat before lon in the tag. A point whose time is absent or has fractional seconds keeps
// time 0 and sorts to the front.
std::vector<Point> gpx_points(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    std::vector<Point> out;
    // The lazy [\s\S]*? stops at the nearest closing tag and also crosses line breaks, which a
    // plain dot would not. A greedy match would swallow the whole track as one point.
    const std::regex trkpt(R"re(<trkpt lat="([^"]+)" lon="([^"]+)">([\s\S]*?)</trkpt>)re");
    const std::regex ele(R"re(<ele>([^<]+)</ele>)re");
    const std::regex stamp(R"re(<time>(\d+)-(\d+)-(\d+)T(\d+):(\d+):(\d+)Z</time>)re");
    const std::regex speed(R"re(<speed>([^<]+)</speed>)re");
    for (auto it = std::sregex_iterator(s.begin(), s.end(), trkpt); it != std::sregex_iterator(); ++it) {
        Point p;
        p.lat = std::stod((*it)[1]);
        p.lon = std::stod((*it)[2]);
        // A named copy is needed because m holds iterators into the searched string; a temporary
        // would be gone before m[1] is read.
        const std::string body = (*it)[3];
        std::smatch m;
        if (std::regex_search(body, m, ele)) p.ele = std::stod(m[1]);
        if (std::regex_search(body, m, speed)) p.speed = std::stod(m[1]);
        if (std::regex_search(body, m, stamp)) {
            std::tm tm{};
            // std::tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2.
            tm.tm_year = std::stoi(m[1]) - 1900;
            tm.tm_mon = std::stoi(m[2]) - 1;
            tm.tm_mday = std::stoi(m[3]);
            tm.tm_hour = std::stoi(m[4]);
            tm.tm_min = std::stoi(m[5]);
            tm.tm_sec = std::stoi(m[6]);
            // timegm reads the fields as UTC, whereas mktime would shift them by the machine's
            // time zone. The factor 1000 turns seconds into the milliseconds of the ts column.
            p.time = static_cast<double>(timegm(&tm)) * 1000.0;
        }
        out.push_back(p);
    }
    // Points are later paired by index, so those with equal times must keep their file order; a
    // plain sort could swap them and pair the wrong positions.
    std::stable_sort(out.begin(), out.end(), [](const Point& a, const Point& b) { return a.time < b.time; });
    return out;
}

// Returns a pointer into parsed, valid only while that import lives and its columns are unchanged,
// or nullptr when no column has the key.
const sw2::Sw2ValueColumnBytes* fit_column(const NativeParsedImport& parsed, const std::string& key) {
    for (const auto& c : parsed.value_columns) {
        if (c.key == key) return &c;
    }
    return nullptr;
}

TEST(FitRealLogs, AgreeWithGpsBabel) {
    const fs::path root = real_logs();
    if (root.empty()) GTEST_SKIP() << "TW_REAL_LOGS not set";
    // records counts all retained rows, without_position those among them that have no fix. For
    // fit-sample, 540 rows less 7 leave 533 to be matched with GPX points.
    const struct {
        const char* name;
        size_t records;
        size_t without_position;
    } files[] = {{"fit-sample", 540, 7}, {"garmin-edge-800", 1286, 0}, {"wahoo-element-bolt", 1101, 0}};
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const std::string file_name = std::string(f.name) + ".fit";
        auto parsed = parse_fit_import(read_bytes(root / "fit" / file_name), file_name, std::nullopt);
        ASSERT_TRUE(parsed) << parsed.error();
        const NativeParsedImport& p = parsed.value();
        EXPECT_EQ(p.row_count, f.records);
        EXPECT_EQ(p.diagnostics.find("retainedRowsWithoutPosition")->to_double(), f.without_position);
        const auto* sog = fit_column(p, "sog");
        const auto* alt = fit_column(p, "altitude");
        ASSERT_NE(sog, nullptr);
        ASSERT_NE(alt, nullptr);
        std::vector<Point> ours;
        // Timestamps and coordinates are packed as 8-byte doubles and the value columns as 4-byte
        // floats, so row 3 starts at byte 24 in the former and byte 12 in the latter.
        for (uint32_t r = 0; r < p.row_count; ++r) {
            Point q;
            q.time = load_f64_le(p.core_columns.ts.data() + 8 * r);
            q.lat = load_f64_le(p.core_columns.lat.data() + 8 * r);
            q.lon = load_f64_le(p.core_columns.lon.data() + 8 * r);
            q.ele = load_f32_le(alt->bytes.data() + 4 * r);
            // The column holds knots and the GPX metres per second; dividing by the knots in one
            // metre per second turns 10 into about 5.144.
            q.speed = load_f32_le(sog->bytes.data() + 4 * r) / 1.9438444924406;
            // Order is checked over all rows, before those without a position are left out. It is
            // also why ours needs no sort of its own before the pairing by index. Equal
            // neighbouring times are allowed.
            if (r > 0) {
                EXPECT_LE(load_f64_le(p.core_columns.ts.data() + 8 * (r - 1)), q.time);
            }
            // A row without a position carries a non-finite latitude. It stays in the import but
            // has no counterpart in the GPX.
            if (std::isfinite(q.lat)) ours.push_back(q);
        }
        const std::vector<Point> gpx = gpx_points(root / "fit-gpsbabel-gpx" / (std::string(f.name) + ".gpx"));
        ASSERT_EQ(ours.size(), gpx.size());
        for (size_t k = 0; k < gpx.size(); ++k) {
            SCOPED_TRACE(k);
            // Both times are whole milliseconds held exactly in a double, so they must be equal.
            // The position tolerance of 1e-8 degrees is about a millimetre of latitude.
            EXPECT_EQ(ours[k].time, gpx[k].time);
            EXPECT_NEAR(ours[k].lat, gpx[k].lat, 1e-8);
            EXPECT_NEAR(ours[k].lon, gpx[k].lon, 1e-8);
            // Altitude is compared only where the GPX has one. If ours is NaN at such a point,
            // EXPECT_NEAR fails, so a lost value is still noticed.
            if (std::isfinite(gpx[k].ele)) {
                EXPECT_NEAR(ours[k].ele, gpx[k].ele, 0.01);
            }
            if (std::isfinite(gpx[k].speed)) {
                EXPECT_NEAR(ours[k].speed, gpx[k].speed, 0.001);
            }
        }
        const json::Value* archive = p.meta.find("extensions")->find("org.tillerwise.fit.v1");
        ASSERT_NE(archive, nullptr);
        EXPECT_EQ(archive->find("contractName")->as_string(), "TillerwiseFitActivityArchive");
    }
}

TEST(FitRealLogs, BadEndianFileIsRefused) {
    const fs::path root = real_logs();
    if (root.empty()) GTEST_SKIP() << "TW_REAL_LOGS not set";
    NativeImportSourceRequest request;
    request.provider_id = "fit";
    request.file_name = "lezyne-bad-endian.fit";
    request.bytes = read_bytes(root / "fit" / "lezyne-bad-endian.fit");
    // Without this check a missing log would reach the importer as empty input, and a refusal of
    // that would say nothing about the endianness.
    ASSERT_FALSE(request.bytes.empty());
    const auto result = parse_native_import_source(std::move(request), 0);
    ASSERT_FALSE(result);
    // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
    // decoder's own reason open.
    EXPECT_EQ(result.error().rfind("FIT decode failed for lezyne-bad-endian.fit: ", 0), 0u) << result.error();
}

TEST(FitRealLogs, ImportsThroughTheNativeSourceImport) {
    const fs::path root = real_logs();
    if (root.empty()) GTEST_SKIP() << "TW_REAL_LOGS not set";
    NativeImportSourceRequest request;
    request.provider_id = "fit";
    request.file_name = "garmin-edge-800.fit";
    request.bytes = read_bytes(root / "fit" / "garmin-edge-800.fit");
    // The null must not erase the name taken from the request, while the string must arrive as the
    // title; the two expectations on meta check one each.
    request.metadata_patch = json::parse(R"re({"originalFileName": null, "headerTitle": "Ride"})re").value();
    const auto result = parse_native_import_source(std::move(request), 0);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result.value().meta.find("originalFileName")->as_string(), "garmin-edge-800.fit");
    EXPECT_EQ(result.value().meta.find("headerTitle")->as_string(), "Ride");
    EXPECT_EQ(result.value().summary.find("rows")->to_double(), 1286);
    EXPECT_FALSE(result.value().bytes.empty());
}

}  // namespace
}  // namespace tillerwise::core::imports::fit
