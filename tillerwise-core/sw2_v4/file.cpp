/*
 * Opens a SW2 v4 file held in memory, refuses it at the first structural mismatch, and then serves
 * its metadata, provenance and telemetry sources. Bytes enter through open_buffer, where Parser
 * checks the header, sections, footer, blocks and sources in that order and fills the file
 * object's tables as it goes; later steps rely on what earlier ones stored. Readers look a source
 * up by key and decode its value block and, for a change source, its index block. Opening compares
 * neither the file seal nor the logical identity: the verify functions do that, the seal first,
 * then the identity over the decoded contents.
 */
#include "sw2_v4/file.hpp"
#include "sw2_v4/track_sources.hpp"

#include "calculation_timing/calculation_timing.hpp"
#include "codec/crc32c.hpp"
#include "json/portable_binary/portable_binary.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tillerwise::core::sw2_v4 {

namespace {

struct Range {
    uint64_t start;
    uint64_t end;
};

// Sorts the caller's vector in place, after which comparing neighbours is enough. Ranges are
// half-open, so {0, 64} and {64, 128} do not overlap. The tie-break on the end puts an empty range
// first: {64, 64} before {64, 128} passes, while the other order would report an overlap. An empty
// range strictly inside another still counts as one.
bool ranges_overlap(std::vector<Range>& ranges) {
    std::sort(ranges.begin(), ranges.end(),
              [](const Range& a, const Range& b) { return a.start != b.start ? a.start < b.start : a.end < b.end; });
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].start < ranges[i - 1].end) return true;
    }
    return false;
}

// True for n = 0, which lets a raw block without padding pass.
bool all_zero(const uint8_t* p, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
        if (p[i] != 0) return false;
    }
    return true;
}

// CRC-32C of `bytes` with the four bytes at `field` taken as zero.
uint32_t crc_with_zeroed_field(std::span<const uint8_t> bytes, std::size_t field) {
    // The checksum cannot cover its own value, so four zero bytes stand in its place. With field
    // 80 the CRC runs over bytes 0 to 79, four zeros, then byte 84 onwards. field + 4 must not
    // exceed the span's size, or the last length wraps.
    static constexpr uint8_t zeros[4] = {};
    uint32_t crc = codec::crc32c_update(0, bytes.data(), field);
    crc = codec::crc32c_update(crc, zeros, 4);
    return codec::crc32c_update(crc, bytes.data() + field + 4, bytes.size() - field - 4);
}

// Section kinds run from 1 to 7 and their slots from 0 to 6.
constexpr uint32_t kind_index(SectionKind k) { return static_cast<uint32_t>(k) - 1; }

}  // namespace

// The opening checks, in order; the first failure is the answer.
struct Sw2V4File::Parser {
    // Written to while the checks are still running, so a failed run leaves it partly filled;
    // open_buffer then drops it and returns only the error.
    Sw2V4File& file;
    std::span<const uint8_t> bytes;
    // One slot for each known kind, at kind - 1. A slot stays empty until check_section accepts an
    // entry for it; run() dereferences the slots only after finding all seven filled.
    std::array<std::optional<Sw2V4SectionEntry>, 7> sections{};

