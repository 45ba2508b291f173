/*
 * Decodes .tiw logs in either of two forms and hands the rows with their metadata to
 * `build_canonical_columnar`. `parse_legacy_tiw_import` looks at the leading bytes: SW2 content is
 * refused, the cache form goes to `parse_cache`, and the rest is read as binary. The binary path
 * runs forward through the bytes, because each part starts where the one before it ended: header,
 * column line, then records whose layout follows from the column names. Both paths collect
 * metadata first and fill blank titles afterwards, so the file name serves only when the log
 * brings no title.
 */
#include "imports/tiw/legacy_tiw.hpp"

#include "imports/road/field_key.hpp"
#include "text/number_text.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace tillerwise::core::imports {

namespace {

constexpr std::string_view kSw2Magic = "TWLV2LE!";
constexpr std::string_view kCacheMagic = "TWCACHE1\n";
// Marks an absent reading in a record. It is compared with the raw integer before scaling, since a
// scaled mark would pass for a real number: 2147483647 / 10,000 = 214748.3647.
constexpr int32_t kNoValue = 0x7FFFFFFF;

std::string_view trim(std::string_view text) { return text::trim_unicode_whitespace(text); }

// Each byte is widened to 32 bits before its shift; a plain uint8_t would be promoted to int, and
// a first byte of 0x80 or more would be shifted into the sign bit. The caller guarantees four
// readable bytes. 00 00 01 2C gives 300.
uint32_t load_u32_be(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint64_t load_u64_be(const uint8_t* p) { return (uint64_t{load_u32_be(p)} << 32) | load_u32_be(p + 4); }

// Accepts text that is one whole integer after trimming, with an optional leading '+', which
// `from_chars` itself does not take. Because `from_chars` stops quietly at the first foreign
// character, the end pointer is compared as well: "+12" gives 12, while "12x", an empty text and a
// number too large for T give none.
template <typename T>
std::optional<T> parse_integer(std::string_view text) {
    text = trim(text);
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::optional<double> parse_number(std::string_view text) { return text::parse_double(trim(text)); }

// `fmod` keeps the sign of its first argument, so a negative remainder is moved up by one turn:
// -10 becomes 350, and 725 becomes 5.
double mod_360(double v) {
    double out = std::fmod(v, 360.0);
    if (out < 0.0) out += 360.0;
    return out;
}

bool is_bearing_column(std::string_view name) {
    return name == "heading" || name == "hdgtrue" || name == "twd" || name == "cog";
}

bool nonblank_text(const json::Value* v) { return v != nullptr && v->is_string() && !trim(v->as_string()).empty(); }

// Version 1 has a fixed scale, whatever its header lines say. In other versions the first
// "#LocPrecision:" line decides, and its number is a count of decimal places held within 0 to 12:
// "#LocPrecision: 5" gives 100,000, so a raw 4512345 reads as 45.12345. An unreadable number ends
// the search with the default scale; later lines are not tried.
double position_divisor(uint32_t version, const std::vector<std::string>& lines) {
    if (version == 1) return 10'000'000.0;
    constexpr std::string_view kPrefix = "#LocPrecision:";
    for (const std::string& line : lines) {
        if (!std::string_view(line).starts_with(kPrefix)) continue;
        const auto p = parse_integer<int32_t>(std::string_view(line).substr(kPrefix.size()));
        if (!p) return 10'000'000.0;
        return std::pow(10.0, std::clamp(*p, 0, 12));
    }
    return 10'000'000.0;
}

json::Value with_diagnostics(std::initializer_list<std::pair<const char*, json::Value>> entries) {
    json::Value out = json::Value::object();
    for (const auto& [key, value] : entries) out.set(key, value);
    return out;
}

// The caller has already matched the magic, so subtracting its length cannot wrap. Invalid JSON
// fails the import, whereas a row without a numeric time and position is skipped, and a missing or
// non-list "rows" simply leaves the row list empty.
Result<NativeParsedImport> parse_cache(std::span<const uint8_t> bytes, std::string_view file_name,
                                       std::optional<json::Value> metadata_patch) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()) + kCacheMagic.size(),
                                bytes.size() - kCacheMagic.size());
    auto parsed = json::parse_bytes(text);
    if (!parsed) return err("Legacy TIW cache JSON is invalid: " + parsed.error().text());
    const json::Value& document = *parsed;
    std::vector<ParsedTelemetryRow> rows;
    const json::Value* list = document.is_object() ? document.find("rows") : nullptr;
    if (list != nullptr && list->is_array()) {
        for (const json::Value& row : list->as_array()) {
            if (auto point = parse_tiw_cache_row(row)) rows.push_back(std::move(*point));
        }
    }
    json::Value meta = copy_tiw_cache_metadata(document);
    apply_tiw_title_defaults(meta, file_name);
    CanonicalColumnarInput input;
    input.provider_id = "legacy-tiw";
    input.file_name = std::string(file_name);
    input.file_source_label = "Legacy TIW Cache";
    input.parser_meta = std::move(meta);
    input.metadata_patch = std::move(metadata_patch);
    input.parser_diagnostics = with_diagnostics({{"legacyTiwCache", json::Value::boolean(true)}});
    return build_canonical_columnar(std::move(input), std::move(rows));
}

}  // namespace

