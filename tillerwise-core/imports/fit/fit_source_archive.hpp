#pragma once
// The lossless source archive of a FIT import ("org.tillerwise.fit.v1"), written as the file is
// decoded. The import's own decoding records what the archive holds (its entries, and how many
// bytes each of its parts takes in the stored form) without keeping any of it; the archive is a
// deferred JSON value that decodes the file once more whenever it is written, straight into the
// room its stored form takes, so that the document never exists as a tree.

#include "base/result.hpp"
#include "imports/fit/fit_message_walk.hpp"
#include "json/value.hpp"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tillerwise::core::imports::fit {

enum class FitArchiveEntryKind : uint8_t { raw_standard, raw_developer, decoded };

// One entry of the field archive: its identity, its column keys (decoded fields) and the number
// and stored length of its samples.
struct FitArchiveEntry {
    std::string key;  // the archive key
    FitArchiveEntryKind kind = FitArchiveEntryKind::raw_standard;
    uint16_t global = 0;
    uint8_t number = 0;
    int16_t developer = -1;  // the developer data index, -1 for a standard field
    uint32_t variant = 0;
    std::string name;
    std::string units;
    std::vector<std::string> column_keys;  // sorted, unique
    uint64_t samples = 0;
    uint64_t sample_bytes = 0;
};

// What the archive holds, recorded while the file is decoded.
class FitArchivePlan {
public:
    FitArchivePlan() = default;
    // Moved, never copied: its lookup keys view the names and units of its own entries.
    FitArchivePlan(FitArchivePlan&&) = default;
    FitArchivePlan& operator=(FitArchivePlan&&) = default;
    FitArchivePlan(const FitArchivePlan&) = delete;
    FitArchivePlan& operator=(const FitArchivePlan&) = delete;

    // The entry of a raw standard or developer field, and of a decoded field (created on first
    // sight); its index in `entries()`.
    uint32_t raw_standard(uint16_t global, uint8_t number);
    uint32_t raw_developer(uint16_t global, uint8_t developer, uint8_t number);
    uint32_t decoded(const FitDecodedKey& key);

    // The same lookups for entries that exist (a second decoding of the same file).
    uint32_t find_raw_standard(uint16_t global, uint8_t number) const;
    uint32_t find_raw_developer(uint16_t global, uint8_t developer, uint8_t number) const;
    uint32_t find_decoded(const FitDecodedKey& key) const;

    void add_sample(uint32_t entry, uint32_t message_index, const FitValue& value);
    void add_column_key(uint32_t entry, const std::string& key);
    void add_definition(const FitDefinition& definition, std::span<const uint8_t> bytes, uint32_t first_message_index);
    // A record that makes a row gets its row index when the archive is written.
    void add_message(const FitWalkMessage& message, uint32_t segment);

    const std::deque<FitArchiveEntry>& entries() const { return entries_; }
    uint64_t definition_count() const { return definitions_; }
    uint64_t definition_bytes() const { return definition_bytes_; }
    uint64_t message_count() const { return messages_; }
    uint64_t message_bytes() const { return message_bytes_; }

    // The largest container of the stored form: messages, entries or the samples of one entry.
    uint64_t largest_container() const;

private:
    std::deque<FitArchiveEntry> entries_;
    std::unordered_map<uint32_t, uint32_t> raw_standard_;
    std::unordered_map<uint32_t, uint32_t> raw_developer_;
    // Keys viewing the names and units of the entries.
    std::unordered_map<FitDecodedKey, uint32_t, FitDecodedKeyHash> decoded_;
    uint64_t definitions_ = 0;
    uint64_t definition_bytes_ = 0;
    uint64_t messages_ = 0;
    uint64_t message_bytes_ = 0;
};

// The archive document as a deferred object over the file's bytes, the plan of its first
// decoding, the final row index of each row (in decoding order) and the diagnostics object.
json::Value fit_source_archive(std::shared_ptr<const std::vector<uint8_t>> bytes, std::string file_name,
                               FitArchivePlan plan, std::vector<uint32_t> row_index, const json::Value& diagnostics);

}  // namespace tillerwise::core::imports::fit
