/*
 * Picks the built-in polar that fits a log and parses the table of that one entry only. The
 * catalog is rebuilt from file names on each resolve, then a chain of rules runs from the most
 * specific match to the loosest, and the first hit wins. Names and metadata pass through the same
 * two normalisers, parse_digits_number and normalize_config_token, so their numbers and tokens can
 * be compared with plain equality. A choice points into the catalog vector, which therefore has to
 * outlive it.
 */
#include "polar_target/polar_target.hpp"

#include "text/ascii.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <iterator>

namespace tillerwise::core::polar_target {
namespace {

struct PolarTargetSource {
    std::string_view name;
    std::string_view content;
};

#include "polar_target/catalog_tables.inc"

// `text` without trailing repetitions of each suffix, in the order given.
std::string_view strip_polar_name_suffixes(std::string_view text, std::initializer_list<std::string_view> suffixes) {
    // One pass in list order, case-sensitive: with ".csv" before ".kph", "a.kph.csv" becomes "a",
    // but "a.csv.kph" keeps its ".csv".
    for (std::string_view suffix : suffixes) {
        while (text.ends_with(suffix)) text.remove_suffix(suffix.size());
    }
    return text;
}

// The emptiness test comes first because front() on an empty view is undefined. Only the first
// letter is checked, so a "v" without digits passes and later yields version 0.
bool is_polar_version_part(std::string_view part) { return !part.empty() && text::to_lower_ascii(part.front()) == 'v'; }

// Parts between Unicode white space and "_", empty ones dropped.
std::vector<std::string_view> polar_name_parts(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t begin = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t at = pos;
        const char32_t c = text::decode_utf8(text, pos);
        if (c == U'_' || text::is_unicode_whitespace(c)) {
            // Decoding has already moved pos past the separator, so `at` ends the current part and
            // pos starts the next one, even when the white space takes several bytes.
            if (at > begin) out.push_back(text.substr(begin, at - begin));
            begin = pos;
        }
    }
    if (text.size() > begin) out.push_back(text.substr(begin));
    return out;
}

// Whether `a` comes after `b` in the latest order: date, version, number, then the smaller name.
bool polar_entry_later_than(const PolarTargetCatalogEntry& a, const PolarTargetCatalogEntry& b) {
    if (a.date != b.date) return a.date > b.date;
    if (a.version != b.version) return a.version > b.version;
    if (a.number != b.number) return a.number > b.number;
    return a.name < b.name;
}

// The latest entry that passes `keep`; of fully equal ones the last in catalog order.
template <typename Keep>
const PolarTargetCatalogEntry* latest_polar_entry(const std::vector<PolarTargetCatalogEntry>& catalog, Keep keep) {
    const PolarTargetCatalogEntry* best = nullptr;
    for (const PolarTargetCatalogEntry& e : catalog) {
        // Replacing best unless it is strictly later lets an equal entry further on take over.
        if (keep(e) && (best == nullptr || !polar_entry_later_than(*best, e))) best = &e;
    }
    return best;
}

// A SailGP identifier ("2411 m1_LAW_LAB_LARW", "m23_APW_LAB2_HSRW2") as a catalog query.
struct PolarIdentifierCandidate {
    uint32_t date = 0;
    uint32_t version = 0;
    uint32_t number = 0;
    std::string wing;
    std::string board;
    std::string rudder;
};

std::optional<PolarIdentifierCandidate> parse_polar_identifier(std::string_view identifier) {
    // Trimming first puts the suffix at the very end. The copy is needed because separators are
    // overwritten below and the parts are views into it; only normalised copies leave the
    // function.
    std::string text(strip_polar_name_suffixes(text::trim_unicode_whitespace(identifier), {".csv", ".kph", ".kn"}));
    for (char& c : text) {
        if (c == ' ' || c == '-' || c == '/') c = '_';
    }
    std::vector<std::string_view> parts;
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t cut = rest.find('_');
        const std::string_view part = rest.substr(0, cut);
        if (!part.empty()) parts.push_back(part);
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    }
    // The shortest form is a number and three equipment tokens. With four parts first_token stays
    // 1, and it becomes 2 only from five parts on, so first_token + 2 is always in range.
    if (parts.size() < 4) return std::nullopt;
    PolarIdentifierCandidate c;
    std::size_t first_token = 1;
    // A leading number of at least 1000 is taken as a date. "2411 m1_LAW_LAB_LARW" gives date
    // 2411, number 1 and tokens from part 2; "m23_APW_LAB2_HSRW2" has four parts, so it gives
    // number 23 and tokens from part 1.
    if (parts.size() >= 5 && parse_digits_number(parts[0]) >= 1000) {
        c.date = parse_digits_number(parts[0]);
        c.number = parse_digits_number(parts[1]);
        first_token = 2;
        if (parts.size() > 5 && is_polar_version_part(parts[5])) c.version = parse_digits_number(parts[5]);
    } else {
        c.number = parse_digits_number(parts[0]);
        if (parts.size() >= 5 && is_polar_version_part(parts[4])) c.version = parse_digits_number(parts[4]);
    }
    c.wing = normalize_config_token(parts[first_token]);
    c.board = normalize_config_token(parts[first_token + 1]);
    c.rudder = normalize_config_token(parts[first_token + 2]);
    return c;
}

