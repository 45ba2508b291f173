/*
 * Formats a double as whole-number decimal text, truncating any fraction toward zero.
 */
#include "legs/numbers.hpp"

#include "text/fixed_decimal.hpp"

namespace tillerwise::core::legs {

std::string integer_text(double v) {
    return text::format_fixed(std::trunc(v) + 0.0, 0);  // + 0.0: no "-0"
}

}  // namespace tillerwise::core::legs
