// The NMEA reader over arbitrary bytes. Nothing may crash or hang; the reader returns a log or
// an error sentence; a log's columns hold exactly its row count of values, its times are finite
// and strictly ascending and its positions in range. Every line also goes through the sentence
// reader alone, whose values must be finite and whose angles lie in [0, 360).

#include "base/le_bytes.hpp"
#include "imports/nmea/nmea_import.hpp"
#include "imports/nmea/nmea_sentence.hpp"
#include "imports/road/csv_text.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace imports = tillerwise::core::imports;
using tillerwise::core::read_le;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

bool is_angle(imports::NmeaSlot slot) {
    using S = imports::NmeaSlot;
    return slot == S::cog || slot == S::heading || slot == S::heading_deg || slot == S::twd || slot == S::twd_mag ||
           slot == S::awa;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    auto r = imports::parse_nmea_import(bytes, "fuzz.nmea", std::nullopt);
    if (!r) {
        check(!r.error().empty() && r.error().back() == '.' && r.error().rfind("NMEA ", 0) == 0);
    } else {
        const uint64_t rows = r->row_count;
        check(rows > 0);
        check(r->core_columns.ts.size() == rows * 8 && r->core_columns.lat.size() == rows * 8 &&
              r->core_columns.lon.size() == rows * 8);
        double previous = -INFINITY;
        for (uint64_t i = 0; i < rows; ++i) {
            const double ts = *read_le<double>(r->core_columns.ts, i);
            const double lat = *read_le<double>(r->core_columns.lat, i);
            const double lon = *read_le<double>(r->core_columns.lon, i);
            check(std::isfinite(ts) && ts > previous);
            check(std::fabs(lat) <= 90 && std::fabs(lon) <= 180 && !(lat == 0 && lon == 0));
            previous = ts;
        }
        check(r->schema_columns.size() == r->value_columns.size());
        for (const auto& column : r->value_columns) check(column.length == rows && column.bytes.size() == rows * 4);
        check(r->meta.is_object() && r->diagnostics.is_object());
    }

    const std::string text = imports::decode_source_text(bytes);
    for (const std::string_view line : imports::text_lines(text)) {
        const imports::NmeaLine read = imports::read_nmea_line(line);
        if (read.outcome != imports::NmeaLineOutcome::sentence) continue;
        const imports::NmeaSentence& s = read.sentence;
        if (s.time_of_day_ms) check(*s.time_of_day_ms >= 0 && *s.time_of_day_ms <= 86'400'999);
        for (std::size_t i = 0; i < imports::kNmeaSlotCount; ++i) {
            if (!s.values[i]) continue;
            check(std::isfinite(*s.values[i]));
            if (is_angle(static_cast<imports::NmeaSlot>(i))) check(*s.values[i] >= 0 && *s.values[i] < 360);
        }
    }
    return 0;
}
