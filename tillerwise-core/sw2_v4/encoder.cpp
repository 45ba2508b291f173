/*
 * Writes a parsed columnar log as one SW2 v4 file and reports how each block was stored.
 * build_sources lists the three core columns and then the value sources by key;
 * encode_sw2_v4_columnar_impl places their items as raw or LZ4 blocks in a separate buffer, then
 * builds the file around them. Checksums, identity hash, seal and footer come in that dependency
 * order, because each covers bytes that must already be final. Source and block ids are positions
 * in the `sources` and `blocks` lists, so neither list may be reordered once built. The public
 * entries differ in whether metadata is edited in place and columns are released along the way.
 */
#include "sw2_v4/encoder.hpp"

#include "base/large_buffer.hpp"
#include "base/saturating.hpp"
#include "codec/crc32c.hpp"
#include "codec/hex.hpp"
#include "codec/lz4_block.hpp"
#include "json/portable_binary/portable_binary.hpp"
#include "json/record.hpp"
#include "log_metadata/log_metadata.hpp"
#include "sw2/file_version.hpp"
#include "text/ascii.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#if !defined(__EMSCRIPTEN__) || defined(__EMSCRIPTEN_PTHREADS__)
// Without this macro, as on Emscripten without pthreads, BesideJob has no thread member and its
// work runs inside join().
#define TW_ENCODER_THREADS 1
#include <thread>
#endif


namespace tillerwise::core::sw2_v4 {

namespace {

// The order fixes the ids: these become sources 0, 1 and 2, and later code recognises a core
// column by `sid < 3`.
constexpr std::string_view kCoreKeys[3] = {"timestamp", "latitude", "longitude"};
// The source directory begins directly after the section directory.
constexpr uint64_t kPrefixStart = kSectionDirectoryOffset + kWrittenSectionCount * kEntryLength;  // 928
constexpr std::size_t kThumbnailPoints = 200;

// Only ASCII letters are lowered, so " SOG " becomes "sog" while other letters keep their case.
// The result may be empty, which build_sources refuses.
std::string normalized_key(std::string_view key) {
    std::string out(text::trim_unicode_whitespace(key));
    for (char& c : out) c = text::to_lower_ascii(c);
    return out;
}

// The comparison is exact, so a key must be normalised first to be recognised in another case.
bool is_core_key(std::string_view key) {
    return key == kCoreKeys[0] || key == kCoreKeys[1] || key == kCoreKeys[2];
}

std::string keyed_message(std::string_view head, std::string_view key, std::string_view tail) {
    std::string out(head);
    out.append(key);
    out.append(tail);
    return out;
}

Sw2V4EncodeItem borrowed_item(Sw2V4BlockRole role, Sw2V4ScalarType type, uint64_t count,
                              std::span<const uint8_t> bytes) {
    // The item only points at `bytes`. Their owner has to outlive the item or have `borrowed`
    // reset before it frees them.
    Sw2V4EncodeItem item;
    item.role = role;
    item.scalar_type = type;
    item.value_count = count;
    item.borrowed = bytes;
    return item;
}

Sw2V4EncodeItem owned_item(Sw2V4BlockRole role, Sw2V4ScalarType type, uint64_t count, std::vector<uint8_t> bytes) {
    Sw2V4EncodeItem item;
    item.role = role;
    item.scalar_type = type;
    item.value_count = count;
    item.owned = std::move(bytes);
    item.is_owned = true;
    return item;
}

// A dense source of `rows` values whose one item borrows no bytes yet.
Sw2V4EncodeSource dense_shape(std::string key, Sw2V4ScalarType type, uint64_t rows) {
    Sw2V4EncodeSource s;
    s.key = std::move(key);
    s.scalar_type = type;
    s.row_count = rows;
    s.value_count = rows;
    s.items.push_back(borrowed_item(Sw2V4BlockRole::values, type, rows, {}));
    return s;
}

Result<Sw2V4EncodeSource> dense_source(std::string key, Sw2V4ScalarType type, uint64_t rows,
                                       std::span<const uint8_t> bytes) {
    // Nothing is padded or cut at this stage: 1000 f64 rows must come as exactly 8000 bytes. An
    // absent column therefore fails here as soon as there are rows.
    if (bytes.size() != rows * scalar_width(type)) {
        return err(keyed_message("SW2 v4 dense source ", key, " byte length mismatch."));
    }
    Sw2V4EncodeSource s = dense_shape(std::move(key), type, rows);
    s.items[0].borrowed = bytes;
    return s;
}

// A dense f32 column as changes, when the values and their row indexes take fewer bytes.
Result<bool> convert_to_changes(Sw2V4EncodeSource& source) {
    // Values are compared by their 32 bits, not as numbers. A run of identical NaNs is thus one
    // value, while 0.0 followed by -0.0 is a change. When the result is false the source is left
    // as it was.
    const auto bytes = source.items[0].bytes();
    const uint64_t rows = source.row_count;
    if (rows == 0) return false;
    const uint8_t* p = bytes.data();
    // Row 0 always counts as a change, since it gives the series its first value.
    uint64_t changes = 1;
    uint32_t prev = load_u32_le(p);
    // Past half the rows in changes the column stays dense; with at most 2^31 rows no change
    // index is out of i32 range, so the scan may stop there.
    const bool may_stop = rows <= 2147483648ull;
    for (uint64_t r = 1; r < rows; ++r) {
        const uint32_t v = load_u32_le(p + r * 4);
        if (v != prev) {
            if (r >= 2147483648ull) return err("SW2 v4 change index exceeds i32.");
            ++changes;
            prev = v;
            if (may_stop && 2 * changes >= rows) return false;
        }
    }
    // A change costs 8 bytes and a dense row 4. For 10 rows, 4 changes take 32 bytes against 40
    // and are converted, while 5 take 40 and the column stays dense. The early stop above is the
    // same test divided by four.
    if (8 * changes >= 4 * rows) return false;
    std::vector<uint8_t> values(changes * 4);
    std::vector<uint8_t> indexes(changes * 4);
    uint64_t k = 0;
    // This second pass must find exactly the changes counted above, as the buffers are sized for
    // them. The rows 5, 5, 5, 7, 7, 7, 7 give the values 5, 7 and the indexes 0, 3.
    for (uint64_t r = 0; r < rows; ++r) {
        if (r == 0 || std::memcmp(p + r * 4, p + (r - 1) * 4, 4) != 0) {
            std::memcpy(values.data() + k * 4, p + r * 4, 4);
            const int32_t index = static_cast<int32_t>(r);
            std::memcpy(indexes.data() + k * 4, &index, 4);
            ++k;
        }
    }
    source.storage_mode = Sw2V4StorageMode::change;
    // The flag tells the encoder that the items are copies, so the original dense column can be
    // given back before any block is written.
    source.adaptive_conversion = true;
    source.value_count = changes;
    // The dense item is dropped only after the last read through `p`. Values go in before indexes,
    // and that is also the order of their blocks in the file.
    source.items.clear();
    source.items.push_back(owned_item(Sw2V4BlockRole::values, Sw2V4ScalarType::f32_le, changes, std::move(values)));
    source.items.push_back(owned_item(Sw2V4BlockRole::indexes, Sw2V4ScalarType::i32_le, changes, std::move(indexes)));
    return true;
}

uint64_t floor_percent(uint64_t value, uint8_t percent) {
    // The value is split at 100 so that the multiplication cannot overflow for percentages up to
    // 100. For 65550 at 10 percent this is 655 * 10 + 50 * 10 / 100 = 6555.
    return (value / 100) * percent + (value % 100) * percent / 100;
}

Status<std::string> check_provenance(const sw2::Sw2V4Provenance& p) {
    // The schema and both contracts must match exactly. The source format must hold more than
    // whitespace, and so must each transformation, though the list of transformations may be
    // empty.
    bool ok = p.schema == sw2::kSw2V4ProvenanceSchema && !text::trim_unicode_whitespace(p.source_format).empty() &&
              p.importer_core_contract == sw2::kSw2V4ImporterCoreContract &&
              p.normalization_contract == sw2::kSw2V4NormalizationContract;
    for (const auto& t : p.transformations) ok = ok && !text::trim_unicode_whitespace(t).empty();
    if (!ok) return err("Unsupported or malformed SW2 v4 provenance contract.");
    return unit;
}

// Where the writer puts one block.
struct PlacedBlock {
    uint32_t source_id = 0;
    // Points into the source's item list, which must not grow while blocks exist. Role, type and
    // count stay readable through it after the item's bytes have been released.
    const Sw2V4EncodeItem* item = nullptr;
    Sw2V4StorageMode storage_mode = Sw2V4StorageMode::dense;
    Sw2V4Codec codec = Sw2V4Codec::raw;
    std::string_view reason;
    // Counted from the start of the data section while the blocks are made, and from the start of
    // the file once the section's place is known.
    uint64_t offset = 0;
    uint64_t stored_length = 0;
    // Kept here because the item's own bytes may be gone by the time the directory, the identity
    // hash and the report need their length.
    uint64_t logical_length = 0;
    // Covers the stored bytes: the compressed ones for LZ4, the logical ones with their zero
    // padding for raw.
    uint32_t checksum = 0;
};

// An uninitialised buffer for one LZ4 attempt.
struct Lz4Scratch {
    std::unique_ptr<uint8_t[]> data;
    std::size_t capacity = 0;

