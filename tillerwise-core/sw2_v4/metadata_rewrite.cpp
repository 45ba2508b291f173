#include "sw2_v4/metadata_rewrite.hpp"

#include "base/large_buffer.hpp"
#include "codec/blake3.hpp"
#include "json/portable_binary/portable_binary.hpp"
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

namespace {

// The decoded-block cache of the files a rewrite opens: none when the source is a file mapping,
// whose every block is read once for the rewrite, and once more from the new file to check it.
uint64_t rewrite_cache_budget(const Sw2V4WritePolicy& policy, bool mapped) {
    return mapped ? 0 : policy.decoded_cache_budget_bytes;
}

// `mapped`: the source's bytes are a read-only file mapping; the pages its columns were read
// from are given back once they are copied.
Result<Sw2V4MetadataRewrite> rewrite_verified(const Sw2V4VerifiedFile& source, const json::Value& metadata,
                                              const Sw2V4WritePolicy& policy, bool mapped) {
    const Sw2V4File& file = *source.file;
    // The dense value columns are read one at a time as the encoder writes them.
    auto columnar = sw2_v4_to_columnar(file, {}, true, ColumnarMetadata::none, ColumnarDenseValues::named);
    if (!columnar) return Err{std::move(columnar).error()};
    const auto release_source = [&] {
        if (!mapped) return;
        file.release_cache();
        release_file_pages(file.bytes().data(), file.bytes().size());
    };
    release_source();
    columnar->meta = metadata;

    auto stored = file.provenance_value();
    if (!stored) return Err{std::move(stored).error()};
    auto provenance = sw2::deserialize_sw2_v4_provenance_value(std::move(stored).value());
    if (!provenance) return err("SW2 v4 provenance decode failed: " + provenance.error().message);
    provenance->parent_sw2_version = 4;
    provenance->parent_sw2_blake3 = blake3_hex(source.digest);
    provenance->transformations.emplace_back(kMetadataRewriteTransformation);

    // The columns go as their blocks are written; the new file is then compared with the source,
    // one source at a time, so that the decoded columns are never resident beside the new file.
    const json::Value expected_metadata = sw2_v4_encoded_metadata(*columnar);
    auto encoded = encode_sw2_v4_columnar_releasing_columns(*columnar, policy, *provenance, [&](std::string_view key) {
        auto values = read_sw2_v4_values(file, key);
        release_source();
        return values;
    });
    if (!encoded) return Err{std::move(encoded).error()};
    *columnar = sw2::Sw2ParsedColumnar{};
    auto rewritten = open_verified_sw2_v4_in_place(encoded->bytes, rewrite_cache_budget(policy, mapped));
    if (!rewritten) return Err{std::move(rewritten).error()};
    auto parity = check_sw2_v4_source_parity(*rewritten->file, file, expected_metadata);
    release_source();
    if (!parity) return Err{std::move(parity).error()};
    return Sw2V4MetadataRewrite{std::move(*encoded), std::move(*rewritten)};
}

// A version 4 source opened where it lies and verified; the seal check yields the digest of
// the whole input, the parent digest. Every lease and value read from it ends within the
// rewrite, before `bytes` can.
Result<Sw2V4VerifiedFile> rewrite_source(std::span<const uint8_t> bytes, const Sw2V4WritePolicy& policy,
                                         bool mapped = false) {
    auto version = sw2::sw2_file_version(bytes);
    if (!version) return Err{std::move(version).error()};
    if (*version != 4) return err("SW2 v4 metadata rewrite requires a version 4 source.");
    return open_verified_sw2_v4_in_place(bytes, rewrite_cache_budget(policy, mapped));
}

}  // namespace

Result<Sw2V4MetadataRewrite> rewrite_verified_sw2_v4_metadata(const Sw2V4VerifiedFile& source,
                                                              const json::Value& metadata,
                                                              const Sw2V4WritePolicy& policy) {
    return rewrite_verified(source, metadata, policy, false);
}

Result<Sw2V4EncodeOutput> rewrite_sw2_v4_metadata_bytes(std::span<const uint8_t> bytes, const json::Value& metadata,
                                                        const Sw2V4WritePolicy& policy) {
    auto source = rewrite_source(bytes, policy);
    if (!source) return Err{std::move(source).error()};
    auto rewritten = rewrite_verified_sw2_v4_metadata(*source, metadata, policy);
    if (!rewritten) return Err{std::move(rewritten).error()};
    return std::move(rewritten->output);
}

Result<Sw2V4EncodeOutput> rewrite_sw2_v4_metadata_over_stored(std::span<const uint8_t> bytes, const json::Value& patch,
                                                              const Sw2V4WritePolicy& policy, bool mapped) {
    auto source = rewrite_source(bytes, policy, mapped);
    if (!source) return Err{std::move(source).error()};
    // The checks read every page; what is read again is read a piece at a time.
    if (mapped) release_file_pages(bytes.data(), bytes.size());
    // A patch that is an object is laid over the stored members, never copied whole.
    json::Value metadata;
    if (!patch.is_object()) {
        metadata = patch;
    } else {
        auto stored = source->file->metadata_encoded(mapped);
        if (!stored) return Err{std::move(stored).error()};
        metadata = stored->is_object() ? std::move(*stored).to_sorted_object() : json::Value::object();
        // Each member copied once, into a copy that the rewrite's copies of the metadata share.
        json::Value sorted_copy;
        const json::Value* sorted = &patch;
        if (patch.kind() == json::Value::Kind::ordered_object) {
            sorted_copy = json::Value(patch).to_sorted_object();
            sorted = &sorted_copy;
        }
        json::portable_binary::Bytes encoded;
        for (const json::Member& member : sorted->members()) {
            // A member sent back as it is stored stays as its stored bytes (compared as bytes when
            // the patch holds it as bytes too).
            if (const json::Value* held = metadata.find(member.first)) {
                std::optional<bool> same = json::portable_binary::same_encoded_values(*held, member.second);
                if (!same) {
                    encoded.clear();
                    if (json::portable_binary::append_canonical_value(member.second, encoded)) {
                        same = json::portable_binary::same_encoded_bytes(*held, encoded);
                    }
                }
                if (same.value_or(false)) continue;
            }
            metadata.set(member.first, json::Value::share(member.second));
        }
    }
    auto rewritten = rewrite_verified(*source, metadata, policy, mapped);
    if (!rewritten) return Err{std::move(rewritten).error()};
    return std::move(rewritten->output);
}

}  // namespace tillerwise::core::sw2_v4
