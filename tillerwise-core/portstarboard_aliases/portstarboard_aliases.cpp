/*
 * Derives, from channel keys that name a port side, the matching starboard, windward and leeward
 * keys. Both public group builders run `ps_groups`, which cleans and sorts the keys, has
 * `ps_candidates_of` rewrite them through the two replace functions, and drops repeated pairs. A
 * replace function returns nothing when its pattern or token is absent, and that empty result is
 * what keeps a key from forming a group.
 */
#include "portstarboard_aliases/portstarboard_aliases.hpp"

#include "text/ascii.hpp"

#include <set>

namespace tillerwise::core::portstarboard_aliases {

namespace {

bool ps_ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// `from` must not be empty, or the scan would never advance. Matches are taken left to right
// without overlap, so replacing "_p_" by "_s_" in "a_p_p_b" gives "a_s_p_b".
std::string ps_replace_all(std::string_view s, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t at = 0;
    while (true) {
        const std::size_t hit = s.find(from, at);
        if (hit == std::string_view::npos) break;
        out.append(s.substr(at, hit - at));
        out.append(to);
        at = hit + from.size();
    }
    out.append(s.substr(at));
    return out;
}

std::string_view ps_trim_trailing_underscores(std::string_view s) {
    while (!s.empty() && s.back() == '_') s.remove_suffix(1);
    return s;
}

// Candidate groups of one cleaned key, in form order.
void ps_candidates_of(const std::string& k, std::vector<PortStarboardGroup>& out) {
    std::string_view pattern = "_p_";
    std::optional<std::string> a = replace_alias_pattern(k, pattern, "_s_");
    // The ending form is tried only when no infix matched: "speed_p" then gives "speed_s",
    // "speed_ww" and "speed_lw".
    if (!a) {
        pattern = "_p";
        a = replace_alias_pattern(k, pattern, "_s");
    }
    if (a) {
        const bool infix = pattern == "_p_";
        auto w = replace_alias_pattern(k, pattern, infix ? "_ww_" : "_ww");
        auto l = replace_alias_pattern(k, pattern, infix ? "_lw_" : "_lw");
        if (w && l) out.push_back({clean_key(k), clean_key(*a), clean_key(*w), clean_key(*l)});
    }
    // Either starboard spelling may be in use, so "rudder_port_angle" gives one group with
    // "rudder_stbd_angle" and one with "rudder_starboard_angle", both with "rudder_ww_angle" and
    // "rudder_lw_angle".
    for (std::string_view stbd : {std::string_view("stbd"), std::string_view("starboard")}) {
        auto s = replace_semantic_side_token(k, "port", stbd);
        auto w = replace_semantic_side_token(k, "port", "ww");
        auto l = replace_semantic_side_token(k, "port", "lw");
        if (s && w && l && *s != k) out.push_back({clean_key(k), clean_key(*s), clean_key(*w), clean_key(*l)});
    }
}

std::vector<PortStarboardGroup> ps_groups(const std::vector<std::string>& keys, bool require_partners) {
    // The sorted set merges keys that clean to the same text and fixes the order of the output.
    std::set<std::string> set;
    for (const std::string& key : keys) {
        std::string c = clean_key(key);
        if (!c.empty()) set.insert(std::move(c));
    }
    std::vector<PortStarboardGroup> out;
    std::set<std::string> seen;
    for (const std::string& k : set) {
        if (k.starts_with("but_") || k.starts_with("fb_")) continue;
        std::vector<PortStarboardGroup> candidates;
        ps_candidates_of(k, candidates);
        for (PortStarboardGroup& g : candidates) {
            if (require_partners && (!set.contains(g.port_key) || !set.contains(g.stbd_key))) continue;
            // Cleaned keys hold no "|", so the joined text stands for exactly one pair.
            if (!seen.insert(g.port_key + "|" + g.stbd_key).second) continue;
            out.push_back(std::move(g));
        }
    }
    return out;
}

}  // namespace

std::string clean_key(std::string_view key) { return text::ascii_word_key(key); }

std::optional<std::string> replace_alias_pattern(std::string_view key, std::string_view pattern,
                                                 std::string_view replacement) {
    if (pattern.empty()) return std::nullopt;
    // The trailing "_" picks the mode: "_p_" is replaced throughout, while "_p" must end the key
    // and so leaves "x_pressure" unmatched.
    if (pattern.back() == '_') {
        if (key.find(pattern) == std::string_view::npos) return std::nullopt;
        return ps_replace_all(key, pattern, replacement);
    }
    if (!ps_ends_with(key, pattern)) return std::nullopt;
    std::string out(key.substr(0, key.size() - pattern.size()));
    out.append(replacement);
    return out;
}

std::optional<std::string> replace_semantic_side_token(std::string_view key, std::string_view token,
                                                       std::string_view replacement) {
    const std::string c = clean_key(key);
    if (c.empty() || c == token) return std::nullopt;
    const std::string suffix = "_" + std::string(token);
    // The suffix is tested before the infix: with "port" and "stbd", "a_port_b_port" becomes
    // "a_port_b_stbd", its first token kept.
    if (ps_ends_with(c, suffix)) {
        return c.substr(0, c.size() - suffix.size()) + "_" + std::string(replacement);
    }
    const std::string infix = suffix + "_";
    if (c.find(infix) != std::string::npos) {
        return ps_replace_all(c, infix, "_" + std::string(replacement) + "_");
    }
    // From here on the token is joined to the text before it. "rudderport_angle" becomes
    // "rudderstbd_angle", but "ww" and "lw" get a separator, as in "rudder_ww_angle".
    const std::string_view joint = replacement == "ww" || replacement == "lw" ? "_" : "";
    const std::string head_token = std::string(token) + "_";
    const std::size_t g = c.find(head_token);
    // At position 0 there is no channel name before the token, so "port_angle" falls through and
    // ends as nullopt.
    if (g != std::string::npos && g > 0) {
        const std::string_view head = ps_trim_trailing_underscores(std::string_view(c).substr(0, g));
        const std::string_view rest = std::string_view(c).substr(g + head_token.size());
        if (!head.empty() && !rest.empty()) {
            return std::string(head) + std::string(joint) + std::string(replacement) + "_" + std::string(rest);
        }
    }
    if (ps_ends_with(c, token)) {
        const std::string_view head = ps_trim_trailing_underscores(std::string_view(c).substr(0, c.size() - token.size()));
        if (head.empty()) return std::nullopt;
        return std::string(head) + std::string(joint) + std::string(replacement);
    }
    return std::nullopt;
}

std::vector<PortStarboardGroup> portstarboard_alias_candidates(const std::vector<std::string>& keys) {
    // Without the partner check, "x_port" alone yields a group for each starboard spelling.
    return ps_groups(keys, false);
}

std::vector<PortStarboardGroup> build_port_starboard_pairs(const std::vector<std::string>& keys) {
    // With "x_port" and "x_starboard" given, only the group of that spelling remains; the windward
    // and leeward keys need not be present.
    return ps_groups(keys, true);
}

}  // namespace tillerwise::core::portstarboard_aliases
