/*
 * Turns line observations into one page of display rows. build_lines_projection checks the query,
 * removes duplicates, filters and sorts the observations, groups them with cluster_observations
 * and makes a row of each group with build_line_row. It then adds rows for selected slots whose
 * observation is not shown yet, sorts the rows and cuts the page. The order of steps matters:
 * clustering relies on the order of observation_row_before, and page tokens rely on that of
 * row_before. With `hidden` set, it works on tombstoned observations instead and leaves out the
 * query's pinned ids, the added slot rows, statuses and warnings.
 */
#include "lines/projection.hpp"

#include "json/writer.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

namespace tillerwise::core::lines {

namespace {

// Largest time distance from a cluster's first member, inclusive and in either direction: 10000 ms
// apart can join, 10001 ms cannot.
constexpr double kClusterWindowMs = 10000.0;
// About 0.11 m of latitude, so only near-identical positions match.
constexpr double kClusterDegrees = 0.000001;

int64_t start_second(double ts_ms) { return round_i64(ts_ms / 1000.0); }

// Compares `o` with a cluster's first member only, so a cluster cannot creep along in time. Line
// ends at 30000, 22000 and 14000 ms in one position give two clusters: the second joins the first,
// but the third is 16000 ms away from it.
bool joins(const LineObservation& first, const LineObservation& o) {
    if (first.kind != o.kind || first.side != o.side) return false;
    // Rounded seconds are compared, not the distance: 1500 and 2499 ms both give second 2 and
    // join, while 1499 and 1500 ms do not.
    if (o.kind == kStartSignal) return start_second(first.ts_ms) == start_second(o.ts_ms);
    // A line end without a full position joins nothing and stays a cluster of its own.
    if (!first.lat || !first.lon || !o.lat || !o.lon) return false;
    return std::fabs(first.ts_ms - o.ts_ms) <= kClusterWindowMs && std::fabs(*first.lat - *o.lat) <= kClusterDegrees &&
           std::fabs(*first.lon - *o.lon) <= kClusterDegrees;
}

// Collects one text member across the cluster; values that differ only in surrounding white space
// count once, and blank ones are dropped.
std::vector<std::string> distinct_sorted(const std::vector<const LineObservation*>& cluster,
                                         std::string LineObservation::*member) {
    std::set<std::string> values;
    for (const LineObservation* o : cluster) {
        std::string_view t = text::trim_unicode_whitespace(o->*member);
        if (!t.empty()) values.emplace(t);
    }
    return {values.begin(), values.end()};
}

// a ranks strictly above b as a row's representative.
bool ranks_above(const LineObservation& a, const LineObservation& b) {
    // An observation that was not imported wins over an imported one, however recent the import;
    // the later keys only break ties.
    if (a.imported != b.imported) return !a.imported;
    if (a.updated_at_ms != b.updated_at_ms) return a.updated_at_ms > b.updated_at_ms;
    if (a.revision != b.revision) return a.revision > b.revision;
    if (a.created_at_ms != b.created_at_ms) return a.created_at_ms > b.created_at_ms;
    return a.id > b.id;
}

// Start signals are shown on the whole second they were grouped by, so 1499 ms becomes 1000 and
// 1500 ms becomes 2000. Line ends keep their exact time.
double row_time(std::string_view kind, double ts_ms) {
    return kind == kStartSignal ? std::round(ts_ms / 1000.0) * 1000.0 : ts_ms;
}

// Builds a row from the values stored in the selection itself, for a slot whose observation is
// unknown, tombstoned or not named. Such a row is pinned, so paging never drops it.
LineRow snapshot_row(std::string_view slot, const LineSelectionEntry& entry, const std::string& id) {
    std::string key = id;
    // Without an id, the key is a hash of the JSON array of slot and entry, so equal content gives
    // the same row id on each call, and the same entry in two slots gives different keys.
    if (key.empty()) {
        text::TextBuffer text;
        text.append(std::string_view("["));
        json::write_string(text, slot);
        text.append(std::string_view(","));
        text.append(entry.serialize());
        text.append(std::string_view("]"));
        key = "selection_snapshot_" + lines_hash_hex(text.take());
    }
    LineRow row;
    // build_line_row hashes a single id in the same way, so the row id stays the same whether the
    // observation is found or only its snapshot is left.
    row.row_id = "line_row_" + lines_hash_hex(key);
    row.kind = entry.value.kind;
    row.side = entry.value.side;
    row.ts_ms = row_time(entry.value.kind, entry.value.ts_ms);
    row.lat = entry.value.lat;
    row.lon = entry.value.lon;
    row.note = entry.value.note;
    if (!id.empty()) row.observation_ids.push_back(id);
    row.providers.emplace_back("selection_snapshot");
    row.using_slots.emplace_back(slot);
    row.provenance_count = 1;
    row.pinned = true;
    return row;
}

// Newest first, then row id ascending. row_after_page_token must follow the same direction for
// both keys, or paging would repeat or skip rows.
bool row_before(const LineRow& a, const LineRow& b) {
    if (a.ts_ms != b.ts_ms) return a.ts_ms > b.ts_ms;
    return a.row_id < b.row_id;
}

// Strict decimal parser for the time part of a page token: an optional sign, then digits to the
// end. Empty text, a lone sign, other characters and values outside 64 bits give none.
std::optional<int64_t> parse_token_time(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    if (i == text.size()) return std::nullopt;
    // Accumulate negatively so that the smallest value fits.
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Checks before multiplying, since signed overflow is undefined. Division truncates
        // towards zero, which makes the bound exact: after -922337203685477580, the digit 8 still
        // fits, while 9 is refused.
        if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // The smallest value has no positive counterpart, so negating it would overflow.
        if (value == std::numeric_limits<int64_t>::min()) return std::nullopt;
        value = -value;
    }
    return value;
}

std::string page_token(const LineRow& row) { return i64_text(round_i64(row.ts_ms)) + "|" + row.row_id; }

}  // namespace

