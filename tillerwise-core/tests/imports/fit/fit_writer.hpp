/*
 * Builds FIT files in memory, byte by byte, so that decoder tests can state their input exactly.
 * Definitions and data messages are appended to one buffer, and finish wraps that buffer in a
 * header, its length and the checksums without changing it. Each definition is also remembered
 * under its local type, because a later data message carries no sizes or byte order of its own and
 * is laid out from that record. A local type must therefore be defined before data is written for
 * it, and defining it again changes how later messages are written.
 */
#pragma once
// A small FIT file writer for tests: definitions in either architecture, developer fields,
// normal and compressed-timestamp data messages, chained files and CRCs.

#include "imports/fit/fit_decoder.hpp"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace tillerwise::core::imports::fit::testing {

// One field's content: integer elements (bit patterns) or a text.
struct FitWriteValue {
    std::vector<uint64_t> elements;
    std::string text;
    bool is_text = false;
    FitWriteValue(unsigned long v) : elements{v} {}  // NOLINT
    // Widening through int64_t extends the sign, and put later keeps only the low bytes, so -2 in
    // a little-endian two-byte field comes out as FE FF.
    FitWriteValue(int v) : elements{static_cast<uint64_t>(static_cast<int64_t>(v))} {}  // NOLINT
    FitWriteValue(unsigned v) : elements{v} {}  // NOLINT
    FitWriteValue(unsigned long long v) : elements{v} {}  // NOLINT
    FitWriteValue(std::initializer_list<uint64_t> v) : elements(v) {}
    FitWriteValue(const char* t) : text(t), is_text(true) {}  // NOLINT
};

// size is the field's whole length in bytes, not its element count: an array of three 16-bit
// values has size 6.
struct FitWriteField {
    uint8_t number;
    uint8_t size;
    uint8_t base_type;
};

// Base type bytes as they are stored.
namespace base {
// The high bit is set on the types wider than one byte, those for which the byte order matters.
constexpr uint8_t kEnum = 0x00, kSint8 = 0x01, kUint8 = 0x02, kSint16 = 0x83, kUint16 = 0x84, kSint32 = 0x85,
                  kUint32 = 0x86, kString = 0x07, kFloat32 = 0x88, kFloat64 = 0x89, kUint8z = 0x0A,
                  kUint16z = 0x8B, kUint32z = 0x8C, kByte = 0x0D, kSint64 = 0x8E, kUint64 = 0x8F, kUint64z = 0x90;
}

class FitWriter {
public:
    // Size 14 adds a two-byte header CRC after the twelve common bytes; 12 gives the form without
    // it.
    explicit FitWriter(uint8_t header_size = 14) : header_size_(header_size) {}

    // local must be 0 to 15: it indexes locals_ unchecked and shares its byte with the flag bits.
    void define(uint8_t local, uint16_t global, std::vector<FitWriteField> fields,
                std::vector<FitDeveloperFieldDefinition> developer = {}, bool big_endian = false) {
        Local& l = locals_[local];
        l.fields = fields;
        l.developer = developer;
        l.big_endian = big_endian;
        // 0x40 marks a definition and 0x20 announces developer fields, so local type 3 with
        // developer fields gives 0x63.
        data_.push_back(static_cast<uint8_t>(0x40 | (developer.empty() ? 0 : 0x20) | local));
        data_.push_back(0);
        data_.push_back(big_endian ? 1 : 0);
        // The message number follows the architecture byte and already obeys it: 206 is CE 00 in
        // little-endian and 00 CE in big-endian.
        put(global, 2, big_endian);
        data_.push_back(static_cast<uint8_t>(fields.size()));
        for (const auto& f : fields) data_.insert(data_.end(), {f.number, f.size, f.base_type});
        // The developer count may appear only when the 0x20 flag was set, so both tests rest on
        // the same emptiness.
        if (!developer.empty()) {
            data_.push_back(static_cast<uint8_t>(developer.size()));
            for (const auto& d : developer) data_.insert(data_.end(), {d.number, d.size, d.developer_data_index});
        }
    }

    // A data message; `values` in definition order (standard fields, then developer fields).
    void data(uint8_t local, const std::vector<FitWriteValue>& values) {
        data_.push_back(local);
        body(local, values);
    }

    // A data message with a compressed-timestamp header (local types 0-3).
    void compressed(uint8_t local, uint8_t time_offset, const std::vector<FitWriteValue>& values) {
        // Only two bits hold the local type and five the offset: local 2 with offset 5 gives 0xC5.
        // An offset of 37 is masked to 5, and a local type of 4 or more would run into the top
        // bit.
        data_.push_back(static_cast<uint8_t>(0x80 | (local << 5) | (time_offset & 0x1F)));
        body(local, values);
    }

