/*
 * Turns a CSV header into field keys and tests whether those keys cover the whole signature. Names
 * are normalised first and aliased second, so the alias table needs just the normalised spelling.
 * The signature test expects keys that went through both steps: a raw "lat" would not count as
 * "latitude".
 */
#include "imports/tf35_csv.hpp"

#include "imports/field_key.hpp"

#include <algorithm>
#include <string_view>

namespace tillerwise::core::imports {

namespace {

constexpr std::string_view kSignature[] = {"timestamp",  "latitude",   "longitude", "sog",     "tws",
                                           "twd",        "cog",        "heightport", "heightstbd",
                                           "portlat",    "portlon",    "stbdlat",   "stbdlon"};

// A key without an alias comes back as the same view, so the text behind `key` must outlive the
// result; the caller copies it into a string at once.
std::string_view current_layout_alias(std::string_view key) {
    if (key == "lat") return "latitude";
    if (key == "lon") return "longitude";
    if (key == "bsp") return "sog";
    if (key == "roll") return "heel";
    if (key == "heading") return "cog";
    if (key == "isodatetimeutc") return "timestamp";
    return key;
}

}  // namespace

std::vector<std::string> tf35_header_keys(const std::vector<std::string>& fields) {
    std::vector<std::string> keys;
    keys.reserve(fields.size());
    for (const std::string& field : fields) keys.emplace_back(current_layout_alias(normalize_field_key(field)));
    return keys;
}

// Column order and additional columns do not matter.
bool has_tf35_columns(const std::vector<std::string>& keys) {
    return std::all_of(std::begin(kSignature), std::end(kSignature), [&keys](std::string_view wanted) {
        return std::find(keys.begin(), keys.end(), wanted) != keys.end();
    });
}

}  // namespace tillerwise::core::imports
