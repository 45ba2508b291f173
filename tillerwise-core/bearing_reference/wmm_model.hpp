#pragma once
// The World Magnetic Model 2025: the embedded coefficient document, its one-time decoding and
// the field at a point on or above the WGS-84 ellipsoid.

#include "json/record.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::bearing_reference {

inline constexpr std::string_view kWmmModelContractName = "TillerwiseWmmModel";
inline constexpr uint32_t kWmmModelContractVersion = 1;

// The "TillerwiseWmmModel" version 1 document as stored.
struct WmmModelDocument {
    std::string contract_name;
    uint32_t contract_version = 0;
    std::string model_name;
    double epoch = 0;
    double valid_before_decimal_year = 0;
    uint32_t max_degree = 0;
    double reference_radius_km = 0;
    double wgs84_semi_major_axis_km = 0;
    double wgs84_semi_minor_axis_km = 0;
    std::string source;
    std::vector<std::array<double, 6>> coefficients;  // [n, m, g, h, dg, dh], nT and nT/year
};

// The embedded document's bytes (the page loads the same bytes as its JSON asset).
std::string_view embedded_wmm_model_document();

// The decoded model's validity, [epoch, valid_before) in decimal years, and its degree.
struct WmmModelInfo {
    double epoch = 0;
    double valid_before = 0;
    int max_degree = 0;
};
WmmModelInfo wmm_model_info();

// The magnetic field at a point: nanotesla, and degrees (declination east positive,
// inclination down positive).
struct MagneticField {
    double north_nt = 0;
    double east_nt = 0;
    double vertical_nt = 0;  // down
    double horizontal_nt = 0;
    double total_nt = 0;
    double declination_deg = 0;
    double inclination_deg = 0;
};

// The field from the embedded model at a geodetic latitude and longitude (degrees) and an
// altitude above the ellipsoid (km); nothing for a decimal year outside [2025.0, 2030.0), a
// latitude outside [-90, 90], a longitude outside [-180, 180] or a non-finite input.
// The model is decoded on first use; a defective embedded document stops the process.
std::optional<MagneticField> calculate_wmm_field(double decimal_year, double latitude_deg, double longitude_deg,
                                                 double altitude_km);

// The UTC calendar year that holds the instant plus the elapsed share of that year (a leap
// year spans 366 days); nothing for a non-finite input.
std::optional<double> decimal_year_from_timestamp(double timestamp_ms);

}  // namespace tillerwise::core::bearing_reference

template <>
struct tillerwise::core::json::RecordContract<tillerwise::core::bearing_reference::WmmModelDocument> {
    using T = bearing_reference::WmmModelDocument;
    static constexpr std::string_view name = "TillerwiseWmmModel";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("modelName", &T::model_name), field("epoch", &T::epoch),
        field("validBeforeDecimalYear", &T::valid_before_decimal_year), field("maxDegree", &T::max_degree),
        field("referenceRadiusKm", &T::reference_radius_km),
        field("wgs84SemiMajorAxisKm", &T::wgs84_semi_major_axis_km),
        field("wgs84SemiMinorAxisKm", &T::wgs84_semi_minor_axis_km), field("source", &T::source),
        field("coefficients", &T::coefficients));
};
TW_JSON_CODECS_EXTERN(tillerwise::core::bearing_reference::WmmModelDocument, read_text);
