// The four packed maneuver kernels over arbitrary requests. The first byte picks the kernel
// (low two bits) and the form: with its top bit set the rest is the JSON request text, read by
// the request's own decoder; otherwise the next bytes give the row and event counts and one
// descriptor (offset, byte length, length, type) per column over the payload that follows.
// No request may crash or read outside its buffer, and an answer keeps its invariants.

#include "maneuver/rounding.hpp"
#include "maneuver/sailgp_invert_timing.hpp"
#include "maneuver/sailgp_transitions.hpp"
#include "maneuver/side_change.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

using namespace tillerwise::core;
using namespace tillerwise::core::maneuver;

namespace {

void mf_check(bool condition) {
    if (!condition) std::abort();
}

struct MfCursor {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint64_t take(int bytes) {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(at < size ? data[at++] : 0) << (8 * i);
        return v;
    }
};

constexpr std::array<const char*, 6> kMfTypes = {"f64", "float32", "I32", "uint8", "Float64", "f32"};

ManeuverInputColumnRef mf_column(MfCursor& c) {
    ManeuverInputColumnRef ref;
    ref.type = kMfTypes[c.take(1) % kMfTypes.size()];
    ref.bytes.offset = c.take(2);
    ref.bytes.byte_length = c.take(2);
    ref.length = c.take(2);
    if (c.take(1) == 0xFF) ref.bytes.offset = UINT64_MAX - c.take(1);
    return ref;
}

ManeuverRoundingColumnRef mf_rounding_column(MfCursor& c) {
    const ManeuverInputColumnRef r = mf_column(c);
    return {r.type, {r.bytes.offset, r.bytes.byte_length}, r.length};
}

void mf_side(ManeuverPackedRequest request) {
    const uint64_t n = request.row_count;
    auto result = compute_maneuver_side_change_candidates_packed(std::move(request));
    if (!result) return;
    mf_check(result->rowCount == n);
    mf_check(result->kept.size() <= result->windCrosses.size());
    for (const auto& k : result->kept) mf_check(k.statusCode == 1 && k.reasonCode == 0);
    (void)json::encode_text(*result);
}

void mf_transitions(SailGpTransitionPackedRequest request) {
    auto result = compute_maneuver_sailgp_transitions_packed(std::move(request));
    if (!result) return;
    mf_check(result->diagnostics.size() <= kSailGpDiagnosticCap);
    mf_check(result->profile.count == result->rows.size());
    (void)json::encode_text(*result);
}

void mf_invert(SailGpInvertTimingPackedRequest request) {
    const uint64_t m = request.event_count;
    auto result = compute_maneuver_sailgp_invert_timing_packed(std::move(request));
    if (!result) return;
    mf_check(result->rows.size() == m);
    (void)json::encode_text(*result);
}

void mf_roundings(ManeuverRoundingPackedRequest request) {
    const std::size_t legs = request.legs.size();
    auto result = compute_maneuver_roundings_packed(std::move(request));
    if (!result) return;
    mf_check(result->events.size() <= legs);
    (void)json::encode_text(*result);
}

template <typename Request, typename Run>
void mf_json(std::string_view text, Run run) {
    auto request = json::decode_text<Request>(text);
    if (request) run(std::move(*request));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    const int kernel = selector & 3;
    if (selector & 0x80) {
        const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
        switch (kernel) {
            case 0: mf_json<ManeuverPackedRequest>(text, mf_side); break;
            case 1: mf_json<SailGpTransitionPackedRequest>(text, mf_transitions); break;
            case 2: mf_json<SailGpInvertTimingPackedRequest>(text, mf_invert); break;
            default: mf_json<ManeuverRoundingPackedRequest>(text, mf_roundings); break;
        }
        return 0;
    }
    MfCursor c{data + 1, size - 1};
    const uint64_t rows = c.take(2);
    const uint64_t events = c.take(1);
    switch (kernel) {
        case 0: {
            ManeuverPackedRequest r;
            r.row_count = rows;
            r.wind_deg = static_cast<double>(c.take(2));
            r.gybe_enabled = (c.take(1) & 1) != 0;
            ManeuverColumnsRequest& k = r.columns;
            for (ManeuverInputColumnRef* ref : {&k.ts, &k.x, &k.y, &k.rotated_x, &k.atw, &k.starboard}) *ref = mf_column(c);
            r.packed_bytes.assign(c.data + std::min(c.at, c.size), c.data + c.size);
            mf_side(std::move(r));
            break;
        }
        case 1: {
            SailGpTransitionPackedRequest r;
            r.row_count = rows;
            r.pre_stable_sec = static_cast<double>(c.take(1) % 8);
            SailGpTransitionColumnsRequest& k = r.columns;
            k.ts = mf_column(c);
            k.sailgpmode = mf_column(c);
            k.heel_windward = mf_column(c);
            if (c.take(1) & 1) k.heel_deg_windward = mf_column(c);
            k.length_rh_lw_mm = mf_column(c);
            r.packed_bytes.assign(c.data + std::min(c.at, c.size), c.data + c.size);
            mf_transitions(std::move(r));
            break;
        }
        case 2: {
            SailGpInvertTimingPackedRequest r;
            r.row_count = rows;
            r.event_count = events;
            SailGpInvertTimingColumnsRequest& k = r.columns;
            for (ManeuverInputColumnRef* ref : {&k.ts, &k.angle_ca1_deg, &k.event_type_code, &k.event_source_index,
                                                &k.event_ts, &k.maneuver_start_ts, &k.maneuver_end_ts}) {
                *ref = mf_column(c);
            }
            r.packed_bytes.assign(c.data + std::min(c.at, c.size), c.data + c.size);
            mf_invert(std::move(r));
            break;
        }
        default: {
            ManeuverRoundingPackedRequest r;
            r.row_count = rows;
            const char* kinds[] = {"upwind", "downwind", "reach", "offset"};
            for (uint64_t i = 0; i < events % 8; ++i) {
                r.legs.push_back({static_cast<int32_t>(i), kinds[c.take(1) % 4], c.take(2), std::nullopt});
            }
            ManeuverRoundingColumnsRequest& k = r.columns;
            k.ts = mf_rounding_column(c);
            for (auto* ref : {&k.lat, &k.lon, &k.twd, &k.twd_sgp_deg, &k.sog, &k.vmg, &k.updistabs}) {
                if (c.take(1) & 1) *ref = mf_rounding_column(c);
            }
            r.packed_bytes.assign(c.data + std::min(c.at, c.size), c.data + c.size);
            mf_roundings(std::move(r));
            break;
        }
    }
    return 0;
}
