// Source fingerprints: the digest input, the receipt (hits, prefix reuse, changed sources,
// the broken lock), the excluded columns, canonical floats and deferred sources.

#include "codec/hex.hpp"
#include "codec/sha256.hpp"
#include "contract_outcome.hpp"
#include "imports/archive_incremental/archive_incremental.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "model/core_session.hpp"
#include "model/source_fingerprint.hpp"
#include "portable_state_fixture.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace tillerwise::core::session {

using namespace model;

namespace {

// Each call makes a new buffer, even for equal values. The receipt recognises a source by its
// storage and not its contents, so a call to this is how the tests make a source count as changed.
template <typename T>
portable_state::SharedTypedBuffer buffer(const std::vector<T>& values) {
    return std::make_shared<const TypedBuffer>(TypedBuffer::of(values));
}

// The sample count comes from the buffer and so may be smaller than the row count, as in a
// piecewise column. Without a buffer it falls back to the rows, which suits deferred columns.
ResidentMetricColumn column(SourceKind kind, std::string key, SharedTypedBuffer values, uint64_t rows) {
    ResidentMetricColumn c;
    c.key = std::move(key);
    c.source_kind = kind;
    c.row_count = rows;
    c.sample_count = values ? values->size() : rows;
    c.values = std::move(values);
    return c;
}

// Building the index at the end is required, since column_of finds columns through it.
ResidentLeanLog log_of(uint64_t rows, std::vector<ResidentMetricColumn> columns) {
    ResidentLeanLog log;
    log.log_id = "log-a";
    log.length = rows;
    log.columns = std::move(columns);
    log.rebuild_metric_index();
    return log;
}

// The column must exist, as the lookup result is used without a check. The reference points into
// the column vector, so it must not be used after a column has been added or removed.
ResidentMetricColumn& column_of(ResidentLeanLog& log, SourceKind kind, std::string_view key) {
    return log.columns[log.metric_index.find(std::make_pair(kind, key))->second];
}

// The same log with an empty receipt of its own: what a fingerprint from scratch gives.
std::string fresh_fingerprint(const ResidentLeanLog& log) {
    ResidentLeanLog copy = log;
    // Copies of a log share their receipt through a pointer. Without a new one here, this call
    // would answer from the cache under test and overwrite its state.
    copy.fingerprint_receipt = make_empty_source_fingerprint_receipt();
    auto r = resident_source_fingerprint(copy);
    EXPECT_TRUE(r);
    return r ? *r : std::string();
}

// Records an error with its message and returns an empty fingerprint, so the test goes on to its
// other checks.
SourceFingerprint compute(const ResidentLeanLog& log) {
    auto r = compute_resident_source_fingerprint(log);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? std::move(*r) : SourceFingerprint{};
}

// Returns a reference into the fingerprint, which therefore has to outlive it. A missing key gives
// a null value that is static, so that reference stays valid.
const json::Value& detail(const SourceFingerprint& f, std::string_view key) {
    static const json::Value none;
    const json::Value* v = f.stage.details ? f.stage.details->find(key) : nullptr;
    return v != nullptr ? *v : none;
}

// Rebuilds the published form from a digest input written out by hand: the prefix, then the hash
// in hex.
std::string expected_fingerprint(const std::vector<uint8_t>& input) {
    return "sha256:" + codec::to_hex(codec::sha256(input.data(), input.size()));
}

// Adds the characters alone, without a length or a terminator. Text with zero bytes inside needs a
// view with an explicit length, or it ends at the first zero.
void put(std::vector<uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
// Writes the lowest byte first whatever the machine's order: 2 becomes 02 followed by seven zero
// bytes.
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Copies the value's bytes as they lie in memory, so the caller has to pass canonical values, such
// as 0.0 for -0.0.
template <typename T>
void put_raw(std::vector<uint8_t>& out, T v) {
    uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &v, sizeof(T));
    out.insert(out.end(), bytes, bytes + sizeof(T));
}

// The start of the digest input: 31 characters of tag, a zero byte and the row count in 8 bytes,
// 40 bytes in all.
std::vector<uint8_t> header(uint64_t rows) {
    std::vector<uint8_t> out;
    put(out, "TillerwiseResidentSourceData/v1");
    out.push_back(0);
    put_u64(out, rows);
    return out;
}

// ---- digest input -------------------------------------------------------------------------

TEST(SourceFingerprintTest, DigestInputOfOneValueColumn) {
    const ResidentLeanLog log = log_of(2, {column(SourceKind::value, "sog", buffer<float>({1.0f, 2.0f}), 2)});
    std::vector<uint8_t> input = header(2);
    // Kind, key and storage mode each end in a zero byte: 6 + 4 + 6 = 16. The ends keep
    // neighbouring names from running together.
    put(input, std::string_view("value\0sog\0dense\0", 16));
    // First the row count, then the sample count; they are equal in a dense column.
    put_u64(input, 2);
    put_u64(input, 2);
    put(input, "f32");
    put_raw(input, 1.0f);
    put_raw(input, 2.0f);
    input.push_back(0);  // no indexes
    input.push_back(0);  // no timestamps
    // Guards the hand-written input itself: 40 header, 16 names, 16 counts, 3 type tag, 8 values
    // and 2 flags.
    ASSERT_EQ(input.size(), 85u);

    const SourceFingerprint first = compute(log);
    EXPECT_EQ(first.fingerprint, expected_fingerprint(input));
    EXPECT_EQ(first.stage.stage, "source_fingerprint_scan");
    EXPECT_EQ(first.stage.accounting, "exclusive");
    EXPECT_EQ(first.stage.log_id, "log-a");
    EXPECT_EQ(first.stage.rows, 2u);
    EXPECT_EQ(detail(first, "cacheReason").as_string(), "no_receipt_for_resident_identity");
    // Counts numeric data only, here two floats of 4 bytes; names and counts are left out.
    EXPECT_EQ(detail(first, "numericBytesScanned").as_unsigned(), 8u);
    EXPECT_EQ(detail(first, "unchangedPrefixSources").as_unsigned(), 0u);
    EXPECT_EQ(detail(first, "changedSourceCount").as_unsigned(), 0u);

    // Two requests in a row: the second is a hit.
    const SourceFingerprint second = compute(log);
    EXPECT_EQ(second.fingerprint, first.fingerprint);
    EXPECT_EQ(second.stage.stage, "source_fingerprint_hit");
    EXPECT_EQ(second.stage.accounting, "cached");
    EXPECT_EQ(json::to_text(second.stage.details.value_or(json::Value())),
              R"({"cacheReason":"identical_immutable_sources","numericBytesScanned":0})");
}

TEST(SourceFingerprintTest, PiecewiseAndTimestampBytes) {
    // Two stored values describe five rows: value 1 holds from row 0 and value 2 from row 3, as
    // the indexes below say.
    ResidentMetricColumn steps = column(SourceKind::subset, "leg", buffer<int32_t>({1, 2}), 5);
    steps.storage_mode = StorageMode::piecewise_constant;
    steps.indexes = buffer<int32_t>({0, 3});
    steps.timestamps = buffer<double>({10.0, 40.0});  // never hashed for piecewise columns
    ResidentMetricColumn dense = column(SourceKind::core, "ts", buffer<uint8_t>({7, 8, 9, 10, 11}), 5);
    dense.timestamps = buffer<double>({-0.0});
    // The subset is placed first here, yet the digest starts with the core column: the order of
    // the sources does not come from the column list.
    const ResidentLeanLog log = log_of(5, {steps, dense});

    std::vector<uint8_t> input = header(5);
    put(input, std::string_view("core\0ts\0dense\0", 14));
    put_u64(input, 5);
    put_u64(input, 5);
    put(input, "u8");
    for (uint8_t b : {7, 8, 9, 10, 11}) input.push_back(b);
    // A flag comes before each optional part. This column has no indexes, so a lone 0 stands here,
    // and then a 1 introduces its timestamps.
    input.push_back(0);
    input.push_back(1);
    put(input, "f64");
    put_raw(input, 0.0);  // -0.0 canonical
    put(input, std::string_view("subset\0leg\0piecewise_constant\0", 30));
    put_u64(input, 5);
    // The counts differ in this column: five rows, but two samples.
    put_u64(input, 2);
    put(input, "i32");
    put_raw(input, int32_t{1});
    put_raw(input, int32_t{2});
    input.push_back(1);
    put(input, "i32");
    put_raw(input, int32_t{0});
    put_raw(input, int32_t{3});
    // Written as absent although the column has timestamps, because a piecewise column does not
    // hash them.
    input.push_back(0);
    const SourceFingerprint f = compute(log);
    EXPECT_EQ(f.fingerprint, expected_fingerprint(input));
    // Five bytes of u8, one f64 timestamp, two i32 values and two i32 indexes, 29 bytes together.
    // The ignored timestamps are not counted either.
    EXPECT_EQ(detail(f, "numericBytesScanned").as_unsigned(), 5u + 8u + 8u + 8u);
}

TEST(SourceFingerprintTest, NoSourcesAndExcludedColumns) {
    // Three ways to be left out: a derived column, the core column x, and a value column whose
    // metadata names fill_swd as its source.
    ResidentMetricColumn derived = column(SourceKind::derived, "vmg", buffer<float>({1, 2, 3}), 3);
    ResidentMetricColumn x = column(SourceKind::core, "x", buffer<float>({1, 2, 3}), 3);
    ResidentMetricColumn swd = column(SourceKind::value, "twd", buffer<float>({1, 2, 3}), 3);
    swd.metadata = testing::parse_or_die(R"({"source":"fill_swd"})");
    ResidentLeanLog log = log_of(3, {derived, x, swd});
    const ResidentSourceIdentity identity = resident_source_identity(log);
    // With no source left, the identity is the row count alone, and the digest input is just the
    // header.
    EXPECT_EQ(identity.full, "3");
    EXPECT_EQ(identity.base, "3");
    EXPECT_EQ(compute(log).fingerprint, expected_fingerprint(header(3)));

    // Changing excluded columns keeps the identity: a hit with the same fingerprint.
    const std::string before = compute(log).fingerprint;
    // The new buffers would count as changes in a real source. In these three columns they must
    // not disturb the receipt.
    column_of(log, SourceKind::derived, "vmg").values = buffer<float>({9, 9, 9});
    column_of(log, SourceKind::core, "x").values = buffer<float>({9, 9, 9});
    column_of(log, SourceKind::value, "twd").values = buffer<float>({9, 9, 9});
    const SourceFingerprint after = compute(log);
    EXPECT_EQ(after.stage.stage, "source_fingerprint_hit");
    EXPECT_EQ(after.fingerprint, before);

    // Other metadata sources count.
    column_of(log, SourceKind::value, "twd").metadata = testing::parse_or_die(R"({"source":"sensor"})");
    // The same column with another origin in its metadata becomes a source, so the digest now
    // includes its data.
    EXPECT_NE(compute(log).fingerprint, before);
}

TEST(SourceFingerprintTest, CanonicalFloats) {
    // NaN has many bit patterns. These differ in payload, in sign and in the signalling bit, and
    // must hash like the plain quiet NaN, or equal data could get different fingerprints.
    const float f32_nan_payload = std::bit_cast<float>(0x7FC01234u);
    const float f32_negative_nan = std::bit_cast<float>(0xFFC00000u);
    const double f64_nan_payload = std::bit_cast<double>(0x7FF0000000000001ull);  // signalling pattern
    const auto f32_log = [](float v) { return log_of(1, {column(SourceKind::value, "a", buffer<float>({v}), 1)}); };
    const auto f64_log = [](double v) { return log_of(1, {column(SourceKind::value, "a", buffer<double>({v}), 1)}); };
    const std::string nan32 = compute(f32_log(std::numeric_limits<float>::quiet_NaN())).fingerprint;
    EXPECT_EQ(compute(f32_log(f32_nan_payload)).fingerprint, nan32);
    EXPECT_EQ(compute(f32_log(f32_negative_nan)).fingerprint, nan32);
    EXPECT_EQ(compute(f32_log(-0.0f)).fingerprint, compute(f32_log(0.0f)).fingerprint);
    // Infinity is a value of its own and must not be folded into NaN.
    EXPECT_NE(compute(f32_log(std::numeric_limits<float>::infinity())).fingerprint, nan32);
    const std::string nan64 = compute(f64_log(std::numeric_limits<double>::quiet_NaN())).fingerprint;
    EXPECT_EQ(compute(f64_log(f64_nan_payload)).fingerprint, nan64);
    EXPECT_EQ(compute(f64_log(-0.0)).fingerprint, compute(f64_log(0.0)).fingerprint);

    // The feeds: floor(size / 4) values from any alignment, the same however the input is split.
    std::vector<uint8_t> bytes(1 + 1025 * 4);
    for (std::size_t i = 0; i < 1025; ++i) {
        // Mixes values that need rewriting with plain ones: index 0 gives -0.0, index 11 a NaN
        // with payload, index 1 gives 0.5. At 77 both divisors fit and the first test wins.
        const float v = i % 7 == 0 ? -0.0f : i % 11 == 0 ? f32_nan_payload : static_cast<float>(i) * 0.5f;
        // Copying bytes is needed here, since storing through a float pointer at this odd offset
        // would be undefined behaviour.
        std::memcpy(bytes.data() + 1 + 4 * i, &v, 4);
    }
    const std::span<const uint8_t> unaligned(bytes.data() + 1, 1025 * 4);
    codec::Sha256 whole;
    imports::archive_incremental::hash_canonical_f32_bytes(whole, unaligned);
    codec::Sha256 split;
    // The cut after 1000 values falls on a value boundary, so both halves hold whole floats.
    imports::archive_incremental::hash_canonical_f32_bytes(split, unaligned.subspan(0, 1000 * 4));
    imports::archive_incremental::hash_canonical_f32_bytes(split, unaligned.subspan(1000 * 4));
    EXPECT_EQ(whole.finish(), split.finish());
    EXPECT_EQ(whole.length_bytes(), 1025u * 4u);
    codec::Sha256 seven;
    imports::archive_incremental::hash_canonical_f32_bytes(seven, unaligned.subspan(0, 7));
    // Seven bytes hold one whole float, and the three bytes left over are not hashed.
    EXPECT_EQ(seven.length_bytes(), 4u);
}

// ---- the receipt --------------------------------------------------------------------------

// Core ts, lat, lon; value sog; subsets a and b.
ResidentLeanLog six_source_log(uint64_t rows) {
    // The values depend on the row number alone, so a log of 120 rows starts with the same 100
    // rows as a shorter one. The test for appended rows relies on that.
    std::vector<double> ts(rows), lat(rows), lon(rows);
    std::vector<float> sog(rows), a(rows), b(rows);
    for (uint64_t i = 0; i < rows; ++i) {
        ts[i] = 1.7e12 + 100.0 * static_cast<double>(i);
        lat[i] = 52.0 + 1e-5 * static_cast<double>(i);
        lon[i] = 4.0 - 1e-5 * static_cast<double>(i);
        sog[i] = static_cast<float>(i % 13);
        a[i] = static_cast<float>(i % 5);
        b[i] = static_cast<float>(i % 3);
    }
    return log_of(rows, {column(SourceKind::core, "ts", buffer(ts), rows), column(SourceKind::core, "lat", buffer(lat), rows),
                         column(SourceKind::core, "lon", buffer(lon), rows),
                         column(SourceKind::value, "sog", buffer(sog), rows),
                         column(SourceKind::subset, "a", buffer(a), rows), column(SourceKind::subset, "b", buffer(b), rows)});
}

TEST(SourceFingerprintTest, PrefixReuse) {
    ResidentLeanLog log = six_source_log(100);
    const std::string original = compute(log).fingerprint;
    // Kept to check at the end that the receipt was updated in place and not replaced, since
    // copies of the log hold the same pointer.
    const std::shared_ptr<SourceFingerprintReceipt> receipt = log.fingerprint_receipt;

    // The last subset replaced by an equal new buffer: only it is hashed, the result unchanged.
    ResidentMetricColumn& b = column_of(log, SourceKind::subset, "b");
    // Copies the contents into a new buffer. The source counts as changed and is hashed again, but
    // the digest comes out the same.
    b.values = std::make_shared<const TypedBuffer>(*b.values);
    SourceFingerprint f = compute(log);
    EXPECT_EQ(f.fingerprint, original);
    EXPECT_EQ(detail(f, "cacheReason").as_string(), "ordered_sources_changed_prefix_reused");
    // The sources before b are ts, lat, lon, sog and a. What remains is 100 floats, or 400 bytes.
    EXPECT_EQ(detail(f, "unchangedPrefixSources").as_unsigned(), 5u);
    EXPECT_EQ(detail(f, "numericBytesScanned").as_unsigned(), 400u);
    EXPECT_TRUE(detail(f, "coreValuePrefixUnchanged").as_bool());
    EXPECT_EQ(detail(f, "changedSourceCount").as_unsigned(), 1u);
    EXPECT_EQ(json::to_text(detail(f, "changedSources")), R"(["subset/b"])");

    // New data in b, then a new subset after it: each time the prefix before it is kept, and
    // the resumed digest equals one from scratch.
    std::vector<float> other(100, 4.5f);
    b.values = buffer(other);
    f = compute(log);
    EXPECT_NE(f.fingerprint, original);
    // The resumed digest must match a full one, otherwise the fingerprint would depend on the
    // history of the receipt.
    EXPECT_EQ(f.fingerprint, fresh_fingerprint(log));
    // Adding a column can move the vector's storage, so b is not used after this line and later
    // code looks columns up again.
    log.columns.push_back(column(SourceKind::subset, "c", buffer(other), 100));
    log.rebuild_metric_index();
    f = compute(log);
    EXPECT_EQ(detail(f, "unchangedPrefixSources").as_unsigned(), 6u);
    EXPECT_EQ(detail(f, "numericBytesScanned").as_unsigned(), 400u);
    EXPECT_EQ(json::to_text(detail(f, "changedSources")), R"(["subset/c"])");
    EXPECT_EQ(f.fingerprint, fresh_fingerprint(log));

    // A changed value source keeps only the core prefix.
    column_of(log, SourceKind::value, "sog").values = buffer(other);
    f = compute(log);
    // The sources form a chain: sog comes right after the three core columns, so a, b and c are
    // hashed again although they did not change.
    EXPECT_EQ(detail(f, "unchangedPrefixSources").as_unsigned(), 3u);
    EXPECT_FALSE(detail(f, "coreValuePrefixUnchanged").as_bool());
    EXPECT_EQ(f.fingerprint, fresh_fingerprint(log));

    // Removing the last source: nothing left to hash after the kept prefix.
    log.columns.pop_back();
    log.rebuild_metric_index();
    f = compute(log);
    EXPECT_EQ(detail(f, "unchangedPrefixSources").as_unsigned(), 6u);
    // The shorter chain ends at a point the receipt already holds, so the digest is finished from
    // there without reading data.
    EXPECT_EQ(detail(f, "numericBytesScanned").as_unsigned(), 0u);
    EXPECT_EQ(f.fingerprint, fresh_fingerprint(log));

    // The same storage with other counts is another source.
    column_of(log, SourceKind::subset, "b").sample_count = 99;
    f = compute(log);
    EXPECT_EQ(detail(f, "unchangedPrefixSources").as_unsigned(), 5u);
    EXPECT_EQ(f.fingerprint, fresh_fingerprint(log));
    // After this series of changes the log still has the receipt it started with.
    EXPECT_EQ(log.fingerprint_receipt, receipt);
}

TEST(SourceFingerprintTest, AppendedRowsRehashEverything) {
    ResidentLeanLog log = six_source_log(100);
    compute(log);
    ResidentLeanLog longer = six_source_log(120);
    // Makes the longer log look like the first one after growing: a receipt is present, but for
    // 100 rows.
    longer.fingerprint_receipt = log.fingerprint_receipt;
    const SourceFingerprint f = compute(longer);
    EXPECT_EQ(detail(f, "cacheReason").as_string(), "first_source_or_row_count_changed");
    EXPECT_EQ(detail(f, "unchangedPrefixSources").as_unsigned(), 0u);
    // The row count stands in the header ahead of the sources, so no earlier state fits. Three f64
    // and three f32 columns of 120 rows are read: 120 * 36 = 4320 bytes.
    EXPECT_EQ(detail(f, "numericBytesScanned").as_unsigned(), 120u * (3 * 8 + 3 * 4));
    EXPECT_EQ(detail(f, "changedSourceCount").as_unsigned(), 6u);
    EXPECT_EQ(f.fingerprint, fresh_fingerprint(longer));
}

TEST(SourceFingerprintTest, ChangedSourcesListsTheFirstEight) {
    std::vector<ResidentMetricColumn> columns;
    for (int i = 0; i < 12; ++i) {
        // Numbering from 10 gives two digits in each name, so sorting by text and by number agree.
        columns.push_back(column(SourceKind::subset, "s" + std::to_string(i + 10), buffer<float>({1.0f}), 1));
    }
    ResidentLeanLog log = log_of(1, columns);
    compute(log);
    for (ResidentMetricColumn& c : log.columns) c.values = buffer<float>({2.0f});
    const SourceFingerprint f = compute(log);
    // The count covers the twelve changed sources, while the list stops after eight and keeps the
    // details short.
    EXPECT_EQ(detail(f, "changedSourceCount").as_unsigned(), 12u);
    EXPECT_EQ(json::to_text(detail(f, "changedSources")),
              R"(["subset/s10","subset/s11","subset/s12","subset/s13","subset/s14","subset/s15","subset/s16","subset/s17"])");
    EXPECT_EQ(detail(f, "cacheReason").as_string(), "first_source_or_row_count_changed");
}

TEST(SourceFingerprintTest, CopiesShareTheReceiptAndABrokenLockFails) {
    const ResidentLeanLog log = six_source_log(10);
    const ResidentLeanLog copy = log;
    // The copy does the hashing, and the original then gets a hit through the shared receipt.
    const std::string fingerprint = compute(copy).fingerprint;
    const SourceFingerprint hit = compute(log);
    EXPECT_EQ(hit.stage.stage, "source_fingerprint_hit");
    EXPECT_EQ(hit.fingerprint, fingerprint);

    // A receipt keeps the buffers it names alive.
    EXPECT_EQ(log.fingerprint_receipt->state.retained.size(), 6u);

    // The receipt still holds a matching fingerprint from above, but the flag is checked first and
    // the call fails instead of answering from a state that may be half written.
    log.fingerprint_receipt->broken = true;
    auto refused = compute_resident_source_fingerprint(copy);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "source fingerprint cache poisoned");
}