// Backslashes are turned into slashes in a copy, so Windows paths split on every platform. The
// directory is cut before the extension, otherwise a dot in a folder name would be taken for the
// extension's: "logs.v2/race" gives "race". A name such as ".tiw" gives an empty string.
std::string tiw_name_from_file_name(std::string_view file_name) {
    std::string name(file_name);
    std::replace(name.begin(), name.end(), '\\', '/');
    std::string_view base = name;
    if (const std::size_t slash = base.rfind('/'); slash != std::string_view::npos) base = base.substr(slash + 1);
    base = trim(base);
    if (const std::size_t dot = base.rfind('.'); dot != std::string_view::npos) base = base.substr(0, dot);
    return std::string(trim(base));
}

std::optional<TiwCachePoint> tiw_cache_point(const json::Value& row) {
    if (!row.is_object()) return std::nullopt;
    const json::Value* ts = row.find("ts");
    const json::Value* lat = row.find("lat");
    const json::Value* lon = row.find("lon");
    if (ts == nullptr || lat == nullptr || lon == nullptr || !ts->is_number() || !lat->is_number() ||
        !lon->is_number()) {
        return std::nullopt;
    }
    return TiwCachePoint{ts->to_double(), lat->to_double(), lon->to_double(), row.members()};
}

std::vector<TiwCachePoint> tiw_cache_points(const json::Value* rows) {
    std::vector<TiwCachePoint> out;
    if (rows == nullptr || !rows->is_array()) return out;
    for (const json::Value& row : rows->as_array()) {
        if (auto point = tiw_cache_point(row)) out.push_back(std::move(*point));
    }
    return out;
}

Result<TiwHeader> read_tiw_header(std::span<const uint8_t> bytes) {
    TiwHeader header;
    const bool magic = bytes.size() >= 3 && std::memcmp(bytes.data(), "TIW", 3) == 0;
    // With the magic, the first 8 bytes are the magic's field and the version, and the preview
    // count follows; without it the count comes first and the version stays 0.
    const std::size_t count_at = magic ? 8 : 0;
    if (bytes.size() < count_at + 4) return err(std::string("Legacy TIW ended while reading a 32-bit value."));
    if (magic) header.version = load_u32_be(bytes.data() + 4);
    const auto count = static_cast<int32_t>(load_u32_be(bytes.data() + count_at));
    if (count < 0) return err(std::string("Legacy TIW track preview size is negative."));
    // Computed in 64 bits, because 8 times the largest count, 2147483647, would wrap in 32 bits
    // and slip past the comparison with the file size. Preview entries take 8 bytes each and are
    // stepped over unread: with the magic and a count of 2, the header lines start at 8 + 4 + 16 =
    // 28.
    const uint64_t preview_end = uint64_t{count_at} + 4 + 8 * uint64_t(uint32_t(count));
    if (preview_end > bytes.size()) return err(std::string("Legacy TIW track preview exceeds the file size."));
    std::size_t pos = static_cast<std::size_t>(preview_end);
    while (pos < bytes.size()) {
        const auto* start = bytes.data() + pos;
        const auto* lf = static_cast<const uint8_t*>(std::memchr(start, '\n', bytes.size() - pos));
        if (lf == nullptr) {
            pos = bytes.size();  // an unended line is dropped
            break;
        }
        std::size_t length = static_cast<std::size_t>(lf - start);
        pos += length + 1;
        // The length is tested before carriage returns are cut, so a bare line feed ends the
        // header, while a "\r\n" line is stored as an empty string and reading goes on.
        if (length == 0) break;  // the line feed right after the last one ends the header
        while (length > 0 && start[length - 1] == '\r') --length;
        header.lines.push_back(text::to_utf8_lossy(std::string_view(reinterpret_cast<const char*>(start), length)));
    }
    header.end = pos;
    return header;
}

