/*
 * Turns the plan recorded during decoding into an archive document that is written on demand.
 * FitArchivePlan counts the stored bytes of each definition, message and sample as it comes in and
 * appends a compact record of each message. FitSourceArchive then runs document() twice over the
 * same code: once with a counter to fix the total size, and once with a writer to lay out the
 * fixed parts and leave rooms of the counted sizes. Replay fills those rooms from the file's bytes
 * and the record, in pieces that can run side by side. Counting and writing must therefore agree
 * to the byte.
 */
#include "imports/fit/fit_source_archive.hpp"

#include "json/portable_binary/portable_binary.hpp"
#include "json/writer.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>

#if !defined(__EMSCRIPTEN__) || defined(__EMSCRIPTEN_PTHREADS__)
// Without this macro encode() compiles to its serial path alone, as a build without pthreads can't
// start threads.
#define TW_FIT_ARCHIVE_THREADS 1
#include <thread>
#endif

namespace tillerwise::core::imports::fit {

namespace {

// Messages between two replay points, and the most threads that write the pieces.
constexpr uint64_t kReplayPointMessages = 8192;
// Also capped by the hardware and by half the number of pieces, see encode().
constexpr std::size_t kMaxReplayThreads = 4;

constexpr std::string_view kProjection =
    "Numeric sample leaves use Float32; exact typed source values remain in this archive.";

// The three parts take separate bits, so distinct fields can't share an id: global 20, developer
// 1, number 7 gives 0x00140107.
uint32_t raw_developer_id(uint16_t global, uint8_t developer, uint8_t number) {
    return (uint32_t{global} << 16) | (uint32_t{developer} << 8) | number;
}

// Run with a FitByteCounter when the plan is recorded and with a FitByteWriter when the archive is
// written, so one body decides both the size and the bytes. The keys are in sorted order, and the
// count given to object() must match the members that follow.
template <typename Sink>
void definition_record(Sink& s, uint16_t global, uint8_t local, std::span<const uint8_t> bytes, uint32_t first_message) {
    stored::object(s, 4);
    stored::key(s, "bytesHex");
    stored::hex_string(s, bytes);
    stored::key(s, "firstMessageIndex");
    stored::unsigned_number(s, first_message);
    stored::key(s, "globalMessageNumber");
    stored::unsigned_number(s, global);
    stored::key(s, "localMessageNumber");
    stored::unsigned_number(s, local);
}

// Shared by the counting in add_message and the writing in replay(). Whether the row index and the
// time are present changes the length, since null is a bare tag while a number has eight bytes
// after its tag; the value of a number does not change it.
template <typename Sink>
void message_record(Sink& s, std::span<const uint8_t> bytes, uint16_t global, std::string_view kind,
                    std::optional<uint32_t> row_index, uint32_t segment, std::optional<double> time) {
    stored::object(s, 6);
    stored::key(s, "bytesHex");
    stored::hex_string(s, bytes);
    stored::key(s, "globalMessageNumber");
    stored::unsigned_number(s, global);
    stored::key(s, "kind");
    stored::string(s, kind);
    stored::key(s, "rowIndex");
    // The plan counts with row index 0 in place of the final one, which works because the stored
    // length is the same for both.
    row_index ? stored::unsigned_number(s, *row_index) : stored::null(s);
    stored::key(s, "segment");
    stored::unsigned_number(s, segment);
    stored::key(s, "timestampMs");
    time ? stored::f64(s, *time) : stored::null(s);
}

// ---- the compact record ----

void put_varint(std::vector<uint8_t>& out, uint64_t v) {
    // Seven bits a byte, lowest first, with the high bit set on all but the last: 300 becomes AC
    // 02, and 0 is a single 00.
    while (v >= 0x80) {
        out.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
}

// Interleaves negative and positive numbers so that small magnitudes stay short as varints: 3
// becomes 6 and -3 becomes 5. A plain cast of -3 would take ten bytes.
uint64_t zigzag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }

// Writes a kind byte and then a payload whose form follows from the kind. RecordReader::value()
// must mirror every case, as nothing in the record marks where a value ends.
void put_value(std::vector<uint8_t>& out, const FitValue& value) {
    out.push_back(static_cast<uint8_t>(value.kind));
    switch (value.kind) {
        case FitValueKind::invalid: return;
        case FitValueKind::date_time:
        case FitValueKind::sint8:
        case FitValueKind::sint16:
        case FitValueKind::sint32:
        case FitValueKind::sint64: return put_varint(out, zigzag(value.i));
        case FitValueKind::float32:
        case FitValueKind::float64:
            // Eight bytes, lowest first, for both float kinds; float bits rarely have the leading
            // zeros that make a varint short.
            for (int k = 0; k < 8; ++k) out.push_back(static_cast<uint8_t>(value.u >> (8 * k)));
            return;
        case FitValueKind::string:
            put_varint(out, value.text.size());
            out.insert(out.end(), value.text.begin(), value.text.end());
            return;
        case FitValueKind::array:
            put_varint(out, value.items.size());
            // Items carry their own kind bytes, so arrays of mixed kinds or nested arrays come
            // back as they were.
            for (const FitValue& item : value.items) put_value(out, item);
            return;
        default: return put_varint(out, value.u);
    }
}

// Reads back what put_varint and put_value wrote. It has no end pointer and checks no bounds: the
// caller must ask for the same values in the same order as add_message wrote them, starting at a
// message boundary.
class RecordReader {
public:
    explicit RecordReader(const uint8_t* at) : p_(at) {}
    uint64_t varint() {
        uint64_t v = 0;
        for (int shift = 0;; shift += 7) {
            const uint8_t b = *p_++;
            v |= uint64_t{b & 0x7Fu} << shift;
            if ((b & 0x80) == 0) return v;
        }
    }
    // The inverse of put_value, recursive for arrays.
    FitValue value() {
        FitValue out;
        out.kind = static_cast<FitValueKind>(*p_++);
        switch (out.kind) {
            case FitValueKind::invalid: break;
            case FitValueKind::date_time:
            case FitValueKind::sint8:
            case FitValueKind::sint16:
            case FitValueKind::sint32:
            case FitValueKind::sint64: {
                const uint64_t z = varint();
                // Undoes zigzag: for 5, the half is 2 and the low bit gives a mask of all ones,
                // and 2 ^ -1 is -3.
                out.i = static_cast<int64_t>(z >> 1) ^ -static_cast<int64_t>(z & 1);
                break;
            }
            case FitValueKind::float32:
            case FitValueKind::float64:
                out.u = 0;
                for (int k = 0; k < 8; ++k) out.u |= uint64_t{p_[k]} << (8 * k);
                p_ += 8;
                break;
            case FitValueKind::string: {
                const auto n = static_cast<std::size_t>(varint());
                out.text.assign(reinterpret_cast<const char*>(p_), n);
                p_ += n;
                break;
            }
            case FitValueKind::array: {
                const auto n = static_cast<std::size_t>(varint());
                out.items.reserve(n);
                for (std::size_t k = 0; k < n; ++k) out.items.push_back(value());
                break;
            }
            default: out.u = varint(); break;
        }
        return out;
    }

private:
    const uint8_t* p_;
};

// Decides whether a value remade from raw bytes can stand in for the decoded one, so it is strict:
// the kinds must match too. Floats are compared through the integer u rather than by value, so a
// NaN can match itself.
bool same_value(const FitValue& a, const FitValue& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case FitValueKind::invalid: return true;
        case FitValueKind::string: return a.text == b.text;
        case FitValueKind::array:
            if (a.items.size() != b.items.size()) return false;
            for (std::size_t k = 0; k < a.items.size(); ++k) {
                if (!same_value(a.items[k], b.items[k])) return false;
            }
            return true;
        default: return a.u == b.u;
    }
}

// Appends the object's bytes as they lie in memory, in the machine's own byte order. That suits a
// lookup key that stays in the process, and only types without padding, whose bytes would be
// indeterminate.
template <typename T>
void put_bytes(std::string& key, const T& v) {
    key.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// Compact JSON text of a stored value that this file wrote, as the writer gives its tree.
void stored_to_text(std::span<const uint8_t> bytes, text::TextBuffer& out) {
    // A container whose values are not all written yet: how many are left, whether they have keys,
    // and whether the next one is the first and so takes no comma.
    struct Open {
        uint32_t left;
        bool object;
        bool first;
    };
    std::vector<Open> open;
    std::size_t p = 0;
    // Counts and lengths are 32 bits, lowest byte first; the loop starts at the highest so each
    // step shifts the earlier ones up.
    const auto u32 = [&] {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | bytes[p + static_cast<std::size_t>(i)];
        p += 4;
        return v;
    };
    const auto u64 = [&] {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[p + static_cast<std::size_t>(i)];
        p += 8;
        return v;
    };
    // The view points into `bytes` and is written out before anything else is read.
    const auto text = [&] {
        const uint32_t n = u32();
        const std::string_view t(reinterpret_cast<const char*>(bytes.data() + p), n);
        p += n;
        return t;
    };
    while (p < bytes.size()) {
        switch (static_cast<json::portable_binary::Tag>(bytes[p++])) {
            case json::portable_binary::Tag::null: json::write_null(out); break;
            case json::portable_binary::Tag::false_value: json::write_bool(out, false); break;
            case json::portable_binary::Tag::true_value: json::write_bool(out, true); break;
            case json::portable_binary::Tag::f64: {
                const uint64_t bits = u64();
                double v;
                std::memcpy(&v, &bits, 8);
                json::write_f64(out, v);
                break;
            }
            case json::portable_binary::Tag::i64: json::write_i64(out, static_cast<int64_t>(u64())); break;
            case json::portable_binary::Tag::u64: json::write_u64(out, u64()); break;
            case json::portable_binary::Tag::string: json::write_string(out, text()); break;
            case json::portable_binary::Tag::array:
                out.push_back('[');
                open.push_back({u32(), false, true});
                break;
            case json::portable_binary::Tag::object:
                out.push_back('{');
                open.push_back({u32(), true, true});
                break;
        }
        // Close what is complete; before the next value its comma and, in an object, its key.
        while (!open.empty()) {
            // One finished value may finish several containers, hence the loop. For an object
            // whose key "a" holds an empty array, the key is written when the object opens; after
            // the '[' the array has 0 left and closes, then the object has 0 left and closes too,
            // giving {"a":[]}.
            Open& top = open.back();
            if (top.left == 0) {
                out.push_back(top.object ? '}' : ']');
                open.pop_back();
                continue;
            }
            if (!top.first) out.push_back(',');
            top.first = false;
            --top.left;
            if (top.object) {
                json::write_string(out, text());
                out.push_back(':');
            }
            // The comma and key are out; the outer loop now reads the value that belongs to them.
            break;
        }
        // The root value is complete, be it a container or a single scalar.
        if (open.empty()) return;
    }
}

// Where the record's replay writes: the definitions, the messages and each entry's samples.
struct ArchiveCursors {
    FitByteWriter definitions;
    FitByteWriter messages;
    // Indexed by entry id, the order of creation, not by the key order in which the entries are
    // written.
    std::vector<FitByteWriter> samples;
};

// Holds everything needed to write the archive again at any time. The plan refers to the file by
// offsets, so `bytes` must be the very content, from the same start, that the plan was given as
// its source. The writing methods are const and keep their cursors on the stack, so each call
// starts afresh.
class FitSourceArchive final : public json::DeferredContent {
public:
    FitSourceArchive(std::shared_ptr<const std::vector<uint8_t>> bytes, FitArchivePlan plan,
                     std::vector<uint32_t> row_index, const json::Value& diagnostics)
        : bytes_(std::move(bytes)), plan_(std::move(plan)), row_index_(std::move(row_index)) {
        // Encoded once here, so the counting and the writing pass copy the same bytes.
        auto stored = json::portable_binary::encode_canonical_value(diagnostics);
        if (stored) diagnostics_ = std::move(*stored);
        // Sorts ids rather than entries, as shapes and replay points refer to entries by id. The
        // order is that of the key text: decoded entries precede raw ones, and "raw:100:" precedes
        // "raw:20:".
        order_.resize(plan_.entries().size());
        for (uint32_t k = 0; k < order_.size(); ++k) order_[k] = k;
        std::sort(order_.begin(), order_.end(),
                  [&](uint32_t a, uint32_t b) { return plan_.entries()[a].key < plan_.entries()[b].key; });
        // The counting pass. The rooms are added as the sizes in the plan, so no message is
        // replayed to learn the length.
        FitByteCounter counter;
        document(counter, nullptr);
        size_ = counter.size;
    }

    json::Value::Kind kind() const override { return json::Value::Kind::object; }
    uint64_t encoded_size() const override { return size_; }

    // `out` must have room for encoded_size() bytes. The parts are not written front to back: the
    // fixed members come first, then the definitions, then the messages together with their
    // samples.
    void encode(uint8_t* out) const override {
        FitByteWriter writer{out};
        ArchiveCursors cursors;
        cursors.samples.resize(plan_.entries().size());
        // Must come before anything below, since this pass sets the cursors that the definitions
        // and the replay write through.
        document(writer, &cursors);
        const std::vector<uint8_t>& file = *bytes_;
        for (const FitDefinitionPlace& d : plan_.definitions()) {
            definition_record(cursors.definitions, d.global, d.local,
                              std::span<const uint8_t>(file.data() + d.offset, d.size), d.first_message_index);
        }
        // The messages in pieces between replay points, each written into its own share of the
        // rooms; a large file's pieces on a few threads.
        const std::vector<FitReplayPoint>& points = plan_.replay_points();
        const std::size_t pieces = points.size() + 1;
        // Piece i runs from point i-1 up to point i, the last one to the end of the messages. With
        // 20000 messages the points lie at 8192 and 16384, which gives 0 to 8192, 8192 to 16384
        // and 16384 to 20000. When the count is an exact multiple of 8192 the last piece is empty.
        const auto piece = [&](std::size_t i) {
            replay(cursors, i == 0 ? nullptr : &points[i - 1], i < points.size() ? points[i].message : plan_.message_count());
        };
        unsigned threads = 1;
#ifdef TW_FIT_ARCHIVE_THREADS
        // hardware_concurrency() may return 0, hence the floor of 1. Half the pieces means at
        // least two per thread, so a second thread starts from four pieces on, which takes 24576
        // messages.
        threads = static_cast<unsigned>(std::min<std::size_t>(
            {std::max(std::thread::hardware_concurrency(), 1u), kMaxReplayThreads, pieces / 2}));
#endif
        if (threads < 2) {
            for (std::size_t i = 0; i < pieces; ++i) piece(i);
            return;
        }
#ifdef TW_FIT_ARCHIVE_THREADS
        // The next piece nobody has taken. Relaxed order is enough, as it only hands out numbers:
        // the pieces read constant data, write to separate ranges, and are joined before encode()
        // returns.
        std::atomic<std::size_t> next{0};
        std::mutex failure_lock;
        std::exception_ptr failure;
        // An exception that left a thread's function would end the program, so the first one is
        // kept and rethrown by the calling thread after the join.
        const auto work = [&] {
            try {
                for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < pieces;) piece(i);
            } catch (...) {
                const std::lock_guard<std::mutex> lock(failure_lock);
                if (!failure) failure = std::current_exception();
                // Leaves no pieces to hand out, so the other threads stop after the one they are
                // on.
                next.store(pieces, std::memory_order_relaxed);
            }
        };
        std::vector<std::thread> helpers;
        for (unsigned t = 1; t < threads; ++t) {
            // If starting a thread throws, the helpers already running are still joinable, and
            // unwinding past them would call std::terminate.
            try {
                helpers.emplace_back(work);
            } catch (...) {
                break;  // fewer threads: this one does the rest
            }
        }
        // The calling thread works too, so all pieces get done even if no helper could be started.
        work();
        // The helpers use this frame's locals by reference, so all must have ended before it is
        // left, by return or by exception.
        for (std::thread& h : helpers) h.join();
        if (failure) std::rethrow_exception(failure);
#endif
    }

    void write_text(text::TextBuffer& out) const override {
        // The text is made from a complete stored copy, so this needs size_ bytes of memory
        // besides the text itself.
        std::vector<uint8_t> stored(static_cast<std::size_t>(size_));
        encode(stored.data());
        stored_to_text(stored, out);
    }

    json::Value build() const override {
        std::vector<uint8_t> stored(static_cast<std::size_t>(size_));
        encode(stored.data());
        auto tree = json::portable_binary::decode_value(std::span<const uint8_t>(stored));
        // Falls back to an empty object if the stored bytes don't decode.
        return tree ? std::move(*tree) : json::Value::object();
    }

private:
    // The messages from the replay point `from` (the first message when null) up to `end`,
    // written where the messages before them end in each room of `base`.
    void replay(const ArchiveCursors& base, const FitReplayPoint* from, uint64_t end) const {
        const std::vector<uint8_t>& file = *bytes_;
        // Each piece has its own copies of the cursors, moved past what earlier messages fill.
        // `base` is shared by the threads and must stay unchanged.
        FitByteWriter messages{base.messages.at + (from != nullptr ? from->message_bytes : 0)};
        std::vector<FitByteWriter> samples(base.samples);
        if (from != nullptr) {
            // The point lists only entries that existed when it was made. Later ones had no
            // samples before it, so their cursors rightly stay at the start of their rooms.
            for (std::size_t e = 0; e < from->sample_bytes.size(); ++e) samples[e].at += from->sample_bytes[e];
        }
        RecordReader in(plan_.record().data() + (from != nullptr ? from->record : 0));
        uint64_t at = from != nullptr ? from->offset : 0;
        uint32_t segment = from != nullptr ? from->segment : 0;
        uint32_t rows = from != nullptr ? from->rows : 0;
        std::vector<FitValue> raws;
        for (uint64_t index = from != nullptr ? from->message : 0; index < end; ++index) {
            // From here the reads follow the order in which add_message wrote: shape, gap, segment
            // rise, compressed time, kept values. Skipping or adding one read would misread the
            // rest of the record.
            const FitMessageShape& shape = plan_.shapes()[static_cast<std::size_t>(in.varint())];
            // `at` stood at the end of the previous message; the gap covers bytes between two data
            // messages, such as a definition.
            at += in.varint();
            segment += static_cast<uint32_t>(in.varint());
            const uint8_t* p = file.data() + at;
            const auto message_index = static_cast<uint32_t>(index);
            raws.resize(shape.raw_count);
            std::optional<double> time;
            // Raw samples come first in a shape, so all of `raws` is filled before a decoded value
            // is made from it.
            for (uint32_t k = 0; k < shape.samples.size(); ++k) {
                const FitShapeSample& s = shape.samples[k];
                if (k < shape.raw_count) {
                    // A compressed timestamp has no bytes of its own in the message, so its value
                    // comes from the record; other raw fields are read again from the file.
                    raws[k] = s.size == 0 ? FitValue::unsigned_of(FitValueKind::uint32, in.varint())
                                          : read_fit_value(p + s.offset, s.size, s.base_type, shape.big_endian);
                    stored::sample(samples[s.entry], message_index, raws[k]);
                    continue;
                }
                // add_message set the origin to `other` wherever remaking the value would not
                // reproduce it, and checked that origin.raw lies below raw_count for the rest.
                const FitValue value = s.origin.how == FitOriginKind::other
                                           ? in.value()
                                           : fit_value_from_origin(raws[s.origin.raw], shape.samples[s.origin.raw].base_type,
                                                                   s.origin);
                stored::sample(samples[s.entry], message_index, value);
                // A timestamp field that holds no date-time, for example an invalid one, leaves
                // the message without a time and hence without a row.
                if (static_cast<int32_t>(k) == shape.time_sample && value.kind == FitValueKind::date_time) {
                    time = static_cast<double>(value.i);
                }
            }
            // `rows` moves on only for a record with a time. This condition has to hold for
            // exactly the messages whose makes_row was set in the plan, or the row numbers shift
            // and the counted length no longer fits.
            const std::optional<uint32_t> row =
                shape.is_record && time ? std::optional<uint32_t>(row_index_[rows++]) : std::nullopt;
            // Written after the samples, as the time and the row are known only now.
            message_record(messages, std::span<const uint8_t>(p, shape.size), shape.global, shape.kind, row, segment,
                           time);
            at += shape.size;
        }
    }

    // The document with its members in key order; the definitions, messages and samples are
    // room that `cursors` (when given) points at.
    template <typename Sink>
    void document(Sink& s, ArchiveCursors* cursors) const {
        // Skips n bytes and notes where they start. What is later written there must be exactly n
        // bytes long, or it would run into the next member or leave a hole before it.
        const auto room = [&](uint64_t n, FitByteWriter* cursor) {
            uint8_t* at = s.skip(n);
            if (cursor != nullptr) cursor->at = at;
        };
        stored::object(s, 8);
        stored::key(s, "contractName");
        stored::string(s, "TillerwiseFitActivityArchive");
        stored::key(s, "contractVersion");
        stored::unsigned_number(s, 1);
        stored::key(s, "definitions");
        stored::array(s, plan_.definition_count());
        room(plan_.definition_bytes(), cursors != nullptr ? &cursors->definitions : nullptr);
        stored::key(s, "diagnostics");
        s.bytes(diagnostics_.data(), diagnostics_.size());
        stored::key(s, "fields");
        stored::array(s, order_.size());
        for (const uint32_t id : order_) {
            const FitArchiveEntry& e = plan_.entries()[id];
            // These three groups of members are common to the entry kinds. They are separate
            // lambdas because other keys fall between them in sorted order.
            const auto samples = [&] {
                stored::key(s, "entries");
                stored::array(s, e.samples);
                room(e.sample_bytes, cursors != nullptr ? &cursors->samples[id] : nullptr);
            };
            const auto developer = [&] {
                stored::key(s, "developerDataIndex");
                // -1 marks a standard field and is stored as null.
                e.developer >= 0 ? stored::unsigned_number(s, static_cast<uint64_t>(e.developer)) : stored::null(s);
            };
            const auto identity = [&] {
                stored::key(s, "globalMessageNumber");
                stored::unsigned_number(s, e.global);
                stored::key(s, "identity");
                stored::string(s, e.key);
            };
            if (e.kind == FitArchiveEntryKind::decoded) {
                stored::object(s, 10);
                stored::key(s, "columnKeys");
                stored::array(s, e.column_keys.size());
                for (const std::string& k : e.column_keys) stored::string(s, k);
                stored::key(s, "decoderVariant");
                stored::unsigned_number(s, e.variant);
                developer();
                samples();
                identity();
                stored::key(s, "name");
                stored::string(s, e.name);
                stored::key(s, "number");
                stored::unsigned_number(s, e.number);
                stored::key(s, "stage");
                stored::string(s, "decoded");
                stored::key(s, "units");
                stored::string(s, e.units);
                continue;
            }
            // Raw entries leave out the decoding members, and only developer ones carry the
            // developer index, hence 6 or 5 members.
            const bool dev = e.kind == FitArchiveEntryKind::raw_developer;
            stored::object(s, dev ? 6 : 5);
            if (dev) developer();
            samples();
            identity();
            stored::key(s, "number");
            stored::unsigned_number(s, e.number);
            stored::key(s, "stage");
            stored::string(s, "raw");
        }
        stored::key(s, "fitProfileVersion");
        stored::string(s, kFitProfileVersion);
        stored::key(s, "messages");
        stored::array(s, plan_.message_count());
        room(plan_.message_bytes(), cursors != nullptr ? &cursors->messages : nullptr);
        stored::key(s, "projection");
        stored::string(s, kProjection);
    }

    std::shared_ptr<const std::vector<uint8_t>> bytes_;
    FitArchivePlan plan_;
    // The final row index of each row, looked up by the row's place in decoding order.
    std::vector<uint32_t> row_index_;
    std::vector<uint8_t> diagnostics_;
    std::vector<uint32_t> order_;  // entries in archive key order
    uint64_t size_ = 0;
};

}  // namespace

