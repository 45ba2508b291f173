#pragma once
// Velocitek VTK logs: the u16-framed protobuf record stream, one record payload decoded into a
// typed record, and the whole file decoded into the boat's rows, value columns, change series,
// start-line data and counters.

#include "base/result.hpp"
#include "imports/vtk/vtk_wire.hpp"
#include "json/value.hpp"
#include "sw2/parsed_columnar.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tillerwise::core::imports {

enum class VtkRecordType {
    empty,
    unknown,
    trackpoint,             // 1
    timer_event,            // 2
    mark_observation,       // 5
    button_event,           // 16
    hardware_description,   // 17
    magnetic_declination,   // 18
    rtk_session,            // 26
    rtk_status,             // 27
    start_snapshot,         // 28
    start_gun_announcement  // 29
};

// One decoded payload. Known fields are kept as their raw varint (index = field number) and
// interpreted by the caller with vtk_u32 / vtk_i32 / vtk_s32; `retained` holds the unknown
// scalar fields in the order met.
struct VtkRecord {
    VtkRecordType type = VtkRecordType::empty;
    uint32_t kind = 0;
    std::array<std::optional<uint64_t>, 15> fields{};
    std::vector<VtkScalarField> retained;
};

struct VtkPayloadCounters {
    uint32_t unknown_fields = 0;
    uint32_t retained_unknown_scalar_fields = 0;
};

Result<VtkRecord> decode_vtk_record_payload(std::span<const uint8_t> payload, VtkPayloadCounters& counters);

struct VtkDecodeCounters {
    uint32_t records = 0, trackpoints = 0, valid_trackpoints = 0, skipped_invalid_core_rows = 0;
    uint32_t timer_events = 0, button_events = 0, hardware_descriptions = 0, magnetic_declinations = 0;
    uint32_t empty_records = 0, events_without_trackpoint = 0;
    uint32_t timer_expired_events = 0, timer_other_events = 0;
    uint32_t button_rc_events = 0, button_pin_events = 0, button_other_events = 0, start_event_count = 0;
    uint32_t rtk_mark_records = 0, rtk_valid_port_marks = 0, rtk_valid_stbd_marks = 0, rtk_invalid_marks = 0;
    uint32_t rtk_session_records = 0, rtk_status_records = 0, rtk_gun_snapshots = 0, rtk_gun_time_records = 0;
    uint32_t rtk_start_sets = 0, rtk_complete_start_snapshots = 0;
    uint32_t rtk_port_mark_sog_finite = 0, rtk_port_mark_cog_finite = 0;
    uint32_t rtk_stbd_mark_sog_finite = 0, rtk_stbd_mark_cog_finite = 0;
    uint32_t aligned_event_records = 0, alignment_shifted_events = 0, same_row_collisions = 0;
    uint32_t skipped_unrepresentable_event_coordinates = 0;
    uint64_t alignment_shift_rows = 0;
    VtkPayloadCounters payload;
    std::array<uint32_t, 4> fix_state_counts{};
    bool rtk_variant = false;
};

struct VtkMarkObservationSet {
    std::vector<double> times;  // ms since the Unix epoch
    std::vector<double> lat, lon;
    std::vector<float> sog, cog;
    bool base_set = false;
    uint32_t base_second = 0, base_uptime = 0;
};

struct VtkFix {
    bool valid = false;
    uint64_t ts = 0;  // ms
    double lat = 0, lon = 0;
};

struct VtkStartSnapshot {
    uint64_t gun_time = 0;  // ms
    VtkFix boat, port, stbd;
    std::optional<uint32_t> fix_state;
    float bow_dtl_m = 0;
    bool bow_dtl_valid = false;
    bool ocs = false;
    float cog = 0, sog = 0;
};

struct VtkStartEvent {
    std::string kind;
    std::string source;
    uint64_t time = 0;
    double lat = 0, lon = 0;
};

struct VtkHardwareDescription {
    std::optional<int32_t> model_id, hardware_id, firmware_id;
    std::optional<uint32_t> serial_number;
};

// One value per row, held as the little-endian bytes the boat log stores, so that the log takes
// the column without a copy.
template <typename T>
class VtkColumn {
public:
    VtkColumn() = default;
    VtkColumn(std::size_t rows, T fill) {
        bytes_.resize(rows * sizeof(T));
        for (std::size_t i = 0; i < rows; ++i) set(i, fill);
    }
    std::size_t size() const { return bytes_.size() / sizeof(T); }
    bool empty() const { return bytes_.empty(); }
    void reserve(std::size_t rows) { bytes_.reserve(rows * sizeof(T)); }
    void push_back(T v) {
        const std::size_t at = bytes_.size();
        bytes_.resize(at + sizeof(T));
        std::memcpy(bytes_.data() + at, &v, sizeof(T));
    }
    T operator[](std::size_t i) const {
        T v;
        std::memcpy(&v, bytes_.data() + i * sizeof(T), sizeof(T));
        return v;
    }
    void set(std::size_t i, T v) { std::memcpy(bytes_.data() + i * sizeof(T), &v, sizeof(T)); }
    T front() const { return (*this)[0]; }
    T back() const { return (*this)[size() - 1]; }
    // The bytes, left empty.
    std::vector<uint8_t> take() { return std::move(bytes_); }

private:
    std::vector<uint8_t> bytes_;
};

struct VtkDecodedLog {
    VtkColumn<double> ts, lat, lon;
    VtkColumn<float> sog, cog, heel, pitch, heading;
    std::vector<std::pair<std::string, VtkColumn<float>>> values;
    std::vector<sw2::Sw2ChangeSeriesBytes> change_series;
    VtkMarkObservationSet port, stbd;
    std::vector<VtkStartSnapshot> start_snapshots;
    std::vector<VtkStartEvent> start_events;
    std::optional<VtkHardwareDescription> hardware;
    std::optional<int32_t> magnetic_declination;
    VtkDecodeCounters counters;
    json::Value integer_codebooks;
    json::Value column_metadata;
    uint64_t schema_version = 4;
    uint64_t time_origin = 0;
    int32_t origin_lat_e7 = 0, origin_lon_e7 = 0;
};

// The speed and course of each observation of a set, from its neighbouring observations.
void compute_vtk_mark_motion(VtkMarkObservationSet& set);

// Signed distance in metres of point P from the line through A and B: positive to the left of
// the direction from A to B, NaN for a degenerate line or a non-finite input.
double signed_distance_to_line_m(double lat_p, double lon_p, double lat_a, double lon_a, double lat_b, double lon_b);

Result<VtkDecodedLog> decode_vtk_records(std::span<const uint8_t> bytes);

}  // namespace tillerwise::core::imports
