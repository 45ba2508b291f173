#pragma once
// Which angle a polar request means, its label, the angle of a row, and the narrowing of
// selected rows to one tack side.

#include "selection/predicates.hpp"

#include <string>
#include <string_view>

namespace tillerwise::core::selection {

struct PolarAngleSource {
    enum class Kind : uint8_t { atw, metric, heading };
    Kind kind = Kind::atw;
    std::string key;
    friend bool operator==(const PolarAngleSource&, const PolarAngleSource&) = default;
};

PolarAngleSource parse_angle_source(std::string_view text);
std::string angle_source_label(std::string_view text);
Intervals narrow_to_tack_side(const ResidentLeanLog& log, const Intervals& intervals, std::string_view side);

// The remainder of a / 360 (sign of a), brought into (-180, 180].
double fold_angle_deg(double a);

// The columns an angle source reads in one log; the angle of a row as the polar filters use it.
class AngleReader {
public:
    AngleReader(const ResidentLeanLog& log, const PolarAngleSource& source, double wind_angle_deg);
    std::optional<double> at(uint64_t row) const;

private:
    PolarAngleSource::Kind kind_;
    double wind_;
    ColumnView primary_;  // cog, or the source's column
    ColumnView atw_;
};

}  // namespace tillerwise::core::selection
