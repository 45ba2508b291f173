#pragma once
// The decoding loop of a FIT import: every definition and data message in file order, each
// data message with its profile decode, its decoded fields in the archive's canonical order
// with their decoder variants, its time, its segment and whether it makes a row.

#include "base/result.hpp"
#include "imports/fit/fit_archive.hpp"
#include "imports/fit/fit_decoder.hpp"
#include "imports/fit/fit_profile.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tillerwise::core::imports::fit {

// What identifies a decoded archive entry: message, developer data index (-1 for a standard
// field), field number, variant, name and units.
struct FitDecodedKey {
    uint16_t global = 0;
    int16_t developer = -1;
    uint8_t number = 0;
    uint32_t variant = 0;
    std::string_view name;
    std::string_view units;
    bool operator==(const FitDecodedKey& o) const {
        return global == o.global && developer == o.developer && number == o.number && variant == o.variant &&
               name == o.name && units == o.units;
    }
};

struct FitDecodedKeyHash {
    size_t operator()(const FitDecodedKey& k) const {
        const uint64_t ids = (uint64_t{k.global} << 40) | (uint64_t{static_cast<uint16_t>(k.developer)} << 24) |
                             ((uint64_t{k.number} << 16) ^ k.variant);
        size_t h = std::hash<uint64_t>{}(ids);
        h ^= std::hash<std::string_view>{}(k.name) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        h ^= std::hash<std::string_view>{}(k.units) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        return h;
    }
};

// Archive entry ids of decoded keys by the addresses of their name and units texts, in front of
// a lookup by content: the profile's tables and the profile decoder's kept texts give each text
// one address for the whole decoding, so each key's texts are compared once.
class FitDecodedEntryCache {
public:
    template <typename Lookup>
    uint32_t get(const FitDecodedKey& key, Lookup&& by_content) {
        const Key k{(uint64_t{key.global} << 48) | (uint64_t{static_cast<uint16_t>(key.developer)} << 32) |
                        (uint64_t{key.number} << 24) | (key.variant & 0xFFFFFF),
                    key.name.data(), key.units.data(), key.name.size(), key.units.size(), key.variant};
        const auto [at, fresh] = map_.try_emplace(k, 0);
        if (fresh) at->second = by_content(key);
        return at->second;
    }

private:
    struct Key {
        uint64_t ids;
        const char* name;
        const char* units;
        std::size_t name_size;
        std::size_t units_size;
        uint32_t variant;
        bool operator==(const Key& o) const {
            return ids == o.ids && name == o.name && units == o.units && name_size == o.name_size &&
                   units_size == o.units_size && variant == o.variant;
        }
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const {
            uint64_t h = k.ids * 0x9e3779b97f4a7c15ULL;
            h ^= reinterpret_cast<uintptr_t>(k.name) + 0x632be59bd9b4e019ULL + (h << 6) + (h >> 2);
            h ^= reinterpret_cast<uintptr_t>(k.units) + (k.name_size << 32) + k.units_size + (h << 6) + (h >> 2);
            return static_cast<std::size_t>(h ^ (h >> 29));
        }
    };
    std::unordered_map<Key, uint32_t, KeyHash> map_;
};

// One decoded field in canonical order, with the key of its archive entry.
struct FitOrderedField {
    const FitDecodedField* field = nullptr;
    FitDecodedKey key;
};

// One data message as the walk hands it on.
struct FitWalkMessage {
    const FitDataMessage* raw = nullptr;
    const FitDecodedMessage* decoded = nullptr;
    std::span<const FitOrderedField> ordered;
    std::span<const uint8_t> bytes;  // the bytes the decoder consumed for it
    uint32_t index = 0;              // the message index
    std::optional<double> time;      // ms since the Unix epoch
    bool is_record = false;
    bool makes_row = false;  // a record with a time
    uint32_t row = 0;        // its row in decoding order, when it makes one
};

