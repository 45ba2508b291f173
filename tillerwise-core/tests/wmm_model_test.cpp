// The embedded World Magnetic Model 2025 against the model's published test values, the
// coefficient table it was generated from, and the declination and decimal-year rules.

#include "bearing_reference/bearing_conversion.hpp"
#include "bearing_reference/wmm_model.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "text/datetime_text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tillerwise::core::bearing_reference {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, so callers notice it through their own check of the content.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The sum is done in whole milliseconds and converted once at the end, which is exact for the
// dates used here. 1 January 2025 is day 20089 after 1970, or 1735689600000 ms.
double utc_ms(int64_t year, int64_t month, int64_t day, int64_t hour = 0, int64_t minute = 0) {
    return static_cast<double>(text::days_from_civil(year, month, day) * 86'400'000 + hour * 3'600'000 +
                               minute * 60'000);
}

TEST(WmmModelTest, EmbeddedDocumentDecodes) {
    auto doc = json::decode_text<WmmModelDocument>(embedded_wmm_model_document());
    ASSERT_TRUE(doc) << doc.error().text();
    EXPECT_EQ(doc->contract_name, "TillerwiseWmmModel");
    EXPECT_EQ(doc->contract_version, 1u);
    EXPECT_EQ(doc->model_name, "WMM-2025");
    EXPECT_EQ(doc->epoch, 2025.0);
    EXPECT_EQ(doc->valid_before_decimal_year, 2030.0);
    EXPECT_EQ(doc->max_degree, 12u);
    // Pins the length of the embedded text, so any edit that adds or removes a byte has to be made
    // knowingly here too.
    EXPECT_EQ(embedded_wmm_model_document().size(), 3540u);
    // 90 rows, n = 1..12 and m = 0..n in that order.
    ASSERT_EQ(doc->coefficients.size(), 90u);
    // Degree n has n + 1 rows, so degrees 1 to 12 make 2 + 3 + ... + 13 = 90, and i runs through
    // them without gaps.
    std::size_t i = 0;
    for (int n = 1; n <= 12; ++n) {
        for (int m = 0; m <= n; ++m, ++i) {
            EXPECT_EQ(doc->coefficients[i][0], n);
            EXPECT_EQ(doc->coefficients[i][1], m);
        }
    }
    EXPECT_EQ(doc->coefficients[0][2], -29351.8);  // g(1, 0)
    const WmmModelInfo info = wmm_model_info();
    EXPECT_EQ(info.epoch, 2025.0);
    EXPECT_EQ(info.valid_before, 2030.0);
    EXPECT_EQ(info.max_degree, 12);
}

TEST(WmmModelTest, DocumentEqualsThePackageTable) {
    // May be null. The path below is then left empty, because building an fs::path from a null
    // pointer is undefined.
    const char* logs = std::getenv("TW_REAL_LOGS");
    // The package sits in the repository's node_modules, two levels above the real logs.
    const fs::path table =
        logs ? fs::path(logs) / ".." / ".." / "node_modules" / "geomagnetism" / "data" / "wmm-2025.json" : fs::path();
    if (!logs || !fs::is_regular_file(table)) GTEST_SKIP() << "the geomagnetism package is not installed";
    auto package = json::parse(read_text(table));
    ASSERT_TRUE(package);
    auto doc = json::decode_text<WmmModelDocument>(embedded_wmm_model_document());
    ASSERT_TRUE(doc);
    const json::Array& g = package->find("main_field_coeff_g")->as_array();
    const json::Array& h = package->find("main_field_coeff_h")->as_array();
    const json::Array& dg = package->find("secular_var_coeff_g")->as_array();
    const json::Array& dh = package->find("secular_var_coeff_h")->as_array();
    // One entry more than the embedded document, which has no row for degree 0.
    ASSERT_EQ(g.size(), 91u);
    EXPECT_EQ(package->find("n_max")->to_double(), 12.0);
    EXPECT_EQ(package->find("epoch")->to_double(), doc->epoch);
    // The two counters advance together but stay one apart: n = 1, m = 0 is entry 1 in the package
    // and row 0 in the document.
    std::size_t index = 1, row = 0;  // entry 0 is n = 0
    for (int n = 1; n <= 12; ++n) {
        for (int m = 0; m <= n; ++m, ++index, ++row) {
            const std::array<double, 6>& r = doc->coefficients[row];
            // Exact equality is right here, since both sides are decimal numbers read from text
            // with no arithmetic in between. Columns 2 to 5 of a row hold g, h and their yearly
            // changes.
            EXPECT_EQ(r[2], g[index].to_double()) << n << "," << m;
            EXPECT_EQ(r[3], h[index].to_double()) << n << "," << m;
            EXPECT_EQ(r[4], dg[index].to_double()) << n << "," << m;
            EXPECT_EQ(r[5], dh[index].to_double()) << n << "," << m;
        }
    }
}

TEST(WmmModelTest, PublishedTestValues) {
    const char* fixtures = std::getenv("TW_FIXTURES");
    // Unlike the package table above, the fixtures are required: without them the test fails
    // instead of being skipped.
    ASSERT_NE(fixtures, nullptr);
    std::istringstream lines(read_text(fs::path(fixtures) / "wmm2025-test-values.csv"));
    std::string line;
    std::getline(lines, line);
    // The cells are read by position, so the header is checked before any row. A missing file also
    // stops here, with an empty line.
    ASSERT_EQ(line, "date,alt,lat,lon,x,y,z,h,f,incl,decl,gv");
    std::size_t points = 0;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        std::vector<double> v;
        std::istringstream cells(line);
        // The conversion throws on a cell that does not begin with a number, which ends the test
        // as a failure.
        for (std::string cell; std::getline(cells, cell, ',');) v.push_back(std::stod(cell));
        ASSERT_EQ(v.size(), 12u) << line;
        // The file has altitude second, while the function takes it last, hence the order 0, 2, 3,
        // 1. The final column, gv, is read but not compared.
        const auto field = calculate_wmm_field(v[0], v[2], v[3], v[1]);
        ASSERT_TRUE(field) << line;
        EXPECT_NEAR(field->north_nt, v[4], 0.01) << line;
        EXPECT_NEAR(field->east_nt, v[5], 0.01) << line;
        EXPECT_NEAR(field->vertical_nt, v[6], 0.01) << line;
        EXPECT_NEAR(field->horizontal_nt, v[7], 0.01) << line;
        EXPECT_NEAR(field->total_nt, v[8], 0.01) << line;
        EXPECT_NEAR(field->inclination_deg, v[9], 0.006) << line;
        EXPECT_NEAR(field->declination_deg, v[10], 0.006) << line;
        ++points;
    }
    // Guards against a shortened file, which would otherwise pass with however few rows it still
    // had.
    EXPECT_EQ(points, 100u);
}

