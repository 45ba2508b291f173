/*
 * Reads a FIT byte stream one item per call: a file header, then definition and data messages,
 * then the closing CRC, after which another file may follow. What a record means depends on
 * earlier ones: definitions lay out the data messages of their local number, the last timestamp
 * completes compressed ones, and field descriptions type the developer fields. The decoder holds
 * that state and a view of the input, so the bytes must outlive it. Sizes are checked when a
 * header or definition is read, which lets the value readers below go without bounds checks.
 */
#include "imports/fit/fit_decoder.hpp"

#include "base/bit_cast.hpp"
#include "text/utf8.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>

namespace tillerwise::core::imports::fit {

namespace {

// Each entry is the CRC of a single byte, worked out bit by bit from the low end, so that
// fit_crc16 needs one lookup per byte. Entry 1 starts with 0xA001 after the first step and ends as
// 0xC0C1.
constexpr std::array<uint16_t, 256> make_crc_table() {
    std::array<uint16_t, 256> table{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint16_t crc = static_cast<uint16_t>(b);
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
        table[b] = crc;
    }
    return table;
}

constexpr std::array<uint16_t, 256> kCrcTable = make_crc_table();

constexpr uint8_t kTypeCount = 17;
// Bytes per element, indexed by the low five bits of a base type id. The order must follow the
// numbers of FitBaseType, and no entry may be zero because field sizes are divided by it.
constexpr uint8_t kSizes[kTypeCount] = {1, 1, 1, 2, 2, 4, 4, 1, 4, 8, 1, 2, 4, 1, 8, 8, 8};

// Joins up to eight bytes without sign extension: 01 02 gives 0x0102 in big-endian order and
// 0x0201 in little-endian order.
uint64_t load_uint(const uint8_t* p, uint8_t size, bool big_endian) {
    uint64_t v = 0;
    if (big_endian) {
        for (uint8_t k = 0; k < size; ++k) v = (v << 8) | p[k];
    } else {
        for (uint8_t k = size; k > 0; --k) v = (v << 8) | p[k - 1];
    }
    return v;
}

FitValueKind kind_of(uint8_t type) {
    switch (static_cast<FitBaseType>(type)) {
        case FitBaseType::enum_: return FitValueKind::enum_;
        case FitBaseType::sint8: return FitValueKind::sint8;
        case FitBaseType::uint8: return FitValueKind::uint8;
        case FitBaseType::sint16: return FitValueKind::sint16;
        case FitBaseType::uint16: return FitValueKind::uint16;
        case FitBaseType::sint32: return FitValueKind::sint32;
        case FitBaseType::uint32: return FitValueKind::uint32;
        case FitBaseType::string: return FitValueKind::string;
        case FitBaseType::float32: return FitValueKind::float32;
        case FitBaseType::float64: return FitValueKind::float64;
        case FitBaseType::uint8z: return FitValueKind::uint8z;
        case FitBaseType::uint16z: return FitValueKind::uint16z;
        case FitBaseType::uint32z: return FitValueKind::uint32z;
        case FitBaseType::byte: return FitValueKind::byte;
        case FitBaseType::sint64: return FitValueKind::sint64;
        case FitBaseType::uint64: return FitValueKind::uint64;
        case FitBaseType::uint64z: return FitValueKind::uint64z;
    }
    return FitValueKind::byte;
}

// One element; invalid when it holds its base type's invalid value.
FitValue read_element(const uint8_t* p, uint8_t type, bool big_endian) {
    // The table is indexed unchecked, so type must already be masked and below kTypeCount, with a
    // whole element readable at p.
    const uint8_t size = kSizes[type];
    const uint64_t bits = load_uint(p, size, big_endian);
    const FitValueKind kind = kind_of(type);
    switch (static_cast<FitBaseType>(type)) {
        case FitBaseType::sint8:
        case FitBaseType::sint16:
        case FitBaseType::sint32:
        case FitBaseType::sint64: {
            // Signed types reserve their largest positive value as invalid, which is 0x7F for
            // sint8.
            const uint64_t max = (size == 8) ? 0x7FFFFFFFFFFFFFFFull : ((uint64_t{1} << (size * 8 - 1)) - 1);
            if (bits == max) return FitValue::invalid();
            const int shift = 64 - size * 8;
            // Moves the sign bit to the top and shifts back arithmetically to fill in the sign:
            // the sint8 byte 0xFE is shifted by 56 both ways and becomes -2.
            const int64_t v = static_cast<int64_t>(bits << shift) >> shift;
            return FitValue::signed_of(kind, v);
        }
        case FitBaseType::float32: {
            const uint32_t b = static_cast<uint32_t>(bits);
            // Only this exact NaN pattern counts as invalid. Other NaNs and infinities pass as
            // float values, which is why users of the numeric view test for finiteness.
            if (b == 0xFFFFFFFFu) return FitValue::invalid();
            return FitValue::float_of(kind, static_cast<double>(bit_cast<float>(b)));
        }
        case FitBaseType::float64:
            if (bits == ~uint64_t{0}) return FitValue::invalid();
            return FitValue::float_of(kind, bit_cast<double>(bits));
        case FitBaseType::uint8z:
        case FitBaseType::uint16z:
        case FitBaseType::uint32z:
        case FitBaseType::uint64z:
            // The z types reserve zero instead, so 0xFF is an ordinary value of a uint8z.
            if (bits == 0) return FitValue::invalid();
            return FitValue::unsigned_of(kind, bits);
        default: {
            // Unsigned types reserve all bits set, such as 0xFFFF for uint16. Eight bytes need
            // their own case because shifting a 64-bit value by 64 is undefined.
            const uint64_t max = (size == 8) ? ~uint64_t{0} : ((uint64_t{1} << (size * 8)) - 1);
            if (bits == max) return FitValue::invalid();
            return FitValue::unsigned_of(kind, bits);
        }
    }
}

}  // namespace

// Returns 0 for an unknown type, which callers must test before dividing. Only the low five bits
// count, so 0x86 and 0x06 both give 4.
uint8_t fit_base_type_size(uint8_t base_type_id) {
    const uint8_t type = base_type_id & 0x1F;
    return type < kTypeCount ? kSizes[type] : 0;
}

bool fit_numeric_view(const FitValue& value, double& out) {
    // A double holds each integer up to 2^53 exactly, but 2^53 + 1 would round to its neighbour.
    // Larger 64-bit values are refused rather than changed.
    constexpr uint64_t kLimit = uint64_t{1} << 53;
    switch (value.kind) {
        case FitValueKind::byte:
        case FitValueKind::enum_:
        case FitValueKind::uint8:
        case FitValueKind::uint16:
        case FitValueKind::uint32:
        case FitValueKind::uint8z:
        case FitValueKind::uint16z:
        case FitValueKind::uint32z:
            out = static_cast<double>(value.u);
            return true;
        case FitValueKind::sint8:
        case FitValueKind::sint16:
        case FitValueKind::sint32:
            out = static_cast<double>(value.i);
            return true;
        case FitValueKind::float32:
        case FitValueKind::float64:
            out = value.f;
            return true;
        case FitValueKind::sint64: {
            // The magnitude is taken unsigned because the lowest int64 can't be negated as a
            // signed number.
            const uint64_t mag = value.i < 0 ? 0 - static_cast<uint64_t>(value.i) : static_cast<uint64_t>(value.i);
            if (mag > kLimit) return false;
            out = static_cast<double>(value.i);
            return true;
        }
        case FitValueKind::uint64:
        case FitValueKind::uint64z:
            if (value.u > kLimit) return false;
            out = static_cast<double>(value.u);
            return true;
        // Date-times, strings, arrays and invalid values have no numeric view, and out is left as
        // it was.
        default: return false;
    }
}

// The crc argument is the running value, so passing an earlier result back in continues the sum
// over the next piece.
uint16_t fit_crc16(std::span<const uint8_t> bytes, uint16_t crc) {
    for (const uint8_t b : bytes) crc = static_cast<uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ b) & 0xFF]);
    return crc;
}