    Status<std::string> run() {
        const uint64_t size = bytes.size();
        const uint8_t* h = bytes.data();
        // 1-4: identity of the header.
        if (size < kMinFileLength || std::memcmp(h, kHeaderMagic.data(), 8) != 0) {
            return err("Unsupported SW2 v4 header.");
        }
        // Version and minimum reader must both equal kFormatVersion exactly, so a file with a
        // newer version is refused even when it names this one as its minimum reader.
        if (load_u32_le(h + 8) != kFormatVersion || load_u32_le(h + 12) != kFormatVersion ||
            load_u32_le(h + 16) != kEndianMarker) {
            return err("SW2 v4 version, minimum reader, or endian marker mismatch.");
        }
        if (load_u32_le(h + 20) != kHeaderLength) return err("SW2 v4 header size mismatch.");
        // The LZ4 and extra-source bits may be on or off. With those two masked out the rest must
        // equal kFeatureBase exactly, so an unknown feature bit refuses the file instead of being
        // ignored.
        const uint64_t features = load_u64_le(h + 24);
        if ((features & ~(kFeatureLz4 | kFeatureExtraSources)) != kFeatureBase) {
            return err("SW2 v4 unsupported required feature flags.");
        }
        // Stored this early because parse_blocks tests the LZ4 bit and parse_sources the
        // extra-sources bit.
        file.feature_flags_ = features;
        // 5: counts, offsets, length.
        const uint32_t section_count = load_u32_le(h + 56);
        const uint64_t footer_offset = load_u64_le(h + 64);
        uint64_t footer_end = 0;
        // The footer offset comes from the file, so its sum is tested for overflow before it is
        // compared. Since the sum must equal the file size, the footer is exactly the last
        // kFooterLength bytes, which keeps the footer reads further down inside the buffer. Fewer
        // than seven sections could not hold the seven required kinds.
        if (load_u64_le(h + 32) != size || load_u64_le(h + 48) != kSectionDirectoryOffset || section_count < 7 ||
            section_count > kMaxSectionCount || load_u32_le(h + 60) != kEntryLength ||
            __builtin_add_overflow(footer_offset, kFooterLength, &footer_end) || footer_end != size) {
            return err("SW2 v4 header counts, offsets, or file length mismatch.");
        }
        // 6-7: algorithms, reserved bytes, checksum.
        if (load_u32_le(h + 72) != 1 || load_u32_le(h + 76) != 1 || load_u32_le(h + 88) != 1 || load_u32_le(h + 92) != 1 ||
            !all_zero(h + 96, 160)) {
            return err("SW2 v4 header algorithm or reserved-byte mismatch.");
        }
        // Kept in a local because the footer repeats this value and is compared with it later. The
        // zeroed field is only the header's own checksum, so the directory checksum at byte 84 is
        // covered by it.
        const uint32_t header_crc = load_u32_le(h + 80);
        if (crc_with_zeroed_field(bytes.first(kHeaderLength), 80) != header_crc) {
            return err("SW2 v4 header checksum mismatch.");
        }
        // 8: section directory.
        const uint64_t directory_length = uint64_t{section_count} * kEntryLength;
        auto directory = bounded_range(bytes, kSectionDirectoryOffset, directory_length, "section directory");
        if (!directory) return Err{std::move(directory).error()};
        // The expected value comes from the header, whose own checksum has just matched, so the
        // directory is checked before any entry in it is interpreted.
        const uint32_t directory_crc = load_u32_le(h + 84);
        if (sw2v4_crc32c(*directory) != directory_crc) return err("SW2 v4 directory checksum mismatch.");
        // 9-11: section entries.
        std::vector<Range> ranges{{0, kHeaderLength}, {kSectionDirectoryOffset, kSectionDirectoryOffset + directory_length}};
        for (uint32_t i = 0; i < section_count; ++i) {
            const Sw2V4SectionEntry e = load_section_entry(directory->data() + uint64_t{i} * kEntryLength);
            if (auto s = check_section(e, ranges); !s) return s;
        }
        // The list started with the header and the directory, and check_section added each
        // section, unknown kinds included. A section lying over the header is therefore found in
        // the same way as two sections lying over each other.
        if (ranges_overlap(ranges)) return err("SW2 v4 overlapping section ranges.");
        // From here on the seven slots can be dereferenced. Duplicates were already refused by
        // check_section, so each kind is present exactly once.
        for (const auto& s : sections) {
            if (!s) return err("SW2 v4 required section is missing.");
        }
        // 12-14: shapes.
        const auto& sources = *sections[kind_index(SectionKind::source_directory)];
        const auto& blocks = *sections[kind_index(SectionKind::block_directory)];
        const auto& keys = *sections[kind_index(SectionKind::key_strings)];
        const auto& data = *sections[kind_index(SectionKind::data)];
        const auto& footer = *sections[kind_index(SectionKind::footer)];
        uint64_t data_end = 0;
        if (__builtin_add_overflow(data.offset, data.length, &data_end)) return err("SW2 v4 data section range overflow.");
        // The data section must end exactly where the footer starts, and the footer section must
        // describe the same place as the header's footer offset. parse_blocks depends on this: it
        // uses the footer offset as the upper limit for stored block bytes.
        if (sources.item_size != kEntryLength || blocks.item_size != kEntryLength || keys.item_size != 0 ||
            sections[kind_index(SectionKind::metadata)]->item_size != 0 ||
            sections[kind_index(SectionKind::provenance)]->item_size != 0 || data.alignment != kDataAlignment ||
            data.offset % kDataAlignment != 0 || footer.offset != footer_offset || footer.length != kFooterLength ||
            footer.alignment < kBlockAlignment || data_end != footer_offset) {
            return err("SW2 v4 required section shape mismatch.");
        }
        // The product is only a wrap test; its value is not used. Once it passes, the plain
        // multiplications in the length comparison below cannot overflow.
        uint64_t product = 0;
        if (__builtin_mul_overflow(sources.item_count, kEntryLength, &product)) {
            return err("SW2 v4 source directory overflow.");
        }
        if (__builtin_mul_overflow(blocks.item_count, kEntryLength, &product)) {
            return err("SW2 v4 block directory overflow.");
        }
        // Ties the entry counts to section lengths that check_section has range-checked. The
        // counts are thus limited by the file's size before parse_blocks and parse_sources reserve
        // memory and step through entries by them.
        if (sources.item_count * kEntryLength != sources.length || blocks.item_count * kEntryLength != blocks.length ||
            keys.item_count != sources.item_count) {
            return err("SW2 v4 section item count/length mismatch.");
        }
        // 15-16: provenance and metadata must decode.
        const auto& provenance = *sections[kind_index(SectionKind::provenance)];
        const auto& metadata = *sections[kind_index(SectionKind::metadata)];
        // These four must be set before the two decode checks, because provenance_value() and
        // metadata_bytes() find their bytes through the file object.
        file.provenance_offset_ = provenance.offset;
        file.provenance_length_ = provenance.length;
        file.metadata_offset_ = metadata.offset;
        file.metadata_length_ = metadata.length;
        // The decoded value is thrown away; only success matters here. A later provenance_value()
        // call decodes the bytes again.
        if (auto v = file.provenance_value(); !v) return Err{std::move(v).error()};
        // The metadata is checked without a tree: it can be large (a FIT source archive).
        if (auto v = json::portable_binary::validate_value(file.metadata_bytes()); !v) {
            return err("SW2 v4 metadata binary decode failed: " + v.error());
        }
        // 17-19: footer.
        const uint8_t* f = h + footer_offset;
        // The footer repeats the file length and both checksums from the front of the file, so a
        // front and an end that do not belong together are refused even if each is consistent in
        // itself.
        if (std::memcmp(f, kFooterMagic.data(), 8) != 0 || load_u64_le(f + 8) != size || load_u32_le(f + 16) != directory_crc ||
            load_u32_le(f + 20) != header_crc) {
            return err("SW2 v4 footer seal mismatch.");
        }
        if (!all_zero(f + 88, 32) || !all_zero(f + 124, 4)) return err("SW2 v4 footer reserved bytes are not zero.");
        // Offset 120 counts from the start of the footer, not of the file. The checksum takes in
        // the two digests at bytes 24 to 87, which are copied out just below.
        if (crc_with_zeroed_field(bytes.subspan(footer_offset, kFooterLength), 120) != load_u32_le(f + 120)) {
            return err("SW2 v4 footer checksum mismatch.");
        }
        // Both digests are only recorded here. verify_sw2_v4_file_seal and
        // verify_sw2_v4_logical_identity compare them with the contents.
        std::memcpy(file.logical_identity_.data(), f + 24, 32);
        std::memcpy(file.file_seal_.data(), f + 56, 32);
        // Must be set before parse_blocks runs, which reads it through file_footer() to limit the
        // block ranges.
        file.footer_offset_ = footer_offset;
        // 20-21: blocks.
        if (auto s = parse_blocks(blocks, data); !s) return s;
        // 22-25: sources.
        return parse_sources(sources, keys, load_u64_le(h + 40));
    }

