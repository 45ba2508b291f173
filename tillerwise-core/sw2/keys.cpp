#include "sw2/keys.hpp"

#include "text/ascii.hpp"

namespace tillerwise::core::sw2 {

std::string canonical_sw2_key(std::string_view key) { return text::ascii_word_key(key); }

std::string canonical_sw2_value_key(std::string_view key) {
    std::string canonical = canonical_sw2_key(key);
    if (canonical == "gps_cog_deg" || canonical == "heading_mdss_deg" || canonical == "course_over_ground_m") {
        return "cog";
    }
    return canonical;
}

}  // namespace tillerwise::core::sw2
