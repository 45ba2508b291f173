#pragma once
// The result of one session mutation (`MutationResult`) with its nested records, the command
// effect policy, the revision helpers that handlers use around a change, and the changed keys
// that describe a whole resident log.

#include "json/record.hpp"
#include "portable_state/snapshot.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::model {

struct ResidentLeanLog;

inline constexpr std::string_view kMutationResultContract = "TillerwiseMutationResult";
inline constexpr uint32_t kMutationResultContractVersion = 1;

struct ChangedKeys {
    std::vector<std::string> columns;
    std::vector<std::string> metadata;
    std::vector<std::string> values;
    std::vector<std::string> derived;
    std::vector<std::string> subsets;
    std::vector<std::string> multiscale;
    std::vector<std::string> maneuvers;

    // Each group sorted ascending by bytes, repeats dropped.
    void sort_dedup();
    // Appends `other`'s groups group by group.
    void extend(const ChangedKeys& other);
    friend bool operator==(const ChangedKeys&, const ChangedKeys&) = default;
};

struct RevisionChanges {
    portable_state::RevisionSnapshot before;
    portable_state::RevisionSnapshot after;
    std::vector<std::string> changed;  // counter names that differ, in snapshot order
    friend bool operator==(const RevisionChanges&, const RevisionChanges&) = default;
};

struct MutationEffect {
    std::string type;  // "needsMetadataProjection", "needsMultiscaleRebuild", ...
    std::vector<std::string> log_ids;
    std::vector<std::string> keys;
    std::string reason;
    friend bool operator==(const MutationEffect&, const MutationEffect&) = default;
};

struct MutationDiagnostic {
    std::string level;
    std::string code;
    std::string message;
    std::string log_id;
    std::string key;
    friend bool operator==(const MutationDiagnostic&, const MutationDiagnostic&) = default;
};

struct MutationResult {
    std::string contract_name{kMutationResultContract};
    uint32_t contract_version = kMutationResultContractVersion;
    std::string command;
    bool changed = false;
    std::vector<std::string> changed_log_ids;
    ChangedKeys changed_keys;
    RevisionChanges revisions;
    std::vector<MutationDiagnostic> diagnostics;
    std::vector<MutationEffect> effects;

    // Log ids sorted without repeats, keys sorted, the effects of the command's policy row.
    static MutationResult applied(std::string command, const portable_state::RevisionSnapshot& before,
                                  const portable_state::RevisionSnapshot& after, std::vector<std::string> log_ids,
                                  ChangedKeys keys);
    static MutationResult applied_to_log(std::string command, const portable_state::RevisionSnapshot& before,
                                         const portable_state::RevisionSnapshot& after, std::string log_id,
                                         ChangedKeys keys);
    // Valid, but nothing changed.
    static MutationResult unchanged(std::string command, const portable_state::RevisionSnapshot& current);
    // Could not be applied: one warning diagnostic "Mutation was not applied".
    static MutationResult not_applied(std::string command, const portable_state::RevisionSnapshot& current,
                                      std::string log_id, std::string key, std::string code);
    friend bool operator==(const MutationResult&, const MutationResult&) = default;
};

// The effect types of an applied mutation of `command`, in policy order.
std::vector<std::string_view> mutation_effect_policy(std::string_view command);

// Adds 1 to each named counter (JSON names such as "modelRevision"), saturating; other names
// are ignored.
void bump_revisions(portable_state::RevisionSnapshot& revisions, const std::vector<std::string_view>& names);
std::optional<uint64_t> revision_by_name(const portable_state::RevisionSnapshot& snapshot, std::string_view name);
std::vector<std::string> changed_revision_names(const portable_state::RevisionSnapshot& before,
                                                const portable_state::RevisionSnapshot& after);

// Every key of a log: columns by kind, metadata fields, derived groups, annotations,
// multiscale entries and maneuver data; sorted without repeats.
ChangedKeys changed_keys_for_log(const ResidentLeanLog& log);
ChangedKeys changed_keys_for_logs(const std::vector<const ResidentLeanLog*>& logs);

}  // namespace tillerwise::core::model

namespace tillerwise::core::json {

template <>
struct RecordContract<model::ChangedKeys> {
    using T = model::ChangedKeys;
    static constexpr std::string_view name = "ChangedKeys";
    static constexpr auto fields = std::make_tuple(
        field("columns", &T::columns), field("metadata", &T::metadata), field("values", &T::values),
        field("derived", &T::derived), field("subsets", &T::subsets), field("multiscale", &T::multiscale),
        field("maneuvers", &T::maneuvers));
};

template <>
struct RecordContract<model::RevisionChanges> {
    using T = model::RevisionChanges;
    static constexpr std::string_view name = "RevisionChanges";
    static constexpr auto fields =
        std::make_tuple(field("before", &T::before), field("after", &T::after), field("changed", &T::changed));
};

template <>
struct RecordContract<model::MutationEffect> {
    using T = model::MutationEffect;
    static constexpr std::string_view name = "MutationEffect";
    static constexpr auto fields = std::make_tuple(field("type", &T::type), field("logIds", &T::log_ids),
                                                   field("keys", &T::keys), field("reason", &T::reason));
};

template <>
struct RecordContract<model::MutationDiagnostic> {
    using T = model::MutationDiagnostic;
    static constexpr std::string_view name = "MutationDiagnostic";
    static constexpr auto fields =
        std::make_tuple(field("level", &T::level), field("code", &T::code), field("message", &T::message),
                        field("logId", &T::log_id), field("key", &T::key));
};

template <>
struct RecordContract<model::MutationResult> {
    using T = model::MutationResult;
    static constexpr std::string_view name = "MutationResult";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("command", &T::command), field("changed", &T::changed), field("changedLogIds", &T::changed_log_ids),
        field("changedKeys", &T::changed_keys), field("revisions", &T::revisions),
        field("diagnostics", &T::diagnostics), field("effects", &T::effects));
};
TW_JSON_CODECS_EXTERN(model::MutationResult, write_text, to_value);

}  // namespace tillerwise::core::json
