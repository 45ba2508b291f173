/*
 * Anchors the out-of-line pieces that records.hpp declares: the default arrangement text and one
 * codec line for each extern codec line there. The record and operation of each pair must stay the
 * same on both sides.
 */
#include "analyses/vkx_race_cut_shared/records.hpp"

namespace tillerwise::core::analyses::vkx_race_cut::experimental {

std::string auto_arrangement() { return "auto"; }

}  // namespace tillerwise::core::analyses::vkx_race_cut::experimental

// The compiled codecs of the records of records.hpp.
namespace tillerwise::core::json {
TW_JSON_CODECS(analyses::vkx_race_cut::experimental::ExperimentalRaceCutOptions, to_value);
TW_JSON_CODECS(analyses::vkx_race_cut::experimental::ExperimentalBoatCut, write_text);
TW_JSON_CODECS(analyses::vkx_race_cut::VkxRaceCutPlanRequest, read_text);
TW_JSON_CODECS(analyses::vkx_race_cut::VkxExplicitCut, write_text);
TW_JSON_CODECS(analyses::vkx_race_cut::VkxRaceCutPlanResult, write_text);
}  // namespace tillerwise::core::json
