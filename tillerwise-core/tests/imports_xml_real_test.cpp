// The GPX and KML readers over the real recorder files, the GPX rows checked against GPSBabel's
// reading of the same files (its unicsv output of the tracks).

#include "base/le_bytes.hpp"
#include "imports/road/csv_text.hpp"
#include "imports/source_import.hpp"
#include "imports/xml/gpx_import.hpp"
#include "text/datetime_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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

// Reads recorded GPX and KML logs from the directory that TW_REAL_LOGS names, and fails instead of
// skipping when the logs or the gpsbabel program are absent. Each GPX file is parsed directly and
// also converted to CSV by gpsbabel, and the two row lists are compared index by index, so both
// have to be in time order with ties kept in file order. The same bytes then go through the full
// import entry point, whose row count must equal that of the direct parse. The KML logs have no
// second reader to compare with: one must import and one must be refused.
constexpr double kXmlNow = 1.8e12;

// An unset variable gives an empty path, so appending "gpx" or "kml" yields a relative path under
// the working directory; the tests' own assertions report that case.
fs::path xml_real_logs() {
    const char* dir = std::getenv("TW_REAL_LOGS");
    return dir != nullptr ? fs::path(dir) : fs::path();
}

// Binary mode keeps line endings and other bytes as stored. A file that cannot be opened reads as
// an empty vector, so the failure shows up later, in whatever consumes the bytes.
std::vector<uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A missing directory gives an empty list rather than an exception. The extension must match
// exactly, dot and case included, so ".GPX" is passed over.
std::vector<fs::path> files_in(const fs::path& dir, const std::string& ext) {
    std::vector<fs::path> out;
    if (!fs::is_directory(dir)) return out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() == ext) out.push_back(entry.path());
    }
    // Directory iteration has no defined order; sorting makes runs repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

bool gpsbabel_available() { return std::system("gpsbabel -V >/dev/null 2>&1") == 0; }

// An empty optional means the CSV had no usable cell for that value, and the test then skips that
// comparison for the row. Times are UTC milliseconds since the epoch.
struct BabelRow {
    double time_ms = 0;
    double lat = 0;
    double lon = 0;
    std::optional<double> altitude;
    std::optional<double> speed_mps;
    std::optional<double> course;
};

// GPSBabel's rows of the file's tracks, in time order (stable, as the reader orders them).
std::vector<BabelRow> gpsbabel_track_rows(const fs::path& gpx) {
    const fs::path out = fs::path(::testing::TempDir()) / (gpx.stem().string() + "-gpsbabel.csv");
    // The option utc=0 makes the Date and Time columns UTC, which is what allows "Z" to be
    // appended to them below.
    const std::string command =
        "gpsbabel -t -i gpx -f '" + gpx.string() + "' -o unicsv,utc=0 -F '" + out.string() + "' 2>&1";
    // ASSERT macros need a function returning void, so a failed conversion is only recorded here
    // and the function goes on.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    const std::vector<uint8_t> bytes = read_file(out);
    const std::string text = decode_source_text(bytes);
    const std::vector<std::string_view> lines = text_lines(text);
    std::vector<BabelRow> rows;
    if (lines.empty()) return rows;
    // Columns are found by header name because unicsv writes only the columns its data needs, so
    // positions differ between files.
    std::map<std::string, std::size_t> col;
    const auto header = split_csv_line(lines[0]);
    for (std::size_t i = 0; i < header.size(); ++i) col[header[i]] = i;
    const auto field = [&](const std::vector<std::string>& f, const char* name) -> std::optional<double> {
        const auto it = col.find(name);
        if (it == col.end() || it->second >= f.size()) return std::nullopt;
        return finite_number_cell(f[it->second]);
    };
    for (std::size_t l = 1; l < lines.size(); ++l) {
        const auto f = split_csv_line(lines[l]);
        BabelRow row;
        // A missing position becomes NaN, which EXPECT_NEAR can never accept, so it fails the
        // comparison instead of passing for a real coordinate 0.
        row.lat = field(f, "Latitude").value_or(NAN);
        row.lon = field(f, "Longitude").value_or(NAN);
        const std::string stamp = f[col.at("Date")] + "T" + f[col.at("Time")] + "Z";
        row.time_ms = static_cast<double>(text::parse_iso_datetime_ms(stamp).value_or(0));
        row.altitude = field(f, "Altitude");
        row.speed_mps = field(f, "Speed");
        row.course = field(f, "Course");
        rows.push_back(row);
    }
    // With whole-second times, points at 5.2 s and 5.7 s compare equal; a stable sort keeps them
    // in file order so that indices still line up.
    std::stable_sort(rows.begin(), rows.end(), [](const BabelRow& a, const BabelRow& b) { return a.time_ms < b.time_ms; });
    return rows;
}

