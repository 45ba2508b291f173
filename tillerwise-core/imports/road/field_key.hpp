#pragma once
// Field keys of header texts, shared by every reader of the import subsystems.

#include <string>
#include <string_view>

namespace tillerwise::core::imports {

// Trimmed, ASCII letters lower-cased; ASCII letters, digits and "_" kept; every run of other
// characters between kept ones one "_"; leading and trailing "_" removed. May be empty.
std::string normalize_field_key(std::string_view text);

// The six names that are core columns and never value keys.
bool is_core_field_key(std::string_view key);

}  // namespace tillerwise::core::imports