    uint8_t* reserve(std::size_t size) {
        // Growing replaces the buffer without keeping its contents, so a pointer from an earlier
        // call is no longer valid afterwards.
        if (!data || capacity < size) {
            data.reset(new uint8_t[size]);
            capacity = size;
            advise_huge_pages(data.get(), size);
        }
        return data.get();
    }
};

// The codec decision of choose_sw2_v4_block_codec. An LZ4 attempt compresses into the
// `reserve(bound)` buffer; an accepted block is left there with its length in `compressed_size`.
template <typename Reserve>
Sw2V4Codec decide_codec(std::span<const uint8_t> logical, const Sw2V4WritePolicy& policy, bool force_raw,
                        Reserve&& reserve, std::string_view& reason, std::size_t& compressed_size) {
    // The tests run in order of precedence, and the first that applies gives the reason. A forced
    // raw block is reported as such even if it is also below the size threshold.
    if (force_raw) {
        reason = kReasonOpenCritical;
    } else if (policy.compressed_codec == Sw2V4Codec::raw) {
        reason = kReasonRawProfile;
    } else if (logical.size() < policy.minimum_block_bytes) {
        reason = kReasonBelowThreshold;
    } else {
        const std::size_t bound = codec::lz4_compress_bound(logical.size());
        uint8_t* dst = reserve(bound);
        const std::size_t size = *codec::lz4_compress_block_into(logical.data(), logical.size(), {dst, bound});
        // The saving must be strictly greater than the asked share. For 100000 logical bytes at 10
        // percent, 89999 compressed bytes are accepted and 90000 are refused; at 100 percent
        // nothing is accepted. `compressed_size` is set on acceptance alone.
        if (size + floor_percent(logical.size(), policy.minimum_savings_percent) < logical.size()) {
            reason = kReasonCompressed;
            compressed_size = size;
            return Sw2V4Codec::lz4;
        }
        reason = kReasonInsufficientSavings;
    }
    return Sw2V4Codec::raw;
}

// Bytes hashed and checksummed together, a cache-sized piece at a time.
constexpr std::size_t kTile = 65536;

// Metadata from which on the logical identity is hashed on a thread of its own.
constexpr uint64_t kIdentityBesideBytes = uint64_t{16} << 20;

// Work run on a thread of its own where there are threads and `beside` asks for one, else (or
// when no thread starts) by join(), which throws what the work threw. A job not joined is waited
// for when destroyed.
class BesideJob {
public:
    // If the thread cannot be started the exception is swallowed on purpose: `done_` is still
    // false, so join() does the work on the caller's thread.
    BesideJob(std::function<void()> work, bool beside) : work_(std::move(work)) {
#ifdef TW_ENCODER_THREADS
        if (beside) {
            try {
                thread_ = std::thread([this] { run(); });
            } catch (...) {
            }
        }
#else
        (void)beside;
#endif
    }
    // Waiting here keeps the thread from outliving what the work refers to when the caller returns
    // early. Work that never started is not run, and a failure nobody joined for is dropped.
    ~BesideJob() {
#ifdef TW_ENCODER_THREADS
        if (thread_.joinable()) thread_.join();
#endif
    }
    BesideJob(const BesideJob&) = delete;
    BesideJob& operator=(const BesideJob&) = delete;

    void join() {
#ifdef TW_ENCODER_THREADS
        if (thread_.joinable()) thread_.join();
#endif
        // `done_` and `failure_` are plain members because they are read only after the thread has
        // been joined.
        if (!done_) run();
        // The exception is taken out as it is thrown, so a second join() does not throw it again.
        if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    }

private:
    void run() {
        // Set before the work runs, so that work which throws is not run a second time by join().
        done_ = true;
        try {
            work_();
        } catch (...) {
            failure_ = std::current_exception();
        }
    }

