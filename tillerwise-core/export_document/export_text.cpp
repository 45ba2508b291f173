/*
 * Turns plain text into pieces that can be put into HTML or CSV output. The functions are
 * independent, keep no state and return new strings. The colour helper hands the colour choice to
 * boat_color::style and only formats its answer as an attribute.
 */
#include "export_document/export_text.hpp"

#include "boat_color/boat_color.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "text/ascii.hpp"

#include <algorithm>
#include <cmath>

namespace tillerwise::core::export_document {

std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // One pass over the input, so the ampersand of an inserted entity is not escaped again: "a<b"
    // becomes "a&lt;b".
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string escape_csv_field(std::string_view field) {
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(field);
    std::string out;
    out.reserve(field.size() + 2);
    out += '"';
    for (const char c : field) {
        // A quote inside the field is written twice: a"b becomes "a""b", outer quotes included.
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string export_text_color_style(std::string_view colour, std::string_view background) {
    json::Value request = json::Value::object();
    request.set("color", json::Value::string(std::string(colour)));
    request.set("background", json::Value::string(std::string(background)));
    auto style = boat_color::style(request);
    // A colour the style refuses gets no attribute: the text keeps the page's colour.
    if (!style) return {};
    const json::Value* fill = style->find("fill");
    std::string fill_text = fill != nullptr && fill->is_string() ? fill->as_string() : std::string(colour);
    // If the fill differs from the requested colour only in letter case, the caller's spelling is
    // kept.
    if (text::equals_ascii_ignoring_case(fill_text, colour)) fill_text = std::string(colour);
    std::string stroke;
    const json::Value* outline = style->find("outline");
    if (outline != nullptr && outline->is_string()) {
        const json::Value* width = style->find("outlineWidth");
        const json::Value* opacity = style->find("outlineOpacity");
        const double o = opacity != nullptr && opacity->is_number() ? opacity->as_float() : 0.0;
        // Opacity becomes a byte and then two hex digits: 0.5 gives 127.5, rounded to 128 and
        // written as 80. Values outside 0 to 1 end at 00 or FF.
        const double alpha = std::clamp(std::round(o * 255.0), 0.0, 255.0);
        // A NaN passes through clamp, and converting it to an integer would be undefined, so it
        // becomes 0.
        const unsigned byte = std::isfinite(alpha) ? static_cast<unsigned>(alpha) : 0u;
        static constexpr char kHex[] = "0123456789ABCDEF";
        stroke = ";-webkit-text-stroke:" + (width != nullptr ? json::to_text(*width) : std::string("0")) + "px " +
                 outline->as_string() + kHex[byte >> 4] + kHex[byte & 15] + ";paint-order:stroke fill";
    }
    // The leading space lets the result follow a tag name directly, and an empty result then
    // leaves the tag unchanged.
    return " style=\"color:" + fill_text + stroke + "\"";
}

}  // namespace tillerwise::core::export_document
