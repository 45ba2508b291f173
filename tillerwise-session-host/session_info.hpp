/*
 * Defines the two answer records about the resident session and describes to the JSON layer how
 * they are written. The lifecycle result embeds the session info as an optional member, so one
 * record shape serves both a load and a release. The contract name and version are ordinary
 * members with defaults, which puts them into the JSON like any other field. The codecs are only
 * declared here and are compiled once in session_info_codecs.cpp.
 */
#pragma once
// What the slot answers about the resident session: its info (handles and revisions) and the
// result of a load or a release.

#include "json/record.hpp"
#include "portable_state/snapshot.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::host {

inline constexpr std::string_view kCoreSessionInfoContract = "TillerwiseCoreSessionInfo";
inline constexpr std::string_view kCoreSessionLifecycleResultContract = "TillerwiseCoreSessionLifecycleResult";

struct CoreSessionInfo {
    std::string contract_name{kCoreSessionInfoContract};
    uint32_t contract_version = 1;
    std::vector<uint64_t> open_log_handles;  // session log order
    core::portable_state::RevisionSnapshot revisions;
    // Compares the contract name and version as well as the handles and revisions. The handles
    // compare in order, so {1, 2} and {2, 1} are different.
    friend bool operator==(const CoreSessionInfo&, const CoreSessionInfo&) = default;
};

struct CoreSessionLifecycleResult {
    std::string contract_name{kCoreSessionLifecycleResultContract};
    uint32_t contract_version = 1;
    // Has no default other than empty text, so whoever builds the result must set it together with
    // `loaded` and `session_info`; nothing in the type keeps the three consistent.
    std::string action;  // "loaded" or "released"
    bool loaded = false;
    std::optional<CoreSessionInfo> session_info;  // null after a release
    friend bool operator==(const CoreSessionLifecycleResult&, const CoreSessionLifecycleResult&) = default;
};

}  // namespace tillerwise::host

namespace tillerwise::core::json {

template <>
struct RecordContract<host::CoreSessionInfo> {
    using T = host::CoreSessionInfo;
    static constexpr std::string_view name = "CoreSessionInfo";
    // Pairs each JSON name with its member. Renaming a C++ member leaves the JSON name alone,
    // while a new member stays out of this list until a field is added for it.
    static constexpr auto fields =
        std::make_tuple(field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
                        field("openLogHandles", &T::open_log_handles), field("revisions", &T::revisions));
};
TW_JSON_CODECS_EXTERN(host::CoreSessionInfo, write_text);

template <>
struct RecordContract<host::CoreSessionLifecycleResult> {
    using T = host::CoreSessionLifecycleResult;
    static constexpr std::string_view name = "CoreSessionLifecycleResult";
    static constexpr auto fields =
        std::make_tuple(field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
                        field("action", &T::action), field("loaded", &T::loaded),
                        field("sessionInfo", &T::session_info));
};
// Needs the matching TW_JSON_CODECS line in session_info_codecs.cpp; a record declared here
// without one has no compiled codec to link against.
TW_JSON_CODECS_EXTERN(host::CoreSessionLifecycleResult, write_text);

}  // namespace tillerwise::core::json