bool observation_row_before(const LineObservation& a, const LineObservation& b) {
    if (a.ts_ms != b.ts_ms) return a.ts_ms > b.ts_ms;
    if (a.kind != b.kind) return a.kind < b.kind;
    // An absent side sorts before a present one; two present sides compare as text.
    if (a.side != b.side) return !a.side || (b.side && *a.side < *b.side);
    return a.id < b.id;
}

// Reference version: each observation goes to the first cluster, in creation order, whose first
// member it joins. Its cost grows with observations times clusters.
std::vector<std::vector<std::size_t>> cluster_observations_plain(const std::vector<const LineObservation*>& ordered) {
    std::vector<std::vector<std::size_t>> clusters;
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        bool placed = false;
        for (auto& c : clusters) {
            if (joins(*ordered[c.front()], *ordered[i])) {
                c.push_back(i);
                placed = true;
                break;
            }
        }
        if (!placed) clusters.push_back({i});
    }
    return clusters;
}

std::vector<std::vector<std::size_t>> cluster_observations(const std::vector<const LineObservation*>& ordered) {
    // Per kind and side: start signals by second, line ends by the first member's time. The
    // input runs by time descending, so each group's clusters are created with non-increasing
    // first times and only those within the window of the newest observation can match.
    struct Group {
        // Filled for start signals only; by_time is filled for the other kinds only.
        std::map<int64_t, std::size_t> by_second;
        std::vector<std::pair<double, std::size_t>> by_time;  // first member's time, cluster
    };
    std::map<std::pair<std::string, std::optional<std::string>>, Group> groups;
    std::vector<std::vector<std::size_t>> clusters;
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        const LineObservation& o = *ordered[i];
        Group& g = groups[{o.kind, o.side}];
        std::optional<std::size_t> target;
        if (o.kind == kStartSignal) {
            auto it = g.by_second.find(start_second(o.ts_ms));
            if (it != g.by_second.end()) target = it->second;
        } else {
            const double newest = o.ts_ms + kClusterWindowMs;
            // Binary search, valid only because by_time never increases. For an observation at
            // 50000 ms, first members at 75000 and 61000 are skipped and the scan starts at 58000.
            auto from = std::partition_point(g.by_time.begin(), g.by_time.end(),
                                             [&](const auto& entry) { return entry.first > newest; });
            for (auto it = from; it != g.by_time.end(); ++it) {
                // Scanning in creation order and stopping at the first match picks the same
                // cluster as the plain scan; joins still has to check the position.
                if (joins(*ordered[clusters[it->second].front()], o)) {
                    target = it->second;
                    break;
                }
            }
        }
        if (target) {
            clusters[*target].push_back(i);
            continue;
        }
        const std::size_t index = clusters.size();
        clusters.push_back({i});
        if (o.kind == kStartSignal) {
            g.by_second.emplace(start_second(o.ts_ms), index);
        } else {
            g.by_time.emplace_back(o.ts_ms, index);
        }
    }
    return clusters;
}