// ---- deferred sources ---------------------------------------------------------------------

struct CountingSource final : DeferredColumnSource {
    portable_state::SharedTypedBuffer values;
    // Counts reads inside a const method, hence mutable.
    mutable int reads = 0;
    bool fails = false;
    Result<StoredColumnBuffers> read_stored_buffers() const override {
        // Counts before the failure check, so a failed attempt is counted as well.
        ++reads;
        if (fails) return err("SW2 v4 block 3 checksum mismatch.");
        return StoredColumnBuffers{values, nullptr};
    }
};

TEST(SourceFingerprintTest, DeferredSources) {
    auto stored = std::make_shared<CountingSource>();
    stored->values = buffer<float>({1.5f, -0.0f, 3.0f});
    // The column has a row count and a source to read from, but no values in memory.
    ResidentMetricColumn deferred = column(SourceKind::value, "heel", nullptr, 3);
    deferred.sample_count = 3;
    deferred.deferred = stored;
    ResidentMetricColumn ts = column(SourceKind::core, "ts", buffer<double>({1, 2, 3}), 3);
    ts.timestamps = buffer<double>({5});  // a dense column's timestamps count; a deferred one has none
    ResidentLeanLog log = log_of(3, {ts, deferred});

    const SourceFingerprint first = compute(log);
    EXPECT_EQ(stored->reads, 1);
    // 24 bytes of ts, 8 of its one timestamp and 12 of the three stored floats: a deferred column
    // counts as scanned once it has been read.
    EXPECT_EQ(detail(first, "numericBytesScanned").as_unsigned(), 24u + 8u + 12u);
    // A receipt hit reads no column.
    EXPECT_EQ(compute(log).stage.stage, "source_fingerprint_hit");
    EXPECT_EQ(stored->reads, 1);

    // After hydration (f32 values installed) the fingerprint is the same.
    ResidentLeanLog hydrated = log;
    // Installs the same values that the source would deliver. Loading a column must not change the
    // fingerprint, or opening a log would look like an edit.
    column_of(hydrated, SourceKind::value, "heel").install_buffers(stored->values, nullptr, nullptr);
    EXPECT_EQ(fresh_fingerprint(hydrated), first.fingerprint);

    // An unreadable stored source fails with the reader's message and leaves the receipt.
    ResidentLeanLog failing = log;
    // A receipt of its own forces the read; with the shared one the call would be a hit and the
    // failure would not show.
    failing.fingerprint_receipt = make_empty_source_fingerprint_receipt();
    stored->fails = true;
    auto refused = compute_resident_source_fingerprint(failing);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "SW2 v4 block 3 checksum mismatch.");
    // A failed read leaves the receipt empty and usable: neither a partial identity nor the broken
    // flag remains, so the retry below succeeds.
    EXPECT_FALSE(failing.fingerprint_receipt->state.full_identity);
    EXPECT_FALSE(failing.fingerprint_receipt->broken);
    stored->fails = false;
    EXPECT_EQ(compute(failing).fingerprint, first.fingerprint);

    // The identity key of a deferred column carries its own prefix, so it cannot be mistaken for
    // one with values in memory.
    EXPECT_EQ(resident_source_identity_key(column_of(log, SourceKind::value, "heel")).rfind("deferred:value:", 0), 0u);
}

