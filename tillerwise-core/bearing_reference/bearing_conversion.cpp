/*
 * Converts bearings by adding or subtracting an east-positive declination. convert_bearing
 * normalises both references, checks its input, and asks calculate_declination only when the
 * references differ. That function prefers a finite recorded value and otherwise evaluates the
 * magnetic model at the request's time and position. Refusals pass through small helpers that set
 * the reason and leave no numbers behind.
 */
#include "bearing_reference/bearing_conversion.hpp"

#include "bearing_reference/source_metadata.hpp"
#include "bearing_reference/wmm_model.hpp"

#include <cmath>

namespace tillerwise::core::bearing_reference {
namespace {

std::string known_reference(std::string_view text) {
    std::string r = normalize_bearing_reference(text);
    return r == "true" || r == "magnetic" ? r : std::string("unknown");
}

// fmod keeps the sign of its dividend, so -10 stays -10 and becomes 350 after the addition; 725
// gives 5.
double modulo_360(double degrees) {
    double a = std::fmod(degrees, 360.0);
    if (a < 0) a += 360.0;
    return a >= 360.0 ? 0.0 : a;  // a tiny negative remainder rounds up to 360
}

// Works on a copy of the caller's result, so the two normalised references survive in a refusal.
BearingConversionResult unavailable(BearingConversionResult result, std::string_view reason) {
    result.available = false;
    result.value_deg.reset();
    result.declination_deg.reset();
    result.declination_source = "unavailable";
    result.reason = std::string(reason);
    return result;
}

DeclinationResult no_declination(std::string_view reason) {
    DeclinationResult result;
    result.source = "unavailable";
    result.reason = std::string(reason);
    return result;
}

bool finite(const std::optional<double>& value) { return value && std::isfinite(*value); }

}  // namespace

DeclinationResult calculate_declination(const BearingConversionRequest& request) {
    if (finite(request.declination_deg)) return {true, *request.declination_deg, "logged", std::nullopt};
    std::optional<double> year = request.decimal_year;
    // A non-finite decimal year counts as absent and falls back to the timestamp.
    if (!finite(year)) year = request.timestamp_ms ? decimal_year_from_timestamp(*request.timestamp_ms) : std::nullopt;
    const WmmModelInfo model = wmm_model_info();
    // Checked before the position, so a request lacking both is refused for its date.
    if (!year || !(*year >= model.epoch && *year < model.valid_before)) return no_declination("date_outside_wmm2025");
    if (!request.latitude_deg || !request.longitude_deg) return no_declination("position_unavailable");
    const std::optional<MagneticField> field =
        calculate_wmm_field(*year, *request.latitude_deg, *request.longitude_deg, 0.0);
    // Reached when a position is present but out of range or not finite, such as longitude 190.
    if (!field) return no_declination("wmm2025_input_invalid");
    return {true, field->declination_deg, "wmm2025", std::nullopt};
}

BearingConversionResult convert_bearing(const BearingConversionRequest& request) {
    BearingConversionResult result;
    result.source_reference = known_reference(request.source_reference);
    result.target_reference = known_reference(request.target_reference);
    if (!request.value_deg || !std::isfinite(*request.value_deg)) return unavailable(result, "bearing_unavailable");
    if (result.target_reference == "unknown") return unavailable(result, "target_reference_invalid");
    if (result.source_reference == "unknown") return unavailable(result, "source_reference_unknown");
    const double value = *request.value_deg;
    // Equal references need neither time nor position, but the value is still wrapped: 370 gives
    // 10.
    if (result.source_reference == result.target_reference) {
        result.available = true;
        result.value_deg = modulo_360(value);
        result.declination_deg = 0.0;
        result.declination_source = "not_required";
        return result;
    }
    DeclinationResult declination = calculate_declination(request);
    if (!declination.available || !declination.declination_deg) {
        return unavailable(result, declination.reason.value_or("wmm2025_input_invalid"));
    }
    const double d = *declination.declination_deg;
    result.available = true;
    // With a declination of 5, magnetic 358 becomes 363 and wraps to true 3; true 3 becomes -2 and
    // wraps to magnetic 358.
    result.value_deg = modulo_360(result.source_reference == "magnetic" ? value + d : value - d);
    result.declination_deg = d;
    result.declination_source = std::move(declination.source);
    return result;
}

}  // namespace tillerwise::core::bearing_reference
