/*
 * Keeps prepared saved logs in memory, bounded by entry count and total bytes, and evicts the
 * least recently used first. The list order is the usage order: store appends at the back, lookup
 * moves a hit there, and eviction takes from the front. One mutex guards the list and its byte
 * total.
 */
#include "imports/saved_log/saved_log_cache.hpp"

#include "json/writer.hpp"

#include <algorithm>

namespace tillerwise::core::imports {

std::string saved_log_cache_key(std::string_view source_identity) {
    std::string key = "saved-open-v1-lz4-integrity-v1:";
    key.append(source_identity);
    return key;
}

// Measures the entry as the JSON text [meta,summary,preparation], so three nulls count 16 bytes.
uint64_t saved_log_entry_size(const SavedLogPreparation& entry) {
    text::TextBuffer out;
    out.push_back('[');
    json::write_value(out, entry.meta);
    out.push_back(',');
    json::write_value(out, entry.summary);
    out.push_back(',');
    json::write_value(out, entry.preparation);
    out.push_back(']');
    return out.size();
}

std::optional<SavedLogPreparation> SavedLogPreparationCache::lookup(std::string_view key, const SavedLogHitTimes& times) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
    if (it == entries_.end()) return std::nullopt;
    json::Value& record = it->value.preparation;
    // A hit overwrites the timings in the stored record itself, and the caller receives a copy of
    // the updated entry.
    record.set("preparationMs", json::Value::floating(times.preparation_ms));
    record.set("sourceIdentityMs", json::Value::floating(times.source_identity_ms));
    record.set("verificationMs", json::Value::floating(times.source_identity_ms));
    record.set("logicalVerificationMs", json::Value::floating(0.0));
    record.set("integrityMs", json::Value::floating(0.0));
    record.set("coverageMs", json::Value::floating(0.0));
    record.set("preparationReused", json::Value::boolean(true));
    // Splicing relinks the node without copying it, which makes the hit the last entry.
    entries_.splice(entries_.end(), entries_, it);
    return entries_.back().value;
}

void SavedLogPreparationCache::store(std::string key, SavedLogPreparation entry) {
    const uint64_t size = saved_log_entry_size(entry);
    // Such an entry could not fit even in an empty cache, so it is turned away before others are
    // evicted for it.
    if (size > kMaxBytes) return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->key == key) {
            // Subtracted before the erase, which destroys the entry holding the size.
            bytes_ -= it->size;
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    // Using >= on the count leaves room for the entry about to be added.
    while (!entries_.empty() && (entries_.size() >= kMaxEntries || bytes_ + size > kMaxBytes)) {
        bytes_ -= entries_.front().size;
        entries_.pop_front();
    }
    entries_.push_back(Entry{std::move(key), std::move(entry), size});
    bytes_ += size;
}

std::size_t SavedLogPreparationCache::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

uint64_t SavedLogPreparationCache::stored_bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

bool SavedLogPreparationCache::contains(std::string_view key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
}

SavedLogPreparationCache& saved_log_preparation_cache() {
    // Initialised once, on first use, even when threads race to it.
    static SavedLogPreparationCache cache;
    return cache;
}

}  // namespace tillerwise::core::imports
