#include "imports/fit/fit_source_archive.hpp"

#include "json/portable_binary/portable_binary.hpp"
#include "json/writer.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace tillerwise::core::imports::fit {

namespace {

constexpr uint32_t kMissing = std::numeric_limits<uint32_t>::max();
constexpr std::string_view kProjection =
    "Numeric sample leaves use Float32; exact typed source values remain in this archive.";

uint32_t raw_developer_id(uint16_t global, uint8_t developer, uint8_t number) {
    return (uint32_t{global} << 16) | (uint32_t{developer} << 8) | number;
}

template <typename Map, typename Key>
uint32_t found(const Map& map, const Key& key) {
    const auto at = map.find(key);
    return at == map.end() ? kMissing : at->second;
}

template <typename Sink>
void definition_record(Sink& s, const FitDefinition& definition, std::span<const uint8_t> bytes, uint32_t first_message) {
    stored::object(s, 4);
    stored::key(s, "bytesHex");
    stored::hex_string(s, bytes);
    stored::key(s, "firstMessageIndex");
    stored::unsigned_number(s, first_message);
    stored::key(s, "globalMessageNumber");
    stored::unsigned_number(s, definition.global_message_number);
    stored::key(s, "localMessageNumber");
    stored::unsigned_number(s, definition.local_message_number);
}

template <typename Sink>
void message_record(Sink& s, const FitWalkMessage& message, std::optional<uint32_t> row_index, uint32_t segment) {
    stored::object(s, 6);
    stored::key(s, "bytesHex");
    stored::hex_string(s, message.bytes);
    stored::key(s, "globalMessageNumber");
    stored::unsigned_number(s, message.raw->global_message_number);
    stored::key(s, "kind");
    stored::string(s, message.decoded->kind);
    stored::key(s, "rowIndex");
    row_index ? stored::unsigned_number(s, *row_index) : stored::null(s);
    stored::key(s, "segment");
    stored::unsigned_number(s, segment);
    stored::key(s, "timestampMs");
    message.time ? stored::f64(s, *message.time) : stored::null(s);
}

// Compact JSON text of a stored value that this file wrote, as the writer gives its tree.
void stored_to_text(std::span<const uint8_t> bytes, text::TextBuffer& out) {
    struct Open {
        uint32_t left;
        bool object;
        bool first;
    };
    std::vector<Open> open;
    std::size_t p = 0;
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
            break;
        }
        if (open.empty()) return;
    }
}

// Where the second decoding writes: the definitions, the messages and each entry's samples.
struct ArchiveCursors {
    FitByteWriter definitions;
    FitByteWriter messages;
    std::vector<FitByteWriter> samples;
};

class FitSourceArchive final : public json::DeferredContent {
public:
    FitSourceArchive(std::shared_ptr<const std::vector<uint8_t>> bytes, std::string file_name, FitArchivePlan plan,
                     std::vector<uint32_t> row_index, const json::Value& diagnostics)
        : bytes_(std::move(bytes)), file_name_(std::move(file_name)), plan_(std::move(plan)),
          row_index_(std::move(row_index)) {
        auto stored = json::portable_binary::encode_canonical_value(diagnostics);
        if (stored) diagnostics_ = std::move(*stored);
        order_.resize(plan_.entries().size());
        for (uint32_t k = 0; k < order_.size(); ++k) order_[k] = k;
        std::sort(order_.begin(), order_.end(),
                  [&](uint32_t a, uint32_t b) { return plan_.entries()[a].key < plan_.entries()[b].key; });
        FitByteCounter counter;
        document(counter, nullptr);
        size_ = counter.size;
    }

    json::Value::Kind kind() const override { return json::Value::Kind::object; }
    uint64_t encoded_size() const override { return size_; }

    void encode(uint8_t* out) const override {
        FitByteWriter writer{out};
        ArchiveCursors cursors;
        cursors.samples.resize(plan_.entries().size());
        document(writer, &cursors);
        Writer second{plan_, row_index_, cursors, {}};
        uint32_t messages = 0;
        // The same bytes decoded the same way: the walk cannot fail a second time.
        (void)walk_fit_messages(*bytes_, file_name_, second, messages);
    }

    void write_text(text::TextBuffer& out) const override {
        std::vector<uint8_t> stored(static_cast<std::size_t>(size_));
        encode(stored.data());
        stored_to_text(stored, out);
    }

    json::Value build() const override {
        std::vector<uint8_t> stored(static_cast<std::size_t>(size_));
        encode(stored.data());
        auto tree = json::portable_binary::decode_value(std::span<const uint8_t>(stored));
        return tree ? std::move(*tree) : json::Value::object();
    }

private:
    // The second decoding: every piece written at its cursor.
    struct Writer {
        const FitArchivePlan& plan;
        const std::vector<uint32_t>& row_index;
        ArchiveCursors& at;
        FitDecodedEntryCache cache;