// The cluster must not be empty, as its first member is read at once. Kind, side, note, position
// and time come from the highest-ranked member, while providers, log ids and names are gathered
// from the whole cluster.
LineRow build_line_row(const std::vector<const LineObservation*>& cluster, const LineSelection& selection,
                       const PinnedIds& pinned) {
    const LineObservation* rep = cluster.front();
    for (const LineObservation* o : cluster) {
        if (!ranks_above(*rep, *o)) rep = o;
    }
    // The set sorts the ids, so the row id depends on which observations are in the cluster and
    // not on their order: "b" and "a" both ways give the hash of "a|b". A change of membership
    // gives a new row id.
    std::set<std::string> ids;
    for (const LineObservation* o : cluster) ids.insert(o->id);
    LineRow row;
    row.observation_ids.assign(ids.begin(), ids.end());
    std::string joined;
    for (std::size_t i = 0; i < row.observation_ids.size(); ++i) {
        if (i) joined.push_back('|');
        joined += row.observation_ids[i];
    }
    row.row_id = "line_row_" + lines_hash_hex(joined);
    row.kind = rep->kind;
    row.side = rep->side;
    row.note = rep->note;
    row.lat = rep->lat;
    row.lon = rep->lon;
    row.ts_ms = row_time(rep->kind, rep->ts_ms);
    row.providers = distinct_sorted(cluster, &LineObservation::provider);
    row.source_log_ids = distinct_sorted(cluster, &LineObservation::source_log_id);
    row.participant_names = distinct_sorted(cluster, &LineObservation::participant_name);
    for (std::string_view slot : SLOT_NAMES) {
        const auto& entry = *selection.slot(slot);
        if (entry && entry->observation_id && ids.count(*entry->observation_id)) row.using_slots.emplace_back(slot);
    }
    row.provenance_count = cluster.size();
    row.pinned = !row.using_slots.empty() ||
                 std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return pinned.count(id) > 0; });
    return row;
}

// Strictly after, in newest-first order. For the token "5000|line_row_b", a row at 4000 ms passes
// and one at 6000 does not; at 5000, line_row_c passes and line_row_b itself does not. A token
// that cannot be read lets each row through, which gives the first page again.
bool row_after_page_token(std::string_view row_id, double ts_ms, std::string_view token) {
    const auto bar = token.find('|');
    if (bar == std::string_view::npos) return true;
    const auto p = parse_token_time(token.substr(0, bar));
    if (!p) return true;
    const int64_t t = round_i64(ts_ms);
    if (t < *p) return true;
    if (t > *p) return false;
    return row_id > token.substr(bar + 1);
}