TEST(WmmModelTest, FieldInputsAndPoles) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Refused {
        double year, lat, lon, alt;
    };
    // Each row spoils one input and leaves the others valid, so a refusal can be traced to that
    // input. The years run from 2025 up to but not including 2030.
    for (const Refused& r : {Refused{2024.999, 0, 0, 0}, Refused{2030.0, 0, 0, 0}, Refused{nan, 0, 0, 0},
                             Refused{2026, 90.0001, 0, 0}, Refused{2026, -91, 0, 0}, Refused{2026, 0, 180.5, 0},
                             Refused{2026, 0, -181, 0}, Refused{2026, nan, 0, 0}, Refused{2026, 0, inf, 0},
                             Refused{2026, 0, 0, nan}}) {
        EXPECT_FALSE(calculate_wmm_field(r.year, r.lat, r.lon, r.alt)) << r.year << " " << r.lat << " " << r.lon;
    }
    // Both ends of the longitude range are accepted, as is the first instant of the model.
    // Together with the refused 2030.0 this fixes which limits are inclusive.
    EXPECT_TRUE(calculate_wmm_field(2025.0, 0, 180, 0));
    EXPECT_TRUE(calculate_wmm_field(2029.9999, 0, -180, 0));

    // At a geographic pole the field stays finite and continuous with the nearby latitude.
    for (const double pole : {90.0, -90.0}) {
        // Longitude still matters at a pole, because it decides which way north and east point
        // there. The horizontal components turn with it, so several values are tried.
        for (const double lon : {0.0, 45.0, -120.0}) {
            const auto at = calculate_wmm_field(2027.5, pole, lon, 0);
            // The neighbour lies 0.0001 degrees away, about 11 metres, where the field is
            // practically the same. The usual formula for the east component divides by the cosine
            // of the latitude, which vanishes at the pole, so that point needs a check of its own.
            const auto near = calculate_wmm_field(2027.5, pole > 0 ? 89.9999 : -89.9999, lon, 0);
            ASSERT_TRUE(at && near);
            for (const double x :
                 {at->north_nt, at->east_nt, at->vertical_nt, at->declination_deg, at->inclination_deg}) {
                EXPECT_TRUE(std::isfinite(x)) << pole << " " << lon;
            }
            EXPECT_NEAR(at->north_nt, near->north_nt, 1.0) << pole << " " << lon;
            EXPECT_NEAR(at->east_nt, near->east_nt, 1.0) << pole << " " << lon;
            EXPECT_NEAR(at->vertical_nt, near->vertical_nt, 1.0) << pole << " " << lon;
            EXPECT_NEAR(at->declination_deg, near->declination_deg, 0.1) << pole << " " << lon;
        }
    }
}

