#pragma once
// Port and starboard channel keys: their cleaning, and the port/starboard pairs (with their
// windward and leeward names) that a set of metric keys holds.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::portstarboard_aliases {

// Trims white space, lower-cases ASCII letters, keeps ASCII letters and digits and writes one
// "_" for each run of other characters; underscores at both ends are removed.
std::string clean_key(std::string_view key);

// Cleaned keys of one port/starboard channel pair.
struct PortStarboardGroup {
    std::string port_key;
    std::string stbd_key;
    std::string ww_key;
    std::string lw_key;
    friend bool operator==(const PortStarboardGroup&, const PortStarboardGroup&) = default;
};

// A pattern ending with "_" is replaced everywhere in `key`; any other pattern only at its end.
std::optional<std::string> replace_alias_pattern(std::string_view key, std::string_view pattern,
                                                 std::string_view replacement);
// The side token of the cleaned key replaced (as a suffix, an infix, a joined head or an ending).
std::optional<std::string> replace_semantic_side_token(std::string_view key, std::string_view token,
                                                       std::string_view replacement);

// Every candidate group that a key naming a port variant implies, in key order (ascending
// cleaned keys) and form order, each port|starboard pair once; its partner need not exist.
std::vector<PortStarboardGroup> portstarboard_alias_candidates(const std::vector<std::string>& keys);
// The candidates whose port and starboard keys are both among `keys`.
std::vector<PortStarboardGroup> build_port_starboard_pairs(const std::vector<std::string>& keys);

}  // namespace tillerwise::core::portstarboard_aliases