    // Checks one directory entry, adds its range to the list for the overlap test, and files it
    // under its kind. Range and checksum are checked before the kind is looked at, so an unknown
    // section must be well formed too.
    Status<std::string> check_section(const Sw2V4SectionEntry& e, std::vector<Range>& ranges) {
        // Comes first because the alignment is the divisor in the offset test below.
        if (!is_power_of_two(e.alignment)) return err("SW2 v4 section alignment is invalid.");
        auto body = bounded_range(bytes, e.offset, e.length, "section");
        if (!body) return Err{std::move(body).error()};
        // raw_length must equal length: a section as a whole is stored as it is, and compression
        // happens only per block inside the data section.
        if (e.reserved != 0 || e.raw_length != e.length || e.offset % e.alignment != 0) {
            return err("SW2 v4 section range or raw length mismatch.");
        }
        // Algorithm 1 is a CRC-32C in the first four bytes of the 32-byte field, with the other 28
        // zero. Algorithm 0 carries no checksum, and then the length and the whole field must be
        // zero.
        if (e.checksum_algorithm == 1) {
            if (e.checksum_length != 4) return err("SW2 v4 section checksum contract is unsupported.");
            if (!all_zero(e.checksum.data() + 4, 28) || sw2v4_crc32c(*body) != load_u32_le(e.checksum.data())) {
                return err("SW2 v4 section checksum mismatch.");
            }
        } else if (e.checksum_algorithm == 0) {
            if (e.checksum_length != 0) return err("SW2 v4 section checksum contract is unsupported.");
            if (!all_zero(e.checksum.data(), 32)) return err("SW2 v4 empty section checksum is not zero.");
        } else {
            return err("SW2 v4 section checksum contract is unsupported.");
        }
        // The sum cannot wrap, since the range has already been accepted as lying inside the file.
        // Adding it before the kind test brings optional unknown sections into the overlap check.
        ranges.push_back({e.offset, e.offset + e.length});
        // An unknown kind is an error only when it is flagged as required; otherwise it is skipped
        // and leaves no trace in `sections`.
        if (e.kind < 1 || e.kind > 7) {
            if (e.flags & kSectionFlagRequired) return err("SW2 v4 unsupported required section.");
            return unit;
        }
        // Kinds 4 and 5 must be at version 2, the other known kinds at version 1.
        const uint32_t version = (e.kind == 4 || e.kind == 5) ? 2 : 1;
        // A reference into `sections`, so the assignment below fills the slot. A slot that is
        // already filled means a second section of the same kind, which is refused.
        auto& slot = sections[e.kind - 1];
        if (e.flags != kKnownSectionFlags || e.version != version || slot) {
            return err("SW2 v4 required section contract mismatch.");
        }
        slot = e;
        return unit;
    }

    // Turns the block directory into blocks_, in directory order, so that a block id is also its
    // index there. Expects the feature flags and the footer offset to be stored already. Block
    // contents are not decoded here; only the zero padding of raw blocks is read.
    Status<std::string> parse_blocks(const Sw2V4SectionEntry& directory, const Sw2V4SectionEntry& data) {
        const uint64_t count = directory.item_count;
        file.blocks_.reserve(static_cast<std::size_t>(count));
        std::vector<Range> ranges;
        ranges.reserve(static_cast<std::size_t>(count));
        for (uint64_t i = 0; i < count; ++i) {
            const uint8_t* p = bytes.data() + directory.offset + i * kEntryLength;
            // The order of these four parses decides which error a block with several bad bytes
            // reports: role, type, mode, then codec, although the codec byte comes before the mode
            // byte.
            auto role = parse_block_role(p[8]);
            if (!role) return Err{std::move(role).error()};
            auto type = parse_scalar_type(p[9]);
            if (!type) return Err{std::move(type).error()};
            auto mode = parse_storage_mode(p[11]);
            if (!mode) return Err{std::move(mode).error()};
            auto codec = parse_codec(p[10]);
            if (!codec) return Err{std::move(codec).error()};
            Sw2V4BlockEntry b;
            b.role = *role;
            b.scalar_type = *type;
            b.storage_mode = *mode;
            b.codec = *codec;
            b.owner = load_u32_le(p + 4);
            b.block_version = load_u32_le(p + 12);
            b.block_flags = load_u32_le(p + 16);
            b.alignment = load_u32_le(p + 20);
            b.value_count = load_u64_le(p + 24);
            b.stored_offset = load_u64_le(p + 32);
            b.stored_length = load_u64_le(p + 40);
            b.logical_length = load_u64_le(p + 48);
            b.checksum_algorithm = load_u32_le(p + 56);
            const uint32_t checksum_length = load_u32_le(p + 60);
            // Only recorded at this point; nothing in this function compares it with the stored
            // bytes.
            b.checksum = load_u32_le(p + 64);
            // The stored id must equal the entry's position. Sources refer to blocks by id, and
            // the readers index blocks_ with it directly.
            if (load_u32_le(p) != i || b.block_version != 1 || b.block_flags != 0 || b.checksum_algorithm != 1 ||
                checksum_length != 4 || !all_zero(p + 68, 28)) {
                return err("SW2 v4 block id, codec, checksum, or flags mismatch.");
            }
            uint64_t end = 0;
            // Tested first, because a wrapped end could come out small enough to pass the
            // comparison with the footer offset.
            if (__builtin_add_overflow(b.stored_offset, b.stored_length, &end)) return err("SW2 v4 block range overflow.");
            // Decoded buffers take the block's alignment, so it must be a power of two.
            if (b.alignment < kBlockAlignment || !is_power_of_two(b.alignment) || b.stored_offset % b.alignment != 0 ||
                b.stored_offset < data.offset || end > file_footer() || b.logical_length > kMaxLogicalLength) {
                return err("SW2 v4 block alignment or logical length mismatch.");
            }
            // The logical length must follow from count and type: 1,000 f32_le values must declare
            // 4,000 bytes. Decoders size their output from logical_length, so it has to agree with
            // value_count.
            uint64_t logical = 0;
            if (__builtin_mul_overflow(b.value_count, scalar_width(b.scalar_type), &logical)) {
                return err("SW2 v4 logical byte length overflow.");
            }
            if (logical != b.logical_length) return err("SW2 v4 block alignment or logical length mismatch.");
            // An LZ4 block only needs the file's LZ4 feature bit. A raw block must be padded with
            // zeros to a multiple of its alignment: 5,000 logical bytes at alignment 4,096 need at
            // least 8,192 stored, the last 3,192 zero. The test for a stored length below the
            // logical one comes first, so the padding length in the last test cannot wrap.
            if (b.codec == Sw2V4Codec::lz4) {
                if (!(file.feature_flags_ & kFeatureLz4)) return err("SW2 v4 LZ4 block missing required feature flag.");
            } else if (b.stored_length < b.logical_length || b.stored_length % b.alignment != 0 ||
                       !all_zero(bytes.data() + b.stored_offset + b.logical_length, b.stored_length - b.logical_length)) {
                return err("SW2 v4 raw block padding/alignment mismatch.");
            }
            ranges.push_back({b.stored_offset, end});
            file.blocks_.push_back(b);
        }
        // No two blocks may share stored bytes, so two sources cannot point at the same data
        // through different block ids.
        if (ranges_overlap(ranges)) return err("SW2 v4 overlapping block ranges.");
        return unit;
    }