    // A field description of a developer field.
    void describe(uint8_t local, uint8_t index, uint8_t number, uint8_t base_type, const char* name, const char* units) {
        // This takes over the local type: whatever was defined there before is replaced, and the
        // slot must be defined again before it serves other messages. Names longer than 32 bytes
        // and units longer than 16 are cut.
        define(local, 206, {{0, 1, base::kUint8}, {1, 1, base::kUint8}, {2, 1, base::kUint8}, {3, 32, base::kString},
                            {8, 16, base::kString}});
        data(local, {index, number, base_type, name, units});
    }

    // The bytes join the data area as they are, so finish counts them in the length and the CRC;
    // this allows messages the other methods can't form.
    void raw(std::initializer_list<uint8_t> bytes) { data_.insert(data_.end(), bytes); }

    // Header, data and file CRC. `header_crc` false writes 0 in a 14-byte header.
    std::vector<uint8_t> finish(bool header_crc = true) const {
        std::vector<uint8_t> out;
        out.push_back(header_size_);
        out.push_back(0x20);
        out.push_back(0xCA);
        out.push_back(0x52);  // profile 21194, any value serves
        const auto size = static_cast<uint32_t>(data_.size());
        // The length covers the data area alone, without header and file CRC, and is little-endian
        // whatever the definitions use.
        for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(size >> (8 * k)));
        out.insert(out.end(), {'.', 'F', 'I', 'T'});
        if (header_size_ == 14) {
            // At this moment out holds exactly the first twelve bytes, which are what the header
            // CRC covers; computing it any later would include too much.
            const uint16_t crc = header_crc ? fit_crc16(out) : 0;
            out.push_back(static_cast<uint8_t>(crc));
            out.push_back(static_cast<uint8_t>(crc >> 8));
        }
        out.insert(out.end(), data_.begin(), data_.end());
        // The file CRC runs over the header, including its own CRC, and all the data, so it must
        // come last.
        const uint16_t crc = fit_crc16(out);
        out.push_back(static_cast<uint8_t>(crc));
        out.push_back(static_cast<uint8_t>(crc >> 8));
        return out;
    }

private:
    struct Local {
        std::vector<FitWriteField> fields;
        std::vector<FitDeveloperFieldDefinition> developer;
        bool big_endian = false;
    };

    // Writes the low size bytes of v. 0x1234 in two bytes becomes 12 34 in big-endian and 34 12
    // otherwise. size may be at most 8, since a shift must stay below the 64 bits of v.
    void put(uint64_t v, uint8_t size, bool big_endian) {
        for (uint8_t k = 0; k < size; ++k) {
            const uint8_t shift = static_cast<uint8_t>(8 * (big_endian ? size - 1 - k : k));
            data_.push_back(static_cast<uint8_t>(v >> shift));
        }
    }

    void body(uint8_t local, const std::vector<FitWriteValue>& values) {
        const Local& l = locals_[local];
        size_t k = 0;
        auto write = [&](uint8_t size, uint8_t base_type) {
            // values is consumed in step with the definition. Too few values throw out_of_range,
            // and extra ones are ignored.
            const FitWriteValue& v = values.at(k++);
            if (v.is_text) {
                // Text is cut at the field size or padded with zeros; a text that fills the field
                // has no terminator.
                for (uint8_t b = 0; b < size; ++b) data_.push_back(b < v.text.size() ? static_cast<uint8_t>(v.text[b]) : 0);
                return;
            }
            const uint8_t element = fit_base_type_size(base_type);
            // Elements not supplied are written as 0: {1, 2} in a six-byte 16-bit field gives 1,
            // 2, 0. The size must be a multiple of the element size for the field to be filled.
            for (uint8_t e = 0; e < size / element; ++e) put(e < v.elements.size() ? v.elements[e] : 0, element, l.big_endian);
        };
        for (const auto& f : l.fields) write(f.size, f.base_type);
        // A developer value of one element fills the whole field (a scalar of the field's size).
        for (const auto& d : l.developer) {
            // The value is only looked at here. The scalar branch advances k itself, while the
            // other leaves that to write; advancing before the branch would skip a value.
            const FitWriteValue& v = values.at(k);
            if (!v.is_text && v.elements.size() == 1) {
                ++k;
                put(v.elements[0], d.size, l.big_endian);
            } else {
                write(d.size, base::kByte);
            }
        }
    }

    uint8_t header_size_;
    std::vector<uint8_t> data_;
    // One slot for each value the four-bit local type can take.
    Local locals_[16];
};

inline std::vector<uint8_t> chain(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// FIT seconds of a Unix time in seconds.
inline uint32_t fit_seconds(int64_t unix_seconds) { return static_cast<uint32_t>(unix_seconds - kFitEpochUnixSeconds); }

}  // namespace tillerwise::core::imports::fit::testing
