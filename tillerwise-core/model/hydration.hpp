#pragma once
// The columns a read names, for the decoding of deferred columns before the read, and the
// deferred columns of attached SW2 v4 logs with the decoding of one of their value sources.

#include "base/result.hpp"
#include "model/resident_log.hpp"
#include "sw2_v4/file.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tillerwise::core::model {

// A column as a reader names it.
struct MetricHydrationRef {
    uint64_t log_handle = 0;
    std::string requested_key;
    std::optional<std::string> preferred_key;
};

// A column as the session stores it.
struct ResolvedMetricRef {
    uint64_t log_handle = 0;
    SourceKind source_kind = SourceKind::value;
    std::string key;
};

struct DeferredHydrationResult {
    uint64_t decoded_sources = 0;
    uint64_t decoded_bytes = 0;   // saturating
    uint64_t released_bytes = 0;  // decoded-block cache bytes let go
};

// `head`, the key and a full stop: the message of a value source that does not decode.
std::string sw2_v4_key_message(std::string_view head, std::string_view key);

// `count` elements of `type` copied out of `bytes` (which hold at least that many).
SharedTypedBuffer copy_shared_elements(ScalarType type, std::span<const uint8_t> bytes, std::size_t count);

// The storage that `Sw2V4File::read_source_into` decodes a source's blocks into: each block
// straight into the aligned bytes its column keeps.
struct Sw2V4SourceStorage {
    std::shared_ptr<portable_state::AlignedBytes> values;
    std::shared_ptr<portable_state::AlignedBytes> indexes;
    // Allocates `values` or `indexes` for the block asked.
    sw2_v4::Sw2V4BlockAllocator allocator();
};

// A deferred column's stored source: the second handle on the attached file and the key.
class Sw2V4DeferredSource final : public DeferredColumnSource {
public:
    Sw2V4DeferredSource(std::shared_ptr<const sw2_v4::Sw2V4File> file, std::string key)
        : file_(std::move(file)), key_(std::move(key)) {}
    // Values of the stored element type, i32 indexes when stored.
    Result<StoredColumnBuffers> read_stored_buffers() const override;
    const std::shared_ptr<const sw2_v4::Sw2V4File>& file() const { return file_; }
    const std::string& key() const { return key_; }

private:
    std::shared_ptr<const sw2_v4::Sw2V4File> file_;
    std::string key_;
};

// One value source decoded into the buffers of its column.
struct HydratedSw2V4Column {
    StorageMode storage_mode = StorageMode::dense;
    uint64_t sample_count = 0;
    SharedTypedBuffer values;      // f32
    SharedTypedBuffer indexes;     // i32, piecewise constant only
    SharedTypedBuffer timestamps;  // f64 change times, piecewise constant only
    uint64_t decoded_bytes = 0;
    bool values_stored_f32 = false;  // the values block's scalar type is f32_le
};

// Decodes the value source `key` of a log of `row_count` rows with the log's timestamps.
Result<HydratedSw2V4Column> hydrate_sw2_v4_source_column(const sw2_v4::Sw2V4File& file, std::string_view key,
                                                         uint64_t row_count, std::span<const double> timestamps);

}  // namespace tillerwise::core::model
