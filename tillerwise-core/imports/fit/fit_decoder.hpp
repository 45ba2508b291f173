#pragma once
// A stream decoder of FIT files (the binary activity format of sports watches and GPS
// loggers): file headers and CRCs, definition and data messages with their raw field values,
// and the typed values those fields carry. The profile decode of data messages is in
// fit_profile.hpp.

#include "base/result.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tillerwise::core::imports::fit {

// The base types of FIT fields (the low five bits of the base type byte).
enum class FitBaseType : uint8_t {
    enum_ = 0,
    sint8 = 1,
    uint8 = 2,
    sint16 = 3,
    uint16 = 4,
    sint32 = 5,
    uint32 = 6,
    string = 7,
    float32 = 8,
    float64 = 9,
    uint8z = 10,
    uint16z = 11,
    uint32z = 12,
    byte = 13,
    sint64 = 14,
    uint64 = 15,
    uint64z = 16,
};

// Size in bytes of one element; 0 for a byte value that names no base type.
uint8_t fit_base_type_size(uint8_t base_type_id);

enum class FitValueKind : uint8_t {
    invalid,
    date_time,
    byte,
    enum_,
    sint8,
    uint8,
    sint16,
    uint16,
    sint32,
    uint32,
    string,
    float32,
    float64,
    uint8z,
    uint16z,
    uint32z,
    sint64,
    uint64,
    uint64z,
    array,
};

// One decoded value. Integers of the unsigned kinds live in `u`, the signed ones in `i`,
// floats in `f` (float32 values widened exactly), a date-time in `i` as milliseconds since the
// Unix epoch, a string in `text`, an array's elements in `items`.
struct FitValue {
    FitValueKind kind = FitValueKind::invalid;
    union {
        uint64_t u = 0;
        int64_t i;
        double f;
    };
    std::string text;
    std::vector<FitValue> items;

    // Copies and moves touch the text and the elements only for the kinds that hold them.
    FitValue() = default;
    FitValue(const FitValue& other) : kind(other.kind), u(other.u) {
        if (kind == FitValueKind::string) text = other.text;
        if (kind == FitValueKind::array) items = other.items;
    }
    FitValue(FitValue&& other) noexcept : kind(other.kind), u(other.u) {
        if (kind == FitValueKind::string) text = std::move(other.text);
        if (kind == FitValueKind::array) items = std::move(other.items);
    }
    FitValue& operator=(const FitValue& other) {
        if (this == &other) return *this;
        kind = other.kind;
        u = other.u;
        if (kind == FitValueKind::string) text = other.text; else text.clear();
        if (kind == FitValueKind::array) items = other.items; else items.clear();
        return *this;
    }
    FitValue& operator=(FitValue&& other) noexcept {
        if (this == &other) return *this;
        kind = other.kind;
        u = other.u;
        if (kind == FitValueKind::string) text = std::move(other.text); else text.clear();
        if (kind == FitValueKind::array) items = std::move(other.items); else items.clear();
        return *this;
    }
    ~FitValue() = default;

    static FitValue invalid() { return {}; }
    static FitValue unsigned_of(FitValueKind kind, uint64_t v) {
        FitValue out;
        out.kind = kind;
        out.u = v;
        return out;
    }
    static FitValue signed_of(FitValueKind kind, int64_t v) {
        FitValue out;
        out.kind = kind;
        out.i = v;
        return out;
    }
    static FitValue float_of(FitValueKind kind, double v) {
        FitValue out;
        out.kind = kind;
        out.f = v;
        return out;
    }
    static FitValue date_time_ms(int64_t ms) { return signed_of(FitValueKind::date_time, ms); }
    static FitValue string_of(std::string v) {
        FitValue out;
        out.kind = FitValueKind::string;
        out.text = std::move(v);
        return out;
    }
    static FitValue array_of(std::vector<FitValue> v) {
        FitValue out;
        out.kind = FitValueKind::array;
        out.items = std::move(v);
        return out;
    }
};

// The numeric view: integers of up to 32 bits, byte, enum and floats; 64-bit integers only up
// to 2^53 in magnitude. Date-times, strings, arrays and invalid values have none. The result
// may be infinite or NaN for floats; callers check finiteness.
bool fit_numeric_view(const FitValue& value, double& out);

// The CRC-16 of FIT files (polynomial 0x8005, reflected, initial value 0), continued from `crc`.
uint16_t fit_crc16(std::span<const uint8_t> bytes, uint16_t crc = 0);