    // Valid only after run() has stored the offset. It equals the end of the data section, as the
    // shape check requires.
    uint64_t file_footer() const { return file.footer_offset_; }

    // Turns the source directory into sources_ and source_index_, and checks that sources and
    // blocks match one to one: no block is shared, and none is left without a source. Needs
    // blocks_ to be complete, because it looks up the blocks of each source.
    Status<std::string> parse_sources(const Sw2V4SectionEntry& directory, const Sw2V4SectionEntry& keys,
                                      uint64_t header_rows) {
        const uint64_t count = directory.item_count;
        const auto key_strings = bytes.subspan(static_cast<std::size_t>(keys.offset), static_cast<std::size_t>(keys.length));
        std::vector<bool> owned(file.blocks_.size(), false);
        uint64_t owned_count = 0;
        // Claims a block for the current source and fails on a second claim. It indexes without a
        // range check, so callers compare the id with blocks_.size() first. owned_count ends up
        // equal to the number of blocks only if each was claimed.
        const auto own = [&](uint32_t id) -> bool {
            if (owned[id]) return false;
            owned[id] = true;
            ++owned_count;
            return true;
        };
        file.sources_.reserve(static_cast<std::size_t>(count));
        for (uint64_t i = 0; i < count; ++i) {
            const uint8_t* p = bytes.data() + directory.offset + i * kEntryLength;
            if (load_u32_le(p) != i) return err("SW2 v4 duplicate or source id/order mismatch.");
            // The key's offset and length are relative to the key section, not to the file.
            auto key_bytes = bounded_range(key_strings, load_u32_le(p + 4), load_u32_le(p + 8), "source key");
            if (!key_bytes) return Err{std::move(key_bytes).error()};
            std::string key(reinterpret_cast<const char*>(key_bytes->data()), key_bytes->size());
            if (!text::is_valid_utf8(key)) return err("SW2 v4 source key is not UTF-8.");
            if (key.empty() || file.source_index_.count(key) != 0) return err("SW2 v4 duplicate or empty source owner.");
            auto mode = parse_storage_mode(p[13]);
            if (!mode) return Err{std::move(mode).error()};
            auto type = parse_scalar_type(p[14]);
            if (!type) return Err{std::move(type).error()};
            Sw2V4SourceEntry s;
            s.key = key;
            s.source_id = static_cast<uint32_t>(i);
            s.role = p[12];
            s.storage_mode = *mode;
            s.scalar_type = *type;
            s.row_count = load_u64_le(p + 24);
            s.value_count = load_u64_le(p + 32);
            s.values_block_id = load_u32_le(p + 40);
            const uint32_t indexes_id = load_u32_le(p + 44);
            // A role 2 source must be f32_le. Other types are accepted only when the extra-sources
            // feature bit is set and the key starts with kReportBufferPrefix. Role 1 passes here,
            // and its type is checked at the end of the function.
            const bool typed_ok = s.role != 2 || s.scalar_type == Sw2V4ScalarType::f32_le ||
                                  ((file.feature_flags_ & kFeatureExtraSources) && key.starts_with(kReportBufferPrefix));
            // Only the values and indexes block ids may be used; the three id fields after them
            // must hold kNoBlock.
            if (p[15] != 0 || (s.role != 1 && s.role != 2) || load_u32_le(p + 16) != 0 || load_u32_le(p + 20) != 0 ||
                !typed_ok || load_u32_le(p + 48) != kNoBlock || load_u32_le(p + 52) != kNoBlock ||
                load_u32_le(p + 56) != kNoBlock || !all_zero(p + 60, 36)) {
                return err("SW2 v4 source owner, flags, or reserved fields mismatch.");
            }
            if (s.values_block_id >= file.blocks_.size()) return err("SW2 v4 source values block is missing.");
            const auto& values = file.blocks_[s.values_block_id];
            // The block repeats the source's type, mode and count and names the source as its
            // owner. All must agree, so readers may take these facts from either entry.
            if (values.owner != i || values.role != Sw2V4BlockRole::values || values.scalar_type != s.scalar_type ||
                values.storage_mode != s.storage_mode || values.value_count != s.value_count) {
                return err("SW2 v4 values block ownership mismatch.");
            }
            if (!own(s.values_block_id)) return err("SW2 v4 block has duplicate source ownership.");
            // A change source pairs each value with an i32 index, so both blocks hold the same
            // count, which may differ from the row count: 10,000 rows with 40 stored changes have
            // 40 values and 40 indexes. A dense source has no index block and exactly one value
            // for each row.
            if (s.storage_mode == Sw2V4StorageMode::change) {
                if (indexes_id == kNoBlock) return err("SW2 v4 storage/block relationship mismatch.");
                if (indexes_id >= file.blocks_.size()) return err("SW2 v4 change index block is missing.");
                const auto& indexes = file.blocks_[indexes_id];
                if (indexes.owner != i || indexes.role != Sw2V4BlockRole::indexes ||
                    indexes.scalar_type != Sw2V4ScalarType::i32_le || indexes.storage_mode != Sw2V4StorageMode::change ||
                    indexes.value_count != s.value_count) {
                    return err("SW2 v4 change index ownership mismatch.");
                }
                if (!own(indexes_id)) return err("SW2 v4 block has duplicate source ownership.");
                s.indexes_block_id = indexes_id;
            } else {
                if (indexes_id != kNoBlock) return err("SW2 v4 storage/block relationship mismatch.");
                if (s.row_count != s.value_count) return err("SW2 v4 dense source count mismatch.");
            }
            // The map gives a position in sources_, which equals source_id here because the
            // entries are read in id order.
            file.source_index_.emplace(key, s.source_id);
            file.sources_.push_back(std::move(s));
        }
        // The header's row count must lie in range and be shared by all sources. The owned_count
        // comparison also refuses a block that no source refers to, under the same message.
        bool rows_ok = header_rows >= 1 && header_rows <= kMaxRowCount && owned_count == file.blocks_.size();
        for (const auto& s : file.sources_) rows_ok = rows_ok && s.row_count == header_rows;
        if (!rows_ok) return err("SW2 v4 row count mismatch.");
        file.row_count_ = header_rows;
        const auto& src = file.sources_;
        static constexpr std::string_view kCore[3] = {"timestamp", "latitude", "longitude"};
        // The size test comes first, so the three fixed positions are read only when they exist.
        bool order_ok = src.size() >= 3 && src[0].key == kCore[0] && src[1].key == kCore[1] && src[2].key == kCore[2];
        // From the fourth source on, keys must rise strictly by byte order. The first of them is
        // not compared with its predecessor: "heading" may follow "longitude" although it sorts
        // before it.
        for (std::size_t i = 3; order_ok && i < src.size(); ++i) {
            order_ok = src[i].role == 2 && (i == 3 || src[i - 1].key < src[i].key);
        }
        if (!order_ok) return err("SW2 v4 core source ordering mismatch.");
        for (std::size_t i = 0; i < 3; ++i) {
            if (src[i].storage_mode != Sw2V4StorageMode::dense || src[i].scalar_type != Sw2V4ScalarType::f64_le ||
                src[i].role != 1) {
                return err("SW2 v4 core source " + src[i].key + " has invalid storage/type.");
            }
        }
        return unit;
    }
};

