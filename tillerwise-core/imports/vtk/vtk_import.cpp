/*
 * Turns a decoded VTK log into native import results: one boat log and, when the log has rows for
 * either end of the start line, a further log for each end that has them. parse_vtk_import drives
 * the work: it decodes, lets build_vtk_boat_log move the columns out of the log, finalizes the
 * boat, then builds the mark logs with the finalized boat metadata. The start data exists in two
 * forms that must describe the same document: JSON trees from the vtk_*_json functions, and a
 * stream of calls from the *_doc templates into a binary or text sink. A member added to one form
 * has to be added to the other, and to the member count given with it.
 */
#include "imports/vtk/vtk_import.hpp"

#include "base/bit_cast.hpp"
#include "base/large_buffer.hpp"
#include "base/saturating.hpp"
#include "geo/start_line.hpp"
#include "imports/road/csv_text.hpp"
#include "imports/road/finalize.hpp"
#include "imports/road/import_helpers.hpp"
#include "imports/vkx/vkx_records.hpp"
#include "json/binary_writer.hpp"
#include "json/writer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace tillerwise::core::imports {

namespace {

// NaN and the infinities become null, since JSON has no number for them.
json::Value vtk_number_or_null(double v) { return std::isfinite(v) ? json::Value::floating(v) : json::Value(); }

json::Value u32(uint32_t v) { return json::Value::unsigned_integer(v); }

// Halves round away from zero, so 1000.5 gives 1001. The finite check has to come first, because
// casting NaN to an integer is undefined.
json::Value rounded_ms(double v) {
    if (!std::isfinite(v)) return json::Value();
    return json::Value::signed_integer(static_cast<int64_t>(std::round(v)));
}

// The fallback also serves when `object` is not an object at all, so callers need not check the
// kind first. The result is a value of its own, not a reference into the object.
json::Value member_or(const json::Value& object, std::string_view key, json::Value fallback) {
    const json::Value* v = object.is_object() ? object.find(key) : nullptr;
    return v != nullptr ? *v : fallback;
}

// The tree form of a fix; fix_doc streams the same three members. An invalid fix gives null,
// whatever its coordinates hold.
json::Value fix_json(const VtkFix& fix) {
    if (!fix.valid) return json::Value();
    json::Value out = json::Value::object();
    out.set("ts", json::Value::unsigned_integer(fix.ts));
    out.set("lat", vtk_number_or_null(fix.lat));
    out.set("lon", vtk_number_or_null(fix.lon));
    return out;
}

// The larger operand always comes first, as an unsigned subtraction would otherwise wrap. 5000 and
// 4200 give 800 in either order.
uint64_t vtk_abs_diff(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

// The row count may be held as either integer kind. A negative count, another kind or a missing
// member counts as 0, so the sum over the split outputs can go on.
uint64_t summary_rows(const json::Value& summary) {
    const json::Value* rows = summary.is_object() ? summary.find("rows") : nullptr;
    if (rows == nullptr) return 0;
    if (rows->kind() == json::Value::Kind::unsigned_integer) return rows->as_unsigned();
    if (rows->kind() == json::Value::Kind::signed_integer) return rows->as_signed() > 0 ? rows->as_signed() : 0;
    return 0;
}

// Copies the first `n` rows of each column and leaves the sources as they are. `n` must not exceed
// the length of any of the three vectors, as the iterators are not checked.
void set_core_columns(NativeImportParseResult& out, const std::vector<double>& ts, const std::vector<double>& lat,
                      const std::vector<double>& lon, std::size_t n) {
    out.row_count = static_cast<uint32_t>(n);
    out.core_columns.ts = f64_le_bytes(std::vector<double>(ts.begin(), ts.begin() + n));
    out.core_columns.lat = f64_le_bytes(std::vector<double>(lat.begin(), lat.begin() + n));
    out.core_columns.lon = f64_le_bytes(std::vector<double>(lon.begin(), lon.begin() + n));
}

// ---- the start data, written from the decoded snapshots and events ----

// The portable binary form, counted (no buffer) or written at `at`.
class BinaryDoc {
public:
    // Without a buffer the same calls only advance the size. With one, it must have room for the
    // size a counting pass gave, because the writes do not check for an end.
    explicit BinaryDoc(uint8_t* at = nullptr) : at_(at) {}
    uint64_t size() const { return size_; }
    // The count goes out before the members and cannot be corrected later, so it must equal the
    // number of key and value pairs that follow. The same holds for the items of an array.
    void object(uint32_t members) { container(Tag::object, members); }
    void array(uint32_t items) { container(Tag::array, items); }
    // Nothing closes a container here, as the count at its head already tells where it stops. The
    // call exists because the shared templates also drive TextDoc, which needs it.
    void end() {}
    // A key has no tag, only its length in four bytes and then its characters.
    void key(std::string_view k) {
        u32(static_cast<uint32_t>(k.size()));
        put(k.data(), k.size());
    }
    void null() { tag(Tag::null); }
    void boolean(bool v) { tag(v ? Tag::true_value : Tag::false_value); }
    void unsigned_integer(uint64_t v) {
        tag(Tag::u64);
        u64(v);
    }
    // A non-finite value has to be turned into null by the caller, which number_or_null does.
    void floating(double v) {  // finite
        tag(Tag::f64);
        u64(bit_cast<uint64_t>(v));
    }
    // After the tag a string has the same layout as a key, so "ocs" takes 1 + 4 + 3 = 8 bytes.
    void string(std::string_view s) {
        tag(Tag::string);
        key(s);
    }

private:
    using Tag = json::portable_binary::Tag;
    // An empty container still takes five bytes: the tag and a count of 0.
    void container(Tag t, uint32_t count) {
        tag(t);
        u32(count);
    }
    void tag(Tag t) {
        const uint8_t b = static_cast<uint8_t>(t);
        put(&b, 1);
    }
    // Shifting gives the low byte first whatever the byte order of the host: 0x0102 is written as
    // 02 01 00 00.
    void u32(uint32_t v) {
        uint8_t b[4];
        for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
        put(b, 4);
    }
    void u64(uint64_t v) {
        uint8_t b[8];
        for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
        put(b, 8);
    }
    // Before it is advanced, `size_` is the offset to write at. It grows with or without a buffer,
    // which is what makes the counting pass and the writing pass agree. The test on `n` keeps
    // memcpy from an empty view, whose pointer may be null.
    void put(const void* p, std::size_t n) {
        if (at_ != nullptr && n > 0) std::memcpy(at_ + size_, p, n);
        size_ += n;
    }

    uint8_t* at_;
    uint64_t size_ = 0;
};

// Compact JSON text, as the writer gives the same tree.
class TextDoc {
public:
    // Keeps a reference, so the buffer must outlive this object.
    explicit TextDoc(text::TextBuffer& out) : out_(out) {}
    // The counts are of no use to text: commas and closing brackets come from the stack of open
    // containers.
    void object(uint32_t) { open('{', true); }
    void array(uint32_t) { open('[', false); }
    // Needs an open container, as it reads the top of the stack to choose the bracket. Each
    // object() or array() therefore takes exactly one end().
    void end() {
        out_.push_back(open_.back().object ? '}' : ']');
        open_.pop_back();
    }
    // Valid only directly inside an object. The first key clears `first` and later ones put a
    // comma in front, so the value after a key needs no separator of its own.
    void key(std::string_view k) {
        Open& top = open_.back();
        if (!top.first) out_.push_back(',');
        top.first = false;
        json::write_string(out_, k);
        out_.push_back(':');
    }
    void null() {
        next();
        json::write_null(out_);
    }
    void boolean(bool v) {
        next();
        json::write_bool(out_, v);
    }
    void unsigned_integer(uint64_t v) {
        next();
        json::write_u64(out_, v);
    }
    void floating(double v) {
        next();
        json::write_f64(out_, v);
    }
    void string(std::string_view s) {
        next();
        json::write_string(out_, s);
    }

private:
    // Tells which bracket closes the container and whether next() or key() places its commas.
    struct Open {
        bool object;
        // True until the first key or item has been written.
        bool first;
    };
    // Before a value: the comma between array items (an object's comes with its key).
    void next() {
        // A value at the top level, or one that follows its key, gets no comma.
        if (open_.empty() || open_.back().object) return;
        if (!open_.back().first) out_.push_back(',');
        open_.back().first = false;
    }
    // next() has to run before the push, so that the comma is judged by the enclosing container.
    // For a second object in an array it sees the array's `first` as false and gives "},{"; after
    // the push it would see the new object instead.
    void open(char c, bool object) {
        next();
        out_.push_back(c);
        open_.push_back({object, true});
    }

    text::TextBuffer& out_;
    // Innermost container last; empty at the top level.
    std::vector<Open> open_;
};

// Follows the same rule as vtk_number_or_null, so the streamed form and the tree have null in the
// same places.
template <typename Doc>
void number_or_null(Doc& d, double v) {
    if (std::isfinite(v)) {
        d.floating(v);
    } else {
        d.null();
    }
}

// The sinks do not sort, so keys appear in the order of the calls. These templates give them in
// ascending order, while the tree builders set the same members in another order; a new key
// belongs at its sorted place here.
template <typename Doc>
void fix_doc(Doc& d, const VtkFix& fix) {
    if (!fix.valid) return d.null();
    d.object(3);
    d.key("lat");
    number_or_null(d, fix.lat);
    d.key("lon");
    number_or_null(d, fix.lon);
    d.key("ts");
    d.unsigned_integer(fix.ts);
    d.end();
}

// Does not test `fix.valid`: start_set_doc, its caller, is used for complete sets only. The tree
// takes this part from vkx_endpoint_value.
template <typename Doc>
void endpoint_doc(Doc& d, std::string_view side, const VtkFix& fix) {
    d.object(4);
    d.key("lat");
    number_or_null(d, fix.lat);
    d.key("lon");
    number_or_null(d, fix.lon);
    d.key("side");
    d.string(side);
    d.key("ts");
    d.unsigned_integer(fix.ts);
    d.end();
}

// The boat's own fix does not matter here; a complete set without one has a null "startReference".
bool complete_start_set(const VtkStartSnapshot& s) { return s.port.valid && s.stbd.valid; }

// vtk_start_set_json of a complete set.
template <typename Doc>
void start_set_doc(Doc& d, const VtkStartSnapshot& s) {
    // The caller must have checked complete_start_set, as this always writes the object, whereas
    // vtk_start_set_json answers null for an incomplete set.
    d.object(7);
    d.key("midpoint");
    // The tree gets its midpoint from vkx_midpoint_value, so both ways of computing it have to
    // stay in step.
    const geo::LinePoint mid = geo::start_line_midpoint(s.port.lat, s.port.lon, s.stbd.lat, s.stbd.lon);
    d.object(2);
    d.key("lat");
    number_or_null(d, mid.lat);
    d.key("lon");
    number_or_null(d, mid.lon);
    d.end();
    d.key("offsetsMs");
    d.object(2);
    d.key("port");
    // The offset is a distance without a sign: a port fix 800 ms before the gun and one 800 ms
    // after it both give 800.
    d.unsigned_integer(vtk_abs_diff(s.gun_time, s.port.ts));
    d.key("stbd");
    d.unsigned_integer(vtk_abs_diff(s.gun_time, s.stbd.ts));
    d.end();
    d.key("port");
    endpoint_doc(d, "port", s.port);
    d.key("sourceMode");
    d.string("vtk_snapshot");
    d.key("startReference");
    fix_doc(d, s.boat);
    d.key("startTime");
    d.unsigned_integer(s.gun_time);
    d.key("stbd");
    endpoint_doc(d, "stbd", s.stbd);
    d.end();
}

// vtk_start_snapshot_json.
template <typename Doc>
void snapshot_doc(Doc& d, const VtkStartSnapshot& s) {
    // Eleven keys follow, and absent values are written as null rather than left out, so the count
    // holds for every snapshot.
    d.object(11);
    d.key("boat");
    fix_doc(d, s.boat);
    d.key("bowDtlM");
    number_or_null(d, s.bow_dtl_m);
    d.key("bowDtlValid");
    d.boolean(s.bow_dtl_valid);
    d.key("cog");
    number_or_null(d, s.cog);
    d.key("fixState");
    if (s.fix_state) {
        d.unsigned_integer(*s.fix_state);
    } else {
        d.null();
    }
    d.key("gunTime");
    d.unsigned_integer(s.gun_time);
    d.key("port");
    fix_doc(d, s.port);
    d.key("sog");
    number_or_null(d, s.sog);
    d.key("startOcs");
    d.boolean(s.ocs);
    d.key("startState");
    // Derived from the same flag as "startOcs", so the two cannot disagree.
    d.string(s.ocs ? "ocs" : "clear");
    d.key("stbd");
    fix_doc(d, s.stbd);
    d.end();
}

// vtk_start_event_json.
template <typename Doc>
void start_event_doc(Doc& d, const VtkStartEvent& e) {
    // Holds the same five members as vtk_start_event_json, with the keys sorted.
    d.object(5);
    d.key("eventType");
    d.string(e.kind);
    d.key("lat");
    number_or_null(d, e.lat);
    d.key("lon");
    number_or_null(d, e.lon);
    d.key("sourceMode");
    d.string(e.source);
    d.key("ts");
    d.unsigned_integer(e.time);
    d.end();
}

// Filled once by build_vtk_boat_log and shared as const from then on. The sizes VtkStartContent
// works out in its constructor rely on it not changing.
struct VtkStartData {
    std::vector<VtkStartSnapshot> snapshots;
    std::vector<VtkStartEvent> events;
};

// The boat log's "importedStartEvents" (`imported_start_events`) or "vtkRtkStartSnapshots",
// written from the decoded start data whenever it is stored, so that no tree of it need exist.
class VtkStartContent final : public json::DeferredContent {
public:
    // Selects which of the two documents this object stands for; both read the same shared data.
    enum class Part : uint8_t { imported_start_events, snapshots };

    // The complete sets are counted before the counting pass, because write() puts that number at
    // the head of "lineSets". With three snapshots of which two have both ends, the head says 2
    // and two sets follow. The pass itself runs write() without a buffer to learn the encoded
    // size.
    VtkStartContent(std::shared_ptr<const VtkStartData> data, Part part) : data_(std::move(data)), part_(part) {
        for (const VtkStartSnapshot& s : data_->snapshots) complete_sets_ += complete_start_set(s) ? 1 : 0;
        BinaryDoc counter;
        write(counter);
        size_ = counter.size();
    }

    // Must match the outermost container that write() opens and build() returns.
    json::Value::Kind kind() const override {
        return part_ == Part::snapshots ? json::Value::Kind::array : json::Value::Kind::object;
    }
    uint64_t encoded_size() const override { return size_; }
    // `out` must have room for encoded_size() bytes. The size fits because the counting pass ran
    // the same write() over the same unchanged data.
    void encode(uint8_t* out) const override {
        BinaryDoc doc(out);
        write(doc);
    }
    void write_text(text::TextBuffer& out) const override {
        TextDoc doc(out);
        write(doc);
    }
    // The tree form, made afresh on each call, for uses that need real values. It must hold the
    // same members as write() streams.
    json::Value build() const override {
        if (part_ == Part::snapshots) {
            json::Array snapshots;
            snapshots.reserve(data_->snapshots.size());
            for (const VtkStartSnapshot& s : data_->snapshots) snapshots.push_back(vtk_start_snapshot_json(s));
            return json::Value::array(std::move(snapshots));
        }
        json::Array manual, line_sets;
        for (const VtkStartEvent& e : data_->events) manual.push_back(vtk_start_event_json(e));
        for (const VtkStartSnapshot& s : data_->snapshots) {
            // Incomplete snapshots are passed over here, as vtk_start_set_json would add a null
            // for each.
            if (complete_start_set(s)) line_sets.push_back(vtk_start_set_json(s));
        }
        json::Value imported = json::Value::object();
        // The first set is copied here, before the array is moved into "lineSets" below; in the
        // other order front() would read a moved-from array.
        imported.set("defaultStartSet", line_sets.empty() ? json::Value() : line_sets.front());
        imported.set("manual", json::Value::array(std::move(manual)));
        imported.set("raceSense", json::Value::array());
        imported.set("lineSets", json::Value::array(std::move(line_sets)));
        return imported;
    }

private:
    template <typename Doc>
    void write(Doc& d) const {
        const auto& snapshots = data_->snapshots;
        if (part_ == Part::snapshots) {
            d.array(static_cast<uint32_t>(snapshots.size()));
            for (const VtkStartSnapshot& s : snapshots) snapshot_doc(d, s);
            return d.end();
        }
        d.object(4);
        d.key("defaultStartSet");
        // The first complete snapshot is written twice: here as the default and again as the first
        // of "lineSets". This matches build(), which copies the front of that list.
        const auto first = std::find_if(snapshots.begin(), snapshots.end(), complete_start_set);
        if (first != snapshots.end()) {
            start_set_doc(d, *first);
        } else {
            d.null();
        }
        d.key("lineSets");
        // This count and the filter in the loop below must use the same test, or the binary form
        // would announce a wrong number of items.
        d.array(static_cast<uint32_t>(complete_sets_));
        for (const VtkStartSnapshot& s : snapshots) {
            if (complete_start_set(s)) start_set_doc(d, s);
        }
        d.end();
        d.key("manual");
        d.array(static_cast<uint32_t>(data_->events.size()));
        for (const VtkStartEvent& e : data_->events) start_event_doc(d, e);
        d.end();
        d.key("raceSense");
        // This import fills no such sets, but the key stays present with an empty array, as in
        // build().
        d.array(0);
        d.end();
        d.end();
    }

    std::shared_ptr<const VtkStartData> data_;
    Part part_;
    // Set in the constructor before the first write().
    uint64_t complete_sets_ = 0;
    uint64_t size_ = 0;
};

// Reads only the counters, the hardware description and the declination, so it still works after
// the columns and start data have been moved out of the log.
json::Value vtk_meta_counters(const VtkDecodedLog& log) {
    const VtkDecodeCounters& c = log.counters;
    json::Value m = json::Value::object();
    const std::pair<const char*, uint32_t> counters[] = {
        {"records", c.records},
        {"trackpoints", c.trackpoints},
        {"validTrackpoints", c.valid_trackpoints},
        {"buttonEvents", c.button_events},
        {"timerEvents", c.timer_events},
        {"hardwareDescriptions", c.hardware_descriptions},
        {"magneticDeclinations", c.magnetic_declinations},
        {"startEventCount", c.start_event_count},
        {"rtkMarkRecords", c.rtk_mark_records},
        {"rtkValidPortMarks", c.rtk_valid_port_marks},
        {"rtkValidStbdMarks", c.rtk_valid_stbd_marks},
        {"rtkSessionRecords", c.rtk_session_records},
        {"rtkStatusRecords", c.rtk_status_records},
        {"rtkGunSnapshots", c.rtk_gun_snapshots},
        {"rtkGunTimeRecords", c.rtk_gun_time_records},
        {"rtkStartSets", c.rtk_start_sets},
        {"rtkCompleteStartSnapshots", c.rtk_complete_start_snapshots},
        {"rtkPortMarkSogFinite", c.rtk_port_mark_sog_finite},
        {"rtkPortMarkCogFinite", c.rtk_port_mark_cog_finite},
        {"rtkStbdMarkSogFinite", c.rtk_stbd_mark_sog_finite},
        {"rtkStbdMarkCogFinite", c.rtk_stbd_mark_cog_finite},
    };
    for (const auto& [key, value] : counters) m.set(key, u32(value));
    m.set("rtkVariant", json::Value::boolean(c.rtk_variant));
    if (log.hardware) {
        const VtkHardwareDescription& hw = *log.hardware;
        json::Value h = json::Value::object();
        // Each id is optional by itself: a missing one gives null under its key, so a description
        // always has all four keys.
        h.set("modelId", hw.model_id ? json::Value::signed_integer(*hw.model_id) : json::Value());
        h.set("hardwareId", hw.hardware_id ? json::Value::signed_integer(*hw.hardware_id) : json::Value());
        h.set("firmwareId", hw.firmware_id ? json::Value::signed_integer(*hw.firmware_id) : json::Value());
        h.set("serialNumber", hw.serial_number ? json::Value::signed_integer(*hw.serial_number) : json::Value());
        m.set("lastHardwareDescription", std::move(h));
    } else {
        m.set("lastHardwareDescription", json::Value());
    }
    m.set("lastMagneticDeclination",
          log.magnetic_declination ? json::Value::signed_integer(*log.magnetic_declination) : json::Value());
    return m;
}

}  // namespace

// Reads the lengths of the time column and of both mark tracks, so it has to run before the rows
// are taken out of the log. The number of value columns is passed in because only the caller knows
// which ones it kept.
json::Value vtk_import_diagnostics(const VtkDecodedLog& log, uint64_t value_columns) {
    const VtkDecodeCounters& c = log.counters;
    json::Value d = json::Value::object();
    d.set("sourceFormat", json::Value::string("velocitek_vtk"));
    const std::pair<const char*, uint32_t> counters[] = {
        {"records", c.records},
        {"trackpoints", c.trackpoints},
        {"validTrackpoints", c.valid_trackpoints},
        {"skippedInvalidCoreRows", c.skipped_invalid_core_rows},
        {"emptyRecords", c.empty_records},
        {"unknownFields", c.payload.unknown_fields},
        {"timerEvents", c.timer_events},
        {"timerExpiredEvents", c.timer_expired_events},
        {"timerOtherEvents", c.timer_other_events},
        {"buttonEvents", c.button_events},
        {"buttonRcEvents", c.button_rc_events},
        {"buttonPinEvents", c.button_pin_events},
        {"buttonOtherEvents", c.button_other_events},
        {"hardwareDescriptions", c.hardware_descriptions},
        {"magneticDeclinations", c.magnetic_declinations},
        {"eventsWithoutTrackpoint", c.events_without_trackpoint},
        {"startEventCount", c.start_event_count},
        {"rtkMarkRecords", c.rtk_mark_records},
        {"rtkValidPortMarks", c.rtk_valid_port_marks},
        {"rtkValidStbdMarks", c.rtk_valid_stbd_marks},
        {"rtkInvalidMarks", c.rtk_invalid_marks},
        {"rtkSessionRecords", c.rtk_session_records},
        {"rtkStatusRecords", c.rtk_status_records},
        {"rtkGunSnapshots", c.rtk_gun_snapshots},
        {"rtkGunTimeRecords", c.rtk_gun_time_records},
        {"rtkStartSets", c.rtk_start_sets},
        {"retainedUnknownScalarFields", c.payload.retained_unknown_scalar_fields},
        {"alignedEventRecords", c.aligned_event_records},
        {"alignmentShiftedEvents", c.alignment_shifted_events},
        {"sameRowCollisions", c.same_row_collisions},
        {"skippedUnrepresentableEventCoordinates", c.skipped_unrepresentable_event_coordinates},
    };
    for (const auto& [key, value] : counters) d.set(key, u32(value));
    d.set("alignmentShiftRows", json::Value::unsigned_integer(c.alignment_shift_rows));
    d.set("parsedRows", json::Value::unsigned_integer(log.ts.size()));
    d.set("rtkVariant", json::Value::boolean(c.rtk_variant));
    json::Value fix = json::Value::object();
    // The array starts at 0 but the keys start at "1": the count at index 0 is stored under "1"
    // and the one at index 3 under "4".
    for (int k = 0; k < 4; ++k) fix.set(std::to_string(k + 1), u32(c.fix_state_counts[k]));
    d.set("fixStateCounts", std::move(fix));
    d.set("portMarkRows", json::Value::unsigned_integer(log.port.times.size()));
    d.set("stbdMarkRows", json::Value::unsigned_integer(log.stbd.times.size()));
    d.set("valueColumns", json::Value::unsigned_integer(value_columns));
    return d;
}

// Gives null unless both line ends are valid; start_set_doc streams the same members for complete
// sets.
json::Value vtk_start_set_json(const VtkStartSnapshot& s) {
    if (!s.port.valid || !s.stbd.valid) return json::Value();
    json::Value out = json::Value::object();
    out.set("sourceMode", json::Value::string("vtk_snapshot"));
    out.set("startTime", json::Value::unsigned_integer(s.gun_time));
    out.set("port", vkx_endpoint_value(VkxSide::port, s.port.ts, s.port.lat, s.port.lon));
    out.set("stbd", vkx_endpoint_value(VkxSide::stbd, s.stbd.ts, s.stbd.lat, s.stbd.lon));
    out.set("midpoint", vkx_midpoint_value(s.port.lat, s.port.lon, s.stbd.lat, s.stbd.lon));
    out.set("startReference", fix_json(s.boat));
    json::Value offsets = json::Value::object();
    offsets.set("port", json::Value::unsigned_integer(vtk_abs_diff(s.gun_time, s.port.ts)));
    offsets.set("stbd", json::Value::unsigned_integer(vtk_abs_diff(s.gun_time, s.stbd.ts)));
    out.set("offsetsMs", std::move(offsets));
    return out;
}

// The tree form of snapshot_doc. Missing fixes and non-finite numbers are null members, so all
// eleven keys are present in both.
json::Value vtk_start_snapshot_json(const VtkStartSnapshot& s) {
    json::Value out = json::Value::object();
    out.set("gunTime", json::Value::unsigned_integer(s.gun_time));
    out.set("bowDtlM", vtk_number_or_null(s.bow_dtl_m));
    out.set("bowDtlValid", json::Value::boolean(s.bow_dtl_valid));
    out.set("startState", json::Value::string(s.ocs ? "ocs" : "clear"));
    out.set("startOcs", json::Value::boolean(s.ocs));
    out.set("cog", vtk_number_or_null(s.cog));
    out.set("sog", vtk_number_or_null(s.sog));
    out.set("fixState", s.fix_state ? u32(*s.fix_state) : json::Value());
    out.set("boat", fix_json(s.boat));
    out.set("port", fix_json(s.port));
    out.set("stbd", fix_json(s.stbd));
    return out;
}

// The tree form of start_event_doc.
json::Value vtk_start_event_json(const VtkStartEvent& e) {
    json::Value out = json::Value::object();
    out.set("eventType", json::Value::string(e.kind));
    out.set("ts", json::Value::unsigned_integer(e.time));
    out.set("lat", vtk_number_or_null(e.lat));
    out.set("lon", vtk_number_or_null(e.lon));
    out.set("sourceMode", json::Value::string(e.source));
    return out;
}

// Consumes most of `log`: the columns, change series, start data and catalogs are moved into the
// result. The port and starboard tracks stay, as parse_vtk_import still builds the mark logs from
// them. Whatever is needed from a moved part must be read before its move.
NativeImportParseResult build_vtk_boat_log(VtkDecodedLog& log, std::string_view file_name,
                                           std::optional<json::Value> metadata_patch) {
    NativeImportParseResult out;
    // The decoded columns are the log's as they are: a column with a finite value is taken, one
    // without is released.
    const auto take = [&](std::string key, VtkColumn<float>& values) {
        // Stops at the first finite value, so only a column without one is scanned to its end.
        bool any = false;
        for (std::size_t i = 0; i < values.size() && !any; ++i) any = std::isfinite(values[i]);
        sw2::Sw2ValueColumnBytes column;
        column.length = static_cast<uint32_t>(values.size());
        // The bytes are taken even when the column is not wanted, so that they are freed with the
        // local `column` on the early return.
        column.bytes = values.take();
        if (!any) return;
        // Copied here because the key itself is moved into the schema list two lines down.
        column.key = key;
        column.type = std::string(sw2::kSw2ScalarFloat32);
        out.schema_columns.push_back(std::move(key));
        out.value_columns.push_back(std::move(column));
    };
    take("sog", log.sog);
    take("cog", log.cog);
    take("heel", log.heel);
    take("pitch", log.pitch);
    take("heading", log.heading);
    for (auto& [key, values] : log.values) take(key, values);
    // Counted before the change series are added, so the "valueColumns" diagnostic covers dense
    // columns only.
    const uint64_t value_columns = out.value_columns.size();
    for (sw2::Sw2ChangeSeriesBytes& series : log.change_series) {
        if (series.length == 0) continue;
        // A dense column may already have listed the key, and the schema must not name it twice.
        if (std::find(out.schema_columns.begin(), out.schema_columns.end(), series.key) == out.schema_columns.end()) {
            out.schema_columns.push_back(series.key);
        }
        // The key is read here, before the series is moved away. The mode is set even when a dense
        // column of the same key was kept.
        out.storage_mode_by_key[series.key] = "change";
        out.change_series.push_back(std::move(series));
    }
    // Swapping with an empty vector gives up the storage at once; clear() would keep the capacity.
    std::vector<sw2::Sw2ChangeSeriesBytes>().swap(log.change_series);
    // From here to the row count everything reads the columns, so it must come before the take()
    // calls below.
    json::Value diagnostics = vtk_import_diagnostics(log, value_columns);
    // front() and back() are undefined on an empty column, so a log without rows gets null for its
    // first and last values.
    const bool rows = !log.ts.empty();
    json::Value first_ts = rows ? rounded_ms(log.ts.front()) : json::Value();
    json::Value last_ts = rows ? rounded_ms(log.ts.back()) : json::Value();
    json::Value first_lat = rows ? vtk_number_or_null(log.lat.front()) : json::Value();
    json::Value first_lon = rows ? vtk_number_or_null(log.lon.front()) : json::Value();
    out.row_count = static_cast<uint32_t>(log.ts.size());
    out.core_columns.ts = log.ts.take();
    out.core_columns.lat = log.lat.take();
    out.core_columns.lon = log.lon.take();

    auto start = std::make_shared<VtkStartData>();
    start->snapshots = std::move(log.start_snapshots);
    start->events = std::move(log.start_events);
    const auto race_at = std::find_if(start->snapshots.begin(), start->snapshots.end(), complete_start_set);
    // Points into the shared vector, which is not changed after this, so the pointer holds for the
    // rest of the function. It is the same snapshot that VtkStartContent writes as
    // "defaultStartSet", which keeps the race start and line position below in line with it.
    const VtkStartSnapshot* race = race_at != start->snapshots.end() ? &*race_at : nullptr;

    json::Value meta = json::Value::object();
    meta.set("fileSource", json::Value::string("Velocitek VTK"));
    meta.set("headerTitle", json::Value::string("No Title"));
    meta.set("logName", json::Value::string("No Title"));
    meta.set("timeZone", json::Value::string("UTC"));
    meta.set("originalFileName", json::Value::string(std::string(file_name)));
    meta.set("firstTs", std::move(first_ts));
    meta.set("lastTs", std::move(last_ts));
    meta.set("firstLat", std::move(first_lat));
    meta.set("firstLon", std::move(first_lon));
    meta.set("metadataSchemaVersion", json::Value::unsigned_integer(1));
    meta.set("isVtk", json::Value::boolean(true));
    meta.set("sourceFormat", json::Value::string("velocitek_vtk"));
    meta.set("importProviderId", json::Value::string("vtk"));
    // The start data, which can be long, is written from the snapshots and events whenever it
    // is stored, and shared with the mark logs' metadata and every copy.
    meta.set("importedStartEvents",
             json::Value::deferred(std::make_shared<VtkStartContent>(start, VtkStartContent::Part::imported_start_events)));
    // Without a complete snapshot this key and the four coordinates after it are null but still
    // present.
    meta.set("raceStartTime", race ? json::Value::unsigned_integer(race->gun_time) : json::Value());
    meta.set("portStartLat", race ? vtk_number_or_null(race->port.lat) : json::Value());
    meta.set("portStartLon", race ? vtk_number_or_null(race->port.lon) : json::Value());
    meta.set("stbdStartLat", race ? vtk_number_or_null(race->stbd.lat) : json::Value());
    meta.set("stbdStartLon", race ? vtk_number_or_null(race->stbd.lon) : json::Value());
    meta.set("vtkRtkStartSnapshots",
             json::Value::deferred(std::make_shared<VtkStartContent>(start, VtkStartContent::Part::snapshots)));
    meta.set("vtkMeta", vtk_meta_counters(log));
    // Copied into the metadata here, since the original is moved into the result at the end.
    meta.set("parseDiagnostics", diagnostics);
    meta.set("vtkImportSchemaVersion", json::Value::unsigned_integer(log.schema_version));
    meta.set("vtkTimeOriginSeconds", json::Value::unsigned_integer(log.time_origin));
    meta.set("vtkCoordinateOriginLatE7", json::Value::signed_integer(log.origin_lat_e7));
    meta.set("vtkCoordinateOriginLonE7", json::Value::signed_integer(log.origin_lon_e7));
    meta.set("vtkIntegerCodebooks", std::move(log.integer_codebooks));
    meta.set("vtkFieldCatalog", std::move(log.column_metadata));
    // Runs after every member is set, so the patch works on the complete metadata. A caller
    // without a patch passes null.
    out.meta = apply_import_metadata_patch(std::move(meta), std::move(metadata_patch).value_or(json::Value()));
    out.diagnostics = std::move(diagnostics);
    return out;
}

// Any `side` other than "port" is handled as starboard. The track is only read, so its lengths can
// still be reported after the logs are built.
Result<NativeImportParseResult> build_vtk_rtk_mark_log(const VtkMarkObservationSet& track, std::string_view side,
                                                       std::string_view file_name, const json::Value& boat_meta) {
    const bool port = side == "port";
    const std::string label = port ? "PIN" : "RC";
    // Rows are cut to the shortest column: 100 times with 98 speeds give 98 rows, and the last two
    // times are dropped.
    const std::size_t n = std::min({track.times.size(), track.lat.size(), track.lon.size(), track.sog.size(),
                                    track.cog.size()});
    // Besides reporting the empty track, this guards the front() and `n - 1` accesses below.
    if (n == 0) return err("VTK RTK " + std::string(side) + " mark has no valid coordinates.");
    NativeImportParseResult out;
    const std::vector<float> sog(track.sog.begin(), track.sog.begin() + n);
    const std::vector<float> cog(track.cog.begin(), track.cog.begin() + n);
    uint64_t sog_finite = 0, cog_finite = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // These counts go to the diagnostics even when they are 0, in which case the column itself
        // is left out below.
        sog_finite += std::isfinite(sog[i]) ? 1 : 0;
        cog_finite += std::isfinite(cog[i]) ? 1 : 0;
    }
    push_f32_value_column_if_any_finite("sog", sog, out.schema_columns, out.value_columns);
    push_f32_value_column_if_any_finite("cog", cog, out.schema_columns, out.value_columns);
    set_core_columns(out, track.times, track.lat, track.lon, n);

