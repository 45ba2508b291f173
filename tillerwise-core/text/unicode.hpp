#pragma once
// Unicode white space and lower-casing over UTF-8, from tables generated out of the
// Unicode Character Database (tools/gen-unicode-tables).

#include <cstdint>
#include <string>
#include <string_view>

namespace tillerwise::core::text {

// Version of the Unicode Character Database the tables were generated from ("15.0.0").
std::string_view unicode_version();

// White_Space property (PropList.txt).
bool is_unicode_whitespace(char32_t code_point);

// Removes leading and trailing White_Space characters. Bytes that are not valid UTF-8
// are not white space and are kept as they are.
std::string_view trim_unicode_whitespace(std::string_view text);
std::string_view trim_start_unicode_whitespace(std::string_view text);
std::string_view trim_end_unicode_whitespace(std::string_view text);

// Full lower-case mapping: UnicodeData.txt simple mappings plus the unconditional entries
// of SpecialCasing.txt (U+0130 becomes "i\u0307"); the context-dependent final sigma rule
// applies (U+03A3 becomes U+03C2 at the end of a word). Invalid UTF-8 bytes are copied.
std::string to_lower_unicode(std::string_view text);

}  // namespace tillerwise::core::text
