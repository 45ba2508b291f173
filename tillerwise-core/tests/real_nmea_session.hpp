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
#include <cstdio>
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

// A copy of a real NMEA log moved `east_m` metres east and `seconds` later (a second boat on the
// same water): the times and longitudes of its GLL and RMC sentences rewritten, checksums
// recomputed.
inline std::string shifted_real_nmea(std::string_view raw, double east_m, int seconds) {
    const auto later = [&](const std::string& hhmmss) {
        if (hhmmss.size() < 6) return hhmmss;
        const int t = std::stoi(hhmmss.substr(0, 2)) * 3600 + std::stoi(hhmmss.substr(2, 2)) * 60 +
                      std::stoi(hhmmss.substr(4, 2)) + seconds;
        char out[16];
        std::snprintf(out, sizeof out, "%02d%02d%02d", t / 3600 % 24, t / 60 % 60, t % 60);
        return std::string(out) + hhmmss.substr(6);
    };
    const auto east = [&](const std::string& lat_field, const std::string& lon_field) {
        const double lat = std::stod(lat_field.substr(0, 2)) + std::stod(lat_field.substr(2)) / 60.0;
        const double lon = std::stod(lon_field.substr(0, 3)) + std::stod(lon_field.substr(3)) / 60.0 +
                           east_m / (111320.0 * std::cos(lat * std::numbers::pi / 180.0));
        const int deg = static_cast<int>(std::floor(lon));
        char out[32];
        std::snprintf(out, sizeof out, "%03d%07.4f", deg, (lon - deg) * 60.0);
        return std::string(out);
    };
    std::string out;
    for (const std::string_view view : imports::text_lines(raw)) {
        std::string line(view);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t star = line.find('*');
        const bool gll = line.rfind("$IIGLL,", 0) == 0, rmc = line.rfind("$IIRMC,", 0) == 0;
        if ((gll || rmc) && star != std::string::npos) {
            std::vector<std::string> f;
            std::size_t at = 7;
            for (std::size_t comma; (comma = line.find(',', at)) < star; at = comma + 1) f.push_back(line.substr(at, comma - at));
            f.push_back(line.substr(at, star - at));
            if (gll && f.size() >= 5 && !f[0].empty() && !f[2].empty()) {
                f[2] = east(f[0], f[2]);
                f[4] = later(f[4]);
            } else if (rmc && f.size() >= 6 && !f[2].empty() && !f[4].empty()) {
                f[0] = later(f[0]);
                f[4] = east(f[2], f[4]);
            }
            std::string body = line.substr(1, 5);
            for (const std::string& field : f) body += "," + field;
            unsigned checksum = 0;
            for (const char c : body) checksum ^= static_cast<unsigned char>(c);
            char sum[4];
            std::snprintf(sum, sizeof sum, "%02X", checksum);
            line = "$" + body + "*" + sum;
        }
        out += line;
        out += '\n';
    }
    return out;
}

struct RealNmeaSession {
    model::CoreSession session;
    uint64_t handle = 0;
};

// `raw` imported by the provider and attached to `session` as `log_id` (no value columns loaded
// up front); its handle, or the first failure's message.
inline Result<uint64_t, std::string> attach_real_log_to(model::CoreSession& session, std::string provider,
                                                        std::string_view raw, std::string file_name,
                                                        std::string log_id) {
    imports::NativeImportSourceRequest request;
    request.provider_id = std::move(provider);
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

inline Result<uint64_t, std::string> attach_real_nmea_to(model::CoreSession& session, std::string_view raw,
                                                         std::string file_name, std::string log_id) {
    return attach_real_log_to(session, "nmea", raw, std::move(file_name), std::move(log_id));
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
