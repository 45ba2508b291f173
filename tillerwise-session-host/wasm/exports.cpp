/*
 * Puts C entry points over the core's checksum, number, text, JSON and platform mode functions,
 * with text passed in as pointer and length. Text results go through one helper that copies them
 * into a malloc block, because the C++ string or view behind them does not outlive the call. The
 * tile host call differs: it answers with a flag and hands what it read to the track window code.
 */
#include "wasm/exports.hpp"

#include "codec/crc32c.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "text/number_text.hpp"
#include "text/unicode.hpp"
#include "wind/sailgp_mode.hpp"
#include "windows/track_window/payload.hpp"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

char* copy_out(std::string_view bytes, size_t* out_size) {
    // The extra byte holds a closing zero that out_size does not count. It also keeps the request
    // above zero bytes, so an empty result is a real block and null means that memory ran out.
    char* out = static_cast<char*>(std::malloc(bytes.size() + 1));
    if (out == nullptr) {
        *out_size = 0;
        return nullptr;
    }
    if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
    out[bytes.size()] = '\0';
    *out_size = bytes.size();
    return out;
}

}  // namespace

extern "C" {

uint32_t tw_crc32c(const uint8_t* data, size_t size) {
    return tillerwise::core::codec::crc32c(data, size);
}

// The SailGP platform mode (1, 2 or 3) of one row, NaN when it cannot be classified.
double tw_sail_gp_platform_mode_value(double heel_windward_deg, double leeward_ride_height_mm) {
    return tillerwise::core::wind::sail_gp_platform_mode_value(heel_windward_deg, leeward_ride_height_mm);
}

// format_double returns the end of the text it wrote, so the distance from out is the length.
size_t tw_format_double(double value, char* out) {
    return static_cast<size_t>(tillerwise::core::text::format_double(value, out) - out);
}

double tw_parse_double(const char* text, size_t size, int32_t* ok) {
    const auto parsed = tillerwise::core::text::parse_double(std::string_view(text, size));
    *ok = parsed ? 1 : 0;
    // The 0.0 of a failure is also the value of the text "0"; only ok tells the two apart.
    return parsed ? *parsed : 0.0;
}

char* tw_to_lower_unicode(const char* text, size_t size, size_t* out_size) {
    return copy_out(tillerwise::core::text::to_lower_unicode(std::string_view(text, size)), out_size);
}

char* tw_trim_unicode_whitespace(const char* text, size_t size, size_t* out_size) {
    return copy_out(tillerwise::core::text::trim_unicode_whitespace(std::string_view(text, size)), out_size);
}

char* tw_json_canonical(const char* text, size_t size, size_t* out_size) {
    auto parsed = tillerwise::core::json::parse_bytes(std::string_view(text, size));
    // The prefix cannot be confused with a result, as no JSON text begins with the letter e.
    if (!parsed) return copy_out("error: " + parsed.error().text(), out_size);
    return copy_out(tillerwise::core::json::to_text(*parsed), out_size);
}

int32_t tw_set_track_map_tile_hosts(const char* text, size_t size) {
    auto parsed = tillerwise::core::json::parse_bytes(std::string_view(text, size));
    // Leaves before any host is passed on, so bad text does not disturb the current setting.
    if (!parsed || !parsed->is_object()) return 0;
    tillerwise::core::track::window::TrackMapTileHosts hosts;
    const auto origin = [&](std::string_view key) -> std::string {
        const auto* v = parsed->find(key);
        // A key that is missing or not a string becomes an empty origin; it does not make the call
        // fail.
        return v != nullptr && v->kind() == tillerwise::core::json::Value::Kind::string ? v->as_string() : std::string();
    };
    hosts.openStreetMap = origin("openStreetMap");
    hosts.carto = origin("carto");
    hosts.esri = origin("esri");
    hosts.landSea = origin("landSea");
    tillerwise::core::track::window::set_track_map_tile_hosts(std::move(hosts));
    return 1;
}

}
