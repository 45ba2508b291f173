#pragma once
// Unicode upper-casing over UTF-8, from the tables of tools/gen-unicode-tables (defined beside
// the lower-casing in unicode.cpp).

#include <string>
#include <string_view>

namespace tillerwise::core::text {

// Full upper-case mapping: UnicodeData.txt simple mappings plus the unconditional entries of
// SpecialCasing.txt (U+00DF becomes "SS"). Invalid UTF-8 bytes are copied.
std::string to_upper_unicode(std::string_view text);

}  // namespace tillerwise::core::text
