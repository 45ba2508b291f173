/*
 * Steers how version 4 blocks are stored and describes what a write produced. The encode result
 * holds the policy by value next to the descriptors of its sources and blocks, so a report can be
 * read without the policy it came from. The record contracts in the second half tie struct members
 * to camelCase JSON names through member pointers. Their codecs are compiled once, in
 * policy_codecs.cpp: the policy's for reading, the result's for writing. A new member therefore
 * has to be added in two places, the struct and its contract.
 */
#pragma once
// The write policy of the SW2 v4 encoder and its encode report, with their JSON contracts.

#include "json/record.hpp"
#include "sw2_v4/format.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::sw2_v4 {

inline constexpr std::string_view kWritePolicySchema = "TillerwiseSw2V4WritePolicy/v1";
// The version at the end of these names belongs to the JSON record and is separate from
// format_version, which counts the file format.
inline constexpr std::string_view kEncodeResultSchema = "TillerwiseSw2V4EncodeResult/v1";

// A default-constructed policy has an empty schema and id, the raw codec and zero thresholds; the
// two factories or a decoded JSON record give the named ones.
struct Sw2V4WritePolicy {
    std::string schema;
    std::string id;
    Sw2V4Codec compressed_codec = Sw2V4Codec::raw;
    // Keys whose blocks are always raw, besides the three core keys.
    std::set<std::string> startup_raw_keys;
    uint64_t minimum_block_bytes = 0;
    uint8_t minimum_savings_percent = 0;
    uint64_t small_change_raw_bytes = 0;
    bool adaptive_dense_change = false;
    // Used by the reader of a file written under this policy, not by the writer.
    uint64_t decoded_cache_budget_bytes = 0;

    // "speed-first": blocks of 64 KiB and more compressed with `codec` when that saves more
    // than 10 %, dense columns stored as changes when smaller.
    static Sw2V4WritePolicy speed_first(Sw2V4Codec codec);
    // "raw-all": every block raw, every dense column dense.
    static Sw2V4WritePolicy raw_all();

    // Compares each member, the cache budget included: two policies alike but for
    // decoded_cache_budget_bytes are unequal, although that value does not steer the writer.
    friend bool operator==(const Sw2V4WritePolicy&, const Sw2V4WritePolicy&) = default;
};

struct Sw2V4SourceDescriptor {
    uint32_t source_id = 0;
    std::string key;
    Sw2V4StorageMode storage_mode = Sw2V4StorageMode::dense;
    uint64_t row_count = 0;
    uint64_t stored_count = 0;
    uint32_t values_block_id = 0;
    // Empty says that there is no indexes block; a plain 0 could not be told apart from a block
    // numbered 0.
    std::optional<uint32_t> indexes_block_id;
    bool adaptive_conversion = false;
    friend bool operator==(const Sw2V4SourceDescriptor&, const Sw2V4SourceDescriptor&) = default;
};

struct Sw2V4BlockDescriptor {
    uint32_t block_id = 0;
    std::string key;
    std::string role;  // "values" or "indexes"
    Sw2V4ScalarType scalar_type = Sw2V4ScalarType::f32_le;
    Sw2V4StorageMode storage_mode = Sw2V4StorageMode::dense;
    uint64_t logical_count = 0;
    uint64_t offset = 0;
    uint64_t raw_bytes = 0;
    uint64_t stored_bytes = 0;
    Sw2V4Codec codec = Sw2V4Codec::raw;
    uint32_t codec_version = 1;
    uint32_t alignment = 64;
    uint32_t flags = 0;
    uint32_t checksum_crc32c = 0;
    std::string reason;
    friend bool operator==(const Sw2V4BlockDescriptor&, const Sw2V4BlockDescriptor&) = default;
};

// Why a block has its codec.
inline constexpr std::string_view kReasonOpenCritical = "open-critical-or-small-change";
// These texts are meant for the reason member of a block descriptor, which goes into the JSON
// report, so rewording one changes the report's content.
inline constexpr std::string_view kReasonRawProfile = "raw-profile";
inline constexpr std::string_view kReasonBelowThreshold = "below-compression-threshold";
inline constexpr std::string_view kReasonCompressed = "cold-block-compressed";
inline constexpr std::string_view kReasonInsufficientSavings = "insufficient-savings";

