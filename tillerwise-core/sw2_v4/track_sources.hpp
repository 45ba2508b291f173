#pragma once
// The sources of a track that several analyses of one opened SW2 v4 file read, held across
// them so that each block is decoded once: the three core sources, and "sog" and "cog" when
// stored dense.

#include "base/result.hpp"
#include "log_integrity/log_integrity.hpp"
#include "sw2/meta_only.hpp"
#include "sw2_v4/file.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tillerwise::core::sw2_v4 {

struct Sw2V4TrackSources {
    std::optional<Sw2V4SourceRead> timestamp, latitude, longitude, sog, cog;
};

// Whether a source of `key` stored as `mode` is one of the track sources.
bool is_track_source(std::string_view key, Sw2V4StorageMode mode);
// Keeps `read` in `track` when it is one of the track sources.
void keep_track_source(Sw2V4TrackSources& track, Sw2V4SourceRead&& read);
// Reads whichever of the track sources `track` does not hold yet ("sog" and "cog" only when
// stored dense), in the order timestamp, latitude, longitude, sog, cog.
Status<std::string> read_track_sources(const Sw2V4File& file, Sw2V4TrackSources& track);

// `verify_sw2_v4_logical_identity`, handing each source to `on_source` as it is read, so that a
// caller who reads some of them next can keep their leases instead of decoding them again.
Status<std::string> verify_sw2_v4_logical_identity(const Sw2V4File& file, const codec::Blake3Digest& verified_seal,
                                                   const std::function<void(Sw2V4SourceRead&&)>& on_source);
// The same check, keeping the leases of the track sources in `track` (their LZ4 blocks decoded
// into kept buffers, `take_kept_buffer`); every other block is read once, decoded into one kept
// buffer piece by piece and hashed while the piece is in cache. Neither passes through the
// file's decoded-block cache.
Status<std::string> verify_sw2_v4_logical_identity(const Sw2V4File& file, const codec::Blake3Digest& verified_seal,
                                                   Sw2V4TrackSources& track);

// `meta_only` and `analyze_log_integrity` (sw2_v4/analyses.hpp) over track sources already read
// from `file` (the three core ones must be held).
Result<sw2::Sw2MetaOnly> meta_only(const Sw2V4File& file, const Sw2V4TrackSources& track);
Result<log_integrity::LogIntegrityResult> analyze_log_integrity(const Sw2V4File& file, const Sw2V4TrackSources& track,
                                                                log_integrity::LogIntegrityContext context);

}  // namespace tillerwise::core::sw2_v4
