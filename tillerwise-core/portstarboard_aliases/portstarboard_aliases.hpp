#pragma once
// Port and starboard channel keys: the cleaning that their pairing works on.

#include <string>
#include <string_view>

namespace tillerwise::core::portstarboard_aliases {

// Trims white space, lower-cases ASCII letters, keeps ASCII letters and digits and writes one
// "_" for each run of other characters; underscores at both ends are removed.
std::string clean_key(std::string_view key);

}  // namespace tillerwise::core::portstarboard_aliases