TEST(WmmModelTest, DecimalYears) {
    struct Case {
        double ms;
        std::optional<double> year;
    };
    // The fraction is the time elapsed in the year over that year's own length. By noon on 2 July
    // 2028, 182 days to the end of June, one day of July and a half have passed: 183.5 of 366.
    const Case cases[] = {
        {utc_ms(2028, 7, 2, 12), 2028 + 183.5 / 366},  // leap year
        {utc_ms(2027, 7, 2, 12), 2027 + 182.5 / 365},
        {utc_ms(2025, 1, 1), 2025.0},
        {utc_ms(2030, 1, 1), 2030.0},
        {utc_ms(2029, 12, 31, 23, 59), 2029 + (364.0 + 1439.0 / 1440.0) / 365},
        {utc_ms(2000, 12, 31, 12), 2000 + 365.5 / 366},  // a leap century
        {utc_ms(2100, 3, 1), 2100 + 59.0 / 365},         // not a leap century
        {-43'200'000.0, 1969 + 364.5 / 365},             // half a day before the epoch
        {0.0, 1970.0},
        {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
        {-std::numeric_limits<double>::infinity(), std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<double> got = decimal_year_from_timestamp(c.ms);
        // Stops on a mismatch, so the value read below is known to be there.
        ASSERT_EQ(got.has_value(), c.year.has_value()) << c.ms;
        if (c.year) {
            EXPECT_NEAR(*got, *c.year, 1e-12) << c.ms;
        }
    }
    // Huge but finite instants still give a year, never a hang.
    EXPECT_TRUE(std::isfinite(*decimal_year_from_timestamp(1e300)));
    // The expected year uses the mean Gregorian year of 365.2425 days. This instant is some 31.7
    // million years before 1970, so a tolerance of one year covers the uneven lengths of single
    // years.
    EXPECT_NEAR(*decimal_year_from_timestamp(-1e18), 1970 - 1e18 / (365.2425 * 86'400'000), 1);
}

TEST(WmmModelTest, DeclinationAndConversions) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double in_2027 = utc_ms(2027, 6, 1);
    // The expected values come from the model itself, so this test covers which source is chosen
    // and how it is applied. The accuracy of the field is left to the published values.
    const double wmm = calculate_wmm_field(*decimal_year_from_timestamp(in_2027), 60.0, 5.0, 0)->declination_deg;
    // With a declination near 0 a wrong sign or a forgotten correction would hardly change the
    // bearing, and the checks below would prove little.
    ASSERT_GT(std::fabs(wmm), 0.5);
    // An empty optional means the input was not given, which is not the same as NaN. An empty
    // expected value means that no declination can be had, and then reason says why.
    struct Case {
        const char* name;
        std::optional<double> declination, timestamp, year, lat, lon;
        std::optional<double> expected;  // the declination used
        std::string_view source;
        std::optional<std::string_view> reason;
    };
    // A finite logged declination wins whatever the date, then a finite decimal year, then the
    // timestamp. NaN in the first two falls through to the next source, and a NaN time counts as a
    // date outside the model. A missing longitude is "position_unavailable", but a NaN one is
    // "wmm2025_input_invalid".
    const Case cases[] = {
        {"logged wins after 2030", 15.0, utc_ms(2031, 1, 1), std::nullopt, std::nullopt, std::nullopt, 15.0, "logged",
         std::nullopt},
        {"model", nan, in_2027, std::nullopt, 60.0, 5.0, wmm, "wmm2025", std::nullopt},
        {"decimal year first", std::nullopt, utc_ms(2040, 1, 1), 2027.41, 60.0, 5.0,
         calculate_wmm_field(2027.41, 60.0, 5.0, 0)->declination_deg, "wmm2025", std::nullopt},
        {"non-finite decimal year", std::nullopt, in_2027, nan, 60.0, 5.0, wmm, "wmm2025", std::nullopt},
        {"last minute", std::nullopt, utc_ms(2029, 12, 31, 23, 59), std::nullopt, 60.0, 5.0,
         calculate_wmm_field(*decimal_year_from_timestamp(utc_ms(2029, 12, 31, 23, 59)), 60.0, 5.0, 0)->declination_deg,
         "wmm2025", std::nullopt},
        {"2030", std::nullopt, utc_ms(2030, 1, 1), std::nullopt, 60.0, 5.0, std::nullopt, "unavailable",
         "date_outside_wmm2025"},
        {"2024", std::nullopt, utc_ms(2024, 12, 31, 23, 59), std::nullopt, 60.0, 5.0, std::nullopt, "unavailable",
         "date_outside_wmm2025"},
        {"no time", std::nullopt, std::nullopt, std::nullopt, 60.0, 5.0, std::nullopt, "unavailable",
         "date_outside_wmm2025"},
        {"NaN time", std::nullopt, nan, std::nullopt, 60.0, 5.0, std::nullopt, "unavailable", "date_outside_wmm2025"},
        {"no longitude", std::nullopt, in_2027, std::nullopt, 60.0, std::nullopt, std::nullopt, "unavailable",
         "position_unavailable"},
        {"latitude out of range", std::nullopt, in_2027, std::nullopt, 95.0, 5.0, std::nullopt, "unavailable",
         "wmm2025_input_invalid"},
        {"NaN longitude", std::nullopt, in_2027, std::nullopt, 60.0, nan, std::nullopt, "unavailable",
         "wmm2025_input_invalid"},
    };
    for (const Case& c : cases) {
        BearingConversionRequest request;
        request.declination_deg = c.declination;
        request.timestamp_ms = c.timestamp;
        request.decimal_year = c.year;
        request.latitude_deg = c.lat;
        request.longitude_deg = c.lon;
        const DeclinationResult d = calculate_declination(request);
        EXPECT_EQ(d.available, c.expected.has_value()) << c.name;
        // Compared exactly, with two empty optionals counting as equal. This holds because the
        // expected figure comes from the same calculation with the same inputs.
        EXPECT_EQ(d.declination_deg, c.expected) << c.name;
        EXPECT_EQ(d.source, c.source) << c.name;
        EXPECT_EQ(d.reason, c.reason) << c.name;

        // The conversion applies the same declination, east positive, or gives its reason.
        request.value_deg = 350.0;
        request.source_reference = "magnetic";
        request.target_reference = "true";
        const BearingConversionResult to_true = convert_bearing(request);
        EXPECT_EQ(to_true.available, c.expected.has_value()) << c.name;
        EXPECT_EQ(to_true.declination_source, c.source) << c.name;
        EXPECT_EQ(to_true.reason, c.reason) << c.name;
        if (c.expected) {
            EXPECT_NEAR(*to_true.value_deg, std::fmod(350.0 + *c.expected + 360.0, 360.0), 1e-9) << c.name;
            EXPECT_EQ(to_true.declination_deg, c.expected) << c.name;
            // The request keeps its value of 350 and only swaps the references, so this is not a
            // round trip. Going to magnetic subtracts the declination: 350 - 15 = 335.
            request.source_reference = "true";
            request.target_reference = "magnetic";
            EXPECT_NEAR(*convert_bearing(request).value_deg, std::fmod(350.0 - *c.expected + 360.0, 360.0), 1e-9)
                << c.name;
        }
    }
}

}  // namespace
}  // namespace tillerwise::core::bearing_reference
