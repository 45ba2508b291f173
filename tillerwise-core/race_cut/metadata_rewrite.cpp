/*
 * Edits the JSON metadata of a log in place so that it describes the cut piece instead of the
 * whole source. The first pass writes the patch's header fields and the facts measured from the
 * cut columns; the second records how the race was found and where it was closed. Both take the
 * same request and both can fail part way, leaving the fields set so far in the object, so a
 * caller should drop the metadata on an error.
 */
#include "race_cut/metadata_rewrite.hpp"

#include "json/record.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace tillerwise::core::race_cut {

namespace {

constexpr std::string_view kThumbnailKeys[] = {"thumbnailPoints", "thumbnailLatLon", "thumbnailPointCount",
                                               "thumbnailMinLat", "thumbnailMaxLat", "thumbnailMinLon",
                                               "thumbnailMaxLon"};
// Removed together when experimental provenance is added, so that legs of the source do not remain
// beside a mark that asks for their review.
constexpr std::string_view kLegKeys[] = {"legs", "legEvents", "legData", "legSegments", "legSource"};

// Erases each member with this key, so an object holding the key twice loses both; an absent key
// changes nothing.
void remove_key(json::Value& object, std::string_view key) {
    auto& members = object.members();
    std::erase_if(members, [&](const json::Member& m) { return m.first == key; });
}

// A whole number of ms as a JSON integer (a float beyond the 64-bit range).
json::Value rounded_integer(double value) {
    const double r = std::round(value);
    // The upper bound is exclusive because 2^63 fits a double but not an int64_t, and casting it
    // would be undefined. NaN fails both comparisons and also takes the float path.
    if (r >= -9223372036854775808.0 && r < 9223372036854775808.0) return json::Value::signed_integer(static_cast<int64_t>(r));
    return json::Value::floating(r);
}

// Copies the bytes because a byte vector promises no alignment for double. The caller must make
// sure that row * 8 + 8 bytes exist.
double f64_at(const std::vector<uint8_t>& bytes, std::size_t row) {
    double v;
    std::memcpy(&v, bytes.data() + row * 8, 8);
    return v;
}

}  // namespace

// Blank text leaves the member as it was, so an empty patch field keeps the source's value and
// cannot clear it.
void set_trimmed_text(json::Value& object, std::string_view key, std::string_view text) {
    const std::string_view trimmed = text::trim_unicode_whitespace(text);
    if (!trimmed.empty()) object.set(std::string(key), json::Value::string(std::string(trimmed)));
}

void set_finite_number(json::Value& object, std::string_view key, std::optional<double> number) {
    if (number && std::isfinite(*number)) object.set(std::string(key), json::Value::floating(*number));
}