// Gives a plain value for one element and an array for several: a uint16 field of 2 bytes is a
// number, one of 6 bytes an array of three. The type must be known and size a non-zero multiple of
// its element size; read_record sees to both.
FitValue read_fit_value(const uint8_t* p, uint8_t size, uint8_t base_type, bool big_endian) {
    const uint8_t type = base_type & 0x1F;
    if (static_cast<FitBaseType>(type) == FitBaseType::string) {
        uint8_t n = 0;
        while (n < size && p[n] != 0) ++n;
        if (n == 0) return FitValue::invalid();
        const std::string_view raw(reinterpret_cast<const char*>(p), n);
        // Text that isn't valid UTF-8 is converted with loss, so the value then no longer mirrors
        // the stored bytes.
        return FitValue::string_of(text::is_valid_utf8(raw) ? std::string(raw) : text::to_utf8_lossy(raw));
    }
    const uint8_t element = kSizes[type];
    const uint8_t count = static_cast<uint8_t>(size / element);
    if (count == 1) return read_element(p, type, big_endian);
    std::vector<FitValue> items;
    items.reserve(count);
    bool any_valid = false;
    for (uint8_t k = 0; k < count; ++k) {
        items.push_back(read_element(p + k * element, type, big_endian));
        any_valid = any_valid || items.back().kind != FitValueKind::invalid;
    }
    // An array is invalid only when all its elements are. With one valid element the others stay
    // as invalid entries, so that positions are kept.
    if (!any_valid) return FitValue::invalid();
    return FitValue::array_of(std::move(items));
}