struct Sw2V4EncodeResult {
    std::string schema;
    uint32_t format_version = 4;
    Sw2V4WritePolicy policy;
    uint64_t row_count = 0;
    uint64_t value_count = 0;
    uint64_t change_based_count = 0;
    std::vector<std::string> change_based_keys;
    // Sorted by key, so walking it does not depend on the order of insertion, unlike the vector of
    // change-based keys above.
    std::map<std::string, std::string> storage_mode_by_key;
    // The counts are plain members beside the vectors below; nothing in the struct ties them to
    // the vector sizes, so the code that fills one must fill the other.
    uint64_t source_count = 0;
    uint64_t block_count = 0;
    uint64_t raw_logical_bytes = 0;
    uint64_t stored_block_bytes = 0;
    uint64_t file_bytes = 0;
    uint64_t padding_bytes = 0;
    std::string logical_content_blake3;
    std::vector<Sw2V4SourceDescriptor> sources;
    std::vector<Sw2V4BlockDescriptor> blocks;
    friend bool operator==(const Sw2V4EncodeResult&, const Sw2V4EncodeResult&) = default;
};

}  // namespace tillerwise::core::sw2_v4

namespace tillerwise::core::json {

template <>
struct RecordContract<sw2_v4::Sw2V4WritePolicy> {
    using T = sw2_v4::Sw2V4WritePolicy;
    static constexpr std::string_view name = "Sw2V4WritePolicy";
    // Members are listed by hand. One that is added to the struct but not here takes part in
    // operator== at once, yet stays unknown to the JSON codecs.
    static constexpr auto fields = std::make_tuple(
        field("schema", &T::schema), field("id", &T::id), field("compressedCodec", &T::compressed_codec),
        field("startupRawKeys", &T::startup_raw_keys), field("minimumBlockBytes", &T::minimum_block_bytes),
        field("minimumSavingsPercent", &T::minimum_savings_percent),
        field("smallChangeRawBytes", &T::small_change_raw_bytes),
        field("adaptiveDenseChange", &T::adaptive_dense_change),
        field("decodedCacheBudgetBytes", &T::decoded_cache_budget_bytes));
};
// The operations named here must match the TW_JSON_CODECS line for the same type in
// policy_codecs.cpp, which holds the definitions.
TW_JSON_CODECS_EXTERN(sw2_v4::Sw2V4WritePolicy, read_text, read_value);

// Has no codecs line of its own: it is needed as the element type of the result's sources list.
template <>
struct RecordContract<sw2_v4::Sw2V4SourceDescriptor> {
    using T = sw2_v4::Sw2V4SourceDescriptor;
    static constexpr std::string_view name = "Sw2V4SourceDescriptor";
    static constexpr auto fields = std::make_tuple(
        field("sourceId", &T::source_id), field("key", &T::key), field("storageMode", &T::storage_mode),
        field("rowCount", &T::row_count), field("storedCount", &T::stored_count),
        field("valuesBlockId", &T::values_block_id), field("indexesBlockId", &T::indexes_block_id),
        field("adaptiveConversion", &T::adaptive_conversion));
};

// Likewise used through the result's blocks list. The enum members rely on JSON forms declared
// outside this header's own contracts.
template <>
struct RecordContract<sw2_v4::Sw2V4BlockDescriptor> {
    using T = sw2_v4::Sw2V4BlockDescriptor;
    static constexpr std::string_view name = "Sw2V4BlockDescriptor";
    static constexpr auto fields = std::make_tuple(
        field("blockId", &T::block_id), field("key", &T::key), field("role", &T::role),
        field("scalarType", &T::scalar_type), field("storageMode", &T::storage_mode),
        field("logicalCount", &T::logical_count), field("offset", &T::offset), field("rawBytes", &T::raw_bytes),
        field("storedBytes", &T::stored_bytes), field("codec", &T::codec), field("codecVersion", &T::codec_version),
        field("alignment", &T::alignment), field("flags", &T::flags), field("checksumCrc32c", &T::checksum_crc32c),
        field("reason", &T::reason));
};

// Nests the three contracts above through policy, sources and blocks, so a renamed field in one of
// them also changes the report's JSON.
template <>
struct RecordContract<sw2_v4::Sw2V4EncodeResult> {
    using T = sw2_v4::Sw2V4EncodeResult;
    static constexpr std::string_view name = "Sw2V4EncodeResult";
    static constexpr auto fields = std::make_tuple(
        field("schema", &T::schema), field("formatVersion", &T::format_version), field("policy", &T::policy),
        field("rowCount", &T::row_count), field("valueCount", &T::value_count),
        field("changeBasedCount", &T::change_based_count), field("changeBasedKeys", &T::change_based_keys),
        field("storageModeByKey", &T::storage_mode_by_key), field("sourceCount", &T::source_count),
        field("blockCount", &T::block_count), field("rawLogicalBytes", &T::raw_logical_bytes),
        field("storedBlockBytes", &T::stored_block_bytes), field("fileBytes", &T::file_bytes),
        field("paddingBytes", &T::padding_bytes), field("logicalContentBlake3", &T::logical_content_blake3),
        field("sources", &T::sources), field("blocks", &T::blocks));
};
// Declared for writing to a JSON value only, whereas the policy is declared for reading.
TW_JSON_CODECS_EXTERN(sw2_v4::Sw2V4EncodeResult, to_value);

}  // namespace tillerwise::core::json