        Status<std::string> definition(const FitDefinition& definition, std::span<const uint8_t> bytes, uint32_t first) {
            definition_record(at.definitions, definition, bytes, first);
            return unit;
        }
        Status<std::string> fields(const FitWalkMessage& m) {
            const uint16_t global = m.raw->global_message_number;
            for (const FitRawField& raw : m.raw->fields) sample(plan.find_raw_standard(global, raw.number), m.index, raw.value);
            for (const FitRawDeveloperField& raw : m.raw->developer_fields) {
                sample(plan.find_raw_developer(global, raw.developer_data_index, raw.number), m.index, raw.value);
            }
            for (const FitOrderedField& o : m.ordered) {
                sample(cache.get(o.key, [&](const FitDecodedKey& k) { return plan.find_decoded(k); }), m.index,
                       o.field->value);
            }
            return unit;
        }
        Status<std::string> row(const FitWalkMessage&, uint32_t) { return unit; }
        Status<std::string> message(const FitWalkMessage& m, uint32_t segment) {
            message_record(at.messages, m, m.makes_row ? std::optional<uint32_t>(row_index[m.row]) : std::nullopt, segment);
            return unit;
        }
        void sample(uint32_t entry, uint32_t message_index, const FitValue& value) {
            if (entry < at.samples.size()) stored::sample(at.samples[entry], message_index, value);
        }
    };

    // The document with its members in key order; the definitions, messages and samples are
    // room that `cursors` (when given) points at.
    template <typename Sink>
    void document(Sink& s, ArchiveCursors* cursors) const {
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
            const auto samples = [&] {
                stored::key(s, "entries");
                stored::array(s, e.samples);
                room(e.sample_bytes, cursors != nullptr ? &cursors->samples[id] : nullptr);
            };
            const auto developer = [&] {
                stored::key(s, "developerDataIndex");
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
    std::string file_name_;
    FitArchivePlan plan_;
    std::vector<uint32_t> row_index_;
    std::vector<uint8_t> diagnostics_;
    std::vector<uint32_t> order_;  // entries in archive key order
    uint64_t size_ = 0;
};

}  // namespace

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

uint32_t FitArchivePlan::decoded(const FitDecodedKey& key) {
    if (const uint32_t id = find_decoded(key); id != kMissing) return id;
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
    FitDecodedKey own = key;
    own.name = e.name;
    own.units = e.units;
    decoded_.emplace(own, id);
    return id;
}

uint32_t FitArchivePlan::find_raw_standard(uint16_t global, uint8_t number) const {
    return found(raw_standard_, (uint32_t{global} << 8) | number);
}

uint32_t FitArchivePlan::find_raw_developer(uint16_t global, uint8_t developer, uint8_t number) const {
    return found(raw_developer_, raw_developer_id(global, developer, number));
}

uint32_t FitArchivePlan::find_decoded(const FitDecodedKey& key) const { return found(decoded_, key); }

void FitArchivePlan::add_sample(uint32_t entry, uint32_t message_index, const FitValue& value) {
    FitArchiveEntry& e = entries_[entry];
    FitByteCounter counter;
    stored::sample(counter, message_index, value);
    ++e.samples;
    e.sample_bytes += counter.size;
}

void FitArchivePlan::add_column_key(uint32_t entry, const std::string& key) {
    std::vector<std::string>& keys = entries_[entry].column_keys;
    const auto at = std::lower_bound(keys.begin(), keys.end(), key);
    if (at == keys.end() || *at != key) keys.insert(at, key);
}

void FitArchivePlan::add_definition(const FitDefinition& definition, std::span<const uint8_t> bytes,
                                    uint32_t first_message_index) {
    FitByteCounter counter;
    definition_record(counter, definition, bytes, first_message_index);
    ++definitions_;
    definition_bytes_ += counter.size;
}

void FitArchivePlan::add_message(const FitWalkMessage& message, uint32_t segment) {
    FitByteCounter counter;
    message_record(counter, message, message.makes_row ? std::optional<uint32_t>(0) : std::nullopt, segment);
    ++messages_;
    message_bytes_ += counter.size;
}

uint64_t FitArchivePlan::largest_container() const {
    uint64_t most = std::max<uint64_t>({messages_, definitions_, entries_.size()});
    for (const FitArchiveEntry& e : entries_) most = std::max(most, e.samples);
    return most;
}

json::Value fit_source_archive(std::shared_ptr<const std::vector<uint8_t>> bytes, std::string file_name,
                               FitArchivePlan plan, std::vector<uint32_t> row_index, const json::Value& diagnostics) {
    return json::Value::deferred(std::make_shared<FitSourceArchive>(std::move(bytes), std::move(file_name),
                                                                    std::move(plan), std::move(row_index), diagnostics));
}

}  // namespace tillerwise::core::imports::fit