// A missing column gives an empty vector. The length field counts values, not bytes.
std::vector<float> f32_column(const NativeImportParseResult& r, std::string_view key) {
    for (const auto& c : r.value_columns) {
        if (c.key != key) continue;
        std::vector<float> out;
        for (uint64_t i = 0; i < c.length; ++i) out.push_back(*read_le<float>(c.bytes, i));
        return out;
    }
    return {};
}

TEST(XmlRealLogs, GpxRowsAgreeWithGpsbabel) {
    ASSERT_TRUE(gpsbabel_available()) << "gpsbabel is required (tools/install-deps installs it)";
    const auto files = files_in(xml_real_logs() / "gpx", ".gpx");
    // Without this check an empty list would skip the loop and the test would pass having compared
    // nothing.
    ASSERT_FALSE(files.empty()) << "no GPX files under TW_REAL_LOGS";
    for (const fs::path& path : files) {
        SCOPED_TRACE(path.filename().string());
        const std::vector<uint8_t> bytes = read_file(path);
        auto parsed = parse_gpx_import(bytes, path.filename().string(), std::nullopt);
        ASSERT_TRUE(parsed) << parsed.error();
        const std::vector<BabelRow> babel = gpsbabel_track_rows(path);
        // This has to stop the test on a mismatch, since the loop below indexes both sides with
        // one counter.
        ASSERT_EQ(parsed->row_count, babel.size());
        const auto sog = f32_column(*parsed, "sog");
        const auto cog = f32_column(*parsed, "cog");
        const auto alt = f32_column(*parsed, "altitude");
        std::size_t speeds = 0;
        for (std::size_t i = 0; i < babel.size(); ++i) {
            const BabelRow& b = babel[i];
            // GPSBabel writes whole seconds and six decimals of a degree.
            EXPECT_NEAR(*read_le<double>(parsed->core_columns.ts, i), b.time_ms, 999.0) << i;
            EXPECT_NEAR(*read_le<double>(parsed->core_columns.lat, i), b.lat, 6e-7) << i;
            EXPECT_NEAR(*read_le<double>(parsed->core_columns.lon, i), b.lon, 6e-7) << i;
            if (b.altitude) {
                ASSERT_FALSE(alt.empty());
                EXPECT_NEAR(alt[i], *b.altitude, 0.051) << i;
            }
            if (b.speed_mps) {
                ASSERT_FALSE(sog.empty());
                // The sog column is in knots, so it is divided back to metres per second: 9.7192 /
                // 1.94384 gives 5.0.
                EXPECT_NEAR(sog[i] / 1.9438444924406, *b.speed_mps, 0.0051) << i;
                ++speeds;
            }
            if (b.course) {
                ASSERT_FALSE(cog.empty());
                // Taking the remainder compares courses across north: 359.98 against 0.01 differs
                // by 359.97, which becomes 0.03 and passes.
                const double d = std::fabs(std::remainder(cog[i] - *b.course, 360.0));
                EXPECT_LE(d, 0.051) << i;
            }
        }
        // Ensures that the file really exercised the speed comparison, which is skipped for rows
        // without a speed.
        EXPECT_GT(speeds, 0u);

        NativeImportSourceRequest request;
        request.provider_id = "gpx";
        request.file_name = path.filename().string();
        request.bytes = bytes;
        auto finished = parse_native_import_source(std::move(request), kXmlNow);
        ASSERT_TRUE(finished) << finished.error();
        EXPECT_FALSE(finished->bytes.empty());
        EXPECT_EQ(finished->summary.find("rows")->to_double(), static_cast<double>(parsed->row_count));
    }
}

TEST(XmlRealLogs, KmlTracksImportAndPointlessTrackIsRefused) {
    const fs::path dir = xml_real_logs() / "kml";
    ASSERT_TRUE(fs::is_directory(dir)) << "TW_REAL_LOGS is not set";
    NativeImportSourceRequest request;
    request.provider_id = "kml";
    request.file_name = "tracks.kml";
    request.bytes = read_file(dir / "tracks.kml");
    auto tracks = parse_native_import_source(std::move(request), kXmlNow);
    ASSERT_TRUE(tracks) << tracks.error();
    EXPECT_FALSE(tracks->bytes.empty());
    EXPECT_GT(tracks->summary.find("rows")->to_double(), 0.0);

    NativeImportSourceRequest bounds;
    bounds.provider_id = "kml";
    bounds.file_name = "bounds-test-track.kml";
    bounds.bytes = read_file(dir / "bounds-test-track.kml");
    auto refused = parse_native_import_source(std::move(bounds), kXmlNow);
    ASSERT_FALSE(refused);
    // The exact text pins both counts: all 11 placemarks were seen and all 11 were skipped, so no
    // row was left to import.
    EXPECT_EQ(refused.error(), "TracTrac KML has no valid rows: placemarks=11, skipped invalid core rows=11.");
}

}  // namespace
}  // namespace tillerwise::core::imports
