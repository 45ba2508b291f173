#pragma once
// Derived value kernels: how far a value travels per minute, how fast it changes per second,
// where it turns (confirmed peaks and troughs), and the sample rate of a time series.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tillerwise::core::auto_derived {

// One entry per row (NaN where empty) and the number of non-empty entries.
struct DerivedSeries {
    std::vector<float> values;
    uint64_t point_count = 0;
};

// Rows without a value are NaN in `times` and `values` (or lie beyond their end).
DerivedSeries compute_travel_series(uint64_t n, std::span<const double> times, std::span<const double> values,
                                    bool angular);
DerivedSeries compute_rate_series(uint64_t n, std::span<const double> times, std::span<const double> values,
                                  bool angular);
// The same written into `out` (at least n entries, else nothing is written); returns the number
// of non-empty entries.
uint64_t compute_travel_series_into(uint64_t n, std::span<const double> times, std::span<const double> values,
                                    bool angular, std::span<float> out);
uint64_t compute_rate_series_into(uint64_t n, std::span<const double> times, std::span<const double> values,
                                  bool angular, std::span<float> out);
DerivedSeries compute_changes_series(uint64_t n, std::span<const double> times, std::span<const double> values,
                                     bool angular, double min_peak, double min_time_ms, double frequency);
// The same over float values, read in place.
DerivedSeries compute_changes_series(uint64_t n, std::span<const double> times, std::span<const float> values,
                                     bool angular, double min_peak, double min_time_ms, double frequency);
// Either written into `out` (at least n entries, else nothing is written); returns the number of
// non-empty entries.
uint64_t compute_changes_series_into(uint64_t n, std::span<const double> times, std::span<const double> values,
                                     bool angular, double min_peak, double min_time_ms, double frequency,
                                     std::span<float> out);
uint64_t compute_changes_series_into(uint64_t n, std::span<const double> times, std::span<const float> values,
                                     bool angular, double min_peak, double min_time_ms, double frequency,
                                     std::span<float> out);
// Samples per second, a whole number of at least 1.
double sample_rate_hz(uint64_t n, std::span<const double> times);

// b - a; for angular values the short way round, in [-180, 180].
double derived_value_difference(double a, double b, bool angular);

}  // namespace tillerwise::core::auto_derived