// One lookup serves both cases: try_emplace puts in 0 as a placeholder, which is replaced by the
// new entry's id on first sight. Global 20 with number 253 has map key 5373 and archive key
// "raw:20:standard:253".
uint32_t FitArchivePlan::raw_standard(uint16_t global, uint8_t number) {
    const auto [at, fresh] = raw_standard_.try_emplace((uint32_t{global} << 8) | number, 0);
    if (fresh) {
        at->second = static_cast<uint32_t>(entries_.size());
        FitArchiveEntry& e = entries_.emplace_back();
        e.key = "raw:" + std::to_string(global) + ":standard:" + std::to_string(number);
        e.global = global;
        e.number = number;
    }
    return at->second;
}

// Works as raw_standard does, with the developer index in both the map key and the archive key, so
// equal field numbers of two developers stay apart.
uint32_t FitArchivePlan::raw_developer(uint16_t global, uint8_t developer, uint8_t number) {
    const auto [at, fresh] = raw_developer_.try_emplace(raw_developer_id(global, developer, number), 0);
    if (fresh) {
        at->second = static_cast<uint32_t>(entries_.size());
        FitArchiveEntry& e = entries_.emplace_back();
        e.key = "raw:" + std::to_string(global) + ":developer:" + std::to_string(developer) + ":" + std::to_string(number);
        e.kind = FitArchiveEntryKind::raw_developer;
        e.global = global;
        e.number = number;
        e.developer = developer;
    }
    return at->second;
}

