#pragma once
// The packed atomic mutation envelope ("TWAMB001"): an atomic mutation batch whose numeric
// arrays travel as little-endian typed columns beside a portable binary control directory.
//
//   0   8  magic "TWAMB001"
//   8   2  u16 version 1
//   10  2  u16 header size 32
//   12  4  u32 directory length n
//   16  8  u64 data offset D, a multiple of 8
//   24  8  u64 total length of the envelope
//   32  n  the directory: one portable binary value (PackedAtomicMutationDirectory)
//   D      the data area up to the total length: columns and validity bitmaps, addressed from D
//
// Columns: "f32" (with an optional validity bitmap, least significant bit first), "i32" and
// "f64" (finite). read_packed_atomic_mutation_envelope checks every byte range and returns the
// batch request with its arrays put back into the mutations.

#include "base/result.hpp"
#include "edits/mutation_batch.hpp"
#include "host_base/host_session_error.hpp"
#include "json/record.hpp"
#include "json/value.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace tillerwise::host::packed_atomic_mutation {

using core::Result;
using core::Status;

inline constexpr std::string_view kOperation = "applyAtomicMutationBatchPacked";
inline constexpr std::array<uint8_t, 8> kMagic = {'T', 'W', 'A', 'M', 'B', '0', '0', '1'};
inline constexpr uint16_t kVersion = 1;
inline constexpr uint16_t kHeaderSize = 32;
inline constexpr uint64_t kAlignment = 8;
inline constexpr std::string_view kDirectoryContractName = "TillerwisePackedAtomicMutationBatch";
inline constexpr uint32_t kDirectoryContractVersion = 1;

struct PackedAtomicMutationField {
    uint64_t mutation_index = 0;
    std::string field;        // "values", "indexes", "timestamps", "multiscaleValues", ...
    std::string scalar_type;  // "f32", "i32" or "f64"
    uint64_t count = 0;
    uint64_t relative_offset = 0;
    uint64_t byte_length = 0;
    std::optional<uint64_t> validity_offset;
    uint64_t validity_length = 0;
    uint64_t alignment = 0;
    friend bool operator==(const PackedAtomicMutationField&, const PackedAtomicMutationField&) = default;
};

struct PackedAtomicMutationDirectory {
    std::string contract_name;
    uint32_t contract_version = 0;
    core::json::Value request;  // the batch request with its packed arrays taken out
    std::vector<PackedAtomicMutationField> fields;
    friend bool operator==(const PackedAtomicMutationDirectory&, const PackedAtomicMutationDirectory&) = default;
};

// The request of the envelope with every packed array restored, or the "invalid_binary" error
// of the first failed check.
Result<core::json::Value, HostSessionError> read_packed_atomic_mutation_envelope(std::span<const uint8_t> envelope);
// The same, read into the batch request record ("invalid_binary" when the restored request
// does not read).
Result<core::edits::AtomicMutationBatchRequest, HostSessionError> read_packed_atomic_mutation_batch(
    std::span<const uint8_t> envelope);

}  // namespace tillerwise::host::packed_atomic_mutation

namespace tillerwise::core::json {

template <>
struct RecordContract<host::packed_atomic_mutation::PackedAtomicMutationField> {
    using T = host::packed_atomic_mutation::PackedAtomicMutationField;
    static constexpr std::string_view name = "PackedAtomicMutationField";
    static constexpr auto fields = std::make_tuple(
        field("mutationIndex", &T::mutation_index), field("field", &T::field), field("scalarType", &T::scalar_type),
        field("count", &T::count), field("relativeOffset", &T::relative_offset), field("byteLength", &T::byte_length),
        field("validityOffset", &T::validity_offset), field("validityLength", &T::validity_length),
        field("alignment", &T::alignment));
};
TW_JSON_CODECS_EXTERN(host::packed_atomic_mutation::PackedAtomicMutationField, read_value);

template <>
struct RecordContract<host::packed_atomic_mutation::PackedAtomicMutationDirectory> {
    using T = host::packed_atomic_mutation::PackedAtomicMutationDirectory;
    static constexpr std::string_view name = "PackedAtomicMutationDirectory";
    static constexpr auto fields =
        std::make_tuple(field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
                        field("request", &T::request), field("fields", &T::fields));
};
TW_JSON_CODECS_EXTERN(host::packed_atomic_mutation::PackedAtomicMutationDirectory, read_value, to_value);

}  // namespace tillerwise::core::json
