/*
 * Turns a JSON document of boats into a map from team name to boat number, and writes such a map
 * back as JSON. collect_boats takes each element through name clean-up, number parsing and the
 * usability test, and drops one that fails without reporting it. The key is lower-cased while the
 * record keeps the cleaned spelling, so names that differ only in case or spacing share one
 * record.
 */
#include "boat_identity/boat_identity.hpp"

#include "text/unicode.hpp"
#include "text/utf8.hpp"

#include <limits>
#include <optional>

namespace tillerwise::host::boat_identity {

namespace json = core::json;

namespace {

// Bounds the elements looked at, not the boats kept: dropped elements count too.
constexpr std::size_t kMaxElements = 2000;
constexpr std::size_t kMaxNameCharacters = 160;
constexpr uint64_t kMaxBoatNumber = 2147483647;

// ASCII digits, optionally after one "+", within the unsigned 64-bit range.
std::optional<uint64_t> unsigned_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so `value` never wraps. With 1844674407370955161 read so far,
        // a final digit 5 still fits and gives the 64-bit maximum, while a 6 is refused.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<uint64_t> boat_number(const json::Value* value) {
    if (value == nullptr) return std::nullopt;
    if (value->kind() == json::Value::Kind::unsigned_integer) return value->as_unsigned();
    if (value->is_string()) return unsigned_decimal(value->as_string());
    return std::nullopt;
}

// Counts decoded characters, not bytes: an "é" of two bytes counts once. The loop relies on
// decode_utf8 moving `pos` forward.
std::size_t character_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count) core::text::decode_utf8(text, pos);
    return count;
}

}  // namespace

std::string normalize_team_name(const json::Value& value) {
    if (!value.is_string()) return {};
    const std::string& text = value.as_string();
    std::string out;
    std::string piece;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        const char32_t cp = core::text::decode_utf8(text, pos);
        if (core::text::is_unicode_whitespace(cp)) {
            // A space is written only when a finished word follows another, which is what trims
            // the ends and collapses the runs.
            if (!piece.empty()) {
                if (!out.empty()) out.push_back(' ');
                out += piece;
                piece.clear();
            }
        } else {
            piece.append(text, start, pos - start);
        }
    }
    if (!piece.empty()) {
        if (!out.empty()) out.push_back(' ');
        out += piece;
    }
    return out;
}

bool is_usable_team_name(std::string_view name) {
    if (name.empty() || character_count(name) > kMaxNameCharacters) return false;
    const std::string lower = core::text::to_lower_unicode(name);
    if (lower == "boat" || lower == "team" || lower == "unnamed" || lower == "unknown") return false;
    constexpr std::string_view kBoatPrefix = "boat ";
    // Refuses placeholders such as "Boat 12". "Boat 12b" stays usable, because its rest is no
    // plain number.
    if (lower.starts_with(kBoatPrefix) && unsigned_decimal(std::string_view(lower).substr(kBoatPrefix.size()))) {
        return false;
    }
    return true;
}

BoatRecords collect_boats(const json::Value& value) {
    BoatRecords out;
    const json::Value* boats = value.is_object() ? value.find("boats") : nullptr;
    if (boats == nullptr || !boats->is_array()) return out;
    const json::Array& items = boats->as_array();
    for (std::size_t i = 0; i < items.size() && i < kMaxElements; ++i) {
        const json::Value& element = items[i];
        const json::Value* name = element.is_object() ? element.find("teamName") : nullptr;
        std::string team_name = name != nullptr ? normalize_team_name(*name) : std::string();
        const std::optional<uint64_t> number = boat_number(element.is_object() ? element.find("boatNumber") : nullptr);
        if (!number || *number < 1 || *number > kMaxBoatNumber) continue;
        if (!is_usable_team_name(team_name)) continue;
        std::string key = core::text::to_lower_unicode(team_name);
        // The key is made before `team_name` is moved into the record. "Red  Team" followed by
        // "red team" leaves one entry, with the second number and spelling.
        out.insert_or_assign(std::move(key), BoatRecord{*number, std::move(team_name)});
    }
    return out;
}

json::Value write_document(const BoatRecords& boats) {
    json::Array list;
    for (const auto& [key, record] : boats) {
        list.push_back(json::Value::ordered_object({{"boatNumber", json::Value::unsigned_integer(record.boat_number)},
                                                    {"teamName", json::Value::string(record.team_name)}}));
    }
    json::Value out = json::Value::object();
    out.set("boats", json::Value::array(std::move(list)));
    return out;
}

}  // namespace tillerwise::host::boat_identity