// The first field of that number wins. The pointer leads into the message's own list and holds
// only while that list is unchanged.
const FitRawField* FitDataMessage::field(uint8_t number) const {
    for (const FitRawField& f : fields) {
        if (f.number == number) return &f;
    }
    return nullptr;
}

FitDecoder::FitDecoder(std::span<const uint8_t> bytes) : bytes_(bytes) {}

// Forgets what earlier records established but keeps the read position, so the next call expects a
// file header right there. Old definitions stay in their slots, unreachable once their defined_
// marks are cleared.
void FitDecoder::reset() {
    in_file_ = false;
    for (bool& d : defined_) d = false;
    have_timestamp_ = false;
    last_timestamp_ = 0;
    descriptions_.clear();
}

// The pointer leads into the description list, which adding a description may move or overwrite,
// so it shouldn't be kept across such a call.
const FitDeveloperFieldDescription* FitDecoder::developer_description(uint8_t index, uint8_t number) const {
    for (const auto& d : descriptions_) {
        if (d.developer_data_index == index && d.number == number) return &d;
    }
    return nullptr;
}

void FitDecoder::add_developer_description(FitDeveloperFieldDescription description) {
    // A repeated description replaces the earlier one, so each pair of index and number occurs
    // once and the lookup has a single answer.
    for (auto& d : descriptions_) {
        if (d.developer_data_index == description.developer_data_index && d.number == description.number) {
            d = std::move(description);
            return;
        }
    }
    descriptions_.push_back(std::move(description));
}

