#include "analyses/vkx_race_cut_shared/records.hpp"

namespace tillerwise::core::analyses::vkx_race_cut::experimental {

std::string auto_arrangement() { return "auto"; }

}  // namespace tillerwise::core::analyses::vkx_race_cut::experimental