// The archive key spells out each part of the lookup key. Global 20, number 3, name "heart_rate",
// units "bpm", variant 0 gives "decoded:20:None:3:heart_rate:bpm:variant:0"; with developer index
// 1 the "None" becomes "Some(1)".
uint32_t FitArchivePlan::decoded(const FitDecodedKey& key) {
    if (const auto at = decoded_.find(key); at != decoded_.end()) return at->second;
    const auto id = static_cast<uint32_t>(entries_.size());
    FitArchiveEntry& e = entries_.emplace_back();
    e.kind = FitArchiveEntryKind::decoded;
    e.global = key.global;
    e.number = key.number;
    e.developer = key.developer;
    e.variant = key.variant;
    e.name = std::string(key.name);
    e.units = std::string(key.units);
    const std::string index_text = key.developer >= 0 ? "Some(" + std::to_string(key.developer) + ")" : "None";
    e.key = "decoded:" + std::to_string(key.global) + ":" + index_text + ":" + std::to_string(key.number) + ":";
    e.key.append(e.name).append(":").append(e.units).append(":variant:").append(std::to_string(key.variant));
    // The caller's name and units may not outlive the call, so the stored key views the entry's
    // own strings. Those stay in place because a deque doesn't move its elements when it grows at
    // the end; a vector would break the views.
    FitDecodedKey own = key;
    own.name = e.name;
    own.units = e.units;
    decoded_.emplace(own, id);
    return id;
}

