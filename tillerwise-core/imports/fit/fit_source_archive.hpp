#pragma once
// The lossless source archive of a FIT import ("org.tillerwise.fit.v1"). The import's decoding
// records what the archive holds (its entries, and how many bytes each of its parts takes in the
// stored form) and, per message, a compact record from which the archive's pieces are rebuilt:
// the message's shape (its entries, where its raw values lie in its bytes and how each decoded
// value is made of them), shared by the messages alike, plus the few values no shape can make.
// The archive is a deferred JSON value that replays that record over the file's bytes whenever
// it is written, straight into the room its stored form takes, so that the document never
// exists as a tree and no message is decoded twice.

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

// One sample of a message shape: its entry and how its value is made. Raw fields (the first
// `raw_count` samples) are read from `size` bytes at `offset` in the message with their base
// type (size 0: the compressed timestamp, whose value the record keeps); a decoded field is made
// from a raw sample by its origin, or kept in the record when its origin is `other`.
struct FitShapeSample {
    uint32_t entry = 0;
    uint32_t offset = 0;
    uint8_t size = 0;
    uint8_t base_type = 0;
    FitValueOrigin origin;
    bool operator==(const FitShapeSample&) const = default;
};

struct FitMessageShape {
    uint16_t global = 0;
    bool big_endian = false;
    bool is_record = false;
    uint32_t size = 0;  // the message's bytes
    std::string kind;
    uint32_t raw_count = 0;
    std::vector<FitShapeSample> samples;
    int32_t time_sample = -1;  // the sample whose date-time is the message time
    // The same shape, but for its kind (which follows from the message number).
    bool same_layout(const FitMessageShape& o) const {
        return global == o.global && big_endian == o.big_endian && is_record == o.is_record && size == o.size &&
               raw_count == o.raw_count && time_sample == o.time_sample && samples == o.samples;
    }
};

// Where the replay of the record may start: before message `message`, with the record's read
// position, the end of the previous message in the file, the segment and row count so far and
// how much of the messages' room and of each entry's samples room the messages before fill.
struct FitReplayPoint {
    uint64_t message = 0;
    std::size_t record = 0;
    uint64_t offset = 0;
    uint32_t segment = 0;
    uint32_t rows = 0;
    uint64_t message_bytes = 0;
    std::vector<uint64_t> sample_bytes;  // by entry; entries made later have none
};

struct FitDefinitionPlace {
    uint64_t offset = 0;
    uint32_t size = 0;
    uint32_t first_message_index = 0;
    uint16_t global = 0;
    uint8_t local = 0;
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

    void add_sample(uint32_t entry, uint32_t message_index, const FitValue& value);
    void add_column_key(uint32_t entry, const std::string& key);
    // The bytes the definitions and messages lie in.
    void set_source(std::span<const uint8_t> bytes) { source_ = bytes; }
    void add_definition(const FitDefinition& definition, std::span<const uint8_t> bytes, uint32_t first_message_index);
    // A data message with the entries of its samples in the order they were added (raw standard
    // fields, raw developer fields, decoded fields in canonical order). A record that makes a row
    // gets its row index when the archive is written.
    void add_message(const FitWalkMessage& message, uint32_t segment, std::span<const uint32_t> entries);

    const std::deque<FitArchiveEntry>& entries() const { return entries_; }
    const std::vector<FitMessageShape>& shapes() const { return shapes_; }
    const std::vector<FitDefinitionPlace>& definitions() const { return definition_places_; }
    // Per message: its shape, its distance from the previous message's end, its segment's rise
    // and the values its shape cannot make.
    const std::vector<uint8_t>& record() const { return record_; }
    uint64_t definition_count() const { return definitions_; }
    uint64_t definition_bytes() const { return definition_bytes_; }
    uint64_t message_count() const { return messages_; }
    uint64_t message_bytes() const { return message_bytes_; }
    // A point every few thousand messages, the first after the first messages.
    const std::vector<FitReplayPoint>& replay_points() const { return replay_points_; }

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

    std::span<const uint8_t> source_;
    std::vector<FitDefinitionPlace> definition_places_;
    std::vector<FitMessageShape> shapes_;
    std::unordered_map<std::string, uint32_t> shape_ids_;  // by the shape's bytes
    std::string shape_key_;
    FitMessageShape scratch_;
    int64_t last_shape_[16] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};  // by local message
    std::vector<const FitValue*> kept_scratch_;
    std::vector<uint8_t> record_;
    uint64_t next_offset_ = 0;  // the end of the previous message
    uint32_t segment_ = 0;
    uint32_t rows_ = 0;
    std::vector<FitReplayPoint> replay_points_;
};

// The archive document as a deferred object over the file's bytes, the plan of its decoding,
// the final row index of each row (in decoding order) and the diagnostics object.
json::Value fit_source_archive(std::shared_ptr<const std::vector<uint8_t>> bytes, FitArchivePlan plan,
                               std::vector<uint32_t> row_index, const json::Value& diagnostics);

}  // namespace tillerwise::core::imports::fit
