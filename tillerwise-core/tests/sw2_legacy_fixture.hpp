/*
 * Turns a plain description of a file into its bytes, so that tests can produce valid legacy files
 * and then damage chosen fields. The writer first serialises dictionary, names, descriptors and
 * column data separately, then computes the offsets from their sizes, fills the header and appends
 * the sections in that same order. The small builders supply typed entries and column bytes, and
 * the put and get helpers serve both the writer and tests that patch a finished file. Contents are
 * not checked against each other: row count, types and lengths are written as given, which is how
 * inconsistent files are made.
 */
#pragma once
// A writer of SW2 version 1-3 test files, laid out as the system lays them out: header,
// dictionary, key-name table, descriptors, payload (version 3: one stored range, raw or gzip;
// versions 1-2: a value region followed by an index region).

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::sw2::testing {

using Bytes = std::vector<uint8_t>;

// One dictionary entry. Type 1 is text, 2 int64 and 3 f64, but the value bytes are written
// whatever the type says, so an entry can hold a short or unknown value.
struct LegacyEntrySpec {
    uint16_t id = 0;
    uint8_t type = 1;
    Bytes value;
};

// One column. A dense column holds a value per row and leaves `indexes` empty; a change series
// pairs its values with int32 row numbers in `indexes`. The two lengths may differ.
struct LegacyColumnSpec {
    std::string name;
    uint8_t storage = 1;  // 1 dense, 2 change series
    uint8_t scalar = 2;   // 1 int64, 2 f64, 3 f32
    Bytes values;
    Bytes indexes;
};

// Describes a whole file. `rows` goes straight into the header and is not derived from the
// columns, so short columns or an inflated row count can be expressed.
struct LegacyFileSpec {
    uint32_t version = 3;
    uint32_t rows = 0;
    std::vector<LegacyEntrySpec> dictionary;
    std::vector<LegacyColumnSpec> columns;
    bool gzip = false;
    bool record_raw_length = true;  // version 3 gzip: write payloadRawLength
    uint32_t header_size = 72;
};

template <typename T>
inline Bytes le_bytes(const std::vector<T>& values) {
    Bytes out(values.size() * sizeof(T));
    if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());  // the test host is little-endian
    return out;
}
inline Bytes f64s(const std::vector<double>& v) { return le_bytes(v); }
inline Bytes f32s(const std::vector<float>& v) { return le_bytes(v); }
inline Bytes i64s(const std::vector<int64_t>& v) { return le_bytes(v); }
inline Bytes i32s(const std::vector<int32_t>& v) { return le_bytes(v); }

inline LegacyEntrySpec text_entry(uint16_t id, std::string_view text) {
    return {id, 1, Bytes(text.begin(), text.end())};
}
inline LegacyEntrySpec int_entry(uint16_t id, int64_t v) { return {id, 2, i64s({v})}; }
inline LegacyEntrySpec float_entry(uint16_t id, double v) { return {id, 3, f64s({v})}; }

