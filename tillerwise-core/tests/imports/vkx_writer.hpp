#pragma once
// Writes VKX record streams for tests: one method per record key, little-endian fields at the
// offsets of the record table, uninterpreted bytes zero.

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace tillerwise::core::testing {

class VkxWriter {
public:
    std::vector<uint8_t> bytes;

    // Key 2. Latitude and longitude in degrees (stored in 1e-7 degree), speed in m/s, course in
    // radians, the orientation quaternion (w, x, y, z).
    VkxWriter& position(uint64_t ts, double lat, double lon, float sog_ms = 0.0f, float cog_rad = 0.0f,
                        float altitude = 0.0f, std::array<float, 4> q = {1.0f, 0.0f, 0.0f, 0.0f}) {
        key(2);
        u64(ts);
        i32(static_cast<int32_t>(std::llround(lat * 1e7)));
        i32(static_cast<int32_t>(std::llround(lon * 1e7)));
        f32(sog_ms);
        f32(cog_rad);
        f32(altitude);
        for (const float c : q) f32(c);
        return *this;
    }
    VkxWriter& position_raw(uint64_t ts, int32_t lat_e7, int32_t lon_e7) {
        key(2);
        u64(ts);
        i32(lat_e7);
        i32(lon_e7);
        for (int i = 0; i < 7; ++i) f32(i == 3 ? 1.0f : 0.0f);
        return *this;
    }
    VkxWriter& declination(uint64_t ts, float rad) { return key(3).u64(ts).f32(rad).zeros(8); }
    VkxWriter& timer(uint64_t ts, uint8_t type) { return key(4).u64(ts).u8(type).zeros(4); }
    // Key 5: end 0 is the pin (port), 1 the committee boat (starboard).
    VkxWriter& ping(uint64_t ts, uint8_t end, float lat, float lon) { return key(5).u64(ts).u8(end).f32(lat).f32(lon); }
    VkxWriter& shift(uint64_t ts, uint8_t tack, uint8_t source, float angle, float speed) {
        return key(6).u64(ts).u8(tack).u8(source).f32(angle).f32(speed);
    }
    VkxWriter& device(uint64_t ts, uint32_t flags, uint8_t rate) { return key(8).u64(ts).u32(flags).u8(rate); }
    VkxWriter& wind(uint64_t ts, float awa, float aws_ms) { return key(10).u64(ts).f32(awa).f32(aws_ms).zeros(4); }
    VkxWriter& water(uint64_t ts, float forward_ms, float horizontal_ms) {
        return key(11).u64(ts).f32(forward_ms).f32(horizontal_ms);
    }
    VkxWriter& depth(uint64_t ts, float depth) { return key(12).u64(ts).f32(depth); }
    VkxWriter& load(uint64_t ts, std::string_view name, float value) {
        key(15).u64(ts);
        for (std::size_t i = 0; i < 4; ++i) u8(i < name.size() ? static_cast<uint8_t>(name[i]) : 0);
        return f32(value).zeros(4);
    }
    VkxWriter& temperature(uint64_t ts, float value) { return key(16).u64(ts).f32(value); }
    // A record of a key that is stepped over, of its full length.
    VkxWriter& skipped(uint8_t record_key, std::size_t length) { return key(record_key).zeros(length - 1); }
    VkxWriter& raw(std::initializer_list<uint8_t> b) {
        bytes.insert(bytes.end(), b);
        return *this;
    }
    VkxWriter& cut(std::size_t drop) {
        bytes.resize(bytes.size() - drop);
        return *this;
    }

    // Pings of both ends every second over [from, from + seconds), pin and committee boat.
    VkxWriter& racesense_feed(uint64_t from, int seconds, float pin_lat, float pin_lon, float rc_lat, float rc_lon) {
        for (int s = 0; s < seconds; ++s) {
            const uint64_t t = from + static_cast<uint64_t>(s) * 1000;
            ping(t, 0, pin_lat, pin_lon);
            ping(t, 1, rc_lat, rc_lon);
        }
        return *this;
    }

private:
    VkxWriter& key(uint8_t k) { return u8(k); }
    VkxWriter& u8(uint8_t v) {
        bytes.push_back(v);
        return *this;
    }
    VkxWriter& zeros(std::size_t n) {
        bytes.insert(bytes.end(), n, 0);
        return *this;
    }
    template <typename T>
    VkxWriter& le(T v) {
        uint8_t b[sizeof(T)];
        std::memcpy(b, &v, sizeof(T));
        bytes.insert(bytes.end(), b, b + sizeof(T));
        return *this;
    }
    VkxWriter& u32(uint32_t v) { return le(v); }
    VkxWriter& i32(int32_t v) { return le(v); }
    VkxWriter& u64(uint64_t v) { return le(v); }
    VkxWriter& f32(float v) { return le(v); }
};

}  // namespace tillerwise::core::testing
