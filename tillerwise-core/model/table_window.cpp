/*
 * Classifies a column key purely by its spelling: "SOG_KM_H_1_x" matches inside the text, while a
 * bare "km_h" does not.
 */
#include "model/table_window.hpp"

#include "text/ascii.hpp"

#include <string>

namespace tillerwise::core::model {

bool is_kmh_speed_key(std::string_view key) {
    const std::string k = text::trimmed_lower_ascii(key);
    return k.find("_km_h_1") != std::string::npos || k.ends_with("_km_h") || k.ends_with("kmh");
}

}  // namespace tillerwise::core::model
