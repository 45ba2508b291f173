#include "bearing_reference/bearing_conversion.hpp"

#include "bearing_reference/source_metadata.hpp"

#include <cmath>

namespace tillerwise::core::bearing_reference {
namespace {

std::string known_reference(std::string_view text) {
    std::string r = normalize_bearing_reference(text);
    return r == "true" || r == "magnetic" ? r : std::string("unknown");
}

double modulo_360(double degrees) {
    double a = std::fmod(degrees, 360.0);
    if (a < 0) a += 360.0;
    return a >= 360.0 ? 0.0 : a;  // a tiny negative remainder rounds up to 360
}

BearingConversionResult unavailable(BearingConversionResult result, std::string_view reason) {
    result.available = false;
    result.value_deg.reset();
    result.declination_deg.reset();
    result.declination_source = "unavailable";
    result.reason = std::string(reason);
    return result;
}

}  // namespace

BearingConversionResult convert_bearing(const BearingConversionRequest& request) {
    BearingConversionResult result;
    result.source_reference = known_reference(request.source_reference);
    result.target_reference = known_reference(request.target_reference);
    if (!request.value_deg || !std::isfinite(*request.value_deg)) return unavailable(result, "bearing_unavailable");
    if (result.target_reference == "unknown") return unavailable(result, "target_reference_invalid");
    if (result.source_reference == "unknown") return unavailable(result, "source_reference_unknown");
    const double value = *request.value_deg;
    if (result.source_reference == result.target_reference) {
        result.available = true;
        result.value_deg = modulo_360(value);
        result.declination_deg = 0.0;
        result.declination_source = "not_required";
        return result;
    }
    if (!request.declination_deg || !std::isfinite(*request.declination_deg)) {
        return unavailable(result, "declination_unavailable");
    }
    const double declination = *request.declination_deg;
    result.available = true;
    result.value_deg = modulo_360(result.source_reference == "magnetic" ? value + declination : value - declination);
    result.declination_deg = declination;
    result.declination_source = "logged";
    return result;
}

}  // namespace tillerwise::core::bearing_reference