// An empty candidate token acts as a wildcard; it arises when a part holds no ASCII letter or
// digit.
bool polar_token_matches(const std::string& candidate, const std::string& entry) {
    return candidate.empty() || candidate == entry;
}

// The entry is borrowed from the catalog vector passed to the chooser and dangles once that vector
// is destroyed or reallocated.
struct PolarTargetChoice {
    const PolarTargetCatalogEntry* entry = nullptr;
    std::string source;
    bool fallback = false;
};

// The identifier rules: an exact dated (and versioned) entry, else the latest matching one.
std::optional<PolarTargetChoice> choose_by_identifier(const std::vector<PolarTargetCatalogEntry>& catalog,
                                           std::string_view identifier, std::string_view label) {
    const auto c = parse_polar_identifier(identifier);
    if (!c) return std::nullopt;
    std::vector<const PolarTargetCatalogEntry*> matching;
    for (const PolarTargetCatalogEntry& e : catalog) {
        if (e.number == c->number && polar_token_matches(c->wing, e.wing) && polar_token_matches(c->board, e.board) &&
            polar_token_matches(c->rudder, e.rudder)) {
            matching.push_back(&e);
        }
    }
    if (matching.empty()) return std::nullopt;
    // The swapped arguments sort from earliest to latest, so back() is the latest entry. Stability
    // keeps ties in catalog order, which gives the same winner as latest_polar_entry.
    std::stable_sort(matching.begin(), matching.end(),
                     [](const PolarTargetCatalogEntry* a, const PolarTargetCatalogEntry* b) { return polar_entry_later_than(*b, *a); });
    if (c->date >= 1) {
        // The walk starts at the earliest entry, so an identifier without a version gets the
        // lowest version of its date.
        for (const PolarTargetCatalogEntry* e : matching) {
            if (e->date == c->date && (c->version == 0 || e->version == c->version)) {
                return PolarTargetChoice{e, std::string(label) + "_exact", false};
            }
        }
    }
    return PolarTargetChoice{matching.back(), std::string(label) + "_latest_config", false};
}

std::optional<PolarTargetChoice> choose_polar_target(const std::vector<PolarTargetCatalogEntry>& catalog,
                                          const log_metadata::LogMetadata& m,
                                          const std::optional<std::string>& fallback_file_name) {
    // Logs of other kinds get no polar at all, not even the fallback selection.
    if (!m.is_sail_gp_csv) return std::nullopt;
    const uint32_t n = parse_digits_number(m.sail_gp_polar_number);
    const std::string wing = normalize_config_token(m.sail_gp_wing_type);
    const std::string board = normalize_config_token(m.sail_gp_board_type);
    const std::string rudder = normalize_config_token(m.sail_gp_rudder_type);
    // Zero stands for a missing or out-of-range number, so the number rules are skipped. Unlike in
    // choose_by_identifier, tokens must be equal here: an empty metadata token matches only an
    // empty entry token.
    if (n >= 1) {
        if (const auto* e = latest_polar_entry(catalog, [&](const PolarTargetCatalogEntry& x) {
                return x.number == n && x.wing == wing && x.board == board && x.rudder == rudder;
            })) {
            return PolarTargetChoice{e, "polar_number_config", false};
        }
        // The number outweighs the equipment: a log with polar 10 and an unlisted rudder still
        // gets the latest polar 10.
        if (const auto* e = latest_polar_entry(catalog, [&](const PolarTargetCatalogEntry& x) { return x.number == n; })) {
            return PolarTargetChoice{e, "polar_number_latest", false};
        }
    }
    // The label becomes the prefix of the reported source, such as "performance_polar_id_exact" or
    // "config_id_latest_config".
    if (auto c = choose_by_identifier(catalog, m.sail_gp_performance_polar_id, "performance_polar_id")) return c;
    if (auto c = choose_by_identifier(catalog, m.sail_gp_config_id, "config_id")) return c;
    if (!wing.empty() && !board.empty() && !rudder.empty()) {
        if (const auto* e = latest_polar_entry(catalog, [&](const PolarTargetCatalogEntry& x) {
                return x.wing == wing && x.board == board && x.rudder == rudder;
            })) {
            return PolarTargetChoice{e, "equipment_config_latest", false};
        }
    }
    // Trimming only detects a blank selection; the comparison uses the name untrimmed, and it must
    // equal the stored file name with its extension.
    if (fallback_file_name && !text::trim_unicode_whitespace(*fallback_file_name).empty()) {
        for (const PolarTargetCatalogEntry& e : catalog) {
            if (e.name == *fallback_file_name) return PolarTargetChoice{&e, "settings_selection_fallback", true};
        }
    }
    // Accepts every entry, so a SailGP log ends without a polar only when the catalog is empty.
    if (const auto* e = latest_polar_entry(catalog, [](const PolarTargetCatalogEntry&) { return true; })) {
        return PolarTargetChoice{e, "catalog_default_fallback", true};
    }
    return std::nullopt;
}

}  // namespace

