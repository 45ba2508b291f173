/*
 * Turns a KML race document into track logs with time, position, speed and course. The reading
 * step indexes the text once and gathers placemarks by folder; the folder step then turns one
 * folder into sorted rows, derives motion between neighbouring rows and fills the columns,
 * metadata and diagnostics. One entry point accepts a single folder and returns the parsed log,
 * the other also finalizes the logs and merges the summaries of several folders. The placemarks
 * are positions in the tag index, and the index views the source text, so the document object and
 * the caller's bytes must both live until the folder step is done.
 */
#include "imports/xml/kml_import.hpp"

#include "base/saturating.hpp"
#include "geo/distance.hpp"
#include "imports/road/csv_text.hpp"
#include "imports/road/finalize.hpp"
#include "imports/road/import_helpers.hpp"
#include "imports/xml/xml_scan.hpp"
#include "text/ascii.hpp"
#include "text/datetime_text.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <set>

namespace tillerwise::core::imports {

namespace {

// Speeds are computed in metres per second and stored in knots: 10 m in 2 s is 5 m/s, which
// becomes about 9.72.
constexpr double kKmlMetresPerSecondToKnots = 1.9438444924406;

std::string_view kml_trim(std::string_view s) { return text::trim_unicode_whitespace(s); }

// The placemarks are pairs of tag indices and mean nothing without the XmlDocument they were found
// in. The name stays empty for the folder made up for placemarks that lie outside any folder.
struct KmlFolder {
    std::string name;
    std::vector<XmlNode> placemarks;
};

// The tag index of the source text (a view of the caller's bytes, or the lossy copy held in
// `text`); folders point into both.
struct KmlDocument {
    // Filled when the bytes are not valid UTF-8, otherwise left empty. Once the index is built
    // this string must not change, because the index may be a view of it.
    std::string text;
    std::unique_ptr<XmlDocument> xml;
    std::string document_name;
    std::string event_name;
    std::string log_title;
    std::string comments;
    std::vector<KmlFolder> folders;
};

// Fails on empty bytes, on a missing root and on a document without placemarks, so a caller that
// gets a document may use the first folder unchecked.
Result<std::unique_ptr<KmlDocument>> read_kml_document(const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return err(std::string("TracTrac KML import bytes are empty."));
    // The document lives on the heap so that its text keeps one address. Moved by value, a short
    // string would take its characters along and leave the index viewing the old place.
    auto doc = std::make_unique<KmlDocument>();
    doc->xml = std::make_unique<XmlDocument>(utf8_source_view(bytes, doc->text));
    const XmlDocument& xml = *doc->xml;
    // Names in the index are lower-case and without prefix, so the lookups here use lower-case
    // names whatever the spelling in the source. The limit of 1 ends the search at the first root.
    const auto roots = find_xml_nodes(XmlScope::whole(xml), xml.name_id("kml"), 1);
    if (roots.empty()) return err(std::string("Invalid TracTrac KML root element."));
    XmlScope scope = roots.front().inner(xml);
    // The document element is optional: without it the search scope stays the root element and the
    // document name stays empty.
    const auto document = find_xml_nodes(scope, xml.name_id("document"), 1);
    if (!document.empty()) {
        scope = document.front().inner(xml);
        // A direct child is asked for on purpose. A search at any depth could return the name of a
        // folder or placemark when the document itself has none.
        if (const auto name = first_xml_child(scope, xml.name_id("name"))) doc->document_name = xml_node_text(xml, *name);
    }
    // The title falls back in steps: the race part, then the whole document name, then a fixed
    // text. "Event: Cup, Race: R1" gives the title "R1" and the comments "Cup"; a plain "Training"
    // gives the title "Training" and empty comments.
    auto [event, race] = kml_event_race_names(doc->document_name);
    doc->event_name = std::move(event);
    if (!race.empty()) {
        doc->log_title = race;
    } else if (!doc->document_name.empty()) {
        doc->log_title = doc->document_name;
    } else {
        doc->log_title = "No Title";
    }
    doc->comments = doc->event_name;
    const uint32_t id_placemark = xml.name_id("placemark");
    const uint32_t id_name = xml.name_id("name");
    // The search does not look inside a folder it has found, so nested folders are not listed
    // apart: their placemarks count towards the outermost folder, because placemarks are then
    // sought at any depth within it.
    for (const XmlNode& folder : find_xml_nodes(scope, xml.name_id("folder"))) {
        KmlFolder out;
        out.placemarks = find_xml_nodes(folder.inner(xml), id_placemark);
        // Folders without placemarks are dropped here, before they are counted. A document with
        // one filled and two empty folders is therefore treated as a single log.
        if (out.placemarks.empty()) continue;
        if (const auto name = first_xml_child(folder.inner(xml), id_name)) out.name = xml_node_text(xml, *name);
        doc->folders.push_back(std::move(out));
    }
    // Placemarks outside folders are a fallback, used when no folder holds any. As soon as one
    // folder has placemarks, loose ones beside it are left out.
    if (doc->folders.empty()) {
        KmlFolder loose;
        loose.placemarks = find_xml_nodes(scope, id_placemark);
        if (!loose.placemarks.empty()) doc->folders.push_back(std::move(loose));
    }
    if (doc->folders.empty()) return err(std::string("TracTrac KML contains no placemark points."));
    return doc;
}

// One usable placemark. The time is in milliseconds, and point_index is the place of the placemark
// in its folder before invalid ones are skipped and rows are sorted, so a row can be traced back
// to its source.
struct KmlPointRow {
    std::optional<double> altitude;
    std::optional<double> sog;
    std::optional<double> cog;
    int64_t time = 0;
    double lat = 0.0;
    double lon = 0.0;
    uint64_t point_index = 0;
};

// Longitude comes first, as in a KML coordinate tuple; the aggregate initialisation in
// first_position depends on this field order.
struct Position {
    double lon = 0.0;
    double lat = 0.0;
    std::optional<double> altitude;
};

// The first coordinate tuple of the text that is a usable position.
std::optional<Position> first_position(std::string_view coordinates) {
    std::size_t pos = 0;
    const std::size_t n = coordinates.size();
    // Tells whether the character at an offset is white space and reports where the next one
    // starts. The end is moved by at least one byte even if decoding makes no progress, so the
    // loops that use it come to an end.
    auto space_at = [&](std::size_t at, std::size_t& next) {
        const unsigned char c = static_cast<unsigned char>(coordinates[at]);
        if (c < 0x80) {
            next = at + 1;
            return c == ' ' || (c >= 0x09 && c <= 0x0d);
        }
        std::size_t p = at;
        const char32_t cp = text::decode_utf8(coordinates, p);
        next = p > at ? p : at + 1;
        return text::is_unicode_whitespace(cp);
    };
    // Tuples are separated by white space and their parts by commas. In "200,10 8.5,47.1,400" the
    // first tuple fails the longitude range, so the second gives longitude 8.5, latitude 47.1 and
    // altitude 400.
    while (pos < n) {
        std::size_t next = pos;
        while (pos < n && space_at(pos, next)) pos = next;
        const std::size_t begin = pos;
        while (pos < n && !space_at(pos, next)) pos = next;
        const std::string_view token = kml_trim(coordinates.substr(begin, pos - begin));
        if (token.empty()) continue;
        std::vector<std::string_view> pieces;
        std::size_t from = 0;
        // Empty parts are kept so that the places hold: "8.5,47.1," gives three pieces, the last
        // one empty, and ",47.1" has an empty longitude instead of taking the latitude for it.
        while (true) {
            const std::size_t comma = token.find(',', from);
            pieces.push_back(token.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
            if (comma == std::string_view::npos) break;
            from = comma + 1;
        }
        if (pieces.size() < 2) continue;
        const auto lon = finite_number_cell(pieces[0]);
        const auto lat = finite_number_cell(pieces[1]);
        // Exactly 0,0 is treated as no position. The range limits themselves are accepted, so a
        // longitude of 180 or a latitude of -90 passes.
        if (!lon || !lat || std::fabs(*lon) > 180.0 || std::fabs(*lat) > 90.0 || (*lon == 0.0 && *lat == 0.0)) continue;
        Position out{*lon, *lat, std::nullopt};
        // The altitude is optional and has no say in whether the tuple is usable: one that cannot
        // be read leaves the field unset.
        if (pieces.size() >= 3) out.altitude = finite_number_cell(pieces[2]);
        return out;
    }
    return std::nullopt;
}

json::Value text_or_null(const std::string& s) { return s.empty() ? json::Value() : json::Value::string(s); }

// Builds the log of one folder. The zero-based folder index is written to each row as track_index,
// and the folder count decides whether the folder name goes into the title. The call fails when no
// placemark has both a time and a position.
Result<NativeImportParseResult> parse_kml_placemarks(const KmlDocument& doc, const KmlFolder& folder,
                                                     uint64_t folder_index, uint64_t folder_count,
                                                     std::string_view file_name,
                                                     std::optional<json::Value> metadata_patch) {
    const XmlDocument& xml = *doc.xml;
    const uint32_t id_when = xml.name_id("when");
    const uint32_t id_coordinates = xml.name_id("coordinates");
    uint32_t skipped = 0;
    std::vector<KmlPointRow> rows;
    for (std::size_t p = 0; p < folder.placemarks.size(); ++p) {
        const XmlScope scope = folder.placemarks[p].inner(xml);
        // Both searches go to any depth, so the time and the coordinates may sit in wrapper
        // elements of the placemark. The first hit of each is taken, even when a later one would
        // be readable.
        const auto when = find_xml_nodes(scope, id_when, 1);
        const std::string when_text = when.empty() ? std::string() : read_xml_text_content(when.front().inner_text(xml));
        const auto time = text::parse_iso_datetime_ms(when_text);
        std::optional<Position> position;
        // Coordinates are read after the time has proved good, which saves the text work for
        // placemarks that are skipped anyway. A placemark lacking both still counts as one skipped
        // row.
        if (time) {
            const auto coords = find_xml_nodes(scope, id_coordinates, 1);
            if (!coords.empty()) position = first_position(read_xml_text_content(coords.front().inner_text(xml)));
        }
        if (!time || !position) {
            saturating_increment(skipped);
            continue;
        }
        KmlPointRow row;
        row.time = *time;
        row.lat = position->lat;
        row.lon = position->lon;
        row.altitude = position->altitude;
        row.point_index = p;
        rows.push_back(row);
    }
    if (rows.empty()) {
        return err("TracTrac KML has no valid rows: placemarks=" + std::to_string(folder.placemarks.size()) +
                   ", skipped invalid core rows=" + std::to_string(skipped) + ".");
    }
    // Everything below relies on ascending time: the partner search, the sign of time differences
    // and the first and last values in the metadata. The stable sort keeps rows of equal time in
    // document order.
    std::stable_sort(rows.begin(), rows.end(), [](const KmlPointRow& a, const KmlPointRow& b) { return a.time < b.time; });

    // Partner search: runs of equal time or equal position never qualify, so they are stepped
    // over whole.
    const std::size_t n = rows.size();
    auto same_time = [&](std::size_t a, std::size_t b) { return rows[a].time == rows[b].time; };
    auto same_position = [&](std::size_t a, std::size_t b) {
        return rows[a].lat == rows[b].lat && rows[a].lon == rows[b].lon;
    };
    // For row i, the rows up to run_last[i] and back to run_first[i] share its time or its
    // position. With times 0, 1 and 2 s and the first two rows at one place, run_last[0] is 1 and
    // the forward search starts at row 2.
    std::vector<std::size_t> run_last(n);
    std::vector<std::size_t> run_first(n);
    {
        std::vector<std::size_t> time_last(n), pos_last(n);
        // Filled from the end because each entry takes over the run end of the row after it. One
        // pass per direction is enough, so a long stop does not cost a rescan for each of its
        // rows.
        for (std::size_t k = n; k-- > 0;) {
            time_last[k] = k + 1 < n && same_time(k, k + 1) ? time_last[k + 1] : k;
            pos_last[k] = k + 1 < n && same_position(k, k + 1) ? pos_last[k + 1] : k;
            // The longer of the two runs counts, since sharing either time or position is enough
            // to rule a partner out.
            run_last[k] = std::max(time_last[k], pos_last[k]);
        }
        std::vector<std::size_t> time_first(n), pos_first(n);
        for (std::size_t k = 0; k < n; ++k) {
            time_first[k] = k > 0 && same_time(k, k - 1) ? time_first[k - 1] : k;
            pos_first[k] = k > 0 && same_position(k, k - 1) ? pos_first[k - 1] : k;
            run_first[k] = std::min(time_first[k], pos_first[k]);
        }
    }
    uint32_t derived_sog = 0;
    uint32_t derived_cog = 0;
    std::vector<std::optional<double>> sogs(n), cogs(n);
    // A pair needs a positive time difference, which also guards the later division, and a finite
    // distance above zero. Distance in metres and time in seconds are handed back through the
    // references and stay those of the pair found, as the search stops there.
    auto qualifies = [&](std::size_t earlier, std::size_t later, double& d, double& dt) {
        dt = static_cast<double>(rows[later].time - rows[earlier].time) / 1000.0;
        if (!(dt > 0.0)) return false;
        d = geo::haversine_distance_m(rows[earlier].lat, rows[earlier].lon, rows[later].lat, rows[later].lon);
        return std::isfinite(d) && d > 0.0;
    };
    // A later partner is preferred, so a row carries the speed of the leg that leaves it. With two
    // rows at one place at 0 and 10 s and a third 20 m away at 20 s, row 0 gets 20 m in 20 s,
    // about 1.94 knots, and row 1 gets 20 m in 10 s, about 3.89.
    for (std::size_t i = 0; i < n; ++i) {
        std::optional<std::pair<std::size_t, std::size_t>> pair;  // earlier, later
        double d = 0.0;
        double dt = 0.0;
        for (std::size_t j = run_last[i] + 1; j < n && !pair; ++j) {
            if (qualifies(i, j, d, dt)) pair = std::make_pair(i, j);
        }
        // Rows with no later partner, such as the last one, look back and take the leg that
        // arrives at them.
        if (!pair && i > 0) {
            // The test reads j before lowering it, so the search starts just before the run and
            // ends after row 0 without the unsigned index wrapping.
            for (std::size_t j = run_first[i]; j-- > 0 && !pair;) {
                if (qualifies(j, i, d, dt)) pair = std::make_pair(j, i);
            }
        }
        // A single row, or a track that stays in one place, finds no partner. Its speed and course
        // remain unset rather than zero.
        if (!pair) continue;
        const double sog = d / dt * kKmlMetresPerSecondToKnots;
        if (std::isfinite(sog)) {
            sogs[i] = sog;
            saturating_increment(derived_sog);
        }
        // The pair is kept as earlier and later whichever way it was found, so the bearing points
        // along the movement and not against it.
        const KmlPointRow& a = rows[pair->first];
        const KmlPointRow& b = rows[pair->second];
        const double bearing = geo::initial_bearing_deg(a.lat, a.lon, b.lat, b.lon);
        if (std::isfinite(bearing)) {
            cogs[i] = bearing;
            saturating_increment(derived_cog);
        }
    }

    NativeImportParseResult result;
    result.row_count = static_cast<uint32_t>(n);
    {
        // The core columns are doubles, which hold whole milliseconds exactly up to 2^53. All
        // three have one entry per row, in sorted order, to agree with row_count.
        std::vector<double> ts(n), lat(n), lon(n);
        for (std::size_t r = 0; r < n; ++r) {
            ts[r] = static_cast<double>(rows[r].time);
            lat[r] = rows[r].lat;
            lon[r] = rows[r].lon;
        }
        result.core_columns.ts = f64_le_bytes(ts);
        result.core_columns.lat = f64_le_bytes(lat);
        result.core_columns.lon = f64_le_bytes(lon);
    }
    // These go out as 32-bit floats, which keep whole numbers exact up to 16,777,216; a larger
    // placemark index would be rounded.
    std::vector<std::optional<double>> altitude(n), track_index(n), point_index(n);
    for (std::size_t r = 0; r < n; ++r) {
        altitude[r] = rows[r].altitude;
        track_index[r] = static_cast<double>(folder_index);
        point_index[r] = static_cast<double>(rows[r].point_index);
    }
    // A column without a finite value is not added, so a log may have fewer than six value
    // columns. Heading is filled from the derived course, as no heading is read from the
    // placemarks.
    push_float32_value_column("altitude", altitude, result.schema_columns, result.value_columns);
    push_float32_value_column("sog", sogs, result.schema_columns, result.value_columns);
    push_float32_value_column("cog", cogs, result.schema_columns, result.value_columns);
    push_float32_value_column("heading", cogs, result.schema_columns, result.value_columns);
    push_float32_value_column("track_index", track_index, result.schema_columns, result.value_columns);
    push_float32_value_column("point_index", point_index, result.schema_columns, result.value_columns);

    // The folder name is appended when there are several logs to tell apart: "Race 1" and "Boat A"
    // give "Race 1 - Boat A" if the folder count is 3, and plain "Race 1" if it is 1.
    const std::string folder_name(kml_trim(folder.name));
    const std::string title =
        !folder_name.empty() && folder_count > 1 ? doc.log_title + " - " + folder_name : doc.log_title;
    json::Value header_lines = json::Value::array();
    // Lines with an empty value are left out, unless forced. The source line needs the force
    // because its whole text is in the prefix.
    auto header = [&](std::string_view prefix, std::string_view value, bool always = false) {
        const std::string_view v = kml_trim(value);
        if (v.empty() && !always) return;
        header_lines.as_array().push_back(json::Value::string(std::string(prefix) + std::string(v)));
    };
    header("#Team:", folder_name);
    header("#Source:TracTrac KML", "", true);
    header("#Event:", doc.event_name);
    header("#Title:", title);
    header("#Comments:", doc.comments);

    json::Value diagnostics = json::Value::object();
    diagnostics.set("sourceFormat", json::Value::string("tractrac_kml"));
    diagnostics.set("documentName", json::Value::string(doc.document_name));
    diagnostics.set("folderName", json::Value::string(folder_name));
    diagnostics.set("folderIndex", json::Value::unsigned_integer(folder_index));
    diagnostics.set("folderCount", json::Value::unsigned_integer(folder_count));
    diagnostics.set("placemarks", json::Value::unsigned_integer(folder.placemarks.size()));
    diagnostics.set("rows", json::Value::unsigned_integer(n));
    diagnostics.set("skippedInvalidCoreRows", json::Value::unsigned_integer(skipped));
    diagnostics.set("derivedSogCount", json::Value::unsigned_integer(derived_sog));
    diagnostics.set("derivedCogCount", json::Value::unsigned_integer(derived_cog));
    diagnostics.set("valueColumns", json::Value::unsigned_integer(result.value_columns.size()));

    json::Value meta = json::Value::object();
    meta.set("fileSource", json::Value::string("TracTrac KML"));
    meta.set("headerTitle", json::Value::string(title));
    meta.set("logName", json::Value::string(title));
    meta.set("headerComments", json::Value::string(doc.comments));
    meta.set("headerLines", std::move(header_lines));
    meta.set("eventName", text_or_null(doc.event_name));
    meta.set("teamName", text_or_null(folder_name));
    meta.set("timeZone", json::Value::string("UTC"));
    meta.set("originalFileName", json::Value::string(std::string(file_name)));
    // The rows are sorted and not empty at this point, so front and back are the earliest and
    // latest fixes, and the first position belongs to the earliest time.
    meta.set("firstTs", json::Value::signed_integer(rows.front().time));
    meta.set("lastTs", json::Value::signed_integer(rows.back().time));
    meta.set("firstLat", json::Value::floating(rows.front().lat));
    meta.set("firstLon", json::Value::floating(rows.front().lon));
    meta.set("metadataSchemaVersion", json::Value::unsigned_integer(1));
    meta.set("isSailGpCsv", json::Value::boolean(false));
    meta.set("isKml", json::Value::boolean(true));
    meta.set("sourceFormat", json::Value::string("tractrac_kml"));
    meta.set("importProviderId", json::Value::string("kml"));
    meta.set("bearingSourceMetadata",
             bearing_source_metadata_value({{"cog", "true", std::nullopt}, {"heading", "true", std::nullopt}}));
    // Copied here because the same object is moved into the result two steps later; swapping the
    // two would store an emptied value.
    meta.set("parseDiagnostics", diagnostics);
    // The caller's patch is applied after all fields are set, on top of what was read from the
    // document.
    result.meta = apply_import_metadata_patch(std::move(meta), std::move(metadata_patch).value_or(json::Value()));
    result.diagnostics = std::move(diagnostics);
    return result;
}

}  // namespace

// The parts are found in a lower-case copy but cut from the original, so their spelling is kept.
// Lowering ASCII letters leaves the byte length alone, which makes the offsets valid in both.
std::pair<std::string, std::string> kml_event_race_names(std::string_view name) {
    std::string lower(name);
    for (char& c : lower) c = text::to_lower_ascii(c);
    std::string event;
    std::string race;
    const std::size_t ev = lower.find("event:");
    const std::size_t comma_race = lower.find(", race:");
    // The event part needs both marks in this order. In "Event: Worlds, Race: R3" the marks are at
    // 0 and 13, so the bytes from 6 up to 13 are cut and trimmed to "Worlds".
    if (ev != std::string::npos && comma_race != std::string::npos && ev < comma_race) {
        const std::size_t begin = ev + 6;
        if (begin <= comma_race) event = std::string(kml_trim(name.substr(begin, comma_race - begin)));
    }
    const std::size_t r = lower.find("race:");
    // The race part does not depend on the event part: "Race: R3" alone gives an empty event and
    // "R3". It runs to the end of the name.
    if (r != std::string::npos) race = std::string(kml_trim(name.substr(r + 5)));
    return {event, race};
}

Result<NativeImportParseResult> parse_kml_single_log(const std::vector<uint8_t>& bytes, std::string_view file_name,
                                                     std::optional<json::Value> metadata_patch) {
    auto doc = read_kml_document(bytes);
    if (!doc) return err(std::move(doc).error());
    const KmlDocument& d = **doc;
    // A result of this type holds one log, so several folders are refused rather than merged or
    // cut down to the first.
    if (d.folders.size() > 1) {
        return err("TracTrac KML contains " + std::to_string(d.folders.size()) +
                   " folder outputs; native split outputs are required.");
    }
    return parse_kml_placemarks(d, d.folders.front(), 0, 1, file_name, std::move(metadata_patch));
}

Result<NativeImportSourceResult> parse_kml_import(const std::vector<uint8_t>& bytes, std::string_view file_name,
                                                  std::optional<json::Value> metadata_patch,
                                                  std::optional<std::string> payload_mode, double now_ms) {
    auto read = read_kml_document(bytes);
    if (!read) return err(std::move(read).error());
    const KmlDocument& doc = **read;
    const std::size_t n = doc.folders.size();
    // A lone folder is finalized and returned directly, with the caller's patch applied in full
    // and index 0 of 1, which keeps the folder name out of the title.
    if (n == 1) {
        auto parsed = parse_kml_placemarks(doc, doc.folders.front(), 0, 1, file_name, std::move(metadata_patch));
        if (!parsed) return err(std::move(parsed).error());
        return finalize_native_import("kml", std::move(parsed).value(), std::move(payload_mode), now_ms);
    }

    NativeImportSourceResult combined;
    uint64_t total_rows = 0;
    std::optional<double> first_ts, last_ts, first_lat, first_lon;
    std::set<std::string> keys;
    for (std::size_t i = 0; i < n; ++i) {
        std::optional<json::Value> folder_patch;
        // Each folder gets its own copy because parsing consumes it. The title, log name and team
        // name are left out: a patch with teamName "A" would otherwise give that team to all
        // folders.
        if (metadata_patch) {
            if (metadata_patch->is_object()) {
                json::Value copy = json::Value::object();
                for (const json::Member& entry : metadata_patch->members()) {
                    if (entry.first == "headerTitle" || entry.first == "logName" || entry.first == "teamName") continue;
                    copy.set(entry.first, entry.second);
                }
                folder_patch = std::move(copy);
            } else {
                folder_patch = *metadata_patch;
            }
        }
        auto parsed = parse_kml_placemarks(doc, doc.folders[i], i, n, file_name, std::move(folder_patch));
        // One folder that fails ends the whole import, and the outputs finished before it are
        // discarded.
        if (!parsed) return err(std::move(parsed).error());
        auto finalized = finalize_native_import("kml", std::move(parsed).value(), payload_mode, now_ms);
        if (!finalized) return err(std::move(finalized).error());
        NativeImportSourceResult& out = *finalized;
        // The summary is a reference into the output, so everything needed from it has to be read
        // before the output is moved into the list at the end of the loop body.
        const json::Value& summary = out.summary;
        if (const json::Value* rows = summary.find("rows"); rows != nullptr && rows->is_number()) {
            const double r = rows->to_double();
            // Only whole, non-negative counts are added. Converting a double beyond the 64-bit
            // range is undefined, so values from 1.8e19 up are taken as the maximum, and the sum
            // saturates.
            if (r >= 0 && r == std::floor(r)) {
                total_rows = saturating_add(total_rows, r >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(r));
            }
        }
        if (const json::Value* ts = summary.find("firstTs"); ts != nullptr && ts->is_number()) {
            // The first position travels with the earliest start time, so both come from the same
            // folder. On equal times the folder read first keeps its place.
            if (!first_ts || ts->to_double() < *first_ts) {
                first_ts = ts->to_double();
                const json::Value* la = summary.find("firstLat");
                const json::Value* lo = summary.find("firstLon");
                first_lat = la != nullptr && la->is_number() ? std::optional<double>(la->to_double()) : std::nullopt;
                first_lon = lo != nullptr && lo->is_number() ? std::optional<double>(lo->to_double()) : std::nullopt;
            }
        }
        if (const json::Value* ts = summary.find("lastTs"); ts != nullptr && ts->is_number()) {
            if (!last_ts || ts->to_double() > *last_ts) last_ts = ts->to_double();
        }
        if (const json::Value* list = summary.find("importedValueKeys"); list != nullptr) {
            for (const json::Value& key : list->as_array()) {
                if (!key.is_string()) continue;
                // The set drops keys shared between folders and orders the rest: "sog", "cog" from
                // one folder and "cog" from another end up as "cog", "sog".
                const std::string_view k = kml_trim(key.as_string());
                if (!k.empty()) keys.emplace(k);
            }
        }
        combined.split_outputs.push_back(import_header_metadata(std::move(out), "tractrac_kml_folder_split"));
    }

    json::Value parser_diagnostics = json::Value::object();
    parser_diagnostics.set("sourceFormat", json::Value::string("tractrac_kml"));
    parser_diagnostics.set("documentName", json::Value::string(doc.document_name));
    parser_diagnostics.set("folderCount", json::Value::unsigned_integer(n));
    parser_diagnostics.set("rows", json::Value::unsigned_integer(total_rows));
    parser_diagnostics.set("splitOutputs", json::Value::unsigned_integer(combined.split_outputs.size()));
    combined.provider_id = "kml";
    combined.native = true;
    combined.diagnostics = json::Value::object();
    combined.diagnostics.set("nativeImportProviderId", json::Value::string("kml"));
    combined.diagnostics.set("parserDiagnostics", parser_diagnostics);

    json::Value meta = json::Value::object();
    meta.set("fileSource", json::Value::string("TracTrac KML"));
    meta.set("headerTitle", json::Value::string(doc.log_title));
    meta.set("logName", json::Value::string(doc.log_title));
    meta.set("headerComments", json::Value::string(doc.comments));
    meta.set("eventName", text_or_null(doc.event_name));
    meta.set("timeZone", json::Value::string("UTC"));
    meta.set("originalFileName", json::Value::string(std::string(file_name)));
    meta.set("metadataSchemaVersion", json::Value::unsigned_integer(1));
    meta.set("isSailGpCsv", json::Value::boolean(false));
    meta.set("isKml", json::Value::boolean(true));
    meta.set("sourceFormat", json::Value::string("tractrac_kml"));
    meta.set("importProviderId", json::Value::string("kml"));
    meta.set("parseDiagnostics", std::move(parser_diagnostics));
    // Here the complete patch is used, title and team name included. The loop only copied from it,
    // so it is still intact and may now be given away.
    combined.meta = apply_import_metadata_patch(std::move(meta), std::move(metadata_patch).value_or(json::Value()));

    auto number_or_null = [](const std::optional<double>& v) {
        return v ? json::Value::floating(*v) : json::Value();
    };
    json::Value summary = json::Value::object();
    summary.set("rows", json::Value::unsigned_integer(total_rows));
    summary.set("firstTs", number_or_null(first_ts));
    summary.set("lastTs", number_or_null(last_ts));
    summary.set("firstLat", number_or_null(first_lat));
    summary.set("firstLon", number_or_null(first_lon));
    summary.set("thumbPoints", json::Value::string(""));
    summary.set("thumbLatLon", json::Value::string(""));
    // The count and the list below are both taken from the merged set, so they agree and a key
    // present in several folders counts once.
    summary.set("importedValueNames", json::Value::unsigned_integer(keys.size()));
    json::Value key_list = json::Value::array();
    for (const std::string& key : keys) key_list.as_array().push_back(json::Value::string(key));
    summary.set("importedValueKeys", std::move(key_list));
    combined.summary = std::move(summary);
    return combined;
}

}  // namespace tillerwise::core::imports