// Splits each line at its first colon, so a value may contain colons itself: "#Title: Race 3:
// final" gives the title "Race 3: final". Keys are compared in ASCII lower case without their
// leading '#'. Lines without a colon, with a blank value, with an unknown key or with an
// unreadable number add no member here; the binary parser still stores every line under
// "headerLines".
json::Value tiw_header_metadata(const std::vector<std::string>& lines) {
    json::Value meta = json::Value::object();
    for (const std::string& line : lines) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string_view raw_key = trim(std::string_view(line).substr(0, colon));
        while (!raw_key.empty() && raw_key.front() == '#') raw_key.remove_prefix(1);
        std::string key(raw_key);
        for (char& c : key) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        const std::string value(trim(std::string_view(line).substr(colon + 1)));
        if (value.empty()) continue;
        const auto text = json::Value::string(value);
        if (key == "tz" || key == "timezone" || key == "time_zone") {
            meta.set("timeZone", text);
        } else if (key == "twd") {
            if (const auto v = parse_number(value); v && std::isfinite(*v)) meta.set("headerTwd", json::Value::floating(mod_360(*v)));
        } else if (key == "team" || key == "teamname") {
            meta.set("teamName", text);
        } else if (key == "event") {
            meta.set("eventName", text);
        } else if (key == "title") {
            // One title line fills both title members, so `apply_tiw_title_defaults` then finds
            // nothing blank to replace.
            meta.set("headerTitle", text);
            meta.set("logName", text);
        } else if (key == "class") {
            meta.set("sailingClass", text);
        } else if (key == "source") {
            meta.set("fileSource", text);
        } else if (key == "boatno" || key == "boatnumber" || key == "boat_number") {
            if (const auto v = parse_integer<int64_t>(value)) meta.set("boatNumber", json::Value::signed_integer(*v));
        } else if (key == "comments") {
            meta.set("headerComments", text);
        } else if (key == "racetype") {
            meta.set("raceType", text);
        } else if (key == "portstartlat" || key == "portstartlon" || key == "stbdstartlat" || key == "stbdstartlon") {
            static constexpr std::pair<std::string_view, const char*> kNames[] = {{"portstartlat", "portStartLat"},
                                                                                  {"portstartlon", "portStartLon"},
                                                                                  {"stbdstartlat", "stbdStartLat"},
                                                                                  {"stbdstartlon", "stbdStartLon"}};
            const auto v = parse_number(value);
            if (!v || !std::isfinite(*v)) continue;
            for (const auto& [lower, member] : kNames) {
                if (lower == key) meta.set(member, json::Value::floating(*v));
            }
        } else if (key == "racestarttime") {
            if (const auto v = parse_integer<int64_t>(value)) meta.set("raceStartTime", json::Value::signed_integer(*v));
        }
    }
    return meta;
}

// Copies a fixed list of members and drops the rest of the document, "rows" included. Values are
// taken over with the type they have in the cache, and a member that is absent there stays absent.
json::Value copy_tiw_cache_metadata(const json::Value& document) {
    json::Value meta = json::Value::object();
    if (!document.is_object()) return meta;
    for (const char* key : {"teamName", "headerTwd", "eventName", "headerTitle", "logName", "headerComments",
                            "sailingClass", "fileSource", "raceType", "raceStartTime", "portStartLat", "portStartLon",
                            "stbdStartLat", "stbdStartLon", "timeZone", "boatNumber", "isSailGpCsv"}) {
        if (const json::Value* v = document.find(key)) meta.set(key, *v);
    }
    return meta;
}