uint32_t parse_digits_number(std::string_view text) {
    uint64_t value = 0;
    bool any = false;
    for (char c : text) {
        // Other characters are skipped rather than ending the number, so "v2.1" reads as 21.
        if (!text::is_ascii_digit(c)) continue;
        any = true;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Checking after each digit keeps value small enough that the next multiplication by ten
        // cannot overflow 64 bits.
        if (value > 2147483647u) return 0;
    }
    return any ? static_cast<uint32_t>(value) : 0;
}

std::string normalize_config_token(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (text::is_ascii_alnum(c)) out.push_back(text::to_upper_ascii(c));
    }
    return out;
}

std::optional<PolarTargetCatalogEntry> parse_catalog_file_name(std::string_view name, std::string_view content) {
    // The unit suffix goes before splitting; otherwise "_kph" would count as a part and
    // "m1_LAW_LAB_LARW_kph.csv" would reach five.
    const std::vector<std::string_view> parts = polar_name_parts(strip_polar_name_suffixes(name, {".csv", ".kph", "_kph"}));
    if (parts.size() < 5) return std::nullopt;
    PolarTargetCatalogEntry e;
    e.name = std::string(name);
    // Stays a view, so the CSV text has to outlive the entry and its copies; the name and tokens
    // are owned.
    e.content = content;
    e.date = parse_digits_number(parts[0]);
    e.number = parse_digits_number(parts[1]);
    e.wing = normalize_config_token(parts[2]);
    e.board = normalize_config_token(parts[3]);
    e.rudder = normalize_config_token(parts[4]);
    if (parts.size() > 5 && is_polar_version_part(parts[5])) e.version = parse_digits_number(parts[5]);
    return e;
}

std::vector<PolarTargetCatalogEntry> polar_target_catalog() {
    std::vector<PolarTargetCatalogEntry> out;
    out.reserve(std::size(kPolarTargetSources));
    for (const PolarTargetSource& s : kPolarTargetSources) {
        // A source whose name does not parse is left out without an error.
        if (auto e = parse_catalog_file_name(s.name, s.content)) out.push_back(std::move(*e));
    }
    return out;
}

Result<std::optional<ResolvedPolarTarget>, std::string> resolve_polar_target(
    const log_metadata::LogMetadata& metadata, const std::optional<std::string>& fallback_file_name) {
    const std::vector<PolarTargetCatalogEntry> catalog = polar_target_catalog();
    const auto choice = choose_polar_target(catalog, metadata, fallback_file_name);
    // No match is a success holding an empty optional; the error side is kept for a table that
    // fails to parse.
    if (!choice) return std::optional<ResolvedPolarTarget>();
    auto table = parse_polar_csv(choice->entry->content);
    if (!table) return err(std::move(table).error());
    return std::optional<ResolvedPolarTarget>(
        ResolvedPolarTarget{*choice->entry, choice->source, choice->fallback, std::move(*table)});
}

}  // namespace tillerwise::core::polar_target