    json::Value diagnostics = json::Value::object();
    diagnostics.set("sourceFormat", json::Value::string("velocitek_vtk_rtk_mark"));
    diagnostics.set("side", json::Value::string(std::string(side)));
    diagnostics.set("parsedRows", json::Value::unsigned_integer(n));
    diagnostics.set("sogFinite", json::Value::unsigned_integer(sog_finite));
    diagnostics.set("cogFinite", json::Value::unsigned_integer(cog_finite));

    json::Value meta = json::Value::object();
    meta.set("fileSource", json::Value::string("Velocitek RTK Mark"));
    meta.set("headerTitle", json::Value::string("Velocitek Marks"));
    meta.set("logName", json::Value::string("Velocitek Marks"));
    meta.set("headerComments", json::Value::string("Velocitek RTK start-line endpoint movement | Source: " +
                                                   std::string(file_name) + " | Mark: " + label));
    meta.set("teamName", json::Value::string(label));
    meta.set("boatNumber", json::Value::unsigned_integer(port ? 1 : 2));
    meta.set("sailingClass", json::Value::string("RaceSense Mark"));
    meta.set("logKind", json::Value::string("mark"));
    // The event name and time zone come from the boat's metadata, so the logs of one file agree on
    // them. Without them the name is null and the zone is UTC.
    meta.set("eventName", member_or(boat_meta, "eventName", json::Value()));
    meta.set("timeZone", member_or(boat_meta, "timeZone", json::Value::string("UTC")));
    meta.set("originalFileName", json::Value::string(std::string(file_name)));
    meta.set("firstTs", rounded_ms(track.times.front()));
    // Indexed by `n - 1` rather than back(), because the time column may be longer than the rows
    // kept.
    meta.set("lastTs", rounded_ms(track.times[n - 1]));
    meta.set("firstLat", vtk_number_or_null(track.lat.front()));
    meta.set("firstLon", vtk_number_or_null(track.lon.front()));
    meta.set("metadataSchemaVersion", json::Value::unsigned_integer(1));
    meta.set("isVtk", json::Value::boolean(true));
    meta.set("isVtkRtkMark", json::Value::boolean(true));
    meta.set("isVtkRtkMarkProjection", json::Value::boolean(true));
    meta.set("vtkRtkMarkSide", json::Value::string(std::string(side)));
    meta.set("sourceFormat", json::Value::string("velocitek_vtk_rtk_mark"));
    meta.set("importProviderId", json::Value::string("vtk"));
    // Repeats the boat's start data and origins in the mark log. A key the boat lacks is set to
    // null, so the mark metadata always has the full set of keys.
    for (const char* key : {"importedStartEvents", "raceStartTime", "portStartLat", "portStartLon", "stbdStartLat",
                            "stbdStartLon", "vtkRtkStartSnapshots", "vtkImportSchemaVersion", "vtkTimeOriginSeconds",
                            "vtkCoordinateOriginLatE7", "vtkCoordinateOriginLonE7"}) {
        meta.set(key, member_or(boat_meta, key, json::Value()));
    }
    meta.set("parseDiagnostics", diagnostics);
    out.meta = std::move(meta);
    out.diagnostics = std::move(diagnostics);
    return out;
}