Result<Unit> rewrite_cut_metadata(json::Value& metadata, const RaceCutSliceRequest& request,
                                  const sw2::Sw2CoreColumnBytes& core, double first_ts, double last_ts) {
    if (!metadata.is_object()) return err("Race Cut source metadata must be an object.");
    const RaceCutMetadataPatch& patch = request.metadata;
    set_trimmed_text(metadata, "headerTitle", patch.title);
    // One patch title feeds both the header title and the log name, just as the comments below
    // fill two keys.
    set_trimmed_text(metadata, "logName", patch.title);
    set_trimmed_text(metadata, "venueName", patch.venue_name);
    set_trimmed_text(metadata, "headerComments", patch.comments);
    set_trimmed_text(metadata, "comments", patch.comments);
    set_trimmed_text(metadata, "raceType", patch.race_type);
    set_trimmed_text(metadata, "sailingClass", patch.sailing_class);
    set_trimmed_text(metadata, "eventName", patch.event_name);
    set_trimmed_text(metadata, "timeZone", patch.time_zone);
    if (patch.race_number && *patch.race_number >= 1) {
        metadata.set("raceNumber", json::Value::signed_integer(*patch.race_number));
    }
    if (patch.race_start_time) set_finite_number(metadata, "raceStartTime", std::round(*patch.race_start_time));
    if (patch.header_twd) {
        // fmod keeps the sign of its input, so -10 gives -10 and becomes 350, while 370 gives 10.
        // For -360 it gives -0.0, which the added 0.0 below turns into plain 0.
        double r = std::fmod(*patch.header_twd, 360.0);
        if (r < 0) r += 360.0;
        set_finite_number(metadata, "headerTwd", r + 0.0);
        json::Value provenance = json::Value::object();
        provenance.set("contractName", json::Value::string("TillerwiseSavedWind"));
        provenance.set("contractVersion", json::Value::unsigned_integer(1));
        provenance.set("source", json::Value::string("race_cut"));
        metadata.set("windProvenance", std::move(provenance));
    }
    if (patch.start_line) {
        set_finite_number(metadata, "portStartLat", patch.start_line->port.lat);
        set_finite_number(metadata, "portStartLon", patch.start_line->port.lon);
        set_finite_number(metadata, "stbdStartLat", patch.start_line->stbd.lat);
        set_finite_number(metadata, "stbdStartLon", patch.start_line->stbd.lon);
    }
    if (patch.race_lines) {
        json::Value object = patch.race_lines->serialize();
        // Parses the serialized form again before storing it, so lines the reader would refuse
        // never reach the metadata.
        if (!lines::parse_race_lines(object)) return err("Race Cut requires canonical TillerwiseRaceLines/v1 metadata.");
        metadata.set("raceLines", std::move(object));
    }
    metadata.set("firstTs", rounded_integer(first_ts));
    metadata.set("lastTs", rounded_integer(last_ts));
    // The timestamp column is raw bytes with 8 to a row: 800 bytes mean 100 rows.
    metadata.set("rowsCount", json::Value::unsigned_integer(core.ts.size() / 8));
    metadata.set("raceCutSliceVersion", json::Value::unsigned_integer(1));
    // Comes before the first position is read: a column that is not empty and divides by 8 has at
    // least one whole value for row 0.
    if (core.lat.size() % 8 != 0 || core.lon.size() % 8 != 0) return err("Race Cut f64 column is misaligned.");
    if (!core.lat.empty() && !core.lon.empty()) {
        set_finite_number(metadata, "firstLat", f64_at(core.lat, 0));
        set_finite_number(metadata, "firstLon", f64_at(core.lon, 0));
    }
    for (const auto key : kThumbnailKeys) remove_key(metadata, key);
    return Unit{};
}

Result<Unit> add_cut_provenance(json::Value& metadata, const RaceCutSliceRequest& request, double last_ts) {
    const RaceCutMetadataPatch& patch = request.metadata;
    if (patch.guided_provenance) {
        const json::Value& value = *patch.guided_provenance;
        const json::Value* name = value.is_object() ? value.find("contractName") : nullptr;
        const json::Value* version = value.is_object() ? value.find("contractVersion") : nullptr;
        // Both the kind and the value must match, so a version held as the float 1.0 is refused.
        const bool version_one = version && ((version->kind() == json::Value::Kind::unsigned_integer &&
                                              version->as_unsigned() == 1));
        if (!name || !name->is_string() || name->as_string() != kGuidedEvidenceName || !version_one) {
            return err("Invalid Guided race provenance");
        }
        metadata.set("guidedRaceCut", value);
    }
    if (patch.experimental_provenance) {
        metadata.set("experimentalRaceCut", *patch.experimental_provenance);
        for (const auto key : kLegKeys) remove_key(metadata, key);
        metadata.set("experimentalLegsRequireReview", json::Value::boolean(true));
    }
    if (patch.finish_boundary) {
        metadata.set("raceCutFinishBoundary", json::encode_value(*patch.finish_boundary));
    } else if (const json::Value* stored = metadata.find("raceCutFinishBoundary")) {
        // A boundary inherited from the source survives only if it decodes, carries a choice,
        // awaits no decision and matches the new last time. A record that fails any of these would
        // describe the end of another cut.
        auto gap = json::decode_value<log_metadata::RaceCutFinishGap>(*stored);
        const bool keep = gap && gap->choice && !gap->requires_decision && log_metadata::finish_boundary_matches(*gap, last_ts);
        if (!keep) remove_key(metadata, "raceCutFinishBoundary");
    }
    return Unit{};
}

}  // namespace tillerwise::core::race_cut