// Overwrites in place: the buffer must already reach at + 2, as nothing is resized here.
inline void put_u16(Bytes& b, std::size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
inline void put_u32(Bytes& b, std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
inline uint32_t get_u32(const Bytes& b, std::size_t at) {
    // Each byte is widened to uint32_t before shifting; as a plain int, a top byte of 0x80 or more
    // would be shifted into the sign bit.
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// Compresses in a single call, which works because the output buffer is sized for the worst case
// up front.
inline Bytes gzip_bytes(const Bytes& raw) {
    z_stream z{};
    // Adding 16 to the window size of 15 makes zlib write a gzip header and trailer instead of its
    // own.
    if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
    Bytes out(deflateBound(&z, raw.size()) + 32);
    // zlib's input pointer is not const by default, though deflate does not write through it.
    z.next_in = const_cast<Bytes::value_type*>(raw.data());
    z.avail_in = uInt(raw.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    // The buffer was an upper bound; without this cut, unused zero bytes would count as stored
    // payload.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Lays entries end to end without padding: id in bytes 0-1, type in 2, a zero in 3, the value
// length in 4-7 and the value from 8. "Team" as text thus takes 12 bytes.
inline Bytes encode_dictionary(const std::vector<LegacyEntrySpec>& entries) {
    Bytes out;
    for (const LegacyEntrySpec& e : entries) {
        const std::size_t at = out.size();
        out.resize(at + 8 + e.value.size());
        put_u16(out, at, e.id);
        out[at + 2] = e.type;
        out[at + 3] = 0;
        put_u32(out, at + 4, uint32_t(e.value.size()));
        std::copy(e.value.begin(), e.value.end(), out.begin() + std::ptrdiff_t(at + 8));
    }
    return out;
}

// Sections are built before the header because every offset in it depends on the sizes of the
// sections before.
inline Bytes write_legacy_sw2(const LegacyFileSpec& spec) {
    const Bytes dictionary = encode_dictionary(spec.dictionary);
    Bytes keys;
    for (const LegacyColumnSpec& c : spec.columns) {
        const std::size_t at = keys.size();
        keys.resize(at + 2 + c.name.size());
        // Names are found by walking the length prefixes, so a descriptor refers to its name by
        // position, not by byte offset.
        put_u16(keys, at, uint16_t(c.name.size()));
        std::copy(c.name.begin(), c.name.end(), keys.begin() + std::ptrdiff_t(at + 2));
    }
    // Value region first, then the index region.
    Bytes values_region;
    Bytes index_region;
    // 28 bytes per column; bytes 4-7 and 24-27 are not assigned below and stay zero.
    Bytes descriptors(28 * spec.columns.size(), 0);
    for (std::size_t i = 0; i < spec.columns.size(); ++i) {
        const LegacyColumnSpec& c = spec.columns[i];
        const std::size_t d = 28 * i;
        put_u16(descriptors, d, uint16_t(i));
        descriptors[d + 2] = c.storage;
        descriptors[d + 3] = c.scalar;
        // The offset is the region's size before this column is appended, so it has to be written
        // ahead of the insert.
        put_u32(descriptors, d + 8, uint32_t(values_region.size()));
        put_u32(descriptors, d + 12, uint32_t(c.values.size()));
        values_region.insert(values_region.end(), c.values.begin(), c.values.end());
        put_u32(descriptors, d + 16, uint32_t(index_region.size()));
        put_u32(descriptors, d + 20, uint32_t(c.indexes.size()));
        index_region.insert(index_region.end(), c.indexes.begin(), c.indexes.end());
    }
    const bool v3 = spec.version >= 3;
    if (v3) {
        // Both offsets are relative to the decoded payload: indexes follow the values.
        for (std::size_t i = 0; i < spec.columns.size(); ++i) {
            // Versions 1-2 have a separate index base in the header, but version 3 does not. With
            // 100 bytes of values, an index offset of 0 therefore becomes 100.
            put_u32(descriptors, 28 * i + 16, get_u32(descriptors, 28 * i + 16) + uint32_t(values_region.size()));
        }
    }
    Bytes raw_payload = values_region;
    raw_payload.insert(raw_payload.end(), index_region.begin(), index_region.end());
    // The gzip flag has no effect below version 3, where the payload is stored raw.
    const Bytes stored = v3 && spec.gzip ? gzip_bytes(raw_payload) : raw_payload;

    const uint32_t dict_offset = spec.header_size;
    const uint32_t key_offset = dict_offset + uint32_t(dictionary.size());
    const uint32_t desc_offset = key_offset + uint32_t(keys.size());
    const uint32_t payload_offset = desc_offset + uint32_t(descriptors.size());
    // Zero-filled, so slots that a version does not use read as 0. The size must cover the highest
    // field written below, at bytes 64-67.
    Bytes file(spec.header_size, 0);
    std::memcpy(file.data(), "TWLV2LE!", 8);
    put_u32(file, 8, spec.version);
    put_u32(file, 16, spec.header_size);
    put_u32(file, 20, spec.rows);
    put_u32(file, 24, dict_offset);
    put_u32(file, 28, uint32_t(dictionary.size()));
    put_u32(file, 32, key_offset);
    put_u32(file, 36, uint32_t(keys.size()));
    put_u32(file, 40, desc_offset);
    put_u32(file, 44, uint32_t(spec.columns.size()));
    put_u32(file, 48, payload_offset);
    if (v3) {
        // Slots 52 and 60 change meaning with the version: stored length and raw length here,
        // index region base and payload end in versions 1-2.
        put_u32(file, 52, uint32_t(stored.size()));
        put_u32(file, 56, spec.gzip ? 2 : 1);
        // Writing 0 stands for a gzip file that does not declare its inflated size, so a reader
        // has to manage without it.
        put_u32(file, 60, spec.gzip && !spec.record_raw_length ? 0 : uint32_t(raw_payload.size()));
        put_u32(file, 64, payload_offset + uint32_t(stored.size()));
    } else {
        put_u32(file, 52, payload_offset + uint32_t(values_region.size()));  // index region base
        put_u32(file, 60, payload_offset + uint32_t(raw_payload.size()));    // payload end
    }
    // This order has to match the running offsets computed above.
    file.insert(file.end(), dictionary.begin(), dictionary.end());
    file.insert(file.end(), keys.begin(), keys.end());
    file.insert(file.end(), descriptors.begin(), descriptors.end());
    file.insert(file.end(), stored.begin(), stored.end());
    return file;
}

// The three core columns of `rows` rows: times from t0 in 1 s steps, positions on a line.
inline std::vector<LegacyColumnSpec> core_columns(uint32_t rows, int64_t t0 = 1700000000000, double lat0 = 45.0,
                                                  double lon0 = 7.0) {
    // Timestamps are int64 while positions are f64, so readers have to convert the times to reach
    // their f64 core form.
    std::vector<int64_t> ts;
    std::vector<double> lat;
    std::vector<double> lon;
    for (uint32_t i = 0; i < rows; ++i) {
        ts.push_back(t0 + 1000 * int64_t(i));
        lat.push_back(lat0 + 0.0001 * i);
        lon.push_back(lon0 + 0.0002 * i);
    }
    return {{"timestamp", 1, 1, i64s(ts), {}}, {"latitude", 1, 2, f64s(lat), {}}, {"longitude", 1, 2, f64s(lon), {}}};
}

}  // namespace tillerwise::core::sw2::testing