// Answers with a single log when neither line end has rows, and otherwise with a combined result
// whose split outputs are the boat, then port, then starboard. The bytes come by value so that
// they can be freed as soon as they are decoded. A failure of one part fails the whole import.
Result<NativeImportSourceResult> parse_vtk_import(std::vector<uint8_t> bytes, std::string_view file_name,
                                                  std::optional<json::Value> metadata_patch,
                                                  std::optional<std::string> payload_mode, double now_ms) {
    auto decoded = decode_vtk_records(bytes);
    // Nothing reads the file once it is decoded.
    std::vector<uint8_t>().swap(bytes);
    if (!decoded) return err(std::move(decoded).error());
    VtkDecodedLog& log = *decoded;
    // The boat log takes the decoded rows; what the split answer needs of them is kept here.
    NativeImportParseResult boat = build_vtk_boat_log(log, file_name, std::move(metadata_patch));
    // The row count and diagnostics are kept now because `boat` is moved into
    // finalize_native_import below.
    const uint64_t boat_rows = boat.row_count;
    json::Value parser_diagnostics = boat.diagnostics;
    if (log.port.times.empty() && log.stbd.times.empty()) {
        return finalize_native_import("vtk", std::move(boat), payload_mode, now_ms);
    }
    // The dense columns are large blocks that go back to the system when freed; the change
    // series (and the encoder's copies of them) are many smaller ones that stay in the heap. When
    // they outweigh the columns, the heap they leave is given back before the mark logs are written.
    uint64_t dense_bytes = 0, series_bytes = 0;
    // The sizes have to be summed before finalizing, as the columns are moved away with `boat`.
    for (const sw2::Sw2ValueColumnBytes& column : boat.value_columns) dense_bytes += column.bytes.size();
    for (const sw2::Sw2ChangeSeriesBytes& s : boat.change_series) {
        series_bytes += s.idx_bytes.size() + s.ts_bytes.size() + s.val_bytes.size();
    }
    auto boat_output = finalize_native_import("vtk", std::move(boat), payload_mode, now_ms);
    if (!boat_output) return err(std::move(boat_output).error());
    if (series_bytes > dense_bytes) release_free_heap();
    NativeImportSourceResult combined;
    // Metadata and summary are copied before the boat output is moved into the split list. The
    // mark logs take their shared members from this copy.
    combined.meta = boat_output->meta;
    combined.summary = boat_output->summary;
    combined.split_outputs.push_back(import_header_metadata(std::move(boat_output).value(), "velocitek_rtk_boat_split"));
    for (const auto& [track, side] : {std::pair{&log.port, "port"}, std::pair{&log.stbd, "stbd"}}) {
        // A file may have only one line end. The empty one is skipped here, because
        // build_vtk_rtk_mark_log would return an error for it and end the import.
        if (track->times.empty()) continue;
        auto parsed = build_vtk_rtk_mark_log(*track, side, file_name, combined.meta);
        if (!parsed) return err(std::move(parsed).error());
        auto finalized = finalize_native_import("vtk", std::move(parsed).value(), payload_mode, now_ms);
        if (!finalized) return err(std::move(finalized).error());
        combined.split_outputs.push_back(import_header_metadata(std::move(finalized).value(), "velocitek_rtk_mark_split"));
    }
    uint64_t total_rows = 0;
    for (const NativeImportSplitOutput& split : combined.split_outputs) {
        // The sum stays at the largest value instead of wrapping. A boat of 1000 rows with marks
        // of 500 and 400 gives 1900.
        total_rows = saturating_add(total_rows, summary_rows(split.summary));
    }
    combined.provider_id = "vtk";
    combined.native = true;
    uint64_t imported_values = 0;
    if (combined.summary.is_object()) {
        // The count may be either integer kind; a missing, negative or other value leaves 0.
        const json::Value* names = combined.summary.find("importedValueNames");
        if (names != nullptr && names->kind() == json::Value::Kind::unsigned_integer) imported_values = names->as_unsigned();
        if (names != nullptr && names->kind() == json::Value::Kind::signed_integer && names->as_signed() > 0) {
            imported_values = static_cast<uint64_t>(names->as_signed());
        }
        // The summary began as the boat's own, so its row count is replaced by the total over all
        // split outputs.
        combined.summary.set("rows", json::Value::unsigned_integer(total_rows));
        combined.summary.set("splitOutputs", json::Value::unsigned_integer(combined.split_outputs.size()));
    }
    json::Value diagnostics = json::Value::object();
    diagnostics.set("nativeImportProviderId", json::Value::string("vtk"));
    // Replaces the dense column count that build_vtk_boat_log stored with the count from the
    // finalized boat summary.
    parser_diagnostics.set("valueColumns", json::Value::unsigned_integer(imported_values));
    diagnostics.set("parserDiagnostics", std::move(parser_diagnostics));
    diagnostics.set("splitOutputs", json::Value::unsigned_integer(combined.split_outputs.size()));
    diagnostics.set("boatRows", json::Value::unsigned_integer(boat_rows));
    // These are the full lengths of the decoded time columns, read from the log because the boat
    // build left both tracks in place.
    diagnostics.set("portMarkRows", json::Value::unsigned_integer(log.port.times.size()));
    diagnostics.set("stbdMarkRows", json::Value::unsigned_integer(log.stbd.times.size()));
    combined.diagnostics = std::move(diagnostics);
    return combined;
}

}  // namespace tillerwise::core::imports