std::optional<std::string> tiw_metadata_title(const json::Value& meta) {
    for (const char* key : {"headerTitle", "logName"}) {
        const json::Value* v = meta.is_object() ? meta.find(key) : nullptr;
        if (nonblank_text(v)) return v->as_string();
    }
    return std::nullopt;
}

// The title is settled before anything is written, and only a blank, missing or non-string member
// is replaced. With "headerTitle" set to "Final" and no "logName", the latter becomes "Final";
// with both blank, both take the name derived from the file.
void apply_tiw_title_defaults(json::Value& meta, std::string_view file_name) {
    if (!meta.is_object()) return;
    const std::string title = tiw_metadata_title(meta).value_or(legacy_tiw_title_from_file_name(file_name));
    for (const char* key : {"headerTitle", "logName"}) {
        if (!nonblank_text(meta.find(key))) meta.set(key, json::Value::string(title));
    }
}

// The time and position members are left out because `parse_tiw_cache_row` stores them in the
// row's own fields. This reads members directly, so `row` has to be an object; the parser makes
// sure of that by calling `tiw_cache_point` first.
std::vector<std::pair<std::string, float>> tiw_cache_row_values(const json::Value& row) {
    std::vector<std::pair<std::string, float>> values;
    for (const json::Member& member : row.members()) {
        const std::string& name = member.first;
        if (name == "ts" || name == "lat" || name == "lon" || name == "latitude" || name == "longitude") continue;
        if (!member.second.is_number()) continue;
        const double v = member.second.to_double();
        if (!std::isfinite(v)) continue;
        values.emplace_back(normalize_field_key(name), static_cast<float>(v));
    }
    return values;
}

std::optional<ParsedTelemetryRow> parse_tiw_cache_row(const json::Value& row) {
    const auto point = tiw_cache_point(row);
    if (!point) return std::nullopt;
    ParsedTelemetryRow out;
    out.time_ms = point->ts;
    out.lat = point->lat;
    out.lon = point->lon;
    out.values = tiw_cache_row_values(row);
    return out;
}

