#pragma once
// Text helpers of the HTML and CSV exports: HTML escaping, CSV field quoting, and the style
// attribute that colours a boat's text readably on a background.

#include <string>
#include <string_view>

namespace tillerwise::core::export_document {

// "&" -> "&amp;", then "<" -> "&lt;", ">" -> "&gt;", '"' -> "&quot;"; the apostrophe stays.
std::string escape_html(std::string_view text);

// Wrapped in double quotes, inner quotes doubled, when the field holds a comma, a double
// quote, a carriage return or a line feed; unchanged otherwise.
std::string escape_csv_field(std::string_view field);

// ` style="color:<fill>[;-webkit-text-stroke:<w>px <outline><alpha>;paint-order:stroke fill]"`
// of the boat colour style of `colour` on `background`; empty when the style refuses them.
std::string export_text_color_style(std::string_view colour, std::string_view background);

}  // namespace tillerwise::core::export_document
