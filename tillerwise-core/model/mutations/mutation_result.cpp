/*
 * Builds the results that mutation handlers return and compares the revision counters around a
 * change. A handler's path is to copy the counters, change the session, raise counters with
 * bump_revisions, collect the changed keys and pass all of it to `applied`, which normalizes the
 * lists and derives the effects from the command name. The outcomes without a change share one
 * helper that reports the same snapshot as before and after. One counter table drives raising,
 * lookup and comparison, so these three agree on names and order.
 */
#include "model/mutations/mutation_result.hpp"

#include "base/saturating.hpp"
#include "json/record.hpp"
#include "model/resident_log.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace tillerwise::core::model {
namespace {

using portable_state::RevisionSnapshot;

constexpr std::string_view kMetadataProjection = "needsMetadataProjection";
constexpr std::string_view kMultiscaleRebuild = "needsMultiscaleRebuild";
constexpr std::string_view kWindRecompute = "needsWindRecompute";
constexpr std::string_view kSelectionRefresh = "needsSelectionRefresh";
constexpr std::string_view kRenderRefresh = "needsRenderRefresh";
constexpr std::string_view kDebugPublish = "needsDebugPublish";

// Pairs a counter's JSON name with a pointer to its member, so code can reach a counter by name
// without a branch for each one.
struct NamedCounter {
    std::string_view name;
    uint64_t RevisionSnapshot::*counter;
};

// The order of the rows is the order in which changed_revision_names reports. A counter without a
// row here is ignored by bump_revisions, not found by revision_by_name and never reported as
// changed.
constexpr std::array<NamedCounter, 9> kCounters{{
    {"modelRevision", &RevisionSnapshot::model_revision},
    {"metadataRevision", &RevisionSnapshot::metadata_revision},
    {"valueRevision", &RevisionSnapshot::value_revision},
    {"derivedRevision", &RevisionSnapshot::derived_revision},
    {"subsetRevision", &RevisionSnapshot::subset_revision},
    {"multiscaleRevision", &RevisionSnapshot::multiscale_revision},
    {"maneuverRevision", &RevisionSnapshot::maneuver_revision},
    {"selectionRevision", &RevisionSnapshot::selection_revision},
    {"projectionRevision", &RevisionSnapshot::projection_revision},
}};

// Sorting has to come first because std::unique drops only adjacent repeats: {"b", "a", "b"}
// becomes {"a", "b", "b"} and then {"a", "b"}.
void sort_unique(std::vector<std::string>& keys) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

// Visits the groups by mutable reference so that sort_dedup can edit them in place. A new group
// must be added here and in ChangedKeys::extend, or it will be left out of sorting, effect keys or
// merging.
template <typename F>
void for_each_group(ChangedKeys& keys, F&& f) {
    f(keys.columns);
    f(keys.metadata);
    f(keys.values);
    f(keys.derived);
    f(keys.subsets);
    f(keys.multiscale);
    f(keys.maneuvers);
}

bool result_one_of(std::string_view command, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), command) != names.end();
}

// `changed` keeps its default of false, and the list of changed counters is empty by construction
// because both snapshots are the same.
MutationResult not_changed(std::string command, const RevisionSnapshot& current) {
    MutationResult out;
    out.command = std::move(command);
    out.revisions = {current, current, {}};
    return out;
}

}  // namespace

void ChangedKeys::sort_dedup() { for_each_group(*this, sort_unique); }

// Leaves the groups unsorted and possibly with repeats, so the caller runs sort_dedup after the
// last append.
void ChangedKeys::extend(const ChangedKeys& other) {
    const auto append = [](std::vector<std::string>& to, const std::vector<std::string>& from) {
        to.insert(to.end(), from.begin(), from.end());
    };
    append(columns, other.columns);
    append(metadata, other.metadata);
    append(values, other.values);
    append(derived, other.derived);
    append(subsets, other.subsets);
    append(multiscale, other.multiscale);
    append(maneuvers, other.maneuvers);
}

// The first matching row wins, and names are compared exactly. The returned views point at string
// literals, so they stay valid after `command` is gone.
std::vector<std::string_view> mutation_effect_policy(std::string_view command) {
    if (result_one_of(command, {"upsertLog", "applyLocationCleanup"})) {
        return {kMetadataProjection, kMultiscaleRebuild, kWindRecompute, kSelectionRefresh, kRenderRefresh, kDebugPublish};
    }
    if (result_one_of(command, {"removeLog", "closeLog", "clearLogs", "updateMeta", "shiftLogTime"})) {
        return {kMetadataProjection, kWindRecompute, kSelectionRefresh, kRenderRefresh, kDebugPublish};
    }
    if (result_one_of(command, {"setValueColumn", "deleteValueColumn"})) {
        return {kMultiscaleRebuild, kWindRecompute, kSelectionRefresh, kRenderRefresh, kDebugPublish};
    }
    // Removing a level asks for a rebuild but for no selection or render refresh.
    if (command == "deleteMultiscaleLevel") return {kMultiscaleRebuild, kDebugPublish};
    // An empty row means that the mutation still counts as changed but carries no effects.
    if (result_one_of(command, {"setMultiscaleLevel", "recomputeCommonOrigin"})) return {};
    // Reached by every command not named above, such as "transformValue" or "setDerivedColumn",
    // and also by unknown names, since nothing here rejects them.
    return {kSelectionRefresh, kRenderRefresh, kDebugPublish};
}

