#pragma once
// A real NMEA log for session tests: read from the real logs (TW_REAL_LOGS), imported, and
// attached to a fresh session as log "irene"; and the fields of its raw sentences.

#include "base/result.hpp"
#include "imports/nmea/nmea_sentence.hpp"
#include "imports/road/csv_text.hpp"
#include "imports/road/native_import.hpp"
#include "imports/source_import.hpp"
#include "model/core_session.hpp"
#include "model/mutations/sw2_v4_attach.hpp"
#include "portable_state/snapshot.hpp"
#include "session_fixture.hpp"
#include "sw2_v4/file.hpp"
#include "text/datetime_text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <numbers>
#include <utility>
#include <vector>

namespace tillerwise::core::testing {

// The text of a file of the real logs ("sailing-nmea/irene-2008-06-18-race.nmea"); empty when
// TW_REAL_LOGS is not set or the file is missing.
inline std::string read_real_log_text(std::string_view relative) {
    const char* dir = std::getenv("TW_REAL_LOGS");
    if (dir == nullptr) return {};
    std::ifstream in(std::filesystem::path(dir) / relative, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Field `index` (0 = the sentence name) of a raw NMEA line as a number, if it is one.
inline std::optional<double> raw_nmea_number(std::string_view line, std::size_t index) {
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

// The boat's own wind of a raw NMEA log (circular mean of HDG plus the MWV true wind angle, in
// [0, 360)) and the last true wind angle at each dated RMC fix, as (ms since the epoch, angle),
// in rising time.
struct RawNmeaWind {
    double wind_deg = 0;
    std::vector<std::pair<double, double>> angle_at_fix;
};

inline RawNmeaWind raw_nmea_wind(std::string_view raw) {
    RawNmeaWind out;
    double sum_sin = 0, sum_cos = 0;
    std::optional<double> heading, true_angle;
    for (const std::string_view line : imports::text_lines(raw)) {
        if (line.substr(3, 3) == "HDG") heading = raw_nmea_number(line, 1);
        if (line.substr(3, 3) == "MWV" && line.find(",T,") != std::string_view::npos) {
            true_angle = raw_nmea_number(line, 1);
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
            out.angle_at_fix.emplace_back(
                static_cast<double>(text::days_from_civil(s.date->year, s.date->month, s.date->day)) * 86400000.0 +
                    static_cast<double>(*s.time_of_day_ms),
                *true_angle);
        }
    }
    std::sort(out.angle_at_fix.begin(), out.angle_at_fix.end());
    out.wind_deg = std::atan2(sum_sin, sum_cos) * 180.0 / std::numbers::pi;
    if (out.wind_deg < 0) out.wind_deg += 360.0;
    return out;
}

struct RealNmeaSession {
    model::CoreSession session;
    uint64_t handle = 0;
};

// `raw` imported as NMEA and attached to `session` as `log_id` (no value columns loaded up
// front); its handle, or the first failure's message.
inline Result<uint64_t, std::string> attach_real_nmea_to(model::CoreSession& session, std::string_view raw,
                                                         std::string file_name, std::string log_id) {
    imports::NativeImportSourceRequest request;
    request.provider_id = "nmea";
    request.file_name = std::move(file_name);
    request.bytes.assign(raw.begin(), raw.end());
    auto imported = imports::parse_native_import_source(std::move(request), 1.8e12);
    if (!imported) return err(std::move(imported).error());
    auto file = sw2_v4::open_sw2_v4_bytes(imported->bytes, sw2_v4::kDefaultDecodedCacheBudget);
    if (!file) return err(std::move(file).error());
    auto attached = model::attach_sw2_v4_with_keep_keys(session, *file, std::move(log_id), {"none"});
    if (!attached.ok()) return err(attached.error().front().message);
    return attached->log_handle;
}

// `raw` imported as NMEA and attached to a fresh session as log "irene", or the first
// failure's message.
inline Result<RealNmeaSession, std::string> attach_real_nmea(std::string_view raw, std::string file_name) {
    RealNmeaSession out{restore(portable_state::CoreStateSnapshot{}), 0};
    auto handle = attach_real_nmea_to(out.session, raw, std::move(file_name), "irene");
    if (!handle) return err(std::move(handle).error());
    out.handle = *handle;
    return out;
}

}  // namespace tillerwise::core::testing
