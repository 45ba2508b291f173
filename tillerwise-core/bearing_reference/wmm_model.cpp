/*
 * Computes the Earth's magnetic field by summing spherical harmonics whose coefficients come from
 * an embedded JSON document. The document is decoded once, on first use, into a shared model that
 * later calls only read. calculate_wmm_field converts the position to geocentric coordinates, sums
 * over degree and order, and turns the result back to the geodetic axes. A defective document
 * aborts the process, whereas unusable arguments give nullopt. decimal_year_from_timestamp needs
 * no model and yields the year number that the field calculation takes.
 */
#include "bearing_reference/wmm_model.hpp"

#include "json/record.hpp"
#include "text/datetime_text.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <numbers>

namespace tillerwise::core::bearing_reference {
namespace {

#include "bearing_reference/wmm_model_document.inc"

// Sizes the tables; decode_model refuses a document of higher degree, which keeps the indexes in
// bounds.
constexpr int kMaxDegree = 12;
constexpr int kSize = kMaxDegree + 1;
using Table = std::array<std::array<double, kSize>, kSize>;

// Gauss coefficients folded with the Schmidt factors: c[m][n] holds g(n, m) and, for m > 0,
// c[n][m - 1] holds h(n, m); cd likewise for the secular variation.
struct DecodedWmmModel {
    double epoch = 0;
    double valid_before = 0;
    int max_degree = 0;
    double reference_radius_km = 0;
    double a = 0;
    double b = 0;
    Table c{};
    Table cd{};
    // Weights of the term two degrees back in the Legendre recursion.
    Table k{};
    Table snorm{};
    // fn holds n + 1 and fm holds the order m: the factors that differentiating by radius and by
    // longitude brings out.
    std::array<double, kSize> fn{};
    std::array<double, kSize> fm{};
};

[[noreturn]] void model_defect(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::abort();
}

DecodedWmmModel decode_model() {
    auto decoded = json::decode_text<WmmModelDocument>(embedded_wmm_model_document());
    if (!decoded) model_defect("checked-in WMM2025 model must be valid JSON");
    const WmmModelDocument& doc = *decoded;
    if (doc.contract_name != kWmmModelContractName) model_defect("checked-in WMM2025 model names another contract");
    if (doc.contract_version != kWmmModelContractVersion) model_defect("checked-in WMM2025 model has another version");
    if (doc.max_degree > static_cast<uint32_t>(kMaxDegree)) model_defect("checked-in WMM2025 model degree is too high");

    DecodedWmmModel model;
    model.epoch = doc.epoch;
    model.valid_before = doc.valid_before_decimal_year;
    model.max_degree = static_cast<int>(doc.max_degree);
    model.reference_radius_km = doc.reference_radius_km;
    model.a = doc.wgs84_semi_major_axis_km;
    model.b = doc.wgs84_semi_minor_axis_km;
    const int max_degree = model.max_degree;
    for (const std::array<double, 6>& row : doc.coefficients) {
        const double nd = row[0], md = row[1];
        // Rows that are not whole pairs with 0 <= m <= n <= max_degree are skipped before the
        // casts, since the numbers become table indexes.
        if (!(nd >= 0 && md >= 0 && md <= nd && nd <= max_degree) || nd != std::floor(nd) || md != std::floor(md)) {
            continue;
        }
        const int n = static_cast<int>(nd), m = static_cast<int>(md);
        // A row is n, m, g, h, then the yearly change of g and of h. For n = 3, m = 2, g goes to
        // c[2][3] and h to c[3][1]; h always lands below the diagonal, so the two never collide.
        model.c[m][n] = row[2];
        model.cd[m][n] = row[4];
        if (m > 0) {
            model.c[n][m - 1] = row[3];
            model.cd[n][m - 1] = row[5];
        }
    }
    model.snorm[0][0] = 1.0;
    for (int n = 1; n <= max_degree; ++n) {
        model.snorm[0][n] = model.snorm[0][n - 1] * (2.0 * n - 1.0) / n;
        // The Schmidt factor doubles under the root once, at m = 1, and later orders inherit it
        // through the product. For n = 2 the factors are 1.5, then 1.5 * sqrt(4 / 3) = 1.732, then
        // 0.866.
        double j = 2.0;
        for (int m = 0; m <= n; ++m) {
            // For n = 2, m = 0 this is 1 / 3, so the recursion gives ct^2 - 1/3, which the factor
            // 1.5 turns into the usual (3 ct^2 - 1) / 2. At n = 1 the divisor is -1, not zero.
            model.k[m][n] = (static_cast<double>((n - 1) * (n - 1)) - m * m) / ((2.0 * n - 1.0) * (2.0 * n - 3.0));
            if (m > 0) {
                model.snorm[m][n] = model.snorm[m - 1][n] * std::sqrt((n - m + 1.0) * j / (n + m));
                j = 1.0;
                model.c[n][m - 1] *= model.snorm[m][n];
                model.cd[n][m - 1] *= model.snorm[m][n];
            }
            model.c[m][n] *= model.snorm[m][n];
            model.cd[m][n] *= model.snorm[m][n];
        }
        model.fn[n] = n + 1.0;
        model.fm[n] = n;
    }
    return model;
}

// call_once makes concurrent first callers wait for a single decoding.
const DecodedWmmModel& decoded_model() {
    static std::once_flag once;
    static DecodedWmmModel model;
    std::call_once(once, [] { model = decode_model(); });
    return model;
}

constexpr double kDegree = std::numbers::pi / 180.0;

}  // namespace

std::string_view embedded_wmm_model_document() { return {kWmmModelDocument, kWmmModelDocumentSize}; }

WmmModelInfo wmm_model_info() {
    const DecodedWmmModel& model = decoded_model();
    return {model.epoch, model.valid_before, model.max_degree};
}

std::optional<MagneticField> calculate_wmm_field(double decimal_year, double latitude_deg, double longitude_deg,
                                                 double altitude_km) {
    const DecodedWmmModel& model = decoded_model();
    if (!std::isfinite(decimal_year) || decimal_year < model.epoch || decimal_year >= model.valid_before) {
        return std::nullopt;
    }
    if (!std::isfinite(latitude_deg) || latitude_deg < -90.0 || latitude_deg > 90.0) return std::nullopt;
    if (!std::isfinite(longitude_deg) || longitude_deg < -180.0 || longitude_deg > 180.0) return std::nullopt;
    if (!std::isfinite(altitude_km)) return std::nullopt;

    const int max_degree = model.max_degree;
    const double dt = decimal_year - model.epoch;
    const double rlat = latitude_deg * kDegree, rlon = longitude_deg * kDegree;
    const double srlat = std::sin(rlat), crlat = std::cos(rlat);
    const double srlat2 = srlat * srlat, crlat2 = crlat * crlat;
    const double h = altitude_km;

    // Geodetic to geocentric spherical coordinates.
    const double a2 = model.a * model.a, b2 = model.b * model.b;
    const double c2 = a2 - b2, a4 = a2 * a2, c4 = a4 - b2 * b2;
    const double q = std::sqrt(a2 - c2 * srlat2);
    const double q1 = h * q;
    const double q2 = ((q1 + a2) / (q1 + b2)) * ((q1 + a2) / (q1 + b2));
    // ct and st are the cosine and sine of the geocentric colatitude. At latitude 90 crlat is
    // about 6e-17, but its square vanishes beside srlat2, so st comes out exactly 0 and the pole
    // branches below apply.
    const double ct = srlat / std::sqrt(q2 * crlat2 + srlat2);
    const double st = std::sqrt(1.0 - ct * ct);
    const double r = std::sqrt(h * h + 2.0 * q1 + (a4 - c4 * srlat2) / (q * q));
    const double d = std::sqrt(a2 * crlat2 + b2 * srlat2);
    // Cosine and sine of the small angle between the geocentric and geodetic verticals; at the
    // equator they are 1 and 0.
    const double ca = (h + d) / r;
    const double sa = c2 * crlat * srlat / (r * d);

    std::array<double, kSize> sp{}, cp{};
    cp[0] = 1.0;
    if (max_degree >= 1) {
        sp[1] = std::sin(rlon);
        cp[1] = std::cos(rlon);
    }
    // Angle addition gives the sine and cosine of m times the longitude from those of the
    // longitude itself.
    for (int m = 2; m <= max_degree; ++m) {
        sp[m] = sp[1] * cp[m - 1] + cp[1] * sp[m - 1];
        cp[m] = cp[1] * cp[m - 1] - sp[1] * sp[m - 1];
    }

    // Every entry is written before it is read: (m, n) needs (m - 1, n - 1) or (m, n - 1), (m, n - 2).
    Table p, dp;
    std::array<double, kSize> pp{};
    p[0][0] = 1.0;
    dp[0][0] = 0.0;
    pp[0] = 1.0;
    const double aor = model.reference_radius_km / r;
    // Starts at the square and is multiplied before use, so degree n is scaled by aor^(n + 2): the
    // cube for n = 1.
    double ar = aor * aor;
    double br = 0, bt = 0, bp = 0, bpp = 0;
    for (int n = 1; n <= max_degree; ++n) {
        ar *= aor;
        for (int m = 0; m <= n; ++m) {
            // Associated Legendre functions (Gauss-normalised; the Schmidt factors sit in c).
            if (n == m) {
                p[m][n] = st * p[m - 1][n - 1];
                dp[m][n] = st * dp[m - 1][n - 1] + ct * p[m - 1][n - 1];
            } else if (n == 1 && m == 0) {
                p[m][n] = ct * p[m][n - 1];
                dp[m][n] = ct * dp[m][n - 1] - st * p[m][n - 1];
            } else {
                // There is no term of degree n - 2 when m exceeds it, and that cell of p was never
                // written, so zero is used instead, as for n = 2, m = 1.
                const double p2 = m > n - 2 ? 0.0 : p[m][n - 2];
                const double dp2 = m > n - 2 ? 0.0 : dp[m][n - 2];
                p[m][n] = ct * p[m][n - 1] - model.k[m][n] * p2;
                dp[m][n] = ct * dp[m][n - 1] - st * p[m][n - 1] - model.k[m][n] * dp2;
            }
            // Coefficients change linearly with time: half a year after the epoch adds half the
            // yearly change.
            const double g = model.c[m][n] + dt * model.cd[m][n];
            const double hh = m == 0 ? 0.0 : model.c[n][m - 1] + dt * model.cd[n][m - 1];
            const double par = ar * p[m][n];
            const double temp1 = g * cp[m] + hh * sp[m];
            const double temp2 = g * sp[m] - hh * cp[m];
            bt -= ar * temp1 * dp[m][n];
            bp += model.fm[m] * temp2 * par;
            br += model.fn[n] * temp1 * par;
            // At a geographic pole the east component comes from its own recursion.
            if (st == 0.0 && m == 1) {
                // The case n = 1 is split off because pp[n - 2] would lie before the array.
                pp[n] = n == 1 ? pp[n - 1] : ct * pp[n - 1] - model.k[m][n] * pp[n - 2];
                bpp += model.fm[m] * temp2 * ar * pp[n];
            }
        }
    }
    // Away from the poles the sum still lacks its division by st. At a pole the terms of bp carry
    // a factor st, so dividing would give 0 / 0.
    bp = st == 0.0 ? bpp : bp / st;

    MagneticField field;
    // Tilts the north and vertical parts from the geocentric to the geodetic axes; the east part
    // is the same in both. Vertical counts downwards.
    field.north_nt = -bt * ca - br * sa;
    field.east_nt = bp;
    field.vertical_nt = bt * sa - br * ca;
    field.horizontal_nt = std::hypot(field.north_nt, field.east_nt);
    field.total_nt = std::hypot(field.horizontal_nt, field.vertical_nt);
    field.declination_deg = std::atan2(field.east_nt, field.north_nt) / kDegree;
    field.inclination_deg = std::atan2(field.vertical_nt, field.horizontal_nt) / kDegree;
    return field;
}

std::optional<double> decimal_year_from_timestamp(double timestamp_ms) {
    if (!std::isfinite(timestamp_ms)) return std::nullopt;
    constexpr double kDayMs = 86'400'000.0;
    constexpr double kYearMs = 365.2425 * kDayMs;
    // Far outside any calendar year that 64-bit day counts reach: the mean Gregorian year.
    if (std::fabs(timestamp_ms) > 1e17) return 1970.0 + timestamp_ms / kYearMs;
    // A guess from the mean year length, which can miss near a year's boundary; the loops below
    // move it until start(year) <= timestamp_ms < start(year + 1).
    int64_t year = 1970 + static_cast<int64_t>(std::floor(timestamp_ms / kYearMs));
    const auto start = [](int64_t y) { return static_cast<double>(text::days_from_civil(y, 1, 1)) * kDayMs; };
    while (start(year) > timestamp_ms) --year;
    while (start(year + 1) <= timestamp_ms) ++year;
    // Divides by the real length of that year, 365 or 366 days: 15,768,000,000 ms is half of 1970
    // and gives 1970.5.
    const double begin = start(year), end = start(year + 1);
    return static_cast<double>(year) + (timestamp_ms - begin) / (end - begin);
}

}  // namespace tillerwise::core::bearing_reference

// The compiled codecs of the records of wmm_model.hpp.
TW_JSON_CODECS(tillerwise::core::bearing_reference::WmmModelDocument, read_text);
