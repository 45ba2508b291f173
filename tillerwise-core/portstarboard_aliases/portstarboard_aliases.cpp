#include "portstarboard_aliases/portstarboard_aliases.hpp"

#include "text/ascii.hpp"

namespace tillerwise::core::portstarboard_aliases {

std::string clean_key(std::string_view key) { return text::ascii_word_key(key); }

}  // namespace tillerwise::core::portstarboard_aliases