// A field description message: the base type, name, units, scale and offset of the developer
// field it describes, used for the data of that field from here on.
void FitDecoder::register_description(const FitDataMessage& msg) {
    const FitRawField* index = msg.field(0);
    const FitRawField* number = msg.field(1);
    const FitRawField* type = msg.field(2);
    // Without these three the described field can't be identified or typed. The message is then
    // ignored as a description but still returned to the caller as data.
    if (index == nullptr || number == nullptr || type == nullptr) return;
    // The kind test also turns away 0xFF, which has already been read as invalid, and fields that
    // hold several elements.
    if (index->value.kind != FitValueKind::uint8 || number->value.kind != FitValueKind::uint8 ||
        type->value.kind != FitValueKind::uint8) {
        return;
    }
    FitDeveloperFieldDescription d;
    d.developer_data_index = static_cast<uint8_t>(index->value.u);
    d.number = static_cast<uint8_t>(number->value.u);
    d.base_type = static_cast<uint8_t>(type->value.u);
    if (const FitRawField* name = msg.field(3); name != nullptr && name->value.kind == FitValueKind::string) {
        d.name = name->value.text;
    }
    if (const FitRawField* units = msg.field(8); units != nullptr && units->value.kind == FitValueKind::string) {
        d.units = units->value.text;
    }
    // A scale of zero is treated as not given.
    if (const FitRawField* scale = msg.field(6); scale != nullptr && scale->value.kind == FitValueKind::uint8 &&
                                                 scale->value.u != 0) {
        d.scale = static_cast<double>(scale->value.u);
        d.has_scale = true;
    }
    if (const FitRawField* offset = msg.field(7); offset != nullptr && offset->value.kind == FitValueKind::sint8) {
        d.offset = static_cast<double>(offset->value.i);
        // An offset alone also sets has_scale, with the scale left at its initial value.
        d.has_scale = true;
    }
    add_developer_description(std::move(d));
}

Result<FitItem> FitDecoder::next() {
    FitItem item;
    if (auto s = next(item); !s) return Err{std::move(s).error()};
    return item;
}

// Fills an item the caller may reuse, which saves allocating its field lists anew. Parts that
// belong to another kind of item can hold values from an earlier call, so go by kind. On an error
// the position hasn't moved, and calling again meets the same bytes.
Status<std::string> FitDecoder::next(FitItem& item) {
    item.definition = nullptr;
    item.message.fields.clear();
    item.message.developer_fields.clear();
    if (done()) return err("no bytes left");
    // Tested before the comparison below because data_end_ means something only inside a file;
    // between files it still holds the end of the last one.
    if (!in_file_) return read_header(item);
    if (pos_ == data_end_) {
        // The file CRC: two bytes after the data, over the header and the data.
        if (bytes_.size() - pos_ < 2) return err("file CRC missing");
        const uint16_t stored = static_cast<uint16_t>(bytes_[pos_] | (bytes_[pos_ + 1] << 8));
        const uint16_t computed = fit_crc16(bytes_.subspan(file_start_, data_end_ - file_start_));
        if (stored != computed) return err("file CRC mismatch");
        item.kind = FitItemKind::file_crc;
        item.offset = static_cast<uint32_t>(pos_);
        item.size = 2;
        pos_ += 2;
        // Bytes that remain after the CRC are taken as the header of a further file.
        in_file_ = false;
        return unit;
    }
    return read_record(item);
}

Status<std::string> FitDecoder::read_header(FitItem& item) {
    const size_t left = bytes_.size() - pos_;
    const uint8_t* p = bytes_.data() + pos_;
    if (left < 12) return err("file header truncated");
    const uint8_t header_size = p[0];
    if (header_size != 12 && header_size != 14) return err("file header size " + std::to_string(header_size) + " is not 12 or 14");
    if (left < header_size) return err("file header truncated");
    if (std::memcmp(p + 8, ".FIT", 4) != 0) return err("file header lacks \".FIT\"");
    if (header_size == 14) {
        const uint16_t stored = static_cast<uint16_t>(p[12] | (p[13] << 8));
        // A stored zero means that the header carries no CRC. Otherwise it covers the 12 bytes
        // before it.
        if (stored != 0 && stored != fit_crc16(std::span<const uint8_t>(p, 12))) return err("file header CRC mismatch");
    }
    item.kind = FitItemKind::file_header;
    item.offset = static_cast<uint32_t>(pos_);
    item.size = header_size;
    item.header.header_size = header_size;
    item.header.protocol_version = p[1];
    item.header.profile_version = static_cast<uint16_t>(p[2] | (p[3] << 8));
    item.header.data_size = static_cast<uint32_t>(p[4]) | static_cast<uint32_t>(p[5]) << 8 |
                            static_cast<uint32_t>(p[6]) << 16 | static_cast<uint32_t>(p[7]) << 24;
    // The 2 bytes are the file CRC, so a 14-byte header with 100 bytes of data needs 116 bytes in
    // all. The sum is made in 64 bits because a data size near 2^32 would wrap round and pass.
    if (static_cast<uint64_t>(item.header.data_size) + 2 > left - header_size) {
        return err("data size " + std::to_string(item.header.data_size) + " runs past the end of the file");
    }
    // Kept at the header's first byte, since the file CRC covers the header too.
    file_start_ = pos_;
    pos_ += header_size;
    data_end_ = pos_ + item.header.data_size;
    in_file_ = true;
    return unit;
}

