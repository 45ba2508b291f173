/*
 * Gathers the display name of each log the session can resolve, in handle order, and leaves the
 * shortening to the shared team name labeller.
 */
#include "windows/team_labels.hpp"

#include "model/metric_keys.hpp"
#include "track/presentation_labels/team_name_labels.hpp"

namespace tillerwise::core::windows {

using namespace model;

std::map<std::string, std::string> team_labels(const CoreSession& session, std::size_t length) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (uint64_t handle : session.handle_order()) {
        const ResidentLeanLog* entry = session.log(handle);
        if (entry == nullptr) continue;
        std::string name = display_name_or_unnamed(entry->metadata.team_name);
        // Logs with the same name each add an entry; no duplicates are removed here.
        entries.emplace_back(name, name);
    }
    return track::presentation_labels::team_name_labels(entries, length, length);
}

}  // namespace tillerwise::core::windows