Result<NativeParsedImport> parse_legacy_tiw_import(const std::vector<uint8_t>& bytes, std::string_view file_name,
                                                   std::optional<json::Value> metadata_patch) {
    const std::span<const uint8_t> all(bytes);
    // Tested ahead of everything else, as these bytes would otherwise fall through to the binary
    // reader, which treats a file without the "TIW" magic as one that opens with a preview count.
    if (bytes.size() >= 8 && std::memcmp(bytes.data(), kSw2Magic.data(), 8) == 0) {
        return err(std::string("This .tiw file contains SW2 bytes and must use the SW2 provider."));
    }
    // Leaves at least 9 bytes, exactly the length of the cache magic compared next; a shorter
    // buffer would be read past its end.
    if (bytes.size() <= 8) return err(std::string("Legacy TIW file is too short."));
    if (std::memcmp(bytes.data(), kCacheMagic.data(), kCacheMagic.size()) == 0) {
        return parse_cache(all, file_name, std::move(metadata_patch));
    }
    if (bytes.size() < 12) return err(std::string("Legacy TIW file is too short."));

    auto header = read_tiw_header(all);
    if (!header) return err(std::move(header).error());
    // The column line.
    std::vector<std::string> columns;
    std::size_t pos = header->end;
    {
        std::string current;
        bool ended = false;
        for (; pos < bytes.size(); ++pos) {
            const char c = static_cast<char>(bytes[pos]);
            // Either '|' or the line feed closes a name, so the last column needs no '|' after it.
            // Blank names are dropped and take up no bytes in a record. The line feed is stepped
            // over before leaving the loop, which puts `pos` on the first record.
            if (c == '\n' || c == '|') {
                std::string name(trim(text::to_utf8_lossy(current)));
                if (!name.empty()) columns.push_back(std::move(name));
                current.clear();
                if (c == '\n') {
                    ++pos;
                    ended = true;
                    break;
                }
            } else {
                current.push_back(c);
            }
        }
        (void)ended;
    }
    // Exact, case-sensitive match on the trimmed name; if a name occurs twice, the first column is
    // used.
    const auto index_of = [&columns](std::string_view name) -> std::optional<std::size_t> {
        const auto it = std::find(columns.begin(), columns.end(), name);
        if (it == columns.end()) return std::nullopt;
        return static_cast<std::size_t>(it - columns.begin());
    };
    const auto ts_col = index_of("timestamp");
    if (!ts_col) return err(std::string("Legacy TIW is missing timestamp."));
    const auto lat_col = index_of("latitude");
    if (!lat_col) return err(std::string("Legacy TIW is missing latitude."));
    const auto lon_col = index_of("longitude");
    if (!lon_col) return err(std::string("Legacy TIW is missing longitude."));

    const double divisor = position_divisor(header->version, header->lines);
    std::vector<ParsedTelemetryRow> rows;
    std::vector<int64_t> raw(columns.size());
    uint64_t trailing = 0;
    // The three required columns make a record at least 8 + 4 + 4 = 16 bytes long, so every
    // complete pass moves `pos` forward and the loop ends.
    while (pos < bytes.size()) {
        const std::size_t record_start = pos;
        bool complete = true;
        for (std::size_t c = 0; c < columns.size(); ++c) {
            const std::size_t size = columns[c] == "timestamp" ? 8 : 4;
            if (bytes.size() - pos < size) {
                complete = false;
                break;
            }
            // The 4-byte reading goes through int32_t so that its sign survives the widening: FF
            // FF FF FF must become -1, not 4294967295. Southern latitudes and western longitudes
            // depend on it.
            raw[c] = size == 8 ? static_cast<int64_t>(load_u64_be(bytes.data() + pos))
                               : static_cast<int32_t>(load_u32_be(bytes.data() + pos));
            pos += size;
        }
        // A record cut off by the end of the file is discarded whole, and its size is reported as
        // "trailingBytes". With 16-byte records, 40 bytes of data give two rows and 8 trailing
        // bytes.
        if (!complete) {
            trailing = bytes.size() - record_start;
            break;
        }
        // An absent latitude or longitude drops the whole record, while any other absent reading
        // further down drops just that value. `pos` already stands behind the record, so the next
        // one is read correctly.
        if (raw[*lat_col] == kNoValue || raw[*lon_col] == kNoValue) continue;
        ParsedTelemetryRow row;
        row.time_ms = static_cast<double>(raw[*ts_col]);
        row.lat = static_cast<double>(raw[*lat_col]) / divisor;
        row.lon = static_cast<double>(raw[*lon_col]) / divisor;
        for (std::size_t c = 0; c < columns.size(); ++c) {
            if (c == *ts_col || c == *lat_col || c == *lon_col || raw[c] == kNoValue) continue;
            if (columns[c] == "timestamp") continue;
            // Readings carry four decimal places: 123456 is 12.3456. Bearings are wrapped after
            // scaling, since the turn is 360 in degrees and not in raw units: -100000 becomes -10
            // and then 350.
            double v = static_cast<double>(raw[c]) / 10'000.0;
            if (is_bearing_column(columns[c])) v = mod_360(v);
            row.values.emplace_back(columns[c], static_cast<float>(v));
        }
        rows.push_back(std::move(row));
    }

    json::Value meta = tiw_header_metadata(header->lines);
    apply_tiw_title_defaults(meta, file_name);
    meta.set("sourceFormat", json::Value::string("legacy_tiw"));
    meta.set("tiwVersion", json::Value::unsigned_integer(header->version));
    // The schema lists the columns in record order, including those that were absent in some or
    // all rows.
    json::Array schema;
    for (const std::string& name : columns) schema.push_back(json::Value::string(name));
    meta.set("schemaColumns", json::Value::array(std::move(schema)));
    json::Array lines;
    for (const std::string& line : header->lines) lines.push_back(json::Value::string(line));
    meta.set("headerLines", json::Value::array(std::move(lines)));
    meta.set("isLegacyTiw", json::Value::boolean(true));

    CanonicalColumnarInput input;
    input.provider_id = "legacy-tiw";
    input.file_name = std::string(file_name);
    input.file_source_label = "Legacy TIW";
    input.parser_meta = std::move(meta);
    input.metadata_patch = std::move(metadata_patch);
    input.parser_diagnostics = with_diagnostics({{"tiwVersion", json::Value::unsigned_integer(header->version)},
                                                 {"trailingBytes", json::Value::unsigned_integer(trailing)}});
    return build_canonical_columnar(std::move(input), std::move(rows));
}

}  // namespace tillerwise::core::imports