Result<LinesProjection, LinesError> build_lines_projection(const std::vector<LineObservation>& observations,
                                                           const LinesQuery& query,
                                                           const std::optional<EffectiveSelection>& effective,
                                                           bool hidden) {
    if (auto v = validate_lines_query(query); !v) return Err{std::move(v).error()};
    PinnedIds pinned;
    if (!hidden) pinned.insert(query.pinned_observation_ids.begin(), query.pinned_observation_ids.end());
    auto deduped = dedupe_observations(observations);
    if (!deduped) return Err{std::move(deduped).error()};

    const LineSelection selection = effective ? effective->selection : LineSelection::default_selection();
    // These pointers refer to values inside `deduped`, which must stay alive and unchanged until
    // the rows are built.
    std::vector<const LineObservation*> ordered;
    for (const auto& [id, o] : *deduped) {
        if (o.tombstone != hidden) continue;
        // A pinned observation is kept even when the query's filters would leave it out.
        if (observation_matches_query(o, query) || pinned.count(o.id)) ordered.push_back(&o);
    }
    LinesProjection out;
    out.contract_name = std::string(kLinesProjectionContractName);
    out.contract_version = 1;
    // Counts observations before clustering and paging, without the rows added for selected slots.
    out.candidate_count = ordered.size();
    std::sort(ordered.begin(), ordered.end(),
              [](const LineObservation* a, const LineObservation* b) { return observation_row_before(*a, *b); });

    std::vector<LineRow> rows;
    std::set<std::string, std::less<>> shown;
    for (const auto& indexes : cluster_observations(ordered)) {
        std::vector<const LineObservation*> cluster;
        cluster.reserve(indexes.size());
        for (std::size_t i : indexes) cluster.push_back(ordered[i]);
        rows.push_back(build_line_row(cluster, selection, pinned));
        shown.insert(rows.back().observation_ids.begin(), rows.back().observation_ids.end());
    }
    if (!hidden) {
        for (std::string_view slot : SLOT_NAMES) {
            const auto& entry = *selection.slot(slot);
            if (!entry) continue;
            const std::string id(entry->observation_id ? text::trim_unicode_whitespace(*entry->observation_id)
                                                       : std::string_view());
            // The observation already has a row, alone or in a cluster, and must not appear twice.
            if (!id.empty() && shown.count(id)) continue;
            auto known = id.empty() ? deduped->end() : deduped->find(id);
            if (known != deduped->end() && !known->second.tombstone) {
                // The selected observation is live but was filtered out, so it gets a row of its
                // own, pinned through the one-id set.
                rows.push_back(build_line_row({&known->second}, selection, PinnedIds{id}));
            } else {
                rows.push_back(snapshot_row(slot, *entry, id));
            }
        }
    }
    std::sort(rows.begin(), rows.end(), row_before);

    const std::string token = query.page_token.value_or("");
    std::vector<LineRow> pinned_rows;
    std::vector<LineRow> unpinned;
    for (LineRow& row : rows) {
        // Pinned rows skip the token test and do not use up the page size, so they come back on
        // each page.
        if (row.pinned) {
            pinned_rows.push_back(std::move(row));
        } else if (token.empty() || row_after_page_token(row.row_id, row.ts_ms, token)) {
            unpinned.push_back(std::move(row));
        }
    }
    // The clamp turns 0 into 1 and 500 into 200.
    const std::size_t page = static_cast<std::size_t>(std::clamp<uint64_t>(query.page_size, 1, 200));
    if (unpinned.size() > page) {
        unpinned.resize(page);
        // Set only when rows were cut off, and taken from the last unpinned row kept, because
        // pinned rows play no part in paging.
        out.next_page_token = page_token(unpinned.back());
    }
    out.rows = std::move(pinned_rows);
    for (LineRow& row : unpinned) out.rows.push_back(std::move(row));
    // Pinned and unpinned rows were joined end to end, so the time order has to be restored.
    std::sort(out.rows.begin(), out.rows.end(), row_before);
    out.flattened_count = out.rows.size();

    if (!hidden) {
        out.statuses = selection_statuses(selection);
        auto warn = [&](const std::optional<LineSelectionEntry>& port, const std::optional<LineSelectionEntry>& stbd,
                        std::string_view label) {
            if (!port || !stbd) return;
            const double a = port->value.ts_ms;
            const double b = stbd->value.ts_ms;
            // floor gives the UTC day number, also for times before 1970. Ends two seconds apart
            // across midnight get this warning; the one-hour check is reached only for ends on the
            // same day, and exactly one hour does not trigger it.
            if (std::floor(a / 86400000.0) != std::floor(b / 86400000.0)) {
                out.warnings.push_back(std::string(label) + " ends come from different UTC days.");
            } else if (std::fabs(a - b) > 3600000.0) {
                out.warnings.push_back(std::string(label) + " ends are unusually far apart in time.");
            }
        };
        warn(selection.start_port, selection.start_starboard, "Start");
        warn(selection.finish_port, selection.finish_starboard, "Finish");
    }
    out.effective_selection = selection;
    // Without an effective selection the default one is reported, under this fixed source name.
    out.selection_source = effective ? effective->selection_source : "hidden_history";
    if (effective) out.selection_conflict = effective->selection_conflict;
    out.start_complete = line_pair_complete(selection.start_port, selection.start_starboard, kStartLineEnd);
    out.finish_complete = line_pair_complete(selection.finish_port, selection.finish_starboard, kFinishLineEnd);
    return out;
}

}  // namespace tillerwise::core::lines

// The compiled codecs of the records of projection.hpp.
namespace tillerwise::core::json {
TW_JSON_CODECS(lines::LinesProjection, write_text);
}  // namespace tillerwise::core::json