// ---- sessions -------------------------------------------------------------------------------

TEST(SourceFingerprintTest, FingerprintsForHandles) {
    auto session = CoreSession::from_snapshot(testing::generated_snapshot({"a", "b"}, testing::LogShape{6, 2, true, ""}));
    ASSERT_TRUE(session);
    int ticks = 0;
    // Moves on by 2 ms per reading, so a stage that reads the clock at its start and end reports
    // exactly 2 ms.
    const MonotonicMs clock = [&ticks] { return static_cast<double>(ticks++) * 2.0; };
    // Handle 99 does not exist and is skipped without an error. The results follow the order of
    // the request, so log b comes first.
    auto r = source_fingerprints_for_handles(*session, {2, 99, 1}, clock);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->fingerprints.size(), 2u);
    EXPECT_EQ(r->fingerprints[0].first, "b");
    EXPECT_EQ(r->fingerprints[1].first, "a");
    // The two generated logs hold the same data: the fingerprint names data, not the log.
    EXPECT_EQ(r->fingerprints[0].second, r->fingerprints[1].second);
    // The request over several handles must agree with the one for a single log.
    EXPECT_EQ(r->fingerprints[1].second, *resident_source_fingerprint(*session->log(1)));
    ASSERT_EQ(r->stages.size(), 2u);
    EXPECT_EQ(r->stages[0].duration_ms, 2.0);
    EXPECT_EQ(json::encode_text(r->stages[0]).rfind(R"({"stage":"source_fingerprint_scan","values":[],"logId":"b",)", 0),
              0u);
    // The generated log's derived column is not a source: its sources are the core and value
    // columns without x and y, and the subset.
    const ResidentSourceIdentity identity = resident_source_identity(*session->log(1));
    EXPECT_EQ(identity.full.find("|derived:"), std::string::npos);
    EXPECT_EQ(identity.full.find("|core:x:"), std::string::npos);
    EXPECT_NE(identity.full.find("|subset:"), std::string::npos);
    // The base identity is the leading part of the full one, and the subset's key is in what
    // follows, so a change in a subset can leave the base as it was.
    EXPECT_EQ(identity.full.rfind(identity.base, 0), 0u);
    EXPECT_LT(identity.base.size(), identity.full.size());
}

}  // namespace
}  // namespace tillerwise::core::session
