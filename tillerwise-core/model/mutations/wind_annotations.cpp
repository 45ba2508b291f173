/*
 * Cuts wind annotation values down to the shape their key calls for, and turns free text into key
 * names. The helpers return an empty array, an empty object or a null pointer for missing or
 * wrongly typed input, so the branches of compact_wind_annotation need few checks of their own.
 * That function compares keys exactly and does not normalise them first: "leglist" matches no
 * branch.
 */
#include "model/mutations/wind_annotations.hpp"

#include "text/unicode.hpp"

#include <algorithm>

namespace tillerwise::core::model {
namespace {

constexpr std::string_view kSpecialTag = "$tillerwiseType";

// An object carrying the tag member is treated as a special value, not as a set of named members.
bool is_plain_object(const json::Value& v) { return v.is_object() && v.find(kSpecialTag) == nullptr; }

// Input that is not an array gives an empty array. `n` may exceed the size, since the count is
// clamped.
json::Value first_elements(const json::Value& v, std::size_t n) {
    json::Value out = json::Value::array();
    if (!v.is_array()) return out;
    const json::Array& items = v.as_array();
    const std::size_t count = std::min(n, items.size());
    out.as_array().assign(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(count));
    return out;
}

// The pointer refers into `object` and is valid only while that object lives unchanged.
const json::Value* member(const json::Value& object, std::string_view key) {
    return is_plain_object(object) ? object.find(key) : nullptr;
}

json::Value array_member(const json::Value& object, std::string_view key, std::size_t limit) {
    const json::Value* found = member(object, key);
    return found ? first_elements(*found, limit) : json::Value::array();
}

// A sorted copy, so that setting a member replaces it.
json::Value plain_copy_or_empty(const json::Value& v) {
    return is_plain_object(v) ? json::Value(v).to_sorted_object() : json::Value::object();
}

}  // namespace

json::Value compact_wind_annotation(std::string_view key, const json::Value& value) {
    // The largest size_t, so the clamp in first_elements takes every element.
    constexpr std::size_t kAll = static_cast<std::size_t>(-1);
    if (key == "legList") return value.is_array() ? value : json::Value::array();
    if (key == "reachStartDebug") return first_elements(value, 48);
    if (key == "reachStartM1" || key == "reachStartFirstLeg") return is_plain_object(value) ? value : json::Value();
    if (key == "offsetLegOverlay") {
        // Starts from an empty object, so members other than "searches" are dropped, unlike the
        // two branches below that copy the rest.
        json::Value out = json::Value::object();
        out.set("searches", array_member(value, "searches", 48));
        return out;
    }
    if (key == "gateDetection") {
        json::Value out = plain_copy_or_empty(value);
        // Both "events" and "profile" are set whatever the input holds: a null value becomes an
        // object with an empty "events" array and a null "profile".
        out.set("events", array_member(value, "events", kAll));
        const json::Value* profile = member(value, "profile");
        if (profile && is_plain_object(*profile)) {
            json::Value p = plain_copy_or_empty(*profile);
            p.set("clusterSummaries", array_member(*profile, "clusterSummaries", 12));
            out.set("profile", std::move(p));
        } else {
            out.set("profile", json::Value());
        }
        return out;
    }
    if (key == "windwardArrangement") {
        json::Value out = plain_copy_or_empty(value);
        out.set("visits", array_member(value, "visits", 48));
        return out;
    }
    // A key without a branch keeps its value whole, with no limit on size.
    return value;
}

// "Tack  Angle°" becomes "tack_angle_": the two spaces give one "_" and the two-byte degree sign
// another. An underscore in the text is kept and not merged with a replacement, so "a _b" becomes
// "a__b".
std::string normalize_wind_derived_key(std::string_view text) {
    const std::string_view trimmed = text::trim_unicode_whitespace(text);
    std::string out;
    out.reserve(trimmed.size());
    bool previous_replaced = false;
    std::size_t i = 0;
    while (i < trimmed.size()) {
        // Unsigned, because a signed char would make bytes from 0x80 up negative and the width
        // tests below would fail.
        const unsigned char c = static_cast<unsigned char>(trimmed[i]);
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
            out.push_back(static_cast<char>(c));
            previous_replaced = false;
            ++i;
            continue;
        }
        if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
            previous_replaced = false;
            ++i;
            continue;
        }
        // One character: an ASCII byte or a whole UTF-8 sequence.
        std::size_t width = 1;
        if (c >= 0xF0) width = 4;
        else if (c >= 0xE0) width = 3;
        else if (c >= 0xC0) width = 2;
        // Clamped so that a sequence cut short at the end of the text does not move past it.
        i = std::min(trimmed.size(), i + width);
        if (!previous_replaced) out.push_back('_');
        previous_replaced = true;
    }
    return out;
}

std::vector<std::string> normalize_wind_derived_keys(const std::vector<std::string>& keys) {
    std::vector<std::string> out;
    for (const std::string& k : keys) {
        std::string n = normalize_wind_derived_key(k);
        if (!n.empty()) out.push_back(std::move(n));
    }
    // unique removes only neighbouring repeats, so the sort must come first. "Tack" and "tack" end
    // up as one key.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace tillerwise::core::model