// Keeps no value, only the count and the stored length, which later size the entry's room. `entry`
// must be an id this plan returned.
void FitArchivePlan::add_sample(uint32_t entry, uint32_t message_index, const FitValue& value) {
    FitArchiveEntry& e = entries_[entry];
    FitByteCounter counter;
    stored::sample(counter, message_index, value);
    ++e.samples;
    e.sample_bytes += counter.size;
}

void FitArchivePlan::add_column_key(uint32_t entry, const std::string& key) {
    std::vector<std::string>& keys = entries_[entry].column_keys;
    // Inserting at the lower bound keeps the list sorted; a key already there is left as it is.
    const auto at = std::lower_bound(keys.begin(), keys.end(), key);
    if (at == keys.end() || *at != key) keys.insert(at, key);
}

// `bytes` must lie within the span given to set_source, as its place is kept as a distance from
// that span's start.
void FitArchivePlan::add_definition(const FitDefinition& definition, std::span<const uint8_t> bytes,
                                    uint32_t first_message_index) {
    FitByteCounter counter;
    definition_record(counter, definition.global_message_number, definition.local_message_number, bytes,
                      first_message_index);
    ++definitions_;
    definition_bytes_ += counter.size;
    definition_places_.push_back({static_cast<uint64_t>(bytes.data() - source_.data()),
                                  static_cast<uint32_t>(bytes.size()), first_message_index,
                                  definition.global_message_number, definition.local_message_number});
}