    std::function<void()> work_;
    bool done_ = false;
    std::exception_ptr failure_;
#ifdef TW_ENCODER_THREADS
    std::thread thread_;
#endif
};

// memcpy lets the target lie at any alignment, and the value is written in the machine's own byte
// order.
void put_u32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void put_u64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

}  // namespace

// Under this policy a block below 65536 bytes stays raw and LZ4 must save more than 10 percent.
// The encoder does not act on the decoded cache budget (134217728 bytes, 128 MiB); it only carries
// it into the report with the policy.
Sw2V4WritePolicy Sw2V4WritePolicy::speed_first(Sw2V4Codec codec) {
    Sw2V4WritePolicy p;
    p.schema = std::string(kWritePolicySchema);
    p.id = "speed-first";
    p.compressed_codec = codec;
    p.minimum_block_bytes = 65536;
    p.minimum_savings_percent = 10;
    p.small_change_raw_bytes = 65536;
    p.adaptive_dense_change = true;
    p.decoded_cache_budget_bytes = 134217728;
    return p;
}

// The raw codec alone rules out compression. The largest possible block minimum and the 100
// percent saving agree with it. Dense columns also stay dense, since adaptive conversion is off.
Sw2V4WritePolicy Sw2V4WritePolicy::raw_all() {
    Sw2V4WritePolicy p;
    p.schema = std::string(kWritePolicySchema);
    p.id = "raw-all";
    p.compressed_codec = Sw2V4Codec::raw;
    p.minimum_block_bytes = UINT64_MAX;
    p.minimum_savings_percent = 100;
    p.small_change_raw_bytes = 65536;
    p.adaptive_dense_change = false;
    p.decoded_cache_budget_bytes = 134217728;
    return p;
}

namespace {

// A dense column that `columnar` names with no bytes, read through `read` to decide whether it is
// stored as changes: its source keeps the converted changes, else it is read again when its
// blocks are written.
Result<Sw2V4EncodeSource> deferred_dense_source(std::string key, const sw2::Sw2ValueColumnBytes& column, uint64_t rows,
                                                bool adaptive_dense_change, const Sw2V4DenseColumnReader& read) {
    Sw2V4EncodeSource s;
    if (adaptive_dense_change) {
        // The reader is asked with the column's key as the caller spelled it, while the source
        // itself carries the normalised key.
        auto bytes = read(column.key);
        if (!bytes) return Err{std::move(bytes).error()};
        auto dense = dense_source(std::move(key), Sw2V4ScalarType::f32_le, rows, *bytes);
        if (!dense) return Err{std::move(dense).error()};
        s = std::move(dense).value();
        auto converted = convert_to_changes(s);
        if (!converted) return Err{std::move(converted).error()};
        // The bytes just read die with this function. That does no harm to a converted source,
        // because its values and indexes are copies of its own.
        if (*converted) return s;
    } else {
        // Without adaptive conversion there is nothing to decide, so the column is not read until
        // its block is written.
        s = dense_shape(std::move(key), Sw2V4ScalarType::f32_le, rows);
    }
    // The view pointed into the local buffer, which is about to be freed. The non-empty
    // `deferred_key` set next is what marks the source as still to be read; it cannot be empty, as
    // empty keys were refused earlier.
    s.items[0].borrowed = {};
    s.deferred_key = column.key;
    return s;
}

// An item's logical length: a deferred column's is its rows'.
uint64_t logical_length_of(const Sw2V4EncodeSource& source, const Sw2V4EncodeItem& item) {
    // This lets the data buffer be sized before a deferred column is read: 1000 f32 rows count as
    // 4000 bytes although the item is still empty.
    return source.deferred_key.empty() ? item.bytes().size() : source.row_count * scalar_width(source.scalar_type);
}

// Refuses bad keys first, then builds the core sources and the value sources. Apart from converted
// columns the items borrow from `columnar`, which must therefore stay unchanged and alive while
// the sources are in use.
Result<std::vector<Sw2V4EncodeSource>> build_sources(const sw2::Sw2ParsedColumnar& columnar, bool adaptive_dense_change,
                                                     const Sw2V4DenseColumnReader& read) {
    const uint64_t rows = columnar.row_count;
    // Keys; a value key may not repeat a core key (the reader refuses duplicate keys).
    std::vector<std::pair<std::string, const sw2::Sw2ValueColumnBytes*>> dense;
    std::vector<std::pair<std::string, const sw2::Sw2ChangeSeriesBytes*>> changes;
    std::set<std::string, std::less<>> dense_keys;
    for (const auto& column : columnar.value_columns) {
        std::string key = normalized_key(column.key);
        // Duplicates are judged after normalising, so "SOG" and " sog" in one log are refused. The
        // same goes for a column that calls itself "latitude".
        if (key.empty() || is_core_key(key) || !dense_keys.insert(key).second) {
            return err(keyed_message("SW2 v4 duplicate or empty dense source ", key, "."));
        }
        dense.emplace_back(std::move(key), &column);
    }
    std::set<std::string, std::less<>> change_keys;
    for (const auto& series : columnar.change_series) {
        std::string key = normalized_key(series.key);
        // The dense keys are checked as well, since one key cannot be stored both as a dense
        // column and as changes.
        if (key.empty() || is_core_key(key) || dense_keys.count(key) != 0 || !change_keys.insert(key).second) {
            return err(keyed_message("SW2 v4 duplicate or empty change source ", key, "."));
        }
        changes.emplace_back(std::move(key), &series);
    }
    // Sorting makes the file's layout independent of the order in which the caller listed the
    // columns.
    std::sort(dense.begin(), dense.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::sort(changes.begin(), changes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    std::vector<Sw2V4EncodeSource> core;
    const std::vector<uint8_t>* core_bytes[3] = {&columnar.core_columns.ts, &columnar.core_columns.lat,
                                                 &columnar.core_columns.lon};
    // Core columns are stored dense as f64. They are neither converted to changes nor deferred, so
    // their bytes must be present even when a reader is given.
    for (std::size_t i = 0; i < 3; ++i) {
        auto s = dense_source(std::string(kCoreKeys[i]), Sw2V4ScalarType::f64_le, rows, *core_bytes[i]);
        if (!s) return Err{std::move(s).error()};
        core.push_back(std::move(s).value());
    }
    std::vector<Sw2V4EncodeSource> values;
    values.reserve(dense.size() + changes.size());
    for (auto& [key, column] : dense) {
        // An empty column is deferred only if there is a reader to fetch it. Without one it goes
        // on to dense_source, which refuses it for its length.
        if (read && column->bytes.empty() && rows > 0) {
            auto s = deferred_dense_source(key, *column, rows, adaptive_dense_change, read);
            if (!s) return Err{std::move(s).error()};
            values.push_back(std::move(s).value());
            continue;
        }
        // The column's declared type is not consulted here: its bytes must already be f32, 4 per
        // row.
        auto s = dense_source(key, Sw2V4ScalarType::f32_le, rows, column->bytes);
        if (!s) return Err{std::move(s).error()};
        if (adaptive_dense_change) {
            if (auto converted = convert_to_changes(*s); !converted) return Err{std::move(converted).error()};
        }
        values.push_back(std::move(s).value());
    }
    for (auto& [key, series] : changes) {
        // Bytes beyond the last whole pair of value and index are ignored. The series' times are
        // not turned into an item, so they do not reach the file.
        const uint64_t n = std::min(series->val_bytes.size() / 4, series->idx_bytes.size() / 4);
        // Starting at -1 lets row 0 be the first index. With 10 rows, the indexes 0, 3, 9 pass,
        // while 0, 3, 3 and 0, 10 are refused. An empty series passes and gives two empty blocks.
        int64_t previous = -1;
        for (uint64_t k = 0; k < n; ++k) {
            int32_t index;
            std::memcpy(&index, series->idx_bytes.data() + k * 4, 4);
            if (index < 0 || static_cast<uint64_t>(index) >= rows || index <= previous) {
                return err("SW2 v4 change indexes are not strictly increasing/in-range.");
            }
            previous = index;
        }
        Sw2V4EncodeSource s;
        s.key = key;
        s.storage_mode = Sw2V4StorageMode::change;
        s.scalar_type = Sw2V4ScalarType::f32_le;
        s.row_count = rows;
        s.value_count = n;
        s.items.push_back(borrowed_item(Sw2V4BlockRole::values, Sw2V4ScalarType::f32_le, n,
                                        std::span<const uint8_t>(series->val_bytes).first(n * 4)));
        s.items.push_back(borrowed_item(Sw2V4BlockRole::indexes, Sw2V4ScalarType::i32_le, n,
                                        std::span<const uint8_t>(series->idx_bytes).first(n * 4)));
        values.push_back(std::move(s));
    }
    // Dense and change sources are merged into a single key order. Keys are unique by now, so no
    // two compare equal.
    std::stable_sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    // The value sources go after the core ones, which keeps ids 0 to 2 for the core columns.
    for (auto& v : values) core.push_back(std::move(v));
    return core;
}

}  // namespace

Result<std::vector<Sw2V4EncodeSource>> build_sw2_v4_sources(const sw2::Sw2ParsedColumnar& columnar,
                                                            bool adaptive_dense_change) {
    // With no reader, a dense column without bytes is an error as soon as the log has rows.
    return build_sources(columnar, adaptive_dense_change, {});
}

void hash_sw2_v4_logical_source(codec::Blake3& hasher, const Sw2V4EncodeSource& source) {
    // The order is part of the hash: the source's fields first, then its items as listed. The
    // items must hold their bytes, so a deferred or released source cannot be hashed this way.
    hash_sw2_v4_source_fields(hasher, source.key, source.storage_mode, source.scalar_type, source.row_count,
                              source.value_count);
    for (const auto& item : source.items) {
        hash_sw2_v4_item(hasher, item.role, item.scalar_type, item.value_count, item.bytes());
    }
}

bool is_sw2_v4_open_critical_key(std::string_view key, const Sw2V4WritePolicy& policy) {
    if (is_core_key(key)) return true;
    // Only the key is lowered, so the policy's startup keys must themselves be in lower case to
    // match.
    std::string lowered(key);
    for (char& c : lowered) c = text::to_lower_ascii(c);
    return policy.startup_raw_keys.count(lowered) != 0;
}

Sw2V4CodecChoice choose_sw2_v4_block_codec(std::span<const uint8_t> logical, const Sw2V4WritePolicy& policy,
                                           bool force_raw) {
    Sw2V4CodecChoice choice;
    Lz4Scratch scratch;
    std::size_t size = 0;
    const auto reserve = [&scratch](std::size_t bound) { return scratch.reserve(bound); };
    choice.codec = decide_codec(logical, policy, force_raw, reserve, choice.reason, size);
    // The scratch buffer is as large as the LZ4 bound, so just the bytes really produced are
    // copied out. For a raw choice `compressed` stays empty. The file encoder skips this copy by
    // compressing straight into place.
    if (choice.codec == Sw2V4Codec::lz4) choice.compressed.assign(scratch.data.get(), scratch.data.get() + size);
    return choice;
}

void set_normalized_boat_number(json::Value& metadata) {
    // Setting a member needs an object, so null becomes an empty one and an ordered object is
    // turned into a sorted one, which loses its original member order.
    if (metadata.is_null()) metadata = json::Value::object();
    if (metadata.kind() == json::Value::Kind::ordered_object) metadata = std::move(metadata).to_sorted_object();
    const auto number = log_metadata::normalize_log_metadata(metadata).boat_number;
    // The member is written even when no number was found, then as null, so stored metadata has
    // "boatNumber" in every case.
    metadata.set("boatNumber", number ? json::Value::signed_integer(*number) : json::Value());
}

std::string blake3_hex(const codec::Blake3Digest& digest) { return codec::to_hex(digest); }

sw2::Sw2V4Provenance canonical_columnar_provenance() {
    // No transformations, hashes or parent are filled in; legacy_sw2_provenance starts from this
    // and adds them.
    sw2::Sw2V4Provenance p;
    p.schema = std::string(sw2::kSw2V4ProvenanceSchema);
    p.source_format = std::string(sw2::kSw2SourceFormatCanonicalColumnar);
    p.importer_core_contract = std::string(sw2::kSw2V4ImporterCoreContract);
    p.normalization_contract = std::string(sw2::kSw2V4NormalizationContract);
    return p;
}

Result<Sw2V4LegacyProvenance> legacy_sw2_provenance(std::span<const uint8_t> bytes) {
    auto version = sw2::sw2_file_version(bytes);
    if (!version) return Err{std::move(version).error()};
    // Bytes whose version cannot be read have already failed above. A version 4 file is refused
    // because this provenance describes a conversion from an older one.
    if (*version == 4) return err("SW2 v4 legacy provenance requires a version 1-3 source.");
    Sw2V4LegacyProvenance out;
    out.source_blake3 = blake3_hex(codec::blake3(bytes));
    out.version = *version;
    out.provenance = canonical_columnar_provenance();
    // A version 2 file gives "sw2-v2". The one hash over the whole input serves both as the
    // source's content hash and as the parent's.
    out.provenance.source_format = "sw2-v" + std::to_string(*version);
    out.provenance.transformations = {std::string(sw2::kSw2LegacyColumnarDecodeTransformation)};
    out.provenance.source_content_blake3 = out.source_blake3;
    out.provenance.parent_sw2_blake3 = out.source_blake3;
    out.provenance.parent_sw2_version = *version;
    return out;
}

namespace {

// The members of the metadata that the stored form sets: the normalised boat number and the
// thumbnail keys.
constexpr std::string_view kStoredMetadataEditKeys[] = {"boatNumber",         "thumbnailSchemaVersion",
                                                        "thumbnailAlgorithm", "thumbnailMaxPoints",
                                                        "thumbnailPointCount", "thumbnailPoints",
                                                        "thumbnailLatLon"};

// The metadata's stored form: the normalised boat number and the thumbnail keys set.
void edit_stored_metadata(json::Value& meta, const sw2::LibraryThumbnailPayload& thumbnail, std::string_view lat_lon) {
    // Any key changed here must also be in kStoredMetadataEditKeys, because an edit in place is
    // undone for those keys alone.
    set_normalized_boat_number(meta);
    sw2::write_thumbnail_metadata_keys(meta, thumbnail, lat_lon);
}

// The columns' bytes given back once their blocks are written.
void release_columns(sw2::Sw2ParsedColumnar& columnar, std::vector<Sw2V4EncodeSource>& sources) {
    // The views are dropped before the columns they point into are freed. The items themselves
    // stay in the lists, since the directory and the report still read their role, type and count.
    for (auto& s : sources) {
        for (auto& item : s.items) {
            std::vector<uint8_t>().swap(item.owned);
            item.borrowed = {};
        }
    }
    std::vector<uint8_t>().swap(columnar.core_columns.ts);
    std::vector<uint8_t>().swap(columnar.core_columns.lat);
    std::vector<uint8_t>().swap(columnar.core_columns.lon);
    // This drops the columns' keys too. The sources carry copies of their keys, so nothing later
    // depends on the originals.
    std::vector<sw2::Sw2ValueColumnBytes>().swap(columnar.value_columns);
    std::vector<sw2::Sw2ChangeSeriesBytes>().swap(columnar.change_series);
    release_free_heap();
}

// A buffer given back to the system: its whole pages first, so that the memory is returned even
// where the allocator keeps the freed block in its heap.
void give_back(std::vector<uint8_t>& bytes) {
    discard_pages(bytes.data(), bytes.size());
    std::vector<uint8_t>().swap(bytes);
}

// The buffers of `columnar` that each source was made of (by the sources' order), so that each is
// given back as soon as its blocks are written.
struct SourceColumns {
    std::vector<uint8_t>* values = nullptr;
    sw2::Sw2ChangeSeriesBytes* series = nullptr;
};

std::vector<SourceColumns> source_columns(sw2::Sw2ParsedColumnar& columnar,
                                          const std::vector<Sw2V4EncodeSource>& sources) {
    // Sources are sorted by key and `columnar` is not, so the buffers are matched by normalised
    // key through a sorted list. The pointers lead into the vectors of `columnar`, which must not
    // grow or shrink while they are held.
    std::vector<std::pair<std::string, SourceColumns>> by_key;
    by_key.reserve(columnar.value_columns.size() + columnar.change_series.size());
    for (auto& column : columnar.value_columns) by_key.push_back({normalized_key(column.key), {&column.bytes, nullptr}});
    for (auto& series : columnar.change_series) by_key.push_back({normalized_key(series.key), {nullptr, &series}});
    std::sort(by_key.begin(), by_key.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<SourceColumns> out(sources.size());
    std::vector<uint8_t>* core[3] = {&columnar.core_columns.ts, &columnar.core_columns.lat, &columnar.core_columns.lon};
    for (std::size_t sid = 0; sid < sources.size(); ++sid) {
        if (sid < 3) {
            out[sid].values = core[sid];
            continue;
        }
        const auto it = std::lower_bound(by_key.begin(), by_key.end(), sources[sid].key,
                                         [](const auto& a, const std::string& key) { return a.first < key; });
        // A source without a match keeps null pointers, which give_back_source skips.
        if (it != by_key.end() && it->first == sources[sid].key) out[sid] = it->second;
    }
    return out;
}

void give_back_source(Sw2V4EncodeSource& source, SourceColumns& columns) {
    for (auto& item : source.items) {
        give_back(item.owned);
        item.borrowed = {};
    }
    if (columns.values != nullptr) give_back(*columns.values);
    if (columns.series != nullptr) {
        give_back(columns.series->val_bytes);
        give_back(columns.series->idx_bytes);
        give_back(columns.series->ts_bytes);
    }
    // Clearing the pointers makes a second call for the same source leave the columns alone.
    columns = {};
}

// The encode; `editable` is `columnar.meta` when the caller lets the metadata be edited in place
// for the stored form (and put back as it was afterwards), null when a copy is to be edited.
// `consumed` is `columnar` when its columns may be released once their blocks are written, before
// the metadata is.
Result<Sw2V4EncodeOutput> encode_sw2_v4_columnar_impl(const sw2::Sw2ParsedColumnar& columnar, json::Value* editable,
                                                      const Sw2V4WritePolicy& policy,
                                                      const sw2::Sw2V4Provenance& provenance,
                                                      sw2::Sw2ParsedColumnar* consumed = nullptr,
                                                      const Sw2V4DenseColumnReader& read = {}) {
    if (policy.schema != kWritePolicySchema) return err("Unsupported SW2 v4 policy schema.");
    if (auto s = check_provenance(provenance); !s) return Err{std::move(s).error()};
    // A file the reader could never open is refused here rather than written.
    if (columnar.row_count < 1 || columnar.row_count > kMaxRowCount) return err("SW2 v4 row count mismatch.");

    // Thumbnail and provenance bytes.
    const sw2::Sw2ThumbData thumb = sw2::build_sw2_thumb_data_from_core(columnar, kThumbnailPoints);
    // The thumbnail was taken from the core columns just above, while they still have their bytes;
    // with `consumed` they are released further down.
    Sw2V4EncodeOutput out;
    out.thumbnail = sw2::library_thumbnail_payload_from_points(thumb.points, kThumbnailPoints);
    // A failed encode is reported only after the metadata has been written. Until then the
    // provenance counts as zero bytes in the layout.
    auto prov_bytes = json::portable_binary::encode_canonical_value(json::encode_value(provenance));

    auto built = build_sources(columnar, policy.adaptive_dense_change, read);
    if (!built) return Err{std::move(built).error()};
    std::vector<Sw2V4EncodeSource>& sources = *built;

    // Prefix layout.
    std::string key_strings;
    // Keys are stored back to back without separators, so each needs its offset and length. The
    // core keys take (0, 9), (9, 8) and (17, 9), and the first value key starts at 26.
    std::vector<std::pair<uint32_t, uint32_t>> key_ranges;
    uint64_t block_count = 0;
    for (const auto& s : sources) {
        key_ranges.emplace_back(static_cast<uint32_t>(key_strings.size()), static_cast<uint32_t>(s.key.size()));
        key_strings += s.key;
        block_count += s.items.size();
    }
    // kNoBlock is the mark for an absent block, so real ids must stay below it.
    if (block_count >= kNoBlock) return err("SW2 v4 block id overflow.");
    // Directories and keys follow one another without gaps. With 5 sources, one of them stored as
    // changes, the source directory takes 5 * 96 bytes from 928 to 1408, and the 6 blocks' entries
    // take 576 bytes up to 1984, where the keys start.
    const uint64_t source_dir_offset = kPrefixStart;
    const uint64_t source_dir_length = sources.size() * kEntryLength;
    const uint64_t block_dir_offset = source_dir_offset + source_dir_length;
    const uint64_t block_dir_length = block_count * kEntryLength;
    const uint64_t keys_offset = block_dir_offset + block_dir_length;
    const uint64_t meta_offset = keys_offset + key_strings.size();

    // The metadata in its stored form (edited in place and put back afterwards, or a copy).
    json::Value copied;
    json::Value* meta = nullptr;
    std::vector<std::pair<std::string_view, std::optional<json::Value>>> saved;
    // Only a plain object can be restored member by member. Null or an ordered object would change
    // its kind during the edit, so those are copied.
    if (editable != nullptr && editable->kind() == json::Value::Kind::object) {
        for (const std::string_view key : kStoredMetadataEditKeys) {
            // The old values are copied before the edit. nullopt records that a key was absent and
            // must be erased afterwards, not set to null.
            const json::Value* v = editable->find(key);
            saved.emplace_back(key, v != nullptr ? std::optional<json::Value>(*v) : std::nullopt);
        }
        meta = editable;
    } else {
        copied = columnar.meta;
        meta = &copied;
    }
    edit_stored_metadata(*meta, out.thumbnail, thumb.lat_lon);
    const auto put_back = [&] {
        // When a copy was edited the caller's metadata was not touched, so there is nothing to
        // restore.
        if (meta != editable) return;
        json::Members& members = editable->members();
        for (auto& entry : saved) {
            const std::string_view key = entry.first;
            if (entry.second) {
                editable->set(std::string(key), std::move(*entry.second));
            } else {
                members.erase(std::remove_if(members.begin(), members.end(),
                                             [key](const json::Member& m) { return m.first == key; }),
                              members.end());
            }
        }
        // The function is called once in the normal course and again by the guard below. An empty
        // list turns the second call into a no-op, so values already moved out are not written
        // back.
        saved.clear();
    };
    struct PutBack {
        const decltype(put_back)& f;
        // From here on each return, including the error ones, gives the caller its metadata back.
        ~PutBack() { f(); }
    } put_back_on_return{put_back};

    // The metadata's room is its encoded length (exact unless an object repeats a key), so the
    // data section's layout is known before the metadata is written: the blocks are made first
    // and the columns can be given back before the metadata is written into its room.
    const uint64_t meta_bound = json::portable_binary::encoded_size_bound(*meta);
    const uint64_t prov_size = prov_bytes ? prov_bytes->size() : 0;
    // The sums are checked for overflow before anything is allocated or written from them.
    uint64_t bound_end = 0;
    if (meta_offset > SIZE_MAX || __builtin_add_overflow(meta_offset, meta_bound, &bound_end) ||
        __builtin_add_overflow(bound_end, prov_size, &bound_end)) {
        return err("SW2 v4 prefix length overflow.");
    }
    auto bound_data_start = align_up(bound_end, kDataAlignment);
    if (!bound_data_start) {
        return Err{std::move(bound_data_start).error()};
    }
    if (*bound_data_start > SIZE_MAX - kMaxLogicalLength * 2) return err("SW2 v4 data offset overflow.");
    // The data section is built first in a buffer of its own (its pages written only as the
    // blocks fill them), laid out from the section's start: its blocks' offsets do not depend on
    // where it starts, a multiple of the data alignment.
    static_assert(kDataAlignment % kBlockAlignment == 0);
    // Worst case for the whole section. A raw block rounds up by less than kBlockAlignment, an LZ4
    // attempt needs its full bound even if it is refused, and the gap before a block is shorter
    // than one alignment. A block's writes therefore stay inside the buffer. The addition
    // saturates, so an overflow cannot wrap to a small size.
    uint64_t data_most = 0;
    for (const auto& s : sources) {
        for (const auto& item : s.items) {
            const uint64_t n = logical_length_of(s, item);
            if (n > kMaxLogicalLength) return err(keyed_message("SW2 v4 block of source ", s.key, " exceeds 512 MiB."));
            const uint64_t stored = std::max<uint64_t>(codec::lz4_compress_bound(n), n + kBlockAlignment);
            data_most = saturating_add<uint64_t>(data_most, stored + kBlockAlignment);
        }
    }
    if (data_most > SIZE_MAX) return err("SW2 v4 file length overflow.");
    struct DataBuffer {
        std::size_t size;
        uint8_t* p;
        // `size` is declared before `p` because the allocation uses it. It is at least 1, so that
        // zero bytes are not asked for.
        explicit DataBuffer(std::size_t n) : size(std::max<std::size_t>(n, 1)), p(static_cast<uint8_t*>(allocate_large_buffer(size))) {}
        ~DataBuffer() { release(); }
        // Can be called early to free the buffer before the metadata is written; the destructor
        // then finds a null pointer and does nothing.
        void release() {
            if (p != nullptr) deallocate_large_buffer(p, size);
            p = nullptr;
        }
        DataBuffer(const DataBuffer&) = delete;
        DataBuffer& operator=(const DataBuffer&) = delete;
    } data(static_cast<std::size_t>(data_most));
    advise_huge_pages(data.p, data.size);

    // With `consumed`, each source's columns go back to the system once its blocks are written
    // (a dense column stored as changes at once: its changes are copies).
    std::vector<SourceColumns> columns_of;
    // `columns_of` stays empty without `consumed`, so it may be indexed only where `consumed` is
    // set.
    if (consumed != nullptr) {
        columns_of = source_columns(*consumed, sources);
        for (uint32_t sid = 0; sid < sources.size(); ++sid) {
            // The converted values and indexes are copies, so the original column has no reader
            // left. The pointer is cleared so that it is not given back again after its blocks are
            // written.
            if (sources[sid].adaptive_conversion && columns_of[sid].values != nullptr) {
                give_back(*columns_of[sid].values);
                columns_of[sid].values = nullptr;
            }
        }
    }

    // Blocks in file order: codec, place and checksum.
    std::vector<PlacedBlock> blocks;
    blocks.reserve(static_cast<std::size_t>(block_count));
    // The values block's id, then that of the indexes block, which stays empty for a dense source.
    std::vector<std::pair<uint32_t, std::optional<uint32_t>>> block_ids(sources.size());
    uint64_t cursor = 0;  // in the data section
    bool any_lz4 = false;
    // A deferred column's bytes, read when its blocks are written.
    std::vector<uint8_t> deferred;
    for (uint32_t sid = 0; sid < sources.size(); ++sid) {
        if (!sources[sid].deferred_key.empty()) {
            // If adaptive conversion already looked at this column, this is the second read of it;
            // keeping it since then would have cost memory.
            auto bytes = read(sources[sid].deferred_key);
            if (!bytes) return Err{std::move(bytes).error()};
            deferred = std::move(bytes).value();
            // The buffer was sized for rows * 4 bytes and the item's count is already fixed, so a
            // read of another length cannot be accepted.
            if (deferred.size() != logical_length_of(sources[sid], sources[sid].items[0])) {
                return err(keyed_message("SW2 v4 dense source ", sources[sid].key, " byte length mismatch."));
            }
            sources[sid].items[0].borrowed = deferred;
        }
        const auto& s = sources[sid];
        uint64_t logical_total = 0;
        for (const auto& item : s.items) logical_total = saturating_add<uint64_t>(logical_total, item.bytes().size());
        // The limit applies to values and indexes together, so both blocks are forced alike. Under
        // speed-first, 8000 changes (64000 bytes) are forced raw. 8193 changes (65544 bytes) are
        // not forced, but each block of 32772 bytes is below the minimum size and still raw; LZ4
        // is first tried at 16384 changes.
        const bool force_raw = is_sw2_v4_open_critical_key(s.key, policy) ||
                               (s.storage_mode == Sw2V4StorageMode::change && logical_total <= policy.small_change_raw_bytes);
        for (const auto& item : s.items) {
            const std::span<const uint8_t> logical = item.bytes();
            if (logical.size() > kMaxLogicalLength) {
                return err(keyed_message("SW2 v4 block of source ", s.key, " exceeds 512 MiB."));
            }
            PlacedBlock b;
            b.source_id = sid;
            b.item = &item;
            b.storage_mode = s.storage_mode;
            b.logical_length = logical.size();
            auto offset = align_up(cursor, kBlockAlignment);
            if (!offset) {
                return Err{std::move(offset).error()};
            }
            b.offset = *offset;
            // An LZ4 attempt compresses directly into the block's final place, so an accepted
            // block needs no copy. A refused one is simply overwritten with the logical bytes.
            uint8_t* dst = data.p + b.offset;
            // The gap before the block is zeros.
            std::memset(data.p + cursor, 0, static_cast<std::size_t>(b.offset - cursor));
            const auto place = [dst](std::size_t) { return dst; };
            std::size_t compressed_size = 0;
            b.codec = decide_codec(logical, policy, force_raw, place, b.reason, compressed_size);
            if (b.codec == Sw2V4Codec::lz4) {
                any_lz4 = true;
                // An LZ4 block's stored length and checksum cover exactly the compressed bytes.
                // Zeros that follow it belong to the gap before the next block.
                b.stored_length = compressed_size;
                b.checksum = codec::crc32c(dst, compressed_size);
            } else {
                auto padded = align_up(logical.size(), kBlockAlignment);
                if (!padded) {
                    return Err{std::move(padded).error()};
                }
                // A raw block's stored length includes its padding, so the checksum has to include
                // it too.
                b.stored_length = *padded;
                const std::size_t stored = static_cast<std::size_t>(b.stored_length);
                // A rejected LZ4 attempt may have written past the logical bytes.
                std::memset(dst + logical.size(), 0, stored - logical.size());
                uint32_t crc = 0;
                // Checksum and copy share each 64 KiB piece, so the second pass finds the bytes in
                // the cache. An empty block skips the loop and is stored with length 0.
                for (std::size_t at = 0; at < logical.size(); at += kTile) {
                    const std::size_t n = std::min(kTile, logical.size() - at);
                    std::memcpy(dst + at, logical.data() + at, n);
                    crc = codec::crc32c_update(crc, logical.data() + at, n);
                }
                // Zero padding continues the CRC of the logical bytes.
                static constexpr uint8_t zeros[kBlockAlignment] = {};
                b.checksum = codec::crc32c_update(crc, zeros, static_cast<std::size_t>(b.stored_length - logical.size()));
            }
            // After an LZ4 block the cursor may be unaligned; the next block's align_up and memset
            // deal with that.
            cursor = b.offset + b.stored_length;
            const uint32_t id = static_cast<uint32_t>(blocks.size());
            // build_sources makes items of two roles only, so anything that is not values is an
            // indexes block.
            if (item.role == Sw2V4BlockRole::values) {
                block_ids[sid].first = id;
            } else {
                block_ids[sid].second = id;
            }
            blocks.push_back(std::move(b));
        }
        // This has to wait until both of a source's blocks are placed. It empties the items but
        // leaves them in the list, so the pointers held in `blocks` stay valid.
        if (consumed != nullptr) give_back_source(sources[sid], columns_of[sid]);
        if (!s.deferred_key.empty()) {
            // The view goes before the buffer it points into.
            sources[sid].items[0].borrowed = {};
            give_back(deferred);
        }
    }
    // Remembered because the identity hash can no longer read the items' bytes after this and must
    // go back to the stored blocks.
    const bool released = consumed != nullptr;
    if (released) release_columns(*consumed, sources);

    // The prefix up to the metadata, and the metadata's room (zeroed, its fresh pages faulted in
    // beside); the data section after the room; the metadata into the room, then the provenance.
    std::vector<uint8_t> file;
    // The whole file's length at most: the buffer never moves once the metadata is in it.
    const uint64_t file_most = *bound_data_start + (cursor + kBlockAlignment - 1) / kBlockAlignment * kBlockAlignment +
                               kFooterLength;
    if (file_most > SIZE_MAX) {
        return err("SW2 v4 file length overflow.");
    }
    // With the full capacity reserved, later resizes do not move the buffer. The pointers into it
    // and the hashing thread depend on that.
    file.reserve(static_cast<std::size_t>(file_most));
    advise_huge_pages(file.data(), file.capacity());
    // Small pages for the data section where the metadata outweighs it (the finished file is then
    // the peak, which the copy should not raise), and only in a buffer with a mapping of its own
    // (the allocator maps blocks this large whatever its threshold), so that the advice never
    // stays behind on the heap.
    constexpr uint64_t kOwnMappingBytes = uint64_t{32} << 20;
    if (file_most >= kOwnMappingBytes && cursor < meta_bound) {
        advise_small_pages(file.data() + *bound_data_start, static_cast<std::size_t>(file_most - *bound_data_start));
    }
    {
        const PageFaultAhead ahead(file.data() + meta_offset, static_cast<std::size_t>(*bound_data_start - meta_offset));
        // resize() zeroes the new bytes. The directory entries and the header rely on it, as the
        // fields they do not set have to be zero in the file.
        file.resize(static_cast<std::size_t>(*bound_data_start));
    }
    // The data section a step at a time, its buffer's pages given back as the file's are written,
    // before the metadata: while the metadata is written the data section is held once.
    constexpr std::size_t kCopyStep = std::size_t{256} << 10;
    for (std::size_t at = 0; at < cursor; at += kCopyStep) {
        const std::size_t n = std::min<std::size_t>(kCopyStep, static_cast<std::size_t>(cursor) - at);
        file.insert(file.end(), data.p + at, data.p + at + n);
        // The pages' contents are lost here, so from now on the blocks exist only in `file`, and
        // `data` must not be read again.
        discard_pages(data.p + at, n);
    }
    data.release();
    auto meta_length = json::portable_binary::write_canonical_value_into(
        *meta, std::span<uint8_t>(file.data() + meta_offset, static_cast<std::size_t>(meta_bound)));
    // The metadata is now in the file as bytes, and the code below reads it from there. Restoring
    // before the error checks also covers a failed encode.
    put_back();
    if (!meta_length) return err("SW2 v4 metadata binary encode failed: " + meta_length.error());
    if (!prov_bytes) return err("SW2 v4 provenance binary encode failed: " + prov_bytes.error());
    // Uses the length really written, not the room set aside, so the provenance follows the
    // metadata without a gap.
    const uint64_t prov_offset = meta_offset + *meta_length;
    const uint64_t prefix_end = prov_offset + prov_bytes->size();
    // A shorter metadata (an object repeating a key) starts the data section sooner.
    auto data_start = align_up(prefix_end, kDataAlignment);
    if (!data_start) return Err{std::move(data_start).error()};
    // Suppose 4096-byte alignment, a bound ending at 12300 and a real end at 12200. The data was
    // laid at 16384 but belongs at 12288, so it slides down by 4096. The two ranges can overlap,
    // hence memmove, and the surplus tail is cut off afterwards.
    if (*data_start < *bound_data_start) {
        std::memmove(file.data() + *data_start, file.data() + *bound_data_start, static_cast<std::size_t>(cursor));
        file.resize(static_cast<std::size_t>(*data_start + cursor));
    }
    std::memcpy(file.data() + prov_offset, prov_bytes->data(), prov_bytes->size());
    // The room may still hold bytes written earlier, so the gap is cleared explicitly before it is
    // sealed.
    std::memset(file.data() + prefix_end, 0, static_cast<std::size_t>(*data_start - prefix_end));
    // Turns section offsets into file offsets. It must happen exactly once, after the data has its
    // final place and before the identity hash and the directory use the offsets.
    for (auto& b : blocks) b.offset += *data_start;
    cursor += *data_start;

    auto footer_offset = align_up(cursor, kBlockAlignment);
    if (!footer_offset) return Err{std::move(footer_offset).error()};
    if (*footer_offset > UINT64_MAX - kFooterLength) return err("SW2 v4 file length overflow.");
    const uint64_t file_length = *footer_offset + kFooterLength;
    if (file_length > SIZE_MAX) return err("SW2 v4 file length overflow.");

    // The logical content identity: the metadata, then each source's fields and items (an LZ4
    // block of released columns read back from its stored bytes). It reads only the metadata and
    // the data section, so a large file's is hashed beside the prefix's checksums and the seal.
    codec::Blake3Digest logical{};
    // The hashing may run on another thread and cannot return an error from this function, so it
    // leaves a message here that is read only after join().
    std::string identity_error;
    const auto hash_identity = [&] {
        codec::Blake3 identity;
        hash_sw2_v4_metadata(identity,
                             std::span<const uint8_t>(file.data() + meta_offset, static_cast<std::size_t>(*meta_length)));
        std::vector<uint8_t> unpacked;
        // `next_block` moves in step with the items because the blocks were appended in this same
        // order of sources and items.
        for (uint32_t sid = 0, next_block = 0; sid < sources.size(); ++sid) {
            const auto& s = sources[sid];
            hash_sw2_v4_source_fields(identity, s.key, s.storage_mode, s.scalar_type, s.row_count, s.value_count);
            for (std::size_t k = 0; k < s.items.size(); ++k, ++next_block) {
                const PlacedBlock& b = blocks[next_block];
                hash_sw2_v4_item_header(identity, b.item->role, b.item->scalar_type, b.item->value_count, b.logical_length);
                const uint8_t* stored = file.data() + b.offset;
                if (b.codec != Sw2V4Codec::lz4) {
                    // Only the logical bytes are hashed, without padding or compression, so the
                    // same sources and metadata give the same identity whichever codec was chosen.
                    identity.update(stored, static_cast<std::size_t>(b.logical_length));
                } else if (!released) {
                    // The items still have their bytes here: deferred columns need a reader, and
                    // the one entry that passes a reader also releases the columns.
                    identity.update(b.item->bytes());
                } else {
                    unpacked.resize(static_cast<std::size_t>(b.logical_length));
                    // `unpacked` is reused from block to block and sized to the exact logical
                    // length before each one is decompressed.
                    if (!codec::lz4_decompress_block_into(stored, static_cast<std::size_t>(b.stored_length), unpacked)) {
                        identity_error = keyed_message("SW2 v4 block of source ", s.key, " could not be read back.");
                        return;
                    }
                    identity.update(unpacked);
                }
            }
        }
        logical = identity.finalize();
    };
    // The file's buffer keeps its place from here on: it only grows within its capacity.
    if (file_length > file.capacity()) return err("SW2 v4 file length overflow.");
    // While this runs the code below may write only outside the metadata and the blocks. The job
    // is declared after everything the lambda refers to, so on an early return its destructor
    // waits before those are destroyed. Below 16 MiB of metadata no thread is started and the
    // hashing happens in join().
    BesideJob identity_job(hash_identity, *meta_length >= kIdentityBesideBytes);

    // The prefix: header, directories, keys, metadata and provenance, up to the data section;
    // the zeros after the last block and the footer.
    file.resize(static_cast<std::size_t>(file_length));
    uint8_t* f = file.data();
    std::memcpy(f + keys_offset, key_strings.data(), key_strings.size());
    for (uint32_t sid = 0; sid < sources.size(); ++sid) {
        const auto& s = sources[sid];
        uint8_t* e = f + source_dir_offset + uint64_t{sid} * kEntryLength;
        put_u32(e, sid);
        put_u32(e + 4, key_ranges[sid].first);
        put_u32(e + 8, key_ranges[sid].second);
        // Marks the three core columns with 1 and value sources with 2.
        e[12] = sid < 3 ? 1 : 2;
        e[13] = storage_mode_code(s.storage_mode);
        e[14] = scalar_type_code(s.scalar_type);
        put_u64(e + 24, s.row_count);
        put_u64(e + 32, s.value_count);
        put_u32(e + 40, block_ids[sid].first);
        // A dense source has no indexes block, which the directory shows as kNoBlock. A zero would
        // point at the first block.
        put_u32(e + 44, block_ids[sid].second.value_or(kNoBlock));
        put_u32(e + 48, kNoBlock);
        put_u32(e + 52, kNoBlock);
        put_u32(e + 56, kNoBlock);
    }
    // An entry's position equals its block id, the same number the source directory refers to.
    for (uint32_t id = 0; id < blocks.size(); ++id) {
        const auto& b = blocks[id];
        uint8_t* e = f + block_dir_offset + uint64_t{id} * kEntryLength;
        put_u32(e, id);
        put_u32(e + 4, b.source_id);
        e[8] = block_role_code(b.item->role);
        e[9] = scalar_type_code(b.item->scalar_type);
        e[10] = codec_code(b.codec);
        e[11] = storage_mode_code(b.storage_mode);
        put_u32(e + 12, 1);
        put_u32(e + 20, static_cast<uint32_t>(kBlockAlignment));
        put_u64(e + 24, b.item->value_count);
        put_u64(e + 32, b.offset);
        // Both lengths are stored: the first says how many bytes to read from the file, the second
        // how many remain after decompressing or dropping the padding.
        put_u64(e + 40, b.stored_length);
        put_u64(e + 48, b.logical_length);
        put_u32(e + 56, 1);
        put_u32(e + 60, 4);
        put_u32(e + 64, b.checksum);
    }

    // Sections and their directory.
    const auto crc_of = [&](uint64_t offset, uint64_t length) {
        // Reads the file as it stands at the moment of the call, so it may be used on a range only
        // once that range is complete.
        return sw2v4_crc32c(std::span<const uint8_t>(file.data() + offset, static_cast<std::size_t>(length)));
    };
    struct SectionPlan {
        SectionKind kind;
        uint32_t alignment;
        uint64_t offset;
        uint64_t length;
        uint64_t items;
        uint32_t item_size;
    };
    const SectionPlan plans[7] = {
        {SectionKind::source_directory, 8, source_dir_offset, source_dir_length, sources.size(), 96},
        {SectionKind::block_directory, 8, block_dir_offset, block_dir_length, block_count, 96},
        {SectionKind::key_strings, 1, keys_offset, key_strings.size(), sources.size(), 0},
        {SectionKind::metadata, 1, meta_offset, *meta_length, 1, 0},
        {SectionKind::provenance, 1, prov_offset, prov_bytes->size(), 1, 0},
        {SectionKind::data, 4096, *data_start, *footer_offset - *data_start, block_count, 0},
        {SectionKind::footer, 64, *footer_offset, kFooterLength, 1, 128},
    };
    std::span<uint8_t> prefix_span(file);
    for (std::size_t i = 0; i < 7; ++i) {
        const auto& p = plans[i];
        Sw2V4SectionEntry e;
        e.kind = static_cast<uint32_t>(p.kind);
        e.version = (p.kind == SectionKind::metadata || p.kind == SectionKind::provenance) ? 2 : 1;
        e.flags = kKnownSectionFlags;
        e.alignment = p.alignment;
        e.offset = p.offset;
        e.length = p.length;
        e.raw_length = p.length;
        e.item_count = p.items;
        e.item_size = p.item_size;
        // The first five plans lie in the prefix and get a checksum here. The data section is
        // covered block by block in the block directory, and the footer, not yet written at this
        // point, carries its own.
        if (i < 5) {
            e.checksum_algorithm = 1;
            e.checksum_length = 4;
            put_u32(e.checksum.data(), crc_of(p.offset, p.length));
        }
        if (auto s = write_sw2_v4_section_entry(prefix_span, kSectionDirectoryOffset + i * kEntryLength, e); !s) {
            return Err{std::move(s).error()};
        }
    }
    // Taken after the loop has written all the section entries, and stored in both the header and
    // the footer.
    const uint32_t directory_crc = crc_of(kSectionDirectoryOffset, kWrittenSectionCount * kEntryLength);

    // Header.
    std::memcpy(f, kHeaderMagic.data(), 8);
    put_u32(f + 8, kFormatVersion);
    put_u32(f + 12, kFormatVersion);
    put_u32(f + 16, kEndianMarker);
    put_u32(f + 20, static_cast<uint32_t>(kHeaderLength));
    // The LZ4 feature is declared only when at least one block really uses it, not when the policy
    // merely allows it.
    put_u64(f + 24, kFeatureBase | (any_lz4 ? kFeatureLz4 : 0));
    put_u64(f + 32, file_length);
    put_u64(f + 40, columnar.row_count);
    put_u64(f + 48, kSectionDirectoryOffset);
    put_u32(f + 56, kWrittenSectionCount);
    put_u32(f + 60, static_cast<uint32_t>(kEntryLength));
    put_u64(f + 64, *footer_offset);
    put_u32(f + 72, 1);
    put_u32(f + 76, 1);
    put_u32(f + 84, directory_crc);
    put_u32(f + 88, 1);
    put_u32(f + 92, 1);
    // The checksum is computed while its own four bytes at offset 80 are still zero, so checking
    // it takes the same zeros in that place. All other header fields, the directory checksum
    // included, must be set before this.
    const uint32_t header_crc = crc_of(0, kHeaderLength);
    put_u32(f + 80, header_crc);

    // The seal covers everything before the footer.
    codec::Blake3 sealer;
    // From here on nothing before the footer may change, or the seal no longer matches. The header
    // checksum is therefore written first.
    sealer.update_parallel(file.data(), static_cast<std::size_t>(*footer_offset));
    const codec::Blake3Digest seal = sealer.finalize();
    // `logical` is valid only after this call, which waits for the thread or does the hashing
    // itself. It also rethrows what the hashing threw.
    identity_job.join();
    if (!identity_error.empty()) return err(std::move(identity_error));

    // Footer.
    uint8_t* footer = file.data() + *footer_offset;
    // The footer lies outside the seal, so it can hold the seal itself next to the identity hash.
    std::memcpy(footer, kFooterMagic.data(), 8);
    put_u64(footer + 8, file_length);
    put_u32(footer + 16, directory_crc);
    put_u32(footer + 20, header_crc);
    std::memcpy(footer + 24, logical.data(), 32);
    std::memcpy(footer + 56, seal.data(), 32);
    // Written last, over the whole footer with this field still zero, in the same way as the
    // header's checksum.
    put_u32(footer + 120, crc_of(*footer_offset, kFooterLength));

    // Report.
    Sw2V4EncodeResult& r = out.report;
    r.schema = std::string(kEncodeResultSchema);
    r.format_version = kFormatVersion;
    r.policy = policy;
    r.row_count = columnar.row_count;
    // The three core columns are always in the list, so the subtraction cannot go below zero.
    r.value_count = sources.size() - 3;
    r.source_count = sources.size();
    r.block_count = block_count;
    for (uint32_t sid = 0; sid < sources.size(); ++sid) {
        const auto& s = sources[sid];
        if (sid >= 3) {
            r.storage_mode_by_key[s.key] = std::string(storage_mode_name(s.storage_mode));
            if (s.storage_mode == Sw2V4StorageMode::change) r.change_based_keys.push_back(s.key);
        }
        Sw2V4SourceDescriptor d;
        d.source_id = sid;
        d.key = s.key;
        d.storage_mode = s.storage_mode;
        d.row_count = s.row_count;
        // The number of values stored: the row count for a dense source, the number of changes for
        // a change source.
        d.stored_count = s.value_count;
        d.values_block_id = block_ids[sid].first;
        d.indexes_block_id = block_ids[sid].second;
        d.adaptive_conversion = s.adaptive_conversion;
        r.sources.push_back(std::move(d));
    }
    r.change_based_count = r.change_based_keys.size();
    for (uint32_t id = 0; id < blocks.size(); ++id) {
        const auto& b = blocks[id];
        Sw2V4BlockDescriptor d;
        d.block_id = id;
        // Sources keep their keys and items after their columns were released, so the report can
        // be made in either case.
        d.key = sources[b.source_id].key;
        d.role = std::string(block_role_name(b.item->role));
        d.scalar_type = b.item->scalar_type;
        d.storage_mode = b.storage_mode;
        d.logical_count = b.item->value_count;
        d.offset = b.offset;
        d.raw_bytes = b.logical_length;
        d.stored_bytes = b.stored_length;
        d.codec = b.codec;
        d.checksum_crc32c = b.checksum;
        d.reason = std::string(b.reason);
        r.raw_logical_bytes = saturating_add(r.raw_logical_bytes, d.raw_bytes);
        r.stored_block_bytes = saturating_add(r.stored_block_bytes, d.stored_bytes);
        r.blocks.push_back(std::move(d));
    }
    r.file_bytes = file_length;
    // What remains between the section directory and the footer once the contents are subtracted:
    // the gap before the data section and the gaps after LZ4 blocks. The zeros that fill up a raw
    // block count as stored bytes, not as padding.
    r.padding_bytes = *footer_offset - kPrefixStart - source_dir_length - block_dir_length - key_strings.size() -
                      *meta_length - prov_bytes->size() - r.stored_block_bytes;
    r.logical_content_blake3 = blake3_hex(logical);
    out.bytes = std::move(file);
    return out;
}

}  // namespace

Result<Sw2V4EncodeOutput> encode_sw2_v4_columnar(const sw2::Sw2ParsedColumnar& columnar,
                                                 const Sw2V4WritePolicy& policy,
                                                 const sw2::Sw2V4Provenance& provenance) {
    // Leaves `columnar` untouched, at the cost of a copy of the metadata.
    return encode_sw2_v4_columnar_impl(columnar, nullptr, policy, provenance);
}

Result<Sw2V4EncodeOutput> encode_sw2_v4_columnar_editing_meta(sw2::Sw2ParsedColumnar& columnar,
                                                              const Sw2V4WritePolicy& policy,
                                                              const sw2::Sw2V4Provenance& provenance) {
    // Avoids that copy by editing the caller's metadata for the time of the call. Nothing else may
    // read `columnar.meta` meanwhile.
    return encode_sw2_v4_columnar_impl(columnar, &columnar.meta, policy, provenance);
}

Result<Sw2V4EncodeOutput> encode_sw2_v4_columnar_releasing_columns(sw2::Sw2ParsedColumnar& columnar,
                                                                  const Sw2V4WritePolicy& policy,
                                                                  const sw2::Sw2V4Provenance& provenance,
                                                                  const Sw2V4DenseColumnReader& read) {
    // The same object is passed as input, as editable metadata and as the columns to release.
    // Afterwards its columns and series are empty while the metadata is as before. A failure part
    // of the way through can leave some columns already released.
    return encode_sw2_v4_columnar_impl(columnar, &columnar.meta, policy, provenance, &columnar, read);
}

Result<Sw2V4EncodeOutput> encode_sw2_v4_request(const sw2_v4::Sw2EncodeColumnarRequest& request,
                                                const Sw2V4WritePolicy& policy, double now_ms) {
    // The sources borrow from `prepared`, which lives until the encode has returned. The request
    // is only read, so its columns are copied here.
    auto prepared = sw2_v4::encode_native_columnar(request, now_ms);
    if (!prepared) return Err{std::move(prepared).error()};
    return encode_sw2_v4_columnar(prepared->columnar, policy, canonical_columnar_provenance());
}

}  // namespace tillerwise::core::sw2_v4
