#pragma once
// SW2 bytes of any version prepared for the log cache: a version 4 file is verified and kept
// byte for byte unless its boat number needs repair, a version 1-3 file is transcoded into
// version 4, the log's integrity is analysed, and a log that needs an automatic wind gets it
// written into its metadata. The result carries the final bytes, their summaries and a report.

#include "base/result.hpp"
#include "json/value.hpp"
#include "log_integrity/log_integrity.hpp"
#include "sw2/meta_only.hpp"
#include "sw2/open_summary.hpp"
#include "sw2/parsed_columnar.hpp"
#include "sw2_v4/encoder.hpp"
#include "sw2_v4/file.hpp"
#include "sw2_v4/policy.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tillerwise::core::sw2_v4 {

inline constexpr std::string_view kImportPreparationSchema = "TillerwiseSw2V4ImportPreparation/v1";

struct Sw2V4PreparedImport {
    std::vector<uint8_t> bytes;  // the version 4 file (the source, or a copy of it, when byte-exact)
    sw2::Sw2MetaOnly meta_only;
    sw2::Sw2ImportSummary summary;
    log_integrity::LogIntegrityResult log_integrity;
    std::string source_blake3;  // of the source bytes, 64 lower-case hex digits
    uint32_t source_version = 0;
    json::Value report;  // "TillerwiseSw2V4ImportPreparation/v1"
};

// Both stages. `now_ms` (the caller's present, ms since the epoch) stands in for an absent
// nowMs of the integrity context of a version 1-3 source.
Result<Sw2V4PreparedImport> prepare_imported_sw2_v4(std::span<const uint8_t> bytes, const Sw2V4WritePolicy& policy,
                                                    log_integrity::LogIntegrityContext context, double now_ms);
// The same over bytes it takes: a version 4 source is read where it lies and, when nothing has
// to change, becomes the result's bytes without a copy.
Result<Sw2V4PreparedImport> prepare_imported_sw2_v4(std::vector<uint8_t> bytes, const Sw2V4WritePolicy& policy,
                                                    log_integrity::LogIntegrityContext context, double now_ms);
// The first stage with the version 4 file of its result opened and verified beside it.
struct Sw2V4PreparedImportFile {
    Sw2V4PreparedImport prepared;
    Sw2V4VerifiedFile file;  // over prepared.bytes
};
Result<Sw2V4PreparedImportFile> prepare_sw2_import_file(std::span<const uint8_t> bytes, const Sw2V4WritePolicy& policy,
                                                        log_integrity::LogIntegrityContext context, double now_ms);
// The first stage: verification or transcoding, boat number, summaries, integrity.
Result<Sw2V4PreparedImport> prepare_sw2_import_bytes(std::span<const uint8_t> bytes, const Sw2V4WritePolicy& policy,
                                                     log_integrity::LogIntegrityContext context, double now_ms);
// The second stage: the automatic wind of a log that needs one, when one can be estimated.
Result<Sw2V4PreparedImport> save_automatic_wind_into_sw2_v4(Sw2V4PreparedImport first, const Sw2V4WritePolicy& policy,
                                                            double now_ms);

// The second stage of a first stage that holds its file opened and verified; the result holds
// the file of its own bytes.
Result<Sw2V4PreparedImportFile> save_automatic_wind_into_verified_sw2_v4(Sw2V4PreparedImportFile first,
                                                                         const Sw2V4WritePolicy& policy);
// Both stages over a version 4 file already opened and verified, `bytes` being its bytes.
Result<Sw2V4PreparedImportFile> prepare_verified_sw2_v4_import(Sw2V4VerifiedFile file, std::vector<uint8_t> bytes,
                                                               const Sw2V4WritePolicy& policy);

struct Sw2V4Transcoded {
    Sw2V4EncodeOutput output;
    std::string source_blake3;
    uint32_t source_version = 0;
};
// A decoded version 1-3 file written as version 4, verified and compared with the decoded log.
Result<Sw2V4Transcoded> transcode_legacy_sw2_to_v4(std::span<const uint8_t> bytes,
                                                   const sw2::Sw2ParsedColumnar& columnar,
                                                   const Sw2V4WritePolicy& policy);

// The import summary of a version 4 file from its metadata summary.
sw2::Sw2ImportSummary summarize_sw2_v4_meta(const sw2::Sw2MetaOnly& meta);

// "raceCutSliceVersion" is the unsigned integer 1 (a float 1.0 does not count).
bool is_race_cut_slice_metadata(const json::Value& metadata);

// The value keys decoded for the automatic wind, in order.
std::span<const std::string_view> automatic_wind_keep_keys();

}  // namespace tillerwise::core::sw2_v4
