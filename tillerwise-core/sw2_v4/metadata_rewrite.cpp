#include "sw2_v4/metadata_rewrite.hpp"

#include "codec/blake3.hpp"
#include "sw2/file_version.hpp"
#include "sw2/provenance.hpp"
#include "sw2/thumbnail.hpp"
#include "sw2_v4/analyses.hpp"
#include "sw2_v4/columnar.hpp"

namespace tillerwise::core::sw2_v4 {
namespace {

constexpr uint64_t kThumbnailPoints = 200;

Result<std::shared_ptr<Sw2V4File>> open_verified(std::span<const uint8_t> bytes, uint64_t budget) {
    auto file = open_sw2_v4_bytes(bytes, budget);
    if (!file) return Err{std::move(file).error()};
    if (auto verified = (*file)->deep_verify(); !verified) return Err{std::move(verified).error()};
    return file;
}

}  // namespace

json::Value sw2_v4_encoded_metadata(const sw2::Sw2ParsedColumnar& columnar) {
    json::Value meta = columnar.meta;
    set_normalized_boat_number(meta);
    const sw2::Sw2ThumbData thumb = sw2::build_sw2_thumb_data_from_core(columnar, kThumbnailPoints);
    sw2::write_thumbnail_metadata_keys(meta, sw2::library_thumbnail_payload_from_points(thumb.points, kThumbnailPoints),
                                       thumb.lat_lon);
    return meta;
}

Status<std::string> check_sw2_v4_rewrite_parity(const Sw2V4File& file, const sw2::Sw2ParsedColumnar& columnar) {
    return check_sw2_v4_columnar_parity(file, columnar, sw2_v4_encoded_metadata(columnar));
}

Result<Sw2V4EncodeOutput> rewrite_sw2_v4_metadata_bytes(std::span<const uint8_t> bytes, const json::Value& metadata,
                                                        const Sw2V4WritePolicy& policy) {
    auto version = sw2::sw2_file_version(bytes);
    if (!version) return Err{std::move(version).error()};
    if (*version != 4) return err("SW2 v4 metadata rewrite requires a version 4 source.");
    const std::string parent = blake3_hex(codec::blake3(bytes.data(), bytes.size()));

    const uint64_t budget = policy.decoded_cache_budget_bytes;
    auto source = open_verified(bytes, budget);
    if (!source) return Err{std::move(source).error()};
    auto columnar = sw2_v4_to_columnar(**source, {}, true);
    if (!columnar) return Err{std::move(columnar).error()};
    columnar->meta = metadata;

    auto stored = (*source)->provenance_value();
    if (!stored) return Err{std::move(stored).error()};
    auto provenance = sw2::deserialize_sw2_v4_provenance_value(std::move(stored).value());
    if (!provenance) return err("SW2 v4 provenance decode failed: " + provenance.error().message);
    provenance->parent_sw2_version = 4;
    provenance->parent_sw2_blake3 = parent;
    provenance->transformations.emplace_back(kMetadataRewriteTransformation);

    auto encoded = encode_sw2_v4_columnar(*columnar, policy, *provenance);
    if (!encoded) return Err{std::move(encoded).error()};
    auto rewritten = open_verified(encoded->bytes, budget);
    if (!rewritten) return Err{std::move(rewritten).error()};
    if (auto parity = check_sw2_v4_rewrite_parity(**rewritten, *columnar); !parity) {
        return Err{std::move(parity).error()};
    }
    return encoded;
}

}  // namespace tillerwise::core::sw2_v4
