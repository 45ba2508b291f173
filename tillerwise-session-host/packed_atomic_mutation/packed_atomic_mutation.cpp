/*
 * Turns a binary envelope into the JSON request it carries, with the packed numeric columns put
 * back as ordinary arrays, and on demand into the typed batch. The envelope has a fixed header, a
 * directory and a data area; the directory holds the request without those arrays and a descriptor
 * for each column. Header bounds are proved first, then the directory is decoded, then each column
 * is checked, decoded and set on its mutation. Overlap is tested at the end over all collected
 * ranges. Any failure gives an invalid-binary error and no partial request.
 */
#include "packed_atomic_mutation/packed_atomic_mutation.hpp"

#include "base/le_bytes.hpp"
#include "json/portable_binary/portable_binary.hpp"
#include "json/record.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <utility>

namespace tillerwise::host::packed_atomic_mutation {

namespace {

namespace json = core::json;
using Bytes = std::span<const uint8_t>;

// f32 and i32 take four bytes per element, f64 eight.
enum class Scalar : uint8_t { f32, i32, f64 };

// A packed array: its field name, its column type, whether it belongs to the mutation's
// "multiscaleLevel" object, and the member it is restored as.
struct FieldSpec {
    std::string_view name;
    Scalar scalar;
    bool multiscale;
    std::string_view member;
};

// Envelope names are unique, while "values" and "timestamps" appear twice as members. The
// multiscale flag keeps those apart: one goes on the mutation, the other inside its
// "multiscaleLevel".
constexpr FieldSpec kFieldSpecs[] = {
    {"values", Scalar::f32, false, "values"},
    {"indexes", Scalar::i32, false, "indexes"},
    {"timestamps", Scalar::f64, false, "timestamps"},
    {"multiscaleValues", Scalar::f32, true, "values"},
    {"multiscaleTimestamps", Scalar::f64, true, "timestamps"},
    {"multiscaleRowIndexes", Scalar::i32, true, "rowIndexes"},
};

// Half-open: `end` is the first byte after the range, so touching ranges do not overlap.
struct ByteRange {
    uint64_t start = 0;
    uint64_t end = 0;
};

HostSessionError invalid(std::string_view message) {
    return HostSessionError::new_error(kOperation, error_code::invalid_binary, message);
}
HostSessionError invalid_owned(std::string&& message) {
    return HostSessionError::with_message(kOperation, error_code::invalid_binary, std::move(message));
}

// Built from single bytes, so neither the address nor the host's byte order matters: 0x2C, 0x01
// gives 0x012C, which is 300.
uint16_t load_u16_le(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// count * size, or nothing when the product does not fit 64 bits.
std::optional<uint64_t> checked_product(uint64_t count, uint64_t size) {
    // Dividing avoids the overflow being tested for. `size` must not be zero; the callers pass 4
    // or 8.
    if (count > std::numeric_limits<uint64_t>::max() / size) return std::nullopt;
    return count * size;
}

// [start, start + length) inside a data area of `data_length` bytes; the messages name the range.
Status<HostSessionError> check_range(uint64_t start, uint64_t length, uint64_t data_length, std::string_view name,
                                     ByteRange* out = nullptr) {
    // Subtracting from the maximum cannot wrap, whereas `start + length` could: start 2^64 - 8
    // with length 16 would wrap to 8 and look valid in the next test.
    if (start > std::numeric_limits<uint64_t>::max() - length) {
        return core::Err{invalid_owned("Packed mutation " + std::string(name) + " range overflows")};
    }
    // A range may end exactly at the end of the data, and an empty one may start there.
    if (start + length > data_length) {
        return core::Err{invalid_owned("Packed mutation " + std::string(name) + " range is out of bounds")};
    }
    if (out != nullptr) *out = ByteRange{start, start + length};
    return core::unit;
}

// The column of `field` as a JSON array; the descriptor is checked against the array its name
// says, never used to choose the decoding.
Result<json::Value, HostSessionError> decode_column(const FieldSpec& spec, const PackedAtomicMutationField& field,
                                                    Bytes data) {
    const uint8_t* base = data.data();
    json::Array items;
    switch (spec.scalar) {
        case Scalar::f32: {
            // An overflowing product is an empty optional, which differs from every byte length,
            // so it is refused here as well.
            if (field.scalar_type != "f32" || checked_product(field.count, 4) != field.byte_length) {
                return core::Err{invalid("Packed mutation f32 descriptor is inconsistent")};
            }
            auto range = check_range(field.relative_offset, field.byte_length, data.size(), "f32 values");
            if (!range) return core::Err{std::move(range).error()};
            const uint8_t* bitmap = nullptr;
            // Only the column range is checked in this function. The bitmap's range must already
            // have been checked by the caller against the same data area.
            if (field.validity_offset) {
                // One bit per element, rounded up: 10 elements need 10 / 8 = 1 byte plus 1 for the
                // remainder, so 2. Requiring this exact length keeps every bitmap read inside the
                // range the caller checked.
                const uint64_t expected = field.count / 8 + (field.count % 8 != 0 ? 1 : 0);
                if (field.validity_length != expected) {
                    return core::Err{invalid("Packed mutation validity length is inconsistent")};
                }
                bitmap = base + *field.validity_offset;
            } else if (field.validity_length != 0) {
                return core::Err{invalid("Packed mutation validity offset is missing")};
            }
            const uint8_t* column = base + field.relative_offset;
            // The product and range checks above limit `count` to a quarter of the data size, so a
            // huge count fails before memory is reserved for it.
            items.reserve(static_cast<std::size_t>(field.count));
            for (uint64_t i = 0; i < field.count; ++i) {
                // Bits run from the least significant: element 10 is bit 2 of byte 1. Without a
                // bitmap every element counts as present.
                const bool present = bitmap == nullptr || ((bitmap[i / 8] >> (i % 8)) & 1u) != 0;
                const float v = core::load_f32_le(column + 4 * i);
                // Absent, NaN and infinite elements become null instead of being dropped, so later
                // elements keep their index.
                items.push_back(present && std::isfinite(v) ? json::Value::floating(static_cast<double>(v)) : json::Value());
            }
            break;
        }
        case Scalar::i32: {
            if (field.scalar_type != "i32" || checked_product(field.count, 4) != field.byte_length) {
                return core::Err{invalid("Packed mutation i32 descriptor is inconsistent")};
            }
            // Integers have no null form here, so even a stray validity length without an offset
            // is refused.
            if (field.validity_offset || field.validity_length != 0) {
                return core::Err{invalid("Packed mutation i32 fields cannot have validity bytes")};
            }
            auto range = check_range(field.relative_offset, field.byte_length, data.size(), "i32");
            if (!range) return core::Err{std::move(range).error()};
            const uint8_t* column = base + field.relative_offset;
            items.reserve(static_cast<std::size_t>(field.count));
            for (uint64_t i = 0; i < field.count; ++i) {
                items.push_back(json::Value::signed_integer(core::load_i32_le(column + 4 * i)));
            }
            break;
        }
        case Scalar::f64: {
            if (field.scalar_type != "f64" || checked_product(field.count, 8) != field.byte_length) {
                return core::Err{invalid("Packed mutation f64 descriptor is inconsistent")};
            }
            if (field.validity_offset || field.validity_length != 0) {
                return core::Err{invalid("Packed mutation f64 fields cannot have validity bytes")};
            }
            auto range = check_range(field.relative_offset, field.byte_length, data.size(), "f64");
            if (!range) return core::Err{std::move(range).error()};
            const uint8_t* column = base + field.relative_offset;
            items.reserve(static_cast<std::size_t>(field.count));
            for (uint64_t i = 0; i < field.count; ++i) {
                const double v = core::load_f64_le(column + 8 * i);
                // Unlike f32 values, one non-finite timestamp rejects the whole envelope.
                if (!std::isfinite(v)) return core::Err{invalid("Packed mutation timestamp must be finite")};
                items.push_back(json::Value::floating(v));
            }
            break;
        }
    }
    return json::Value::array(std::move(items));
}

}  // namespace

Result<json::Value, HostSessionError> read_packed_atomic_mutation_envelope(std::span<const uint8_t> envelope) {
    // Header. Every bound is computed in 64 bits before it is used as a size.
    const uint64_t length = envelope.size();
    // Must come first: the fixed offsets read below lie inside the header.
    if (length < kHeaderSize) return core::Err{invalid("Packed mutation envelope is truncated")};
    const uint8_t* p = envelope.data();
    if (std::memcmp(p, kMagic.data(), kMagic.size()) != 0) return core::Err{invalid("Packed mutation magic is invalid")};
    if (load_u16_le(p + 8) != kVersion || load_u16_le(p + 10) != kHeaderSize) {
        return core::Err{invalid("Packed mutation version or header size is unsupported")};
    }
    const uint64_t directory_length = core::load_u32_le(p + 12);
    const uint64_t data_offset = core::load_u64_le(p + 16);
    const uint64_t total_length = core::load_u64_le(p + 24);
    // The stated total must match exactly, so both a cut-off envelope and trailing bytes are
    // refused.
    if (total_length != length || data_offset % kAlignment != 0) {
        return core::Err{invalid("Packed mutation total length or data alignment is invalid")};
    }
    // The directory length came from 32 bits, so the sum cannot wrap. Passing gives header +
    // directory <= data offset <= length, which keeps both subspans below in range. A gap before
    // the data is allowed, and so is an empty data area.
    if (data_offset > length || kHeaderSize + directory_length > data_offset) {
        return core::Err{invalid("Packed mutation directory range is invalid")};
    }
    // Column and validity offsets in the directory count from here, not from the start of the
    // envelope.
    const Bytes data = envelope.subspan(static_cast<std::size_t>(data_offset));

    // Directory.
    auto tree = core::json::portable_binary::decode_value(
        envelope.subspan(kHeaderSize, static_cast<std::size_t>(directory_length)));
    if (!tree) return core::Err{invalid_owned("Packed mutation directory is invalid: " + tree.error())};
    auto decoded = json::decode_value<PackedAtomicMutationDirectory>(std::move(*tree));
    if (!decoded) return core::Err{invalid_owned("Packed mutation directory schema is invalid: " + decoded.error().text())};
    PackedAtomicMutationDirectory directory = std::move(decoded).value();
    if (directory.contract_name != kDirectoryContractName || directory.contract_version != kDirectoryContractVersion) {
        return core::Err{invalid("Packed mutation directory contract is unsupported")};
    }
    json::Value* mutations_member = directory.request.is_object() ? directory.request.find("mutations") : nullptr;
    if (mutations_member == nullptr || !mutations_member->is_array()) {
        return core::Err{invalid("Packed mutation request mutations are missing")};
    }
    // Refers into `directory.request`, so setting members through it edits the request that is
    // returned; the directory must outlive it.
    json::Array& mutations = mutations_member->as_array();

    // Columns.
    std::set<std::pair<uint64_t, std::string>> owners;
    std::vector<ByteRange> ranges;
    for (const PackedAtomicMutationField& field : directory.fields) {
        // The data area itself starts on a multiple of the alignment, so an aligned relative
        // offset is aligned within the envelope too. Validity bitmaps are read by byte and have no
        // such rule.
        if (field.alignment != kAlignment || field.relative_offset % kAlignment != 0) {
            return core::Err{invalid("Packed mutation field alignment is invalid")};
        }
        if (field.mutation_index >= mutations.size() ||
            !mutations[static_cast<std::size_t>(field.mutation_index)].is_object()) {
            return core::Err{invalid("Packed mutation field owner is out of bounds")};
        }
        // The key is the pair: the same field may appear on several mutations, but only once on
        // each.
        if (!owners.emplace(field.mutation_index, field.field).second) {
            return core::Err{invalid("Packed mutation field owner is duplicated")};
        }
        ByteRange column_range;
        auto column = check_range(field.relative_offset, field.byte_length, data.size(), "field", &column_range);
        if (!column) return core::Err{std::move(column).error()};
        ranges.push_back(column_range);
        // This is the range check that the bitmap reads in decode_column rely on. It also enters
        // the bitmap in the overlap test, beside the value columns.
        if (field.validity_offset) {
            ByteRange validity_range;
            auto validity =
                check_range(*field.validity_offset, field.validity_length, data.size(), "validity", &validity_range);
            if (!validity) return core::Err{std::move(validity).error()};
            ranges.push_back(validity_range);
        }
        const auto spec = std::find_if(std::begin(kFieldSpecs), std::end(kFieldSpecs),
                                       [&](const FieldSpec& s) { return s.name == field.field; });
        if (spec == std::end(kFieldSpecs)) {
            return core::Err{invalid_owned("Packed mutation field " + field.field + " is unknown")};
        }
        json::Value* target = &mutations[static_cast<std::size_t>(field.mutation_index)];
        // The "multiscaleLevel" object must already be in the directory's request; it is not
        // created for a column.
        if (spec->multiscale) {
            target = target->find("multiscaleLevel");
            if (target == nullptr || !target->is_object()) {
                return core::Err{invalid("Packed multiscale field owner is missing")};
            }
        }
        auto array = decode_column(*spec, field, data);
        if (!array) return core::Err{std::move(array).error()};
        // A member may come inline or packed, not both, so it has to be looked up before the
        // column is set.
        if (target->find(spec->member) != nullptr) {
            return core::Err{invalid_owned("Packed mutation field " + field.field + " duplicates an inline value")};
        }
        target->set(std::string(spec->member), std::move(array).value());
    }

    // Once sorted by start, comparing neighbours is enough, since each end is then at most the
    // next start. [0, 16) and [16, 24) pass; [0, 16) and [8, 24) fail because 8 < 16.
    std::stable_sort(ranges.begin(), ranges.end(), [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].start < ranges[i - 1].end) return core::Err{invalid("Packed mutation fields overlap")};
    }
    // The explicit move matters: a member of a local is not moved on return by itself, and the
    // whole tree would be copied.
    return std::move(directory.request);
}

Result<core::edits::AtomicMutationBatchRequest, HostSessionError> read_packed_atomic_mutation_batch(
    std::span<const uint8_t> envelope) {
    auto request = read_packed_atomic_mutation_envelope(envelope);
    if (!request) return core::Err{std::move(request).error()};
    // The typed reader sees restored columns as plain arrays, with null for absent f32 elements,
    // so its own schema rules decide whether those are accepted.
    auto decoded = json::decode_value<core::edits::AtomicMutationBatchRequest>(std::move(*request));
    if (!decoded) return core::Err{invalid_owned("Packed mutation request is invalid: " + decoded.error().text())};
    return std::move(decoded).value();
}

}  // namespace tillerwise::host::packed_atomic_mutation

// The compiled codecs of the records of packed_atomic_mutation.hpp.
namespace tillerwise::core::json {
TW_JSON_CODECS(host::packed_atomic_mutation::PackedAtomicMutationField, read_value);
TW_JSON_CODECS(host::packed_atomic_mutation::PackedAtomicMutationDirectory, read_value, to_value);
}  // namespace tillerwise::core::json
