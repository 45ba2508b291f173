#pragma once
// The SW2 v4 writer: a parsed columnar log, a write policy and a provenance record in, the
// complete file bytes, an encode report and the library thumbnail out. Pure and
// deterministic: equal inputs give equal bytes.

#include "base/result.hpp"
#include "codec/blake3.hpp"
#include "json/value.hpp"
#include "sw2/parsed_columnar.hpp"
#include "sw2/provenance.hpp"
#include "sw2/thumbnail.hpp"
#include "sw2_v4/encode_request.hpp"
#include "sw2_v4/format.hpp"
#include "sw2_v4/policy.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tillerwise::core::sw2_v4 {

// One block's worth of logical bytes of a writer source.
struct Sw2V4EncodeItem {
    Sw2V4BlockRole role = Sw2V4BlockRole::values;
    Sw2V4ScalarType scalar_type = Sw2V4ScalarType::f32_le;
    uint64_t value_count = 0;
    // The bytes are the input's (borrowed) or built here (owned, for converted columns).
    std::span<const uint8_t> borrowed;
    std::vector<uint8_t> owned;
    bool is_owned = false;

    std::span<const uint8_t> bytes() const { return is_owned ? std::span<const uint8_t>(owned) : borrowed; }
};

struct Sw2V4EncodeSource {
    std::string key;
    // Not empty: the columnar key of a dense column named without its bytes, read when its
    // blocks are written (encode_sw2_v4_columnar_releasing_columns).
    std::string deferred_key;
    Sw2V4StorageMode storage_mode = Sw2V4StorageMode::dense;
    bool adaptive_conversion = false;  // a dense column stored as changes
    Sw2V4ScalarType scalar_type = Sw2V4ScalarType::f32_le;
    uint64_t row_count = 0;
    uint64_t value_count = 0;
    std::vector<Sw2V4EncodeItem> items;  // values, then indexes for a change source
};

// The file's sources in order: the three core sources, then the value sources by key bytes.
// The items borrow from `columnar`, which must outlive them.
Result<std::vector<Sw2V4EncodeSource>> build_sw2_v4_sources(const sw2::Sw2ParsedColumnar& columnar,
                                                            bool adaptive_dense_change);

// Appends one source's share of the logical content stream.
void hash_sw2_v4_logical_source(codec::Blake3& hasher, const Sw2V4EncodeSource& source);

struct Sw2V4EncodeOutput {
    std::vector<uint8_t> bytes;
    Sw2V4EncodeResult report;
    sw2::LibraryThumbnailPayload thumbnail;
};

Result<Sw2V4EncodeOutput> encode_sw2_v4_columnar(const sw2::Sw2ParsedColumnar& columnar,
                                                 const Sw2V4WritePolicy& policy,
                                                 const sw2::Sw2V4Provenance& provenance);
// The same without copying the metadata: `columnar.meta` is edited in place for its stored form
// and put back as it was before this returns.
Result<Sw2V4EncodeOutput> encode_sw2_v4_columnar_editing_meta(sw2::Sw2ParsedColumnar& columnar,
                                                              const Sw2V4WritePolicy& policy,
                                                              const sw2::Sw2V4Provenance& provenance);
// The same, and the columns' bytes (core and value columns, change series) are given back, each
// as soon as its blocks are written, before the metadata is: `columnar` keeps its metadata and
// counts (on an error too, when its columns may already be gone).
// With `read`, a dense value column that `columnar` names with no bytes is read through it when
// its blocks are written (and once before, where the policy may store it as changes), so that no
// more than one such column is held at a time.
using Sw2V4DenseColumnReader = std::function<Result<std::vector<uint8_t>>(std::string_view key)>;
Result<Sw2V4EncodeOutput> encode_sw2_v4_columnar_releasing_columns(sw2::Sw2ParsedColumnar& columnar,
                                                                  const Sw2V4WritePolicy& policy,
                                                                  const sw2::Sw2V4Provenance& provenance,
                                                                  const Sw2V4DenseColumnReader& read = {});

// An encode request prepared (encode_native_columnar, `now_ms` the current time) and written
// with the canonical-columnar provenance.
Result<Sw2V4EncodeOutput> encode_sw2_v4_request(const sw2_v4::Sw2EncodeColumnarRequest& request,
                                                const Sw2V4WritePolicy& policy, double now_ms);

// Keys always written raw: the core keys, and `startup_raw_keys` (compared lower-cased).
bool is_sw2_v4_open_critical_key(std::string_view key, const Sw2V4WritePolicy& policy);

// Codec of one item, with the report's reason.
struct Sw2V4CodecChoice {
    Sw2V4Codec codec = Sw2V4Codec::raw;
    std::string_view reason;
    std::vector<uint8_t> compressed;  // the LZ4 block when codec is lz4
};
Sw2V4CodecChoice choose_sw2_v4_block_codec(std::span<const uint8_t> logical, const Sw2V4WritePolicy& policy,
                                           bool force_raw);

// Sets "boatNumber" to the boat number that the metadata normaliser derives from `metadata`
// (an integer, or null when none); null metadata becomes an object with only that member.
void set_normalized_boat_number(json::Value& metadata);

// 64 lower-case hexadecimal digits.
std::string blake3_hex(const codec::Blake3Digest& digest);

// Provenance of a log encoded from the canonical columnar form.
sw2::Sw2V4Provenance canonical_columnar_provenance();

// Provenance of a log transcoded from SW2 version 1-3 bytes.
struct Sw2V4LegacyProvenance {
    std::string source_blake3;
    uint32_t version = 0;
    sw2::Sw2V4Provenance provenance;
};
Result<Sw2V4LegacyProvenance> legacy_sw2_provenance(std::span<const uint8_t> bytes);

}  // namespace tillerwise::core::sw2_v4