Status<std::string> FitDecoder::read_record(FitItem& item) {
    const size_t start = pos_;
    // At least 1 here: next() has handled the end of the data, and no record is accepted that runs
    // past it, so pos_ never skips over data_end_.
    const size_t left = data_end_ - pos_;
    const uint8_t* p = bytes_.data() + pos_;
    const uint8_t header = p[0];
    item.offset = static_cast<uint32_t>(start);
    // The top bit is tested first because it changes the meaning of the others. In 0xC3 the bit
    // 0x40 belongs to the local number, 2, and the low five bits are a time offset of 3.
    if ((header & 0x80) == 0 && (header & 0x40) != 0) {
        // Definition message.
        const bool has_developer = (header & 0x20) != 0;
        const uint8_t local = header & 0x0F;
        if (left < 6) return err("definition message truncated");
        const uint8_t architecture = p[2];
        if (architecture > 1) return err("definition message with architecture " + std::to_string(architecture));
        FitDefinition def;
        def.local_message_number = local;
        def.big_endian = architecture == 1;
        def.global_message_number = def.big_endian ? static_cast<uint16_t>((p[3] << 8) | p[4])
                                                   : static_cast<uint16_t>(p[3] | (p[4] << 8));
        const uint8_t field_count = p[5];
        // Six fixed bytes and three per field, so two fields need 12.
        size_t need = 6 + size_t{field_count} * 3;
        if (left < need) return err("definition message truncated");
        def.fields.reserve(field_count);
        uint32_t message_size = 0;
        for (uint8_t k = 0; k < field_count; ++k) {
            const uint8_t* f = p + 6 + k * 3;
            FitFieldDefinition fd{f[0], f[1], f[2]};
            const uint8_t element = fit_base_type_size(fd.base_type);
            // Checked once here, so that data messages can be split into elements without a test
            // per field.
            if (element == 0) return err("field " + std::to_string(fd.number) + " has unknown base type " + std::to_string(fd.base_type));
            if (fd.size == 0 || fd.size % element != 0) {
                return err("field " + std::to_string(fd.number) + " size " + std::to_string(fd.size) +
                           " is not a multiple of its base type");
            }
            message_size += fd.size;
            def.fields.push_back(fd);
        }
        if (has_developer) {
            // The count of developer fields is one more byte directly after the normal fields, and
            // must be known to exist before it's read.
            if (left < need + 1) return err("definition message truncated");
            const uint8_t dev_count = p[need];
            const size_t dev_start = need + 1;
            need = dev_start + size_t{dev_count} * 3;
            if (left < need) return err("definition message truncated");
            def.developer_fields.reserve(dev_count);
            for (uint8_t k = 0; k < dev_count; ++k) {
                const uint8_t* f = p + dev_start + k * 3;
                // Only zero is refused here. Whether the size fits the type depends on a
                // description, which may still arrive or change before the data does.
                if (f[1] == 0) return err("developer field " + std::to_string(f[0]) + " has size 0");
                def.developer_fields.push_back({f[0], f[1], f[2]});
                message_size += f[1];
            }
        }
        def.message_size = message_size;
        // Stored only after the whole definition has passed, so a bad one leaves the earlier one
        // of that number in force.
        definitions_[local] = std::move(def);
        defined_[local] = true;
        pos_ += need;
        item.kind = FitItemKind::definition;
        item.size = static_cast<uint32_t>(need);
        // Points into the decoder's slot, whose contents change when the same local number is
        // defined again.
        item.definition = &definitions_[local];
        return unit;
    }
    // Data message, with a normal or a compressed-timestamp header.
    const bool compressed = (header & 0x80) != 0;
    // A compressed header has just two bits for the local number, so such messages can use only
    // definitions 0 to 3.
    const uint8_t local = compressed ? static_cast<uint8_t>((header >> 5) & 0x03) : static_cast<uint8_t>(header & 0x0F);
    if (!defined_[local]) return err("data message of undefined local message type " + std::to_string(local));
    const FitDefinition& def = definitions_[local];
    // message_size is the sum of all field sizes, so this one test covers each read below.
    if (left < 1 + size_t{def.message_size}) return err("data message truncated");
    if (compressed && !have_timestamp_) return err("compressed timestamp before any timestamp");
    FitDataMessage& msg = item.message;
    msg.global_message_number = def.global_message_number;
    msg.local_message_number = local;
    msg.big_endian = def.big_endian;
    msg.fields.reserve(def.fields.size() + (compressed ? 1 : 0));
    size_t at = 1;
    for (const FitFieldDefinition& fd : def.fields) {
        const FitRawField& raw = msg.fields.emplace_back(FitRawField{
            fd.number, fd.base_type, read_fit_value(p + at, fd.size, fd.base_type, def.big_endian),
            static_cast<uint32_t>(start + at), fd.size});
        // Field 253 is the timestamp. An invalid one has another kind and leaves the last good
        // time in place.
        if (fd.number == 253 && raw.value.kind == FitValueKind::uint32) {
            have_timestamp_ = true;
            last_timestamp_ = static_cast<uint32_t>(raw.value.u);
        }
        at += fd.size;
    }
    for (const FitDeveloperFieldDefinition& dd : def.developer_fields) {
        FitRawDeveloperField raw;
        raw.developer_data_index = dd.developer_data_index;
        raw.number = dd.number;
        const FitDeveloperFieldDescription* desc = developer_description(dd.developer_data_index, dd.number);
        uint8_t type = static_cast<uint8_t>(FitBaseType::byte);
        if (desc != nullptr) {
            const uint8_t element = fit_base_type_size(desc->base_type);
            // A described type is used only if it divides the field evenly. Five bytes described
            // as uint16, or a field without a description, are read as plain bytes.
            if (element != 0 && dd.size % element == 0) type = desc->base_type & 0x1F;
        }
        raw.base_type = type;
        raw.value = read_fit_value(p + at, dd.size, type, def.big_endian);
        raw.offset = static_cast<uint32_t>(start + at);
        raw.size = dd.size;
        at += dd.size;
        msg.developer_fields.push_back(std::move(raw));
    }
    if (compressed) {
        const uint32_t offset = header & 0x1F;
        // Puts the five offset bits in place of the low bits of the last time, and adds 32 when
        // that would go back. After 1000 (992 + 8), offset 10 gives 1002, while offset 3 gives 995
        // and so 1027. A gap of 32 or more can't be expressed.
        uint32_t ts = (last_timestamp_ & ~0x1Fu) + offset;
        if (offset < (last_timestamp_ & 0x1Fu)) ts += 0x20;
        last_timestamp_ = ts;
        FitRawField raw;
        raw.number = 253;
        raw.base_type = 0x86;
        // The time has no bytes of its own, so the field points at the header byte with size 0.
        // It's added last, so field(253) finds a stored timestamp first.
        raw.offset = static_cast<uint32_t>(start);
        raw.size = 0;
        raw.value = FitValue::unsigned_of(FitValueKind::uint32, ts);
        msg.fields.push_back(std::move(raw));
    }
    // Done after the message's own developer fields are read, so a description takes effect from
    // the next message.
    if (msg.global_message_number == 206) register_description(msg);
    pos_ += at;
    item.kind = FitItemKind::data;
    item.size = static_cast<uint32_t>(at);
    return unit;
}

}  // namespace tillerwise::core::imports::fit
