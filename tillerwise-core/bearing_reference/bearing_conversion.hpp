#pragma once
// Converting a bearing between true and magnetic north with the declination that the log
// recorded for its row.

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
    std::string declination_source;        // "logged", "not_required" or "unavailable"
    // "bearing_unavailable", "target_reference_invalid", "source_reference_unknown",
    // "declination_unavailable"
    std::optional<std::string> reason;
    friend bool operator==(const BearingConversionResult&, const BearingConversionResult&) = default;
};

// Without a finite recorded declination a conversion between different references is
// unavailable with the reason "declination_unavailable" (no magnetic model is consulted).
// Never fails as a call.
BearingConversionResult convert_bearing(const BearingConversionRequest& request);

}  // namespace tillerwise::core::bearing_reference
