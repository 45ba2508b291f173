#pragma once
// Converting a bearing between true and magnetic north with the declination that the log
// recorded for its row, else the World Magnetic Model 2025's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tillerwise::core::bearing_reference {

inline constexpr std::string_view kBearingConversionContractName = "TillerwiseBearingConversionResult";
inline constexpr uint32_t kBearingConversionContractVersion = 1;

struct BearingConversionRequest {
    std::optional<double> value_deg;
    std::string source_reference;  // "true", "magnetic" (any case, blanks around) or other
    std::string target_reference;
    std::optional<double> declination_deg;  // recorded in the log for this row (east positive)
    std::optional<double> timestamp_ms;
    std::optional<double> decimal_year;
    std::optional<double> latitude_deg;
    std::optional<double> longitude_deg;
};

struct BearingConversionResult {
    std::string contract_name{kBearingConversionContractName};
    uint32_t contract_version = kBearingConversionContractVersion;
    std::string source_reference;  // normalised; "unknown" when not recognised or empty
    std::string target_reference;
    bool available = false;
    std::optional<double> value_deg;       // in [0, 360)
    std::optional<double> declination_deg; // 0 when no conversion was needed
    std::string declination_source;        // "logged", "wmm2025", "not_required" or "unavailable"
    // "bearing_unavailable", "target_reference_invalid", "source_reference_unknown" or a
    // declination reason
    std::optional<std::string> reason;
    friend bool operator==(const BearingConversionResult&, const BearingConversionResult&) = default;
};

struct DeclinationResult {
    bool available = false;
    std::optional<double> declination_deg;  // east positive
    std::string source;                     // "logged", "wmm2025" or "unavailable"
    // "date_outside_wmm2025", "position_unavailable" or "wmm2025_input_invalid"
    std::optional<std::string> reason;
    friend bool operator==(const DeclinationResult&, const DeclinationResult&) = default;
};

// The recorded declination when finite, else the model's at the request's time (decimalYear,
// else timestampMs) and position at sea level. Only the declination, time and position fields
// of the request are read.
DeclinationResult calculate_declination(const BearingConversionRequest& request);

// Never fails as a call: every refusal is an unavailable result with its reason.
BearingConversionResult convert_bearing(const BearingConversionRequest& request);

}  // namespace tillerwise::core::bearing_reference
