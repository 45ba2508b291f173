// A real NMEA race log imported, attached and recomputed at the boat's own wind (the circular
// mean of heading plus the instrument's true wind angle): where the instrument clearly has the
// wind on one side, "starboard" agrees with it. Needs the real logs (TW_REAL_LOGS).

#include "imports/csv_text.hpp"
#include "imports/native_import.hpp"
#include "imports/nmea_sentence.hpp"
#include "imports/source_import.hpp"
#include "session/core_session.hpp"
#include "session/sw2_v4_attach.hpp"
#include "session/wind_recompute.hpp"
#include "session_fixture.hpp"
#include "sw2_v4/file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

namespace tillerwise::core::session {
namespace {

namespace fs = std::filesystem;

int64_t real_days_from_civil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    return era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
}

// The numeric field `index` of a comma-separated sentence, if it is a number.
std::optional<double> nmea_field(std::string_view line, std::size_t index) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < index; ++i) {
        at = line.find(',', at);
        if (at == std::string_view::npos) return std::nullopt;
        ++at;
    }
    const std::size_t end = line.find_first_of(",*", at);
    const std::string text(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (text.empty()) return std::nullopt;
    char* stop = nullptr;
    const double v = std::strtod(text.c_str(), &stop);
    return stop && *stop == '\0' ? std::optional<double>(v) : std::nullopt;
}

TEST(WindRecomputeRealLog, StarboardMatchesTheInstrumentsSide) {
    const char* dir = std::getenv("TW_REAL_LOGS");
    ASSERT_NE(dir, nullptr) << "TW_REAL_LOGS is not set";
    const fs::path path = fs::path(dir) / "sailing-nmea" / "irene-2008-06-18-race.nmea";
    std::ifstream in(path, std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), {});
    ASSERT_FALSE(raw.empty()) << path;

    // The boat's wind from the raw file, and the instrument's true angle at each fix time.
    double sum_sin = 0, sum_cos = 0;
    std::optional<double> heading, true_angle;
    std::vector<std::pair<double, double>> angle_at_fix;  // (ts, last true wind angle)
    for (const std::string_view line : imports::text_lines(raw)) {
        if (line.substr(3, 3) == "HDG") heading = nmea_field(line, 1);
        if (line.substr(3, 3) == "MWV" && line.find(",T,") != std::string_view::npos) {
            true_angle = nmea_field(line, 1);
            if (heading && true_angle) {
                const double w = (*heading + *true_angle) * std::numbers::pi / 180.0;
                sum_sin += std::sin(w);
                sum_cos += std::cos(w);
            }
        }
        const auto read = imports::read_nmea_line(line);
        const auto& s = read.sentence;
        if (read.outcome == imports::NmeaLineOutcome::sentence && s.kind == imports::NmeaKind::rmc && s.date &&
            s.time_of_day_ms && true_angle) {
            const double ts = static_cast<double>(real_days_from_civil(s.date->year, s.date->month, s.date->day)) *
                                  86400000.0 +
                              static_cast<double>(*s.time_of_day_ms);
            angle_at_fix.emplace_back(ts, *true_angle);
        }
    }
    ASSERT_GT(angle_at_fix.size(), 500u);
    double wind = std::atan2(sum_sin, sum_cos) * 180.0 / std::numbers::pi;
    if (wind < 0) wind += 360.0;

    imports::NativeImportSourceRequest request;
    request.provider_id = "nmea";
    request.file_name = path.filename().string();
    request.bytes.assign(raw.begin(), raw.end());
    auto imported = imports::parse_native_import_source(std::move(request), 1.8e12);
    ASSERT_TRUE(imported) << imported.error();
    auto file = sw2_v4::open_sw2_v4_bytes(imported->bytes, sw2_v4::kDefaultDecodedCacheBudget);
    ASSERT_TRUE(file) << file.error();
    auto session = core::testing::restore(portable_state::CoreStateSnapshot{});
    auto attached = session.attach_sw2_v4_with_keep_keys(*file, std::string("irene"), {"none"});
    ASSERT_TRUE(attached.ok()) << attached.error().front().message;
    const uint64_t handle = attached->log_handle;

    WindRecomputeRequest recompute;
    recompute.log_handles = {handle};
    recompute.wind_deg = wind;
    auto out = recompute_wind(session, recompute);
    ASSERT_TRUE(out) << out.error().front().message;

    const ResidentLeanLog& log = *session.log(handle);
    const ResidentMetricColumn* ts = log.metric_by_key("ts");
    const ResidentMetricColumn* starboard = log.metric_entry(SourceKind::derived, "starboard");
    ASSERT_NE(starboard, nullptr);
    std::sort(angle_at_fix.begin(), angle_at_fix.end());
    uint64_t compared = 0, agreed = 0;
    for (uint64_t row = 0; row < log.length; ++row) {
        const auto t = ts->has_finite_value_at(row);
        const auto side = starboard->has_finite_value_at(row);
        if (!t || !side) continue;
        auto at = std::lower_bound(angle_at_fix.begin(), angle_at_fix.end(), std::pair{*t, -1.0});
        if (at == angle_at_fix.end() || std::fabs(at->first - *t) > 500) continue;
        const double a = at->second;
        const bool clear = (a >= 25 && a <= 155) || (a >= 205 && a <= 335);
        if (!clear) continue;
        ++compared;
        if ((*side > 0.5) == (a < 180)) ++agreed;
    }
    ASSERT_GT(compared, 300u);
    EXPECT_GE(static_cast<double>(agreed), 0.9 * static_cast<double>(compared))
        << agreed << " of " << compared << " at wind " << wind;
}

}  // namespace
}  // namespace tillerwise::core::session
