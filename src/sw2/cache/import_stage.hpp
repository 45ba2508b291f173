#pragma once
// Staged SW2 v4 imports: a prepared file is written to a "twwrite-…-import.tmp" stage in the
// cache folder, then committed to its entry name (or found identical to an existing entry),
// or aborted. The first staging of a process removes the stages an earlier run left.

#include "base/result.hpp"
#include "imports/road/native_import.hpp"
#include "sw2/cache/cache_store.hpp"
#include "sw2/cache/import_stage_state.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tillerwise::shell::sw2::cache {

struct Sw2ImportCommitResult {
    std::string name;
    uint64_t size = 0;
    uint64_t last_modified = 0;
    bool reused_existing = false;
    std::optional<core::sw2::Sw2MetaOnly> meta;  // the metadata written, when the commit rewrote it
};

// `raw_body`: the raw request body (plain or wrapped SW2 bytes of version 1 to 4), or nullptr
// when the call carried JSON. The reply is the JSON text of the stage result.
Result<std::string> stage_sw2_v4_import(const std::string& dir, Sw2ImportStageState& state,
                                        const std::string* raw_body);
// The same for plain SW2 bytes already in memory (a file that an import has just written),
// which it takes: the new stage's id beside the JSON text of the stage result.
struct Sw2ImportStaged {
    std::string stage_id;
    std::string json;
};
Result<Sw2ImportStaged> stage_sw2_v4_import_bytes(const std::string& dir, Sw2ImportStageState& state,
                                                  std::vector<uint8_t> bytes);
// One import source parsed and each SW2 file that it gives staged, so that the files need not
// cross the IPC boundary twice. The files staged are the ones an import keeps: the split outputs
// when there are any, else the one file. The reply is JSON: "result" (the import's result with
// its byte fields empty and, in its metadata, none of the documents only the stored files hold),
// "stages" (one stage result per file, in order), "stageError" (the
// message of a stage that failed, every stage then aborted; null), "parseMs", "stageMs" and
// "sourceSha256" (the SHA-256 of the source's bytes, lower-case hexadecimal). A
// parse that fails, or a file that is empty, fails the call.
Result<std::string> stage_import_source(const std::string& dir, Sw2ImportStageState& state,
                                        core::imports::NativeImportSourceRequest request);
// `patched_meta`, when given, is the whole metadata the file is to carry, as the stage's "meta"
// gives it with the page's changes; the stored members it does not name (those the summary
// leaves out) stay as they are. The staged file is rewritten with it before it takes the
// entry's name, so the entry is written once. A rewrite that fails keeps the stage as it was,
// with the message "Failed to rewrite staged SW2 metadata: " and the rewrite's reason.
Result<Sw2ImportCommitResult> commit_sw2_v4_import_stage(const std::string& dir, Sw2ImportStageState& state,
                                                         std::string_view stage_id, std::string_view entry_name,
                                                         const core::json::Value* patched_meta = nullptr);
// The staged file rewritten with `patched_meta` as the commit would rewrite it, ahead of the
// commit, which then only promotes it: the metadata written. A rewrite that fails keeps the stage
// as it was, with the commit's message.
Result<core::sw2::Sw2MetaOnly> rewrite_sw2_v4_import_stage_metadata(const std::string& dir, Sw2ImportStageState& state,
                                                                   std::string_view stage_id,
                                                                   const core::json::Value& patched_meta);
Result<bool> abort_sw2_v4_import_stage(const std::string& dir, Sw2ImportStageState& state,
                                       std::string_view stage_id);

// Same size and bytes (read in 1 MiB blocks).
Result<bool> files_have_same_bytes(const std::string& staged, const std::string& entry);

std::string commit_result_json(const Sw2ImportCommitResult& result);

}  // namespace tillerwise::shell::sw2::cache
