/*
 * Builds argument error texts by plain appending, with no escaping of the names put in.
 */
#include "json/arguments.hpp"

namespace tillerwise::core::json::messages {

std::string missing_required_key(std::string_view command, std::string_view key) {
    std::string out = "command ";
    out.append(command);
    out += " missing required key ";
    out.append(key);
    return out;
}

// Key comes before command here, the reverse of missing_required_key; all are string views, so
// swapped arguments still compile.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    std::string out = "invalid args `";
    out.append(key);
    out += "` for command `";
    out.append(command);
    out += "`: ";
    out.append(reason);
    return out;
}

}  // namespace tillerwise::core::json::messages
