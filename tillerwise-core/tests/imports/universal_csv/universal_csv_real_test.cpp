// The universal CSV reader on GPSBabel's unicsv writing of real logs: the inspection binds the
// Date and Time columns and both positions, and the import under that mapping gives every row
// the time and position of the NMEA or FIT import of the same file. Needs the real logs
// (TW_REAL_LOGS) and the gpsbabel program.

#include "base/le_bytes.hpp"
#include "imports/fit/fit_import.hpp"
#include "imports/nmea/nmea_import.hpp"
#include "imports/universal_csv/universal_csv.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tillerwise::core::imports::universal_csv {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// vector and no error, so it shows up later as a failed inspection or import.
std::vector<uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    const std::string text = out.str();
    return std::vector<uint8_t>(text.begin(), text.end());
}

struct Fix {
    double lat;
    double lon;
};

// Rows by time in whole seconds.
std::map<int64_t, Fix> fixes_of(const NativeParsedImport& parsed) {
    std::map<int64_t, Fix> out;
    for (uint32_t i = 0; i < parsed.row_count; ++i) {
        const double t = *read_le<double>(parsed.core_columns.ts, i);
        // emplace leaves an existing entry alone, so the first row within a second is kept. A time
        // of 1402000000900 ms falls into second 1402000000.
        out.emplace(static_cast<int64_t>(std::floor(t / 1000.0)),
                    Fix{*read_le<double>(parsed.core_columns.lat, i), *read_le<double>(parsed.core_columns.lon, i)});
    }
    return out;
}

struct RealCase {
    const char* source;
    const char* input_format;
    // Number of rows the converted file must yield; it is checked on the import and again on the
    // matches.
    std::size_t rows;
};

class UniversalCsvAgainstGpsbabel : public ::testing::TestWithParam<RealCase> {};

INSTANTIATE_TEST_SUITE_P(RealLogs, UniversalCsvAgainstGpsbabel,
                         ::testing::Values(RealCase{"sailing-nmea/irene-2014-06-11.nmea", "nmea", 3606},
                                           RealCase{"fit/garmin-edge-800.fit", "garmin_fit", 1286}),
                         [](const ::testing::TestParamInfo<RealCase>& info) {
                             // The format serves as the test name. gtest wants these names unique
                             // and made of letters, digits and underscores, so a second log of the
                             // same format would need another naming rule.
                             return std::string(info.param.input_format);
                         });

TEST_P(UniversalCsvAgainstGpsbabel, SameTimesAndPositions) {
    const char* root = std::getenv("TW_REAL_LOGS");
    // Missing logs or a missing converter fail the test; it is not skipped.
    ASSERT_TRUE(root != nullptr && fs::is_directory(root)) << "no real logs under TW_REAL_LOGS";
    ASSERT_EQ(std::system("command -v gpsbabel >/dev/null 2>&1"), 0) << "gpsbabel is missing: run tools/install-deps";
    const fs::path source = fs::path(root) / GetParam().source;
    const fs::path csv = fs::path(::testing::TempDir()) / (source.stem().string() + ".unicsv.csv");
    // The paths are put in single quotes so that spaces in them survive the shell. The converter's
    // own messages are discarded, which is why the next check prints the command.
    const std::string command = std::string("gpsbabel -t -i ") + GetParam().input_format + " -f '" + source.string() +
                                "' -o unicsv -F '" + csv.string() + "' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::vector<uint8_t> bytes = read_bytes(csv);

    const json::Value inspection = inspect_universal_csv(bytes, std::nullopt);
    // Comes before the mapping is read, since the lookups below dereference their results without
    // a check.
    ASSERT_NE(inspection.find("state")->as_string(), "unsupported");
    const json::Value& mapping = *inspection.find("proposedMapping");
    const json::Value& columns = *inspection.find("columns");
    // The mapping names columns by index. This turns the indexes into header labels and keeps
    // their order, so the check on Date and Time also fixes which of them comes first.
    auto labels_of = [&](const char* field) {
        std::vector<std::string> out;
        for (const json::Value& c : mapping.find(field)->find("columns")->as_array()) {
            out.push_back(columns.as_array()[c.as_unsigned()].as_string());
        }
        return out;
    };
    EXPECT_EQ(labels_of("timestamp"), (std::vector<std::string>{"Date", "Time"}));
    EXPECT_EQ(labels_of("latitude"), (std::vector<std::string>{"Latitude"}));
    EXPECT_EQ(labels_of("longitude"), (std::vector<std::string>{"Longitude"}));
    EXPECT_EQ(mapping.find("latitude")->find("format")->as_string(), "degrees");

    // The proposed mapping is passed on unchanged, so the import depends on what the inspection
    // found and not on a mapping written for the test.
    auto imported = parse_universal_csv_import(bytes, csv.filename().string(), std::nullopt, mapping, std::nullopt);
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(imported->row_count, GetParam().rows);

    const std::vector<uint8_t> original = read_bytes(source);
    // The reference comes from the original log through its own reader and never passes through
    // the converter.
    auto reference = std::string(GetParam().input_format) == "nmea"
                         ? imports::parse_nmea_import(original, source.filename().string(), std::nullopt)
                         : fit::parse_fit_import(original, source.filename().string(), std::nullopt);
    ASSERT_TRUE(reference) << reference.error();
    const std::map<int64_t, Fix> theirs = fixes_of(*reference);
    std::size_t matched = 0;
    for (uint32_t i = 0; i < imported->row_count; ++i) {
        const double t = *read_le<double>(imported->core_columns.ts, i);
        const int64_t second = static_cast<int64_t>(std::floor(t / 1000.0));
        // Both sides are cut down to whole seconds with floor, so a fraction of a second that
        // differs between the two files does not prevent a match.
        const auto found = theirs.find(second);
        ASSERT_NE(found, theirs.end()) << "row " << i << " at " << t;
        // 2e-6 degrees of latitude is about 0.2 m, which leaves room for coordinates rounded in
        // the CSV text.
        EXPECT_NEAR(*read_le<double>(imported->core_columns.lat, i), found->second.lat, 2e-6) << "row " << i;
        EXPECT_NEAR(*read_le<double>(imported->core_columns.lon, i), found->second.lon, 2e-6) << "row " << i;
        ++matched;
    }
    // The loop goes from the CSV rows to the reference and stops at the first row without a
    // partner. Together with the row count this shows that each expected row was compared.
    EXPECT_EQ(matched, GetParam().rows);
}

}  // namespace
}  // namespace tillerwise::core::imports::universal_csv