// Walks the file. The visitor's members, each returning Status<std::string>:
//   definition(const FitDefinition&, std::span<const uint8_t> bytes, uint32_t first_message_index)
//   fields(const FitWalkMessage&)  raw and decoded fields, before the row
//   row(const FitWalkMessage&, uint32_t segment)  a record with a time; the segment is the row's
//   message(const FitWalkMessage&, uint32_t segment)  after every data message
// A decoder error gives "FIT decode failed for {name}: ...", a profile error "FIT profile
// decode failed for {name}: ...". The number of data messages goes to `messages`.
template <typename Visitor>
Status<std::string> walk_fit_messages(std::span<const uint8_t> bytes, std::string_view name, Visitor& visitor,
                                      uint32_t& messages) {
    FitDecoder decoder(bytes);
    FitProfileDecoder profile;
    uint32_t segment = 0;
    uint32_t message_index = 0;
    uint32_t rows = 0;
    std::optional<double> previous_time;
    std::vector<const FitDecodedField*> sorted;
    std::vector<FitOrderedField> ordered;
    std::vector<std::pair<FitDecodedKey, uint32_t>> occurrences;
    const auto failed = [&](std::string_view what, const std::string& error) {
        std::string out(what);
        out.append(name).append(": ").append(error);
        return Err<std::string>{std::move(out)};
    };

    FitItem item;
    FitDecodedMessage msg;
    while (!decoder.done()) {
        if (auto s = decoder.next(item); !s) return failed("FIT decode failed for ", s.error());
        if (item.kind == FitItemKind::file_crc) {
            decoder.reset();
            profile.reset();
            ++segment;
            continue;
        }
        if (item.kind == FitItemKind::file_header) continue;
        const std::span<const uint8_t> item_bytes = decoder.bytes().subspan(item.offset, item.size);
        if (item.kind == FitItemKind::definition) {
            if (auto s = visitor.definition(*item.definition, item_bytes, message_index); !s) return s;
            continue;
        }

        const FitDataMessage& message = item.message;
        if (auto s = profile.decode(message, decoder, msg); !s) return failed("FIT profile decode failed for ", s.error());

        FitWalkMessage walk;
        walk.raw = &message;
        walk.decoded = &msg;
        walk.bytes = item_bytes;
        walk.index = message_index;
        for (const FitDecodedField& field : msg.fields) {
            if (field.developer_data_index || field.name != "timestamp") continue;
            if (field.value.kind == FitValueKind::date_time) walk.time = static_cast<double>(field.value.i);
            break;
        }
        if (msg.kind == "Event") {
            for (const FitDecodedField& field : msg.fields) {
                if (field.developer_data_index || field.name != "event") continue;
                if (field.value.kind == FitValueKind::string && field.value.text == "timer") ++segment;
                break;
            }
        }
        walk.is_record = msg.kind == "Record";
        walk.makes_row = walk.is_record && walk.time.has_value();
        walk.row = rows;

        // Canonical order; equal decoded keys in one message are told apart by their variant.
        sorted.clear();
        for (const FitDecodedField& field : msg.fields) sorted.push_back(&field);
        sort_fit_fields_canonical(sorted);
        ordered.clear();
        occurrences.clear();
        for (const FitDecodedField* field : sorted) {
            FitDecodedKey key{message.global_message_number,
                              field->developer_data_index ? int16_t{*field->developer_data_index} : int16_t{-1},
                              field->number, 0, field->name, field->units};
            auto at = std::find_if(occurrences.begin(), occurrences.end(), [&](const auto& o) { return o.first == key; });
            if (at == occurrences.end()) {
                occurrences.emplace_back(key, 1);
            } else {
                key.variant = at->second++;
            }
            ordered.push_back({field, key});
        }
        walk.ordered = ordered;

        if (auto s = visitor.fields(walk); !s) return s;
        if (walk.makes_row) {
            if (previous_time && *walk.time < *previous_time) ++segment;
            if (auto s = visitor.row(walk, segment); !s) return s;
            previous_time = walk.time;
            ++rows;
        }
        if (auto s = visitor.message(walk, segment); !s) return s;
        ++message_index;
    }
    messages = message_index;
    return unit;
}

}  // namespace tillerwise::core::imports::fit