// Takes a buffer that is already in place and shares ownership of it. bytes_ must be set before
// the parser runs, since some checks read through the file object. Success means the structure is
// consistent; the seal and the logical identity are still unchecked.
Result<std::shared_ptr<Sw2V4File>> Sw2V4File::open_buffer(std::shared_ptr<AlignedBuffer> buffer, uint64_t cache_budget) {
    std::shared_ptr<Sw2V4File> file(new Sw2V4File());
    file->bytes_ = buffer;
    file->cache_.budget = cache_budget;
    Parser parser{*file, buffer->bytes()};
    if (auto s = parser.run(); !s) return Err{std::move(s).error()};
    return file;
}

// Copies the input into an aligned buffer, so the caller's bytes need not outlive the file.
Result<std::shared_ptr<Sw2V4File>> open_sw2_v4_bytes(std::span<const uint8_t> bytes, uint64_t cache_budget) {
    auto buffer = std::make_shared<AlignedBuffer>(bytes.size(), kDataAlignment);
    if (!bytes.empty()) std::memcpy(buffer->data(), bytes.data(), bytes.size());
    return Sw2V4File::open_buffer(std::move(buffer), cache_budget);
}

Result<std::shared_ptr<Sw2V4File>> Sw2V4File::open_owned(std::vector<uint8_t> bytes, uint64_t cache_budget) {
    auto buffer = std::make_shared<AlignedBuffer>(bytes.size(), kDataAlignment);
    if (!bytes.empty()) std::memcpy(buffer->data(), bytes.data(), bytes.size());
    // Swapping with an empty vector gives the memory back, which clear() would not. The two copies
    // therefore exist together only during the memcpy, not while the file is parsed.
    std::vector<uint8_t>().swap(bytes);
    return open_buffer(std::move(buffer), cache_budget);
}

// Gives a second file object over the same byte buffer, with its own copy of the tables. Decoded
// blocks and the record of raw blocks already verified are not carried over; only the cache budget
// is.
Result<std::shared_ptr<Sw2V4File>> Sw2V4File::share_with_empty_cache() const {
    std::shared_ptr<Sw2V4File> copy(new Sw2V4File());
    std::lock_guard<std::mutex> lock(cache_.mutex);
    copy->bytes_ = bytes_;
    copy->sources_ = sources_;
    copy->source_index_ = source_index_;
    copy->blocks_ = blocks_;
    copy->metadata_offset_ = metadata_offset_;
    copy->metadata_length_ = metadata_length_;
    copy->provenance_offset_ = provenance_offset_;
    copy->provenance_length_ = provenance_length_;
    copy->logical_identity_ = logical_identity_;
    copy->file_seal_ = file_seal_;
    copy->footer_offset_ = footer_offset_;
    copy->row_count_ = row_count_;
    copy->feature_flags_ = feature_flags_;
    copy->cache_.budget = cache_.budget;
    return copy;
}