// Sets `changed` to true without comparing the snapshots, so call it only after a real change.
MutationResult MutationResult::applied(std::string command, const RevisionSnapshot& before,
                                       const RevisionSnapshot& after, std::vector<std::string> log_ids,
                                       ChangedKeys keys) {
    MutationResult out;
    sort_unique(log_ids);
    keys.sort_dedup();
    // Effects carry one flat list across all groups. With values {"a"} and derived {"a", "b"} the
    // groups hold three entries, but `effect_keys` ends up as {"a", "b"}.
    std::vector<std::string> effect_keys;
    for_each_group(keys, [&](const std::vector<std::string>& group) {
        effect_keys.insert(effect_keys.end(), group.begin(), group.end());
    });
    sort_unique(effect_keys);
    // The reason, the policy lookup and the copies of the log ids must come before the moves
    // below, which leave `command`, `log_ids` and `keys` unspecified.
    const std::string reason = "mutation:" + command;
    for (std::string_view type : mutation_effect_policy(command)) {
        out.effects.push_back({std::string(type), log_ids, effect_keys, reason});
    }
    out.command = std::move(command);
    out.changed = true;
    out.changed_log_ids = std::move(log_ids);
    out.changed_keys = std::move(keys);
    out.revisions = {before, after, changed_revision_names(before, after)};
    return out;
}

MutationResult MutationResult::applied_to_log(std::string command, const RevisionSnapshot& before,
                                              const RevisionSnapshot& after, std::string log_id, ChangedKeys keys) {
    std::vector<std::string> ids;
    ids.push_back(std::move(log_id));
    return applied(std::move(command), before, after, std::move(ids), std::move(keys));
}

MutationResult MutationResult::unchanged(std::string command, const RevisionSnapshot& current) {
    return not_changed(std::move(command), current);
}

// `changed` stays false as in `unchanged`; the diagnostic is what tells a caller that the mutation
// failed to apply.
MutationResult MutationResult::not_applied(std::string command, const RevisionSnapshot& current,
                                           std::string log_id, std::string key, std::string code) {
    MutationResult out = not_changed(std::move(command), current);
    out.diagnostics.push_back(
        {"warning", std::move(code), "Mutation was not applied", std::move(log_id), std::move(key)});
    return out;
}

void bump_revisions(RevisionSnapshot& revisions, const std::vector<std::string_view>& names) {
    for (std::string_view name : names) {
        for (const NamedCounter& c : kCounters) {
            // A name listed twice is raised twice. A counter already at its maximum stays there,
            // so the later comparison sees equal values and does not report it.
            if (c.name == name) saturating_increment(revisions.*c.counter);
        }
    }
}

std::optional<uint64_t> revision_by_name(const RevisionSnapshot& snapshot, std::string_view name) {
    for (const NamedCounter& c : kCounters) {
        if (c.name == name) return snapshot.*c.counter;
    }
    // An unknown name gives nullopt, which keeps it apart from a known counter that is still 0.
    return std::nullopt;
}

std::vector<std::string> changed_revision_names(const RevisionSnapshot& before, const RevisionSnapshot& after) {
    std::vector<std::string> out;
    for (const NamedCounter& c : kCounters) {
        if (before.*c.counter != after.*c.counter) out.emplace_back(c.name);
    }
    return out;
}

ChangedKeys changed_keys_for_log(const ResidentLeanLog& log) {
    ChangedKeys out;
    for (const ResidentMetricColumn& column : log.columns) {
        switch (column.source_kind) {
            case SourceKind::core: out.columns.push_back(column.key); break;
            case SourceKind::value: out.values.push_back(column.key); break;
            case SourceKind::derived: out.derived.push_back(column.key); break;
            case SourceKind::subset: out.subsets.push_back(column.key); break;
        }
    }
    // Encoding the metadata yields its JSON field names without a second list to maintain. The
    // named local keeps the encoded value alive while the loop walks its members.
    const json::Value metadata = json::encode_value(log.metadata);
    for (const auto& [key, value] : metadata.members()) {
        if (key != "contractName" && key != "contractVersion") out.metadata.push_back(key);
    }
    // The prefix keeps group "x", listed as "derivedGroups.x", apart from a derived column with
    // the key "x". Annotation keys get no prefix, so one that equals a derived column's key merges
    // with it.
    for (const auto& [group, keys] : log.derived_groups) out.derived.push_back("derivedGroups." + group);
    for (const auto& [key, value] : log.annotations) out.derived.push_back(key);
    for (const auto& [key, value] : log.multiscale) out.multiscale.push_back(key);
    // A stored JSON null counts as no maneuver data.
    if (log.maneuver_data && !log.maneuver_data->is_null()) out.maneuvers.emplace_back("maneuverData");
    out.sort_dedup();
    return out;
}

// Gives the union over all logs, so a key that two logs share appears once and its origin is lost.
// Each pointer is dereferenced and must not be null; an empty list gives empty groups.
ChangedKeys changed_keys_for_logs(const std::vector<const ResidentLeanLog*>& logs) {
    ChangedKeys out;
    for (const ResidentLeanLog* log : logs) out.extend(changed_keys_for_log(*log));
    out.sort_dedup();
    return out;
}

}  // namespace tillerwise::core::model

// The compiled codecs of the records of mutation_result.hpp.
namespace tillerwise::core::json {
TW_JSON_CODECS(model::MutationResult, write_text, to_value);
}  // namespace tillerwise::core::json
