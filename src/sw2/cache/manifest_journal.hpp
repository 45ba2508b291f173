#pragma once
// The manifest's journal and written form, shared by its reads, its commits and its folds; not
// part of the store's interface.
//
// The journal beside the manifest: a header line that names the `updatedAt` of the manifest it
// continues, then one line per change, each written by one append. Each line is a JSON object,
// so a line cut short by a killed write never reads (its closing brace is missing) and is passed
// over, as is one that is not UTF-8; every line begins with a line break, so the next change
// starts a line of its own. A fold
// that was stopped between replacing the manifest and its journal leaves the journal that
// continues the new manifest under the next journal's name; readers take it from there and the
// next change puts it in place.

#include "sw2/cache/cache_store.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tillerwise::shell::sw2::cache::detail {

std::string journal_path(const std::string& dir);
std::string next_journal_path(const std::string& dir);

// The `updatedAt` of the manifest as written here (pretty, version 2 first), read from its first
// bytes alone; none for a missing manifest or one of another form or version.
std::optional<uint64_t> manifest_stamp(std::string_view text);
std::optional<uint64_t> stored_manifest_stamp(const std::string& dir);
// The base stamp in a journal's header line.
std::optional<uint64_t> journal_stamp(std::string_view header);
std::string journal_header(uint64_t base);
// A stamp for a manifest written now: later than the stored manifest's and journals' stamps.
uint64_t new_manifest_stamp(const std::string& dir);

// The journal that continues the manifest of `stamp`, opened with `flags`: the journal, or the
// next journal a stopped fold left (put in place first); -1 when there is none.
int open_continuing_journal(const std::string& dir, uint64_t stamp, int flags);

// One change of a journal that reads: an upsert gives the entry (and the text it was read
// from), a removal the name.
struct JournalChange {
    bool upsert = false;
    uint64_t at = 0;
    Sw2CacheManifestEntry entry;
    std::string_view entry_text;
    std::string_view removed;
};
// Calls `change` for each change of the journal that reads, in order; lines that do not read
// are passed over.
void for_each_journal_change(std::string_view journal, const std::function<void(JournalChange&)>& change);

// Appends compact JSON text (as the encoder writes it: no white space outside strings)
// pretty-printed: two spaces a level from `depth`, a line break after every opening bracket and
// every member, ": " after a key, empty containers as {} and [].
void append_pretty_json(std::string& out, std::string_view compact, std::size_t depth);

// The manifest's written form, piece by piece: the head, each entry as pretty text at the
// depth of the entries, the end.
class ManifestTextBuilder {
public:
    ManifestTextBuilder(std::string& out, uint32_t version, uint64_t updated_at);
    void add_pretty(std::string_view entry);
    void add_compact(std::string_view entry);
    void finish();

private:
    void separate();
    std::string& out_;
    bool any_ = false;
};

// A journal is folded once it is as large as its manifest (and 256 KiB): a fold costs what the
// manifest costs to write, once per that many bytes of changes.
inline bool journal_wants_fold(uint64_t journal_bytes, uint64_t manifest_bytes) {
    return journal_bytes > std::max<uint64_t>(uint64_t{256} << 10, manifest_bytes);
}

// Starts folding the journal of `dir` into its manifest in the background, if it still wants one
// then (once, however often it is asked while a fold of that folder waits).
void request_manifest_fold(const std::string& dir);

}  // namespace tillerwise::shell::sw2::cache::detail
