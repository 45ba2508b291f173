#pragma once
// Source fingerprints: "sha256:" and 64 hex digits over the recorded sources of a resident log
// (every column the log's source gave, not one the system derived). Each log keeps a receipt
// that answers a repeated request without reading a number while its sources are the same
// shared buffers, and that lets a changed log re-read only the sources after the longest
// unchanged prefix, from saved hasher checkpoints.

#include "base/result.hpp"
#include "calculation_timing/calculation_timing.hpp"
#include "codec/sha256.hpp"
#include "json/contract.hpp"
#include "json/value.hpp"
#include "model/core_session.hpp"
#include "model/resident_log.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace tillerwise::core::model {

using calculation_timing::OperationTimingStage;

// Milliseconds of a monotonic clock. The core reads no clock: a caller that wants durations
// passes one; without it every duration is 0.
using MonotonicMs = std::function<double()>;

// ---- sources and identities --------------------------------------------------------------

// The columns a fingerprint covers, in (kind, key) order: every column except derived ones,
// the keys "x" and "y", and columns whose metadata "source" is "derived", "fill_swd" or
// "lean_maneuver_data".
std::vector<const ResidentMetricColumn*> fingerprint_sources(const ResidentLeanLog& log);

// The text that names a column's current storage: kind, storage mode, row and sample count and
// the identities of its values, indexes and timestamps buffers (the last two empty when absent),
// joined by ":"; for a deferred column "deferred:", the kind and the identity of its stored
// source. Identities are those of the shared buffers in memory: never stored, never parsed.
std::string resident_source_identity_key(const ResidentMetricColumn& column);

struct ResidentSourceKey {
    std::string source_key;        // kind name, "/", key
    std::string storage_identity;  // resident_source_identity_key
    const ResidentMetricColumn* column = nullptr;
};
std::vector<ResidentSourceKey> collect_resident_source_keys(const std::vector<const ResidentMetricColumn*>& columns);

// The full identity text of a log's sources (row count, then per source "|kind:key:mode:rows:
// samples" and its storage tokens) and the base identity text (the same over the core and value
// sources only).
struct ResidentSourceIdentity {
    std::string full;
    std::string base;
};
ResidentSourceIdentity resident_source_identity(const ResidentLeanLog& log);

// ---- the receipt ---------------------------------------------------------------------------

struct SourceFingerprintRecord {
    std::string source_key;
    std::string storage_identity;
    friend bool operator==(const SourceFingerprintRecord&, const SourceFingerprintRecord&) = default;
};

struct SourceFingerprintReceiptState {
    std::optional<std::string> full_identity;  // none: an empty receipt
    std::string fingerprint;
    // One reference to every buffer (or deferred source) of every source, so that no identity
    // the receipt names can be reused by another buffer while it exists.
    std::vector<std::shared_ptr<const void>> retained;
    std::string base_identity;
    // The hasher after the header and after each source: sources + 1 states.
    std::vector<codec::Sha256> checkpoints;
    std::vector<SourceFingerprintRecord> records;
    // The identity segment of each source (key, storage mode, counts, tokens): the prefix of
    // reusable checkpoints is where both these and the records are unchanged.
    std::vector<std::string> segments;
    uint64_t row_count = 0;
};

// Shared by a log and every copy of it. `broken` is set when a computation ended abnormally
// while holding the lock; every later request on the log then fails.
struct SourceFingerprintReceipt {
    std::mutex lock;
    bool broken = false;
    SourceFingerprintReceiptState state;
};

// A copy of the log's receipt when it was made for the log's current sources (none for an
// empty, other or broken receipt).
std::optional<SourceFingerprintReceiptState> receipt_for_current_sources(const ResidentLeanLog& log);
// Stores `kept` (a receipt of the log's previous storage whose digest input is unchanged, as
// after hydrating f32 sources) as the log's receipt for its current storage: identities,
// records and retained references anew, fingerprint and checkpoints kept. A broken receipt is
// left alone.
void rekey_source_fingerprint_receipt(const ResidentLeanLog& log, SourceFingerprintReceiptState kept);

// ---- fingerprints --------------------------------------------------------------------------

struct SourceFingerprint {
    std::string fingerprint;  // "sha256:" and 64 lower-case hex digits
    OperationTimingStage stage;
};

// The fingerprint with its timing stage ("source_fingerprint_hit" or "source_fingerprint_scan").
// Fails with "source fingerprint cache poisoned" on a broken receipt, or with the reader's
// message for a deferred source that cannot be read; a failure changes nothing.
Result<SourceFingerprint> compute_resident_source_fingerprint(const ResidentLeanLog& log,
                                                              const MonotonicMs& clock = {});
Result<std::string> resident_source_fingerprint(const ResidentLeanLog& log);

struct HandleSourceFingerprints {
    std::vector<std::pair<std::string, std::string>> fingerprints;  // (log id, fingerprint)
    std::vector<OperationTimingStage> stages;
};
// In list order, for every handle that names a resident log; stops at the first failure.
Result<HandleSourceFingerprints> source_fingerprints_for_handles(const CoreSession& session,
                                                                 const std::vector<uint64_t>& handles,
                                                                 const MonotonicMs& clock = {});

// ---- digest feeds ----------------------------------------------------------------------------

// A typed buffer as the digest sees it: its type word ("f32", "f64", "i32", "u32", "u8") and its
// elements little-endian, every float NaN as the canonical quiet NaN and -0.0 as +0.0
// (imports/archive_incremental). Returns the numeric bytes read (element width x count).
uint64_t hash_typed_column(codec::Sha256& digest, const TypedBuffer& buffer);

}  // namespace tillerwise::core::model
