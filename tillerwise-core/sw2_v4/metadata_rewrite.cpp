#include "sw2_v4/metadata_rewrite.hpp"

#include "codec/blake3.hpp"
#include "sw2/file_version.hpp"
#include "sw2/provenance.hpp"
#include "sw2/thumbnail.hpp"
#include "sw2_v4/analyses.hpp"
#include "sw2_v4/columnar.hpp"
#include "sw2_v4/file.hpp"

namespace tillerwise::core::sw2_v4 {
namespace {

constexpr uint64_t kRewriteThumbnailPoints = 200;

}  // namespace

json::Value sw2_v4_encoded_metadata(const sw2::Sw2ParsedColumnar& columnar) {
    json::Value meta = columnar.meta;
    set_normalized_boat_number(meta);
    const sw2::Sw2ThumbData thumb = sw2::build_sw2_thumb_data_from_core(columnar, kRewriteThumbnailPoints);
    sw2::write_thumbnail_metadata_keys(meta, sw2::library_thumbnail_payload_from_points(thumb.points, kRewriteThumbnailPoints),
                                       thumb.lat_lon);
    return meta;
}

Status<std::string> check_sw2_v4_rewrite_parity(const Sw2V4File& file, const sw2::Sw2ParsedColumnar& columnar) {
    return check_sw2_v4_columnar_parity(file, columnar, sw2_v4_encoded_metadata(columnar));
}

Result<Sw2V4MetadataRewrite> rewrite_verified_sw2_v4_metadata(const Sw2V4VerifiedFile& source,
                                                              const json::Value& metadata,
                                                              const Sw2V4WritePolicy& policy) {
    const Sw2V4File& file = *source.file;
    auto columnar = sw2_v4_to_columnar(file, {}, true, ColumnarMetadata::none);
    if (!columnar) return Err{std::move(columnar).error()};
    columnar->meta = metadata;

    auto stored = file.provenance_value();
    if (!stored) return Err{std::move(stored).error()};
    auto provenance = sw2::deserialize_sw2_v4_provenance_value(std::move(stored).value());
    if (!provenance) return err("SW2 v4 provenance decode failed: " + provenance.error().message);
    provenance->parent_sw2_version = 4;
    provenance->parent_sw2_blake3 = blake3_hex(source.digest);
    provenance->transformations.emplace_back(kMetadataRewriteTransformation);

    auto encoded = encode_sw2_v4_columnar(*columnar, policy, *provenance);
    if (!encoded) return Err{std::move(encoded).error()};
    auto opened = Sw2V4File::open_buffer(AlignedBuffer::borrow(encoded->bytes), policy.decoded_cache_budget_bytes);
    if (!opened) return Err{std::move(opened).error()};
    auto rewritten = verify_sw2_v4_file(std::move(*opened));
    if (!rewritten) return Err{std::move(rewritten).error()};
    if (auto parity = check_sw2_v4_rewrite_parity(*rewritten->file, *columnar); !parity) {
        return Err{std::move(parity).error()};
    }
    return Sw2V4MetadataRewrite{std::move(*encoded), std::move(*rewritten)};
}

Result<Sw2V4EncodeOutput> rewrite_sw2_v4_metadata_bytes(std::span<const uint8_t> bytes, const json::Value& metadata,
                                                        const Sw2V4WritePolicy& policy) {
    auto version = sw2::sw2_file_version(bytes);
    if (!version) return Err{std::move(version).error()};
    if (*version != 4) return err("SW2 v4 metadata rewrite requires a version 4 source.");
    // The seal check yields the digest of the whole input, the parent digest. The input is read
    // where it lies: every lease of it ends within this call.
    auto opened = Sw2V4File::open_buffer(AlignedBuffer::borrow(bytes), policy.decoded_cache_budget_bytes);
    if (!opened) return Err{std::move(opened).error()};
    auto source = verify_sw2_v4_file(std::move(*opened));
    if (!source) return Err{std::move(source).error()};
    auto rewritten = rewrite_verified_sw2_v4_metadata(*source, metadata, policy);
    if (!rewritten) return Err{std::move(rewritten).error()};
    return std::move(rewritten->output);
}

Result<Sw2V4EncodeOutput> rewrite_sw2_v4_metadata_over_stored(std::span<const uint8_t> bytes, const json::Value& patch,
                                                              const Sw2V4WritePolicy& policy) {
    auto version = sw2::sw2_file_version(bytes);
    if (!version) return Err{std::move(version).error()};
    if (*version != 4) return err("SW2 v4 metadata rewrite requires a version 4 source.");
    // Every lease and encoded member of the file ends within this call, before `bytes` can.
    auto opened = Sw2V4File::open_buffer(AlignedBuffer::borrow(bytes), policy.decoded_cache_budget_bytes);
    if (!opened) return Err{std::move(opened).error()};
    auto source = verify_sw2_v4_file(std::move(*opened));
    if (!source) return Err{std::move(source).error()};
    json::Value metadata = patch;
    if (patch.is_object()) {
        auto stored = source->file->metadata_encoded();
        if (!stored) return Err{std::move(stored).error()};
        metadata = stored->is_object() ? std::move(*stored).to_sorted_object() : json::Value::object();
        const json::Value sorted = patch.kind() == json::Value::Kind::ordered_object ? json::Value(patch).to_sorted_object() : patch;
        for (const json::Member& member : sorted.members()) metadata.set(member.first, member.second);
    }
    auto rewritten = rewrite_verified_sw2_v4_metadata(*source, metadata, policy);
    if (!rewritten) return Err{std::move(rewritten).error()};
    return std::move(rewritten->output);
}

}  // namespace tillerwise::core::sw2_v4
