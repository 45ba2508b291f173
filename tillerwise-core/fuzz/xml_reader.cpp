// The tag scanner and the GPX and KML readers over arbitrary bytes. Nothing may crash or hang;
// a reader returns a log or a sentence; every log's columns hold exactly its row count of
// values, its times are finite and ascending, its positions within range. The text-level
// scanner routines agree with the indexed document they are built on.

#include "base/le_bytes.hpp"
#include "imports/road/csv_text.hpp"
#include "imports/xml/gpx_import.hpp"
#include "imports/xml/kml_import.hpp"
#include "imports/xml/xml_scan.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace imports = tillerwise::core::imports;
using tillerwise::core::Result;
using tillerwise::core::read_le;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void check_result(const Result<imports::NativeImportParseResult>& r) {
    if (!r) {
        check(!r.error().empty() && r.error().back() == '.');
        return;
    }
    const uint64_t rows = r->row_count;
    check(rows > 0);
    check(r->core_columns.ts.size() == rows * 8 && r->core_columns.lat.size() == rows * 8 &&
          r->core_columns.lon.size() == rows * 8);
    double previous = -INFINITY;
    for (uint64_t i = 0; i < rows; ++i) {
        const double t = *read_le<double>(r->core_columns.ts, i);
        check(std::isfinite(t) && t >= previous);
        previous = t;
        check(std::fabs(*read_le<double>(r->core_columns.lat, i)) <= 90.0);
        check(std::fabs(*read_le<double>(r->core_columns.lon, i)) <= 180.0);
    }
    check(r->schema_columns.size() == r->value_columns.size());
    for (const auto& column : r->value_columns) check(column.length == rows && column.bytes.size() == rows * 4);
    check(r->meta.is_object() && r->diagnostics.is_object());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    check_result(imports::parse_gpx_import(bytes, "fuzz-1.gpx", std::nullopt));
    check_result(imports::parse_kml_single_log(bytes, "fuzz.kml", std::nullopt));

    const std::string text = imports::decode_source_text(bytes);
    const imports::XmlDocument doc(text);
    // The index holds the named tags that stepping through the text finds, in order, up to its
    // bound.
    using imports::XmlDocument;
    const auto next_named = [&](std::size_t from) {
        auto tag = imports::next_xml_tag(text, from);
        while (tag && tag->name.empty()) tag = imports::next_xml_tag(text, tag->end);
        return tag;
    };
    std::size_t pos = 0;
    for (uint32_t i = 0; i < doc.tag_count(); ++i) {
        const auto tag = next_named(pos);
        check(tag.has_value() && tag->start == doc.tag_start(i) && tag->end == doc.tag_end(i));
        check(tag->closing == doc.is_closing(i) && tag->self_closing == doc.is_self_closing(i));
        check(tag->text == doc.tag_text(i));
        const bool shared_name = doc.name_of(i) == XmlDocument::kMaxNames - 1;
        check(shared_name || doc.name_id(tag->name) == doc.name_of(i));
        if (doc.match_of(i) != XmlDocument::kNone && !shared_name) {
            const auto close = imports::find_matching_close_tag(text, *tag);
            check(close.has_value() && close->start == doc.tag_start(doc.match_of(i)));
        }
        pos = tag->end;
    }
    const std::size_t bound =
        std::min<std::size_t>(text.size() / XmlDocument::kBytesPerIndexedTag + 16, XmlDocument::kMaxTags);
    check(!next_named(pos).has_value() || doc.tag_count() == bound);
    for (const auto& element : imports::find_xml_elements(text, "trkpt")) {
        (void)imports::xml_attribute_value(element.tag_text, "lat");
        (void)imports::read_xml_text_content(element.inner);
    }
    std::map<std::string, double> values;
    imports::collect_numeric_extension_values(text, {"hr"}, values);
    for (const auto& [key, value] : values) check(!key.empty() && std::isfinite(value));
    return 0;
}
