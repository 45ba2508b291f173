#pragma once
// The RMC fixes of the real sailing NMEA logs that the legs and wind benchmarks repeat into long logs.

#include "real_logs.hpp"

#include "imports/nmea/nmea_sentence.hpp"
#include "imports/road/csv_text.hpp"
#include "text/datetime_text.hpp"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::bench {

struct RaceFix {
    double ts, lat, lon, sog, cog;  // sog and cog NaN where the sentence has none
};

// The fixes of one file of sailing-nmea/ with a date, a time and a position, in rising time.
inline std::vector<RaceFix> sailing_nmea_fixes(std::string_view file) {
    namespace imports = tillerwise::core::imports;
    std::ifstream in(real_logs() / "sailing-nmea" / std::string(file), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string log = text.str();
    std::vector<RaceFix> fixes;
    for (const std::string_view line : imports::text_lines(log)) {
        const auto read = imports::read_nmea_line(line);
        const auto& s = read.sentence;
        if (read.outcome != imports::NmeaLineOutcome::sentence || s.kind != imports::NmeaKind::rmc) continue;
        const auto& lat = s.value(imports::NmeaSlot::lat);
        const auto& lon = s.value(imports::NmeaSlot::lon);
        if (!s.date || !s.time_of_day_ms || !lat || !lon) continue;
        const double ts = static_cast<double>(tillerwise::core::text::days_from_civil(s.date->year, s.date->month, s.date->day)) *
                              86400000.0 +
                          static_cast<double>(*s.time_of_day_ms);
        if (!fixes.empty() && ts <= fixes.back().ts) continue;
        const auto& sog = s.value(imports::NmeaSlot::sog);
        const auto& cog = s.value(imports::NmeaSlot::cog);
        fixes.push_back({ts, *lat, *lon, sog ? *sog : NAN, cog ? *cog : NAN});
    }
    return fixes;
}

// The fixes of irene-2008-06-18-race.nmea.
inline std::vector<RaceFix> irene_race_fixes() { return sailing_nmea_fixes("irene-2008-06-18-race.nmea"); }

}  // namespace tillerwise::bench
