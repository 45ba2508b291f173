#pragma once
// Replacing the metadata of an SW2 v4 file: the file is verified, decoded whole, encoded anew
// with the new metadata under a write policy and a provenance that names it as its parent
// (each decoded column given back once its blocks are written), and the result is verified and
// compared with the source, one source at a time, before it is returned.

#include "base/result.hpp"
#include "json/value.hpp"
#include "sw2/parsed_columnar.hpp"
#include "sw2_v4/encoder.hpp"
#include "sw2_v4/file.hpp"
#include "sw2_v4/policy.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace tillerwise::core::sw2_v4 {

inline constexpr std::string_view kMetadataRewriteTransformation = "metadata-rewrite";

// The new file's bytes and encode report. The input bytes are never modified.
Result<Sw2V4EncodeOutput> rewrite_sw2_v4_metadata_bytes(std::span<const uint8_t> bytes, const json::Value& metadata,
                                                        const Sw2V4WritePolicy& policy);

// The same rewrite with `patch`, a whole metadata object as a reader of the file's metadata
// summary gives it back (Sw2MetaOnly's members and any others), laid over the file's own
// metadata: a stored member the patch does not name is kept as stored (a FIT source archive,
// members the summary leaves out). A patch that is not an object is the new metadata itself.
// The file is read where it lies; its large members are copied as they are stored. `mapped`:
// the bytes are a read-only file mapping, whose pages are given back once read, so that the old
// file is not resident beside the new one.
Result<Sw2V4EncodeOutput> rewrite_sw2_v4_metadata_over_stored(std::span<const uint8_t> bytes, const json::Value& patch,
                                                              const Sw2V4WritePolicy& policy, bool mapped = false);

// The same rewrite of a file already opened and verified (its digest is the parent digest);
// answers the encoder's output with the new file opened and verified where its bytes lie:
// `file` reads `output.bytes`, which must outlive it (moving the vector keeps them in place).
struct Sw2V4MetadataRewrite {
    Sw2V4EncodeOutput output;
    Sw2V4VerifiedFile file;
};
Result<Sw2V4MetadataRewrite> rewrite_verified_sw2_v4_metadata(const Sw2V4VerifiedFile& source,
                                                              const json::Value& metadata,
                                                              const Sw2V4WritePolicy& policy);

// Nothing when `file` holds `columnar`'s rows and sources bit for bit and the metadata the
// encoder writes for it: the boat number normalised and the thumbnail keys of its track.
Status<std::string> check_sw2_v4_rewrite_parity(const Sw2V4File& file, const sw2::Sw2ParsedColumnar& columnar);

// The metadata the encoder writes for `columnar`.
json::Value sw2_v4_encoded_metadata(const sw2::Sw2ParsedColumnar& columnar);

}  // namespace tillerwise::core::sw2_v4