struct FitFieldDefinition {
    uint8_t number = 0;
    uint8_t size = 0;
    uint8_t base_type = 0;  // the whole byte as stored
};

struct FitDeveloperFieldDefinition {
    uint8_t number = 0;
    uint8_t size = 0;
    uint8_t developer_data_index = 0;
};

struct FitDefinition {
    uint8_t local_message_number = 0;
    bool big_endian = false;
    uint16_t global_message_number = 0;
    std::vector<FitFieldDefinition> fields;
    std::vector<FitDeveloperFieldDefinition> developer_fields;
    uint32_t message_size = 0;  // bytes of a data message's field contents
};

struct FitRawField {
    uint8_t number = 0;
    uint8_t base_type = 0;
    FitValue value;
    // The field's bytes in file order (within the decoder's buffer) and the endianness.
    uint32_t offset = 0;
    uint8_t size = 0;
};

struct FitRawDeveloperField {
    uint8_t developer_data_index = 0;
    uint8_t number = 0;
    uint8_t base_type = 0;  // from the field's description, byte when none was seen
    FitValue value;
    uint32_t offset = 0;  // of the field's bytes in the decoder's buffer
    uint8_t size = 0;
};

struct FitDataMessage {
    uint16_t global_message_number = 0;
    uint8_t local_message_number = 0;
    bool big_endian = false;
    std::vector<FitRawField> fields;  // in definition order; a compressed timestamp last
    std::vector<FitRawDeveloperField> developer_fields;
    const FitRawField* field(uint8_t number) const;
};

struct FitFileHeader {
    uint8_t header_size = 0;
    uint8_t protocol_version = 0;
    uint16_t profile_version = 0;
    uint32_t data_size = 0;
};

enum class FitItemKind : uint8_t { file_header, definition, data, file_crc };

struct FitItem {
    FitItemKind kind = FitItemKind::file_header;
    uint32_t offset = 0;  // of the item's first byte in the buffer
    uint32_t size = 0;    // bytes consumed
    FitFileHeader header;
    const FitDefinition* definition = nullptr;  // for definitions: valid until the next call
    FitDataMessage message;                     // for data messages
};

// The developer field descriptions seen so far in one FIT file, by (index, field number).
struct FitDeveloperFieldDescription {
    uint8_t developer_data_index = 0;
    uint8_t number = 0;
    uint8_t base_type = 0;
    std::string name;
    std::string units;
    double scale = 1.0;
    double offset = 0.0;
    bool has_scale = false;
};

class FitDecoder {
public:
    explicit FitDecoder(std::span<const uint8_t> bytes);

    // True when every byte has been consumed.
    bool done() const { return pos_ >= bytes_.size(); }
    size_t position() const { return pos_; }

    // The next item, or an error text. After a file CRC, `reset` prepares for a chained file.
    Result<FitItem> next();
    // The same into `item`, whose field lists keep their room from one message to the next.
    Status<std::string> next(FitItem& item);
    void reset();

    std::span<const uint8_t> bytes() const { return bytes_; }
    const std::vector<FitDeveloperFieldDescription>& developer_descriptions() const { return descriptions_; }
    const FitDeveloperFieldDescription* developer_description(uint8_t index, uint8_t number) const;

    void add_developer_description(FitDeveloperFieldDescription description);

private:
    Status<std::string> read_header(FitItem& item);
    Status<std::string> read_record(FitItem& item);
    void register_description(const FitDataMessage& msg);

    std::span<const uint8_t> bytes_;
    size_t pos_ = 0;
    bool in_file_ = false;
    size_t file_start_ = 0;
    size_t data_end_ = 0;
    FitDefinition definitions_[16];
    bool defined_[16] = {};
    bool have_timestamp_ = false;
    uint32_t last_timestamp_ = 0;
    std::vector<FitDeveloperFieldDescription> descriptions_;
};

// Reads `count` elements of a base type from `p` (with `size` bytes) as one value: a scalar for
// one element, an array otherwise, invalid when every element is invalid. Strings read to the
// first NUL.
FitValue read_fit_value(const uint8_t* p, uint8_t size, uint8_t base_type, bool big_endian);

// Seconds since the FIT epoch (1989-12-31T00:00:00Z) to milliseconds since the Unix epoch.
constexpr int64_t kFitEpochUnixSeconds = 631065600;
inline int64_t fit_time_ms(uint32_t fit_seconds) {
    return (static_cast<int64_t>(fit_seconds) + kFitEpochUnixSeconds) * 1000;
}

}  // namespace tillerwise::core::imports::fit
