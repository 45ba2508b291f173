/*
 * Assembles record bytes from the inside out: a PbMessage gathers tagged fields in its own buffer,
 * then VtkWriter wraps that buffer as a nested field numbered by record kind and puts a length in
 * front. The writing methods return their own object, so calls chain, and bytes land in call
 * order. The finished stream is read from the writer's public buffer. Test-specific helpers such
 * as trackpoint and mark fix the field numbers for their kind, so they must change together with
 * the reader's expectations.
 */
#pragma once
// Writes VTK record streams for tests: each record a u16 little-endian length and a protobuf
// message whose one top-level field (the record kind) holds the record's fields.

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace tillerwise::core::testing {

// A protobuf message under construction.
class PbMessage {
public:
    std::vector<uint8_t> bytes;

    // Emits seven bits at a time, lowest group first, with the top bit set while more follow: 150
    // becomes 0x96, 0x01. Zero still yields one byte.
    static void varint_to(std::vector<uint8_t>& out, uint64_t v) {
        while (v >= 0x80) {
            out.push_back(static_cast<uint8_t>(v | 0x80));
            v >>= 7;
        }
        out.push_back(static_cast<uint8_t>(v));
    }
    // Maps small magnitudes of either sign to small codes: -1 becomes 1 and 1 becomes 2. The left
    // shift works on the unsigned value, so INT32_MIN is well defined and gives 4294967295.
    static uint64_t zigzag(int32_t v) {
        return static_cast<uint32_t>((static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31));
    }
    PbMessage& tag(uint32_t field, uint8_t wire) {
        // Field 1 with wire type 0 is the single byte 0x08; from field 16 on, the tag needs two
        // bytes.
        varint_to(bytes, (uint64_t{field} << 3) | wire);
        return *this;
    }
    PbMessage& u(uint32_t field, uint64_t v) {
        tag(field, 0);
        varint_to(bytes, v);
        return *this;
    }
    // Negative values sign-extended to ten bytes, as int32 fields are written.
    PbMessage& i(uint32_t field, int32_t v) { return u(field, static_cast<uint64_t>(static_cast<int64_t>(v))); }
    PbMessage& s(uint32_t field, int32_t v) { return u(field, zigzag(v)); }
    PbMessage& fixed32(uint32_t field, uint32_t v) {
        tag(field, 5);
        for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<uint8_t>(v >> (8 * k)));
        return *this;
    }
    PbMessage& nested(uint32_t field, const std::vector<uint8_t>& body) {
        tag(field, 2);
        varint_to(bytes, body.size());
        bytes.insert(bytes.end(), body.begin(), body.end());
        return *this;
    }
};

struct VtkTrackpoint {
    uint32_t time = 0;
    uint32_t sub = 0;
    int32_t lat_e7 = 0, lon_e7 = 0;
    int64_t sog = -1, cog = -1;  // -1: absent
    bool with_q = false;
    int32_t q[4] = {0, 0, 0, 0};
    // Zero counts as present and is written; a negative value leaves field 11 out.
    int64_t fix = -1;
};

class VtkWriter {
public:
    std::vector<uint8_t> bytes;

    // Takes raw bytes, so a test can frame content that PbMessage did not build. The length has
    // two bytes, which limits a payload to 65535 bytes.
    VtkWriter& payload(const std::vector<uint8_t>& p) {
        bytes.push_back(static_cast<uint8_t>(p.size()));
        bytes.push_back(static_cast<uint8_t>(p.size() >> 8));
        bytes.insert(bytes.end(), p.begin(), p.end());
        return *this;
    }
    VtkWriter& record(uint32_t kind, const PbMessage& body) {
        PbMessage p;
        p.nested(kind, body.bytes);
        return payload(p.bytes);
    }
    VtkWriter& trackpoint(const VtkTrackpoint& t, const PbMessage& extra = {}) {
        PbMessage m;
        m.u(1, t.time).u(2, t.sub).s(3, t.lat_e7).s(4, t.lon_e7);
        if (t.sog >= 0) m.u(5, static_cast<uint64_t>(t.sog));
        if (t.cog >= 0) m.u(6, static_cast<uint64_t>(t.cog));
        if (t.with_q) {
            for (int k = 0; k < 4; ++k) m.s(7 + k, t.q[k]);
        }
        if (t.fix >= 0) m.u(11, static_cast<uint64_t>(t.fix));
        // The extra fields go last and inside the same record, so they can add unknown field
        // numbers or repeat one already written.
        m.bytes.insert(m.bytes.end(), extra.bytes.begin(), extra.bytes.end());
        return record(1, m);
    }
    // A plain-log trackpoint at whole second `time`.
    VtkWriter& point(uint32_t time, double lat, double lon) {
        return trackpoint({.time = time, .lat_e7 = e7(lat), .lon_e7 = e7(lon)});
    }
    VtkWriter& timer(int32_t type, int32_t seconds) { return record(2, PbMessage().i(1, type).i(2, seconds)); }
    VtkWriter& button(int32_t type) { return record(16, PbMessage().i(1, type)); }
    // A kind-5 observation of line end `end` (1 starboard, 2 port) fixed at second `fix_time`.
    VtkWriter& mark(uint32_t end, uint32_t fix_time, uint32_t uptime, double lat, double lon) {
        return record(5, PbMessage().u(2, uptime).u(3, end).u(4, fix_time).s(5, e7(lat)).s(6, e7(lon)));
    }
    VtkWriter& gun(uint32_t time) { return record(29, PbMessage().u(1, time)); }

    // The cast truncates toward zero, so half a unit is added away from zero first to round to
    // nearest: -5.00000006 degrees becomes -50000001, not -50000000.
    static int32_t e7(double degrees) { return static_cast<int32_t>(degrees * 1e7 + (degrees < 0 ? -0.5 : 0.5)); }
};

}  // namespace tillerwise::core::testing