// Call it once per message in file order, after add_sample for all its samples. `entries` needs
// one id for each raw field, developer field and ordered decoded field, in that order.
void FitArchivePlan::add_message(const FitWalkMessage& message, uint32_t segment, std::span<const uint32_t> entries) {
    FitByteCounter counter;
    message_record(counter, message.bytes, message.raw->global_message_number, message.decoded->kind,
                   message.makes_row ? std::optional<uint32_t>(0) : std::nullopt, segment, message.time);
    ++messages_;
    message_bytes_ += counter.size;

    // The shape, and what of the message it cannot make.
    const FitDataMessage& raw = *message.raw;
    const uint64_t start = static_cast<uint64_t>(message.bytes.data() - source_.data());
    // Reused between calls to spare allocations. Its kind may be left from an earlier message
    // until it is set just before the shape is stored; same_layout ignores it.
    FitMessageShape& shape = scratch_;
    shape.global = raw.global_message_number;
    shape.big_endian = raw.big_endian;
    shape.is_record = message.is_record;
    shape.size = static_cast<uint32_t>(message.bytes.size());
    shape.raw_count = static_cast<uint32_t>(raw.fields.size() + raw.developer_fields.size());
    shape.samples.clear();
    shape.time_sample = -1;
    std::size_t next = 0;
    std::optional<uint32_t> compressed_time;
    for (const FitRawField& f : raw.fields) {
        FitShapeSample s;
        s.entry = entries[next++];
        // Relative to the message's start, so that messages at different places in the file can
        // share a shape.
        s.offset = f.size == 0 ? 0 : static_cast<uint32_t>(f.offset - start);
        s.size = f.size;
        s.base_type = f.base_type;
        if (f.size == 0) compressed_time = static_cast<uint32_t>(f.value.u);
        shape.samples.push_back(s);
    }
    for (const FitRawDeveloperField& f : raw.developer_fields) {
        FitShapeSample s;
        s.entry = entries[next++];
        s.offset = static_cast<uint32_t>(f.offset - start);
        s.size = f.size;
        s.base_type = f.base_type;
        shape.samples.push_back(s);
    }
    // The first standard field named "timestamp"; a developer field of that name doesn't count. It
    // is recognised below by its address, so the ordered list must point at these same objects.
    const FitDecodedField* timestamp = nullptr;
    for (const FitDecodedField& field : message.decoded->fields) {
        if (field.developer_data_index || field.name != "timestamp") continue;
        timestamp = &field;
        break;
    }
    std::vector<const FitValue*>& kept = kept_scratch_;
    kept.clear();
    for (const FitOrderedField& o : message.ordered) {
        FitShapeSample s;
        s.entry = entries[next++];
        s.origin = o.field->origin;
        if (o.field == timestamp) shape.time_sample = static_cast<int32_t>(shape.samples.size());
        if (s.origin.how != FitOriginKind::other && s.origin.raw < shape.raw_count) {
            const std::size_t r = s.origin.raw;
            const bool standard = r < raw.fields.size();
            const FitValue& from = standard ? raw.fields[r].value : raw.developer_fields[r - raw.fields.size()].value;
            const uint8_t base_type = shape.samples[r].base_type;
            // Tries out what the replay will do and keeps the origin only if the result equals the
            // decoded value. For a copy the raw value itself is compared, which relies on
            // fit_value_from_origin returning it unchanged.
            const bool made = s.origin.how == FitOriginKind::copy
                                  ? same_value(from, o.field->value)
                                  : same_value(fit_value_from_origin(from, base_type, s.origin), o.field->value);
            if (!made) s.origin = FitValueOrigin();
        } else {
            s.origin = FitValueOrigin();
        }
        // Only the address is held; the values are written below, while the message is still
        // alive.
        if (s.origin.how == FitOriginKind::other) kept.push_back(&o.field->value);
        shape.samples.push_back(s);
    }

    // Messages of one local message type mostly share the shape of the one before.
    int64_t& last = last_shape_[raw.local_message_number & 0x0F];
    // A quick comparison that spares building the byte key when the layout is unchanged.
    if (last < 0 || !shapes_[static_cast<std::size_t>(last)].same_layout(shape)) {
        // Built member by member, since padding in the structs would make equal shapes differ.
        // Everything same_layout compares has to go in here as well, or two different layouts
        // would share an id.
        std::string& key = shape_key_;
        key.clear();
        put_bytes(key, shape.global);
        put_bytes(key, shape.size);
        // Bit 0 is the byte order and bit 1 the record flag: a little-endian record gives 2, a
        // big-endian one 3.
        key.push_back(static_cast<char>(shape.big_endian | (shape.is_record << 1)));
        put_bytes(key, shape.time_sample);
        put_bytes(key, shape.raw_count);
        for (const FitShapeSample& s : shape.samples) {
            put_bytes(key, s.entry);
            put_bytes(key, s.offset);
            put_bytes(key, s.size);
            put_bytes(key, s.base_type);
            put_bytes(key, s.origin.how);
            put_bytes(key, s.origin.raw);
            put_bytes(key, s.origin.shift);
            put_bytes(key, s.origin.bits);
            put_bytes(key, s.origin.scale);
            put_bytes(key, s.origin.offset);
        }
        const auto [at, fresh] = shape_ids_.try_emplace(key, static_cast<uint32_t>(shapes_.size()));
        if (fresh) {
            shape.kind = message.decoded->kind;
            shapes_.push_back(shape);
        }
        last = at->second;
    }
    // A message of shape 2 that directly follows the previous one in the same segment, with
    // nothing kept, takes three bytes: 02 00 00.
    put_varint(record_, static_cast<uint64_t>(last));
    put_varint(record_, start - next_offset_);
    // Unsigned 32-bit arithmetic: even a fall in the segment number would wrap here and wrap back
    // when the replay adds it.
    put_varint(record_, segment - segment_);
    if (compressed_time) put_varint(record_, *compressed_time);
    for (const FitValue* v : kept) put_value(record_, *v);
    next_offset_ = start + message.bytes.size();
    segment_ = segment;
    if (message.makes_row) ++rows_;
    // Taken once this message is fully accounted for, so the point describes the state before the
    // next one. The samples' lengths are right only if this message's samples are already added
    // and none of the next one's are.
    if (messages_ % kReplayPointMessages == 0) {
        FitReplayPoint& point = replay_points_.emplace_back();
        point.message = messages_;
        point.record = record_.size();
        point.offset = next_offset_;
        point.segment = segment_;
        point.rows = rows_;
        point.message_bytes = message_bytes_;
        point.sample_bytes.reserve(entries_.size());
        for (const FitArchiveEntry& e : entries_) point.sample_bytes.push_back(e.sample_bytes);
    }
}

// Counts are read as 32 bits in the stored form, so an archive can be represented only while this
// figure fits in them.
uint64_t FitArchivePlan::largest_container() const {
    uint64_t most = std::max<uint64_t>({messages_, definitions_, entries_.size()});
    for (const FitArchiveEntry& e : entries_) most = std::max(most, e.samples);
    return most;
}

// The sort and the counting pass run here, in the constructor; messages are replayed only when the
// value is written or built. The shared pointer keeps the file's bytes alive as long as the value.
json::Value fit_source_archive(std::shared_ptr<const std::vector<uint8_t>> bytes, FitArchivePlan plan,
                               std::vector<uint32_t> row_index, const json::Value& diagnostics) {
    return json::Value::deferred(
        std::make_shared<FitSourceArchive>(std::move(bytes), std::move(plan), std::move(row_index), diagnostics));
}

}  // namespace tillerwise::core::imports::fit