namespace {

// The blocks of the named sources, ascending and each once.
std::vector<uint32_t> blocks_of_sources(const Sw2V4File& file, std::span<const std::string> stored_keys) {
    // Keys must be in their stored form, since find_source compares exactly. A key that the file
    // does not have is skipped without an error.
    std::vector<uint32_t> ids;
    for (const std::string& key : stored_keys) {
        const Sw2V4SourceEntry* source = file.find_source(key);
        if (source == nullptr) continue;
        ids.push_back(source->values_block_id);
        if (source->indexes_block_id) ids.push_back(*source->indexes_block_id);
    }
    // unique() removes only neighbouring duplicates, so the sort is needed first. The ascending
    // order also fixes the packed layout, which makes the computed offsets the same on each call.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// 130 at alignment 64 becomes 192, and 128 stays 128. The alignment must not be zero; parse_blocks
// has ensured that for block entries.
uint64_t align_up(uint64_t offset, uint64_t alignment) { return (offset + alignment - 1) / alignment * alignment; }

// Each block's offset in the packed buffer (blocks not kept stay 0) and the buffer's length.
uint64_t pack_block_offsets(const std::vector<Sw2V4BlockEntry>& blocks, const std::vector<uint32_t>& ids,
                            std::vector<uint64_t>* offsets) {
    // Places the blocks one after another, each at its own alignment. Two LZ4 blocks of 100 and 50
    // stored bytes at alignment 64 land at 0 and 128, and the length is 178: the end is not
    // rounded up.
    uint64_t end = 0;
    for (uint32_t id : ids) {
        const Sw2V4BlockEntry& b = blocks[id];
        const uint64_t at = align_up(end, b.alignment);
        if (offsets != nullptr) (*offsets)[id] = at;
        end = at + b.stored_length;
    }
    return end;
}

}  // namespace

// Uses the same two helpers as with_sources_only, so this is the exact length of the buffer that
// call would ask for, without allocating it.
uint64_t Sw2V4File::sources_only_length(std::span<const std::string> stored_keys) const {
    return pack_block_offsets(blocks_, blocks_of_sources(*this, stored_keys), nullptr);
}

// Builds a file object whose buffer holds just the stored blocks of the named sources, still in
// their stored form. Metadata and provenance ranges are not carried over. The seal and the logical
// identity remain those of the whole file, so they do not describe the packed bytes.
Result<std::shared_ptr<Sw2V4File>> Sw2V4File::with_sources_only(std::span<const std::string> stored_keys) const {
    const std::vector<uint32_t> ids = blocks_of_sources(*this, stored_keys);
    std::vector<uint64_t> offsets(blocks_.size(), 0);
    const uint64_t length = pack_block_offsets(blocks_, ids, &offsets);
    // Packed offsets are aligned relative to the buffer's start, so the start itself must have the
    // largest alignment among the kept blocks.
    uint64_t alignment = kDataAlignment;
    for (uint32_t id : ids) alignment = std::max<uint64_t>(alignment, blocks_[id].alignment);
    auto buffer = AlignedBuffer::try_allocate(static_cast<std::size_t>(length), static_cast<std::size_t>(alignment));
    if (!buffer) return err("SW2 v4 kept sources do not fit in memory.");
    const std::span<const uint8_t> whole = bytes();
    // Clears the gaps that alignment leaves between blocks; the copies below fill the rest.
    std::memset(buffer->data(), 0, buffer->size());

    std::shared_ptr<Sw2V4File> kept(new Sw2V4File());
    // The whole block table is kept so that the block ids inside the source entries still index
    // it. Dropped blocks get an empty stored range, because their old offsets would point at
    // unrelated bytes, or past the end, in the smaller buffer.
    kept->blocks_ = blocks_;
    for (Sw2V4BlockEntry& b : kept->blocks_) {
        b.stored_offset = 0;
        b.stored_length = 0;
    }
    for (uint32_t id : ids) {
        const Sw2V4BlockEntry& b = blocks_[id];
        std::memcpy(buffer->data() + offsets[id], whole.data() + b.stored_offset, static_cast<std::size_t>(b.stored_length));
        kept->blocks_[id].stored_offset = offsets[id];
        kept->blocks_[id].stored_length = b.stored_length;
    }
    // In the file's source order.
    for (const Sw2V4SourceEntry& source : sources_) {
        // The index holds the new position, while the copied entry keeps its old source_id.
        // Keeping sources 0 and 5 puts them at positions 0 and 1, but the second still says 5, so
        // source_id must not be used to index sources_ here.
        if (std::find(stored_keys.begin(), stored_keys.end(), source.key) == stored_keys.end()) continue;
        kept->source_index_.emplace(source.key, static_cast<uint32_t>(kept->sources_.size()));
        kept->sources_.push_back(source);
    }
    {
        // The copied raw blocks are the bytes whose checksums were found correct.
        std::lock_guard<std::mutex> lock(raw_.mutex);
        // A block whose checksum has not been verified yet stays out of the new set as well. The
        // lock guards the set while it is read.
        for (uint32_t id : ids) {
            if (raw_.verified.count(id) != 0) kept->raw_.verified.insert(id);
        }
    }
    kept->bytes_ = std::move(buffer);
    kept->logical_identity_ = logical_identity_;
    kept->file_seal_ = file_seal_;
    // The packed buffer has no footer; the offset marks the end of the block bytes instead.
    kept->footer_offset_ = length;
    kept->row_count_ = row_count_;
    kept->feature_flags_ = feature_flags_;
    kept->cache_.budget = cache_.budget;
    return kept;
}

// A view into the file's buffer, not a copy, so it must not outlive that buffer.
std::span<const uint8_t> Sw2V4File::metadata_bytes() const {
    return bytes().subspan(static_cast<std::size_t>(metadata_offset_), static_cast<std::size_t>(metadata_length_));
}

std::span<const uint8_t> Sw2V4File::provenance_bytes() const {
    return bytes().subspan(static_cast<std::size_t>(provenance_offset_), static_cast<std::size_t>(provenance_length_));
}

namespace {
Result<json::Value> decode_section(std::span<const uint8_t> bytes, std::string_view what) {
    auto v = json::portable_binary::decode_value(bytes);
    if (!v) return err("SW2 v4 " + std::string(what) + " binary decode failed: " + v.error());
    return std::move(v).value();
}
}  // namespace

// Decodes the complete metadata on each call and keeps nothing. metadata_members and
// metadata_encoded work from member spans instead, which matters when the metadata is large.
Result<json::Value> Sw2V4File::metadata_value() const { return decode_section(metadata_bytes(), "metadata"); }

// Returns an object with just the named members, sorted by key. A name that the metadata does not
// have is left out without an error.
Result<json::Value> Sw2V4File::metadata_members(std::span<const std::string_view> keys, bool copies_of_containers) const {
    auto members = json::portable_binary::object_member_spans(metadata_bytes());
    if (!members) return err("SW2 v4 metadata binary decode failed: " + members.error());
    // The outer result reports undecodable bytes; the inner optional is empty when there are no
    // member spans to choose from. The whole value is then returned and `keys` has no effect.
    if (!*members) return metadata_value();
    json::Members kept;
    for (const json::portable_binary::MemberSpan& member : **members) {
        if (std::find(keys.begin(), keys.end(), member.key) == keys.end()) continue;
        // No buffer is handed to encoded_value here, whereas metadata_encoded passes the file's
        // own bytes_ along with each member.
        if (copies_of_containers) {
            kept.emplace_back(std::string(member.key), json::portable_binary::encoded_value(member, nullptr));
            continue;
        }
        auto value = json::portable_binary::decode_value(member.value);
        if (!value) return err("SW2 v4 metadata binary decode failed: " + value.error());
        kept.emplace_back(std::string(member.key), std::move(*value));
    }
    return json::Value::ordered_object(std::move(kept)).to_sorted_object();
}

// Keeps all members, wrapped by encoded_value instead of being decoded here. Passing bytes_ gives
// each of them access to the file's shared buffer.
Result<json::Value> Sw2V4File::metadata_encoded(bool file_pages) const {
    auto members = json::portable_binary::object_member_spans(metadata_bytes());
    if (!members) return err("SW2 v4 metadata binary decode failed: " + members.error());
    if (!*members) return metadata_value();
    json::Members out;
    out.reserve((*members)->size());
    for (const json::portable_binary::MemberSpan& member : **members) {
        out.emplace_back(std::string(member.key), json::portable_binary::encoded_value(member, bytes_, file_pages));
    }
    return json::Value::ordered_object(std::move(out)).to_sorted_object();
}

Result<json::Value> Sw2V4File::provenance_value() const { return decode_section(provenance_bytes(), "provenance"); }

// Exact match on the stored key, null when absent. The pointer leads into sources_, so it is good
// only as long as this file object.
const Sw2V4SourceEntry* Sw2V4File::find_source(std::string_view stored_key) const {
    auto it = source_index_.find(stored_key);
    return it == source_index_.end() ? nullptr : &sources_[it->second];
}

// Lowers ASCII letters only, so "Latitude" finds "latitude". The error message repeats the key as
// the caller wrote it.
Result<const Sw2V4SourceEntry*> Sw2V4File::source_to_read(std::string_view key) const {
    std::string lowered(key);
    for (char& c : lowered) c = text::to_lower_ascii(c);
    const Sw2V4SourceEntry* source = find_source(lowered);
    if (!source) return err("SW2 v4 source not found: " + std::string(key));
    return source;
}

// Hands out the decoded blocks as leases, and sets indexes only for a change source. If the index
// block fails to decode, the values already decoded are dropped and only the error is returned.
Result<Sw2V4SourceRead> Sw2V4File::read_source(std::string_view key) const {
    auto found = source_to_read(key);
    if (!found) return Err{std::move(found).error()};
    const Sw2V4SourceEntry* source = *found;
    auto values = decode_sw2_v4_block(*this, source->values_block_id);
    if (!values) return Err{std::move(values).error()};
    Sw2V4SourceRead read;
    read.key = source->key;
    read.storage_mode = source->storage_mode;
    read.scalar_type = blocks_[source->values_block_id].scalar_type;
    read.values = std::move(values).value();
    if (source->indexes_block_id) {
        auto indexes = decode_sw2_v4_block(*this, *source->indexes_block_id);
        if (!indexes) return Err{std::move(indexes).error()};
        read.indexes = std::move(indexes).value();
    }
    return read;
}

// Like read_source, but decodes straight into memory supplied by the caller. `allocate` is called
// with false for the values and then, for a change source, with true for the indexes, and must
// return room for the given number of bytes. After an error it may already have been called, and
// its memory may be partly written.
Result<Sw2V4SourceDecoded> Sw2V4File::read_source_into(std::string_view key, const Sw2V4BlockAllocator& allocate) const {
    auto found = source_to_read(key);
    if (!found) return Err{std::move(found).error()};
    const Sw2V4SourceEntry* source = *found;
    const auto decode = [&](uint32_t block_id, bool indexes) -> Result<uint64_t> {
        if (block_id >= blocks_.size()) return err("SW2 v4 block not found: " + std::to_string(block_id));
        const auto length = static_cast<std::size_t>(blocks_[block_id].logical_length);
        const std::span<uint8_t> out(allocate(indexes, length), length);
        if (auto s = decode_sw2_v4_block_into(*this, block_id, out); !s) return Err{std::move(s).error()};
        return uint64_t{length};
    };
    auto values = decode(source->values_block_id, false);
    if (!values) return Err{std::move(values).error()};
    Sw2V4SourceDecoded read;
    read.key = source->key;
    read.storage_mode = source->storage_mode;
    read.scalar_type = blocks_[source->values_block_id].scalar_type;
    read.values_length = *values;
    if (source->indexes_block_id) {
        auto indexes = decode(*source->indexes_block_id, true);
        if (!indexes) return Err{std::move(indexes).error()};
        read.indexes_length = *indexes;
    }
    return read;
}

// Checks the seal and returns the digest of the whole file, footer included, which is a different
// value from the seal. The seal covers just the bytes before the footer, since the footer contains
// it.
Result<codec::Blake3Digest> verify_sw2_v4_file_seal(const Sw2V4File& file) {
    calculation_timing::report_operation_progress("checking-file-seal", std::nullopt, std::nullopt, std::nullopt);
    codec::Blake3 hasher;
    const auto bytes = file.bytes();
    hasher.update(bytes.first(static_cast<std::size_t>(file.footer_offset())));
    if (hasher.finalize() != file.file_seal()) return err("SW2 v4 file seal digest mismatch.");
    // Goes on from the state reached at the footer, so both digests come from a single pass over
    // the bytes. This relies on finalize() leaving the hasher able to take more input.
    hasher.update(bytes.subspan(static_cast<std::size_t>(file.footer_offset())));
    return hasher.finalize();
}

// The seal is checked first, so damaged bytes are reported before any block is decoded for the
// identity.
Status<std::string> Sw2V4File::deep_verify() const {
    auto seal = verify_sw2_v4_file_seal(*this);
    if (!seal) return Err{std::move(seal).error()};
    return verify_sw2_v4_logical_identity(*this, *seal);
}

// Returns the file together with its whole-file digest, and only when both checks have passed; on
// failure the caller gets the error and no file.
Result<Sw2V4VerifiedFile> verify_sw2_v4_file(std::shared_ptr<Sw2V4File> file) {
    auto seal = verify_sw2_v4_file_seal(*file);
    if (!seal) return Err{std::move(seal).error()};
    if (auto s = verify_sw2_v4_logical_identity(*file, *seal); !s) return Err{std::move(s).error()};
    return Sw2V4VerifiedFile{std::move(file), *seal};
}

Result<Sw2V4VerifiedFile> open_verified_sw2_v4_bytes(std::span<const uint8_t> bytes, uint64_t cache_budget) {
    auto file = open_sw2_v4_bytes(bytes, cache_budget);
    if (!file) return Err{std::move(file).error()};
    return verify_sw2_v4_file(std::move(*file));
}

// Works on the caller's bytes without copying them here, so they must stay in place and unchanged
// for as long as the file is used.
Result<Sw2V4VerifiedFile> open_verified_sw2_v4_in_place(std::span<const uint8_t> bytes, uint64_t cache_budget) {
    auto file = Sw2V4File::open_buffer(AlignedBuffer::borrow(bytes), cache_budget);
    if (!file) return Err{std::move(file).error()};
    return verify_sw2_v4_file(std::move(*file));
}

namespace {

// Decodes a source's value and index blocks, hashes each into the logical identity and hands
// them out leased (`reusing`: LZ4 blocks into kept buffers, outside the cache).
Result<Sw2V4SourceRead> decode_and_hash_source(const Sw2V4File& file, const Sw2V4SourceEntry& s, codec::Blake3& hasher,
                                               bool reusing) {
    const auto& blocks = file.blocks();
    Sw2V4BlockLease leases[2];
    // Values before indexes: the hash depends on this order. A dense source has no second id, so
    // its second lease stays empty.
    const std::optional<uint32_t> ids[2] = {s.values_block_id, s.indexes_block_id};
    for (std::size_t k = 0; k < 2; ++k) {
        if (!ids[k]) continue;
        // The choice affects only where the decoded bytes live; both ways hash the same content.
        auto lease = reusing ? decode_sw2_v4_block_reusing(file, *ids[k]) : decode_sw2_v4_block(file, *ids[k]);
        if (!lease) return Err{std::move(lease).error()};
        const auto& b = blocks[*ids[k]];
        // Hashes the decoded bytes, so the identity does not depend on whether a block was stored
        // raw or as LZ4. It must happen before the lease is moved away.
        hash_sw2_v4_item(hasher, b.role, b.scalar_type, b.value_count, lease->as_bytes());
        leases[k] = std::move(*lease);
    }
    Sw2V4SourceRead read;
    read.key = s.key;
    read.storage_mode = s.storage_mode;
    read.scalar_type = blocks[s.values_block_id].scalar_type;
    read.values = std::move(leases[0]);
    if (s.indexes_block_id) read.indexes = std::move(leases[1]);
    return read;
}

}  // namespace

// Passes an empty callback, so each decoded source is released before the next one is read.
Status<std::string> verify_sw2_v4_logical_identity(const Sw2V4File& file, const codec::Blake3Digest& verified_seal) {
    return verify_sw2_v4_logical_identity(file, verified_seal, {});
}

// Rebuilds the logical content stream and compares its digest with the footer's: the metadata
// bytes, then for each source its fields, values and indexes. Changing that order changes the
// digest. The seal argument is not read; the callers here obtain it from verify_sw2_v4_file_seal,
// which therefore runs first.
Status<std::string> verify_sw2_v4_logical_identity(const Sw2V4File& file, const codec::Blake3Digest& /*verified_seal*/,
                                                   const std::function<void(Sw2V4SourceRead&&)>& on_source) {
    const auto& sources = file.sources();
    codec::Blake3 hasher;
    hash_sw2_v4_metadata(hasher, file.metadata_bytes());
    const uint64_t total = sources.size();
    for (uint64_t i = 0; i < total; ++i) {
        const auto& s = sources[i];
        calculation_timing::report_operation_progress("checking-telemetry-column", std::nullopt, i, total);
        hash_sw2_v4_source_fields(hasher, s.key, s.storage_mode, s.scalar_type, s.row_count, s.value_count);
        auto read = decode_and_hash_source(file, s, hasher, false);
        if (!read) return Err{std::move(read).error()};
        // The callback receives sources before the final comparison, so what it was given is
        // confirmed only once this function returns success.
        if (on_source) on_source(std::move(*read));
    }
    calculation_timing::report_operation_progress("checking-logical-identity", std::nullopt, total, total);
    if (hasher.finalize() != file.logical_content_identity()) return err("SW2 v4 logical content identity mismatch.");
    return unit;
}

// Computes the same identity, but keeps decoded data only for the sources that the track needs.
// `track` is filled along the way, so after an error it may hold sources that were never
// confirmed.
Status<std::string> verify_sw2_v4_logical_identity(const Sw2V4File& file, const codec::Blake3Digest& /*verified_seal*/,
                                                   Sw2V4TrackSources& track) {
    const auto& sources = file.sources();
    const auto& blocks = file.blocks();
    codec::Blake3 hasher;
    hash_sw2_v4_metadata(hasher, file.metadata_bytes());
    // One scratch serves all the streamed blocks, so columns that are only hashed never need a
    // full-size buffer each.
    Sw2V4DecodeScratch scratch;
    const std::function<void(std::span<const uint8_t>)> hash_piece = [&hasher](std::span<const uint8_t> piece) {
        hasher.update(piece);
    };
    const uint64_t total = sources.size();
    for (uint64_t i = 0; i < total; ++i) {
        const auto& s = sources[i];
        calculation_timing::report_operation_progress("checking-telemetry-column", std::nullopt, i, total);
        hash_sw2_v4_source_fields(hasher, s.key, s.storage_mode, s.scalar_type, s.row_count, s.value_count);
        const std::optional<uint32_t> ids[2] = {s.values_block_id, s.indexes_block_id};
        if (!is_track_source(s.key, s.storage_mode)) {
            // Read once here and nowhere else: decoded piece by piece into the scratch and hashed.
            for (const auto& id : ids) {
                if (!id) continue;
                const auto& b = blocks[*id];
                // The item header is hashed on its own, with the logical length taken from the
                // directory, and the pieces follow. Together they must feed the hasher the same
                // bytes as hash_sw2_v4_item does for a whole block, or the two overloads would
                // disagree about the same file.
                hash_sw2_v4_item_header(hasher, b.role, b.scalar_type, b.value_count, b.logical_length);
                if (auto streamed = stream_sw2_v4_block(file, *id, scratch, hash_piece); !streamed) return streamed;
            }
            continue;
        }
        // `true` decodes LZ4 blocks into reused buffers and leaves the cache alone; the leases
        // then move into `track`.
        auto read = decode_and_hash_source(file, s, hasher, true);
        if (!read) return Err{std::move(read).error()};
        keep_track_source(track, std::move(*read));
    }
    calculation_timing::report_operation_progress("checking-logical-identity", std::nullopt, total, total);
    // A mismatch can show up only here, after all sources have been read, because a single digest
    // covers them all and cannot tell which one differs.
    if (hasher.finalize() != file.logical_content_identity()) return err("SW2 v4 logical content identity mismatch.");
    return unit;
}

}  // namespace tillerwise::core::sw2_v4
