#pragma once
// The managed state of staged SW2 v4 imports: the staged files by stage id, and whether the
// scan for staged files left by an earlier run has been done. The orphan-scan flag is always
// locked before the stage map, never the other way round.

#include "platform/ipc/guarded.hpp"

#include <map>
#include <string>
#include <string_view>

namespace tillerwise::shell {

// The commit reads the staged file's metadata summary for the manifest from the file: a log's
// summary can hold large members (its start events), which no stage keeps while it waits.
struct StagedImport {
    std::string path;  // the staged file in the cache folder
};

struct Sw2ImportStageState {
    static constexpr std::string_view kStateName = "Sw2ImportStageState";

    platform::Guarded<bool> orphan_scan_done;
    platform::Guarded<std::map<std::string, StagedImport>> stages;
};

}  // namespace tillerwise::shell
