#pragma once
// The process-wide cache of saved-log open preparations: sealed SW2 v4 files opened again
// skip their verification, integrity and reading stages.

#include "json/value.hpp"

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tillerwise::core::imports {

// What an open preparation of one file produced, apart from the bytes.
struct SavedLogPreparation {
    json::Value meta;
    json::Value summary;
    json::Value preparation;  // the preparation record
};

// "saved-open-v1-lz4-integrity-v1:" followed by the file's identity.
std::string saved_log_cache_key(std::string_view source_identity);

// Byte length of the compact JSON text of [meta, summary, preparation].
uint64_t saved_log_entry_size(const SavedLogPreparation& entry);

// Times of a call that found its entry: they replace the record's timings.
struct SavedLogHitTimes {
    double preparation_ms = 0.0;
    double source_identity_ms = 0.0;
};

// Entries ordered by last use, oldest first; at most 64 entries and 4,194,304 bytes in all.
// The lock is held only for a lookup or a store, never across the work between them.
class SavedLogPreparationCache {
public:
    static constexpr std::size_t kMaxEntries = 64;
    static constexpr uint64_t kMaxBytes = 4'194'304;

    // On a hit: the record's timings become those of this call ("logicalVerificationMs",
    // "integrityMs" and "coverageMs" 0, "preparationReused" true), the entry moves to the
    // young end, and a copy is returned.
    std::optional<SavedLogPreparation> lookup(std::string_view key, const SavedLogHitTimes& times);

    // Replaces an entry of the same key and evicts from the old end to make room; an entry
    // larger than the byte limit is not stored.
    void store(std::string key, SavedLogPreparation entry);

    std::size_t size() const;
    uint64_t stored_bytes() const;
    bool contains(std::string_view key) const;

private:
    struct Entry {
        std::string key;
        SavedLogPreparation value;
        uint64_t size = 0;
    };
    mutable std::mutex mutex_;
    std::list<Entry> entries_;
    uint64_t bytes_ = 0;
};

// The one cache of the process, created on first use.
SavedLogPreparationCache& saved_log_preparation_cache();

}  // namespace tillerwise::core::imports
