/*
 * Lists the logs of the cache folder with their metadata, opening only files that the manifest
 * does not describe correctly. A scan gives the files on disk, and manifest entries that differ
 * from them are dropped. Each file up to the limit or deadline is then answered from the manifest
 * or read afresh. If anything changed, the manifest is read again under its lock, corrected and
 * written back.
 */
#include "sw2/cache/cache_store.hpp"

#include "json/record.hpp"
#include "sw2/cache/cache_internal.hpp"

#include <sys/stat.h>
#include <unordered_map>

namespace cache = tillerwise::shell::sw2::cache;

// Encoding a listing goes through its entries down to this record, so each level needs its own
// contract, declared before listing_json uses it.
template <>
struct tillerwise::core::json::RecordContract<cache::Sw2CacheListingFileMeta> {
    using T = cache::Sw2CacheListingFileMeta;
    static constexpr std::string_view name = "Sw2CacheListingFileMeta";
    static constexpr auto fields =
        std::make_tuple(field("name", &T::name), field("file_name", &T::file_name),
                        field("cache_entry_name", &T::cache_entry_name), field("size", &T::size),
                        field("last_modified", &T::last_modified));
};

template <>
struct tillerwise::core::json::RecordContract<cache::Sw2CacheListingEntry> {
    using T = cache::Sw2CacheListingEntry;
    static constexpr std::string_view name = "Sw2CacheListingEntry";
    static constexpr auto fields = std::make_tuple(field("entry_name", &T::entry_name),
                                                   field("handle_name", &T::handle_name),
                                                   field("file_meta", &T::file_meta), field("meta", &T::meta));
};

template <>
struct tillerwise::core::json::RecordContract<cache::Sw2CacheListing> {
    using T = cache::Sw2CacheListing;
    static constexpr std::string_view name = "Sw2CacheListing";
    static constexpr auto fields =
        std::make_tuple(field("entries", &T::entries), field("scanned", &T::scanned), field("parsed", &T::parsed),
                        field("skipped", &T::skipped), field("truncated", &T::truncated), field("native", &T::native));
};

namespace tillerwise::shell::sw2::cache {

namespace json = core::json;
using core::err;
using core::sw2::Sw2MetaOnly;

Result<Sw2CacheListing> list_sw2_cache_entry_meta_internal(const std::string& dir, std::optional<uint32_t> limit,
                                                           std::optional<uint32_t> deadline_ms) {
    // Serves twice: as the start of the time budget and, at the end, as the cut-off that separates
    // old manifest entries from those written during this call.
    const uint64_t started = unix_time_ms();
    const uint64_t budget = deadline_ms.value_or(0);
    auto scanned = scan_cache_entries(dir);
    if (!scanned) return err(scanned.error());
    // These pointers, and those in by_name, point into *scanned, which must stay unchanged until
    // the end.
    std::vector<const Sw2CacheFileInfo*> kept;
    std::unordered_map<std::string, const Sw2CacheFileInfo*> by_name;
    for (const Sw2CacheFileInfo& f : *scanned) {
        if (!is_sw2_entry_name(f.name)) continue;
        kept.push_back(&f);
        by_name[f.name] = &f;
    }
    const auto matches_file = [&](const Sw2CacheManifestEntry& e) {
        auto it = by_name.find(e.entry_name);
        // Same size and same modification time stand for an unchanged file; its content is not
        // compared.
        return it != by_name.end() && it->second->size == e.size && it->second->last_modified == e.last_modified;
    };
    Sw2CacheManifest manifest = read_cache_manifest(dir);
    bool changed = std::erase_if(manifest.entries, [&](const Sw2CacheManifestEntry& e) { return !matches_file(e); }) > 0;
    // Built after the erase, which moves elements and would leave these pointers wrong.
    std::unordered_map<std::string, const Sw2CacheManifestEntry*> indexed;
    for (const Sw2CacheManifestEntry& e : manifest.entries) indexed.emplace(e.entry_name, &e);

    Sw2CacheListing listing;
    listing.scanned = kept.size();
    // No limit and a limit of 0 both mean all files. With 3 files, a limit of 2 gives 2 and sets
    // truncated; a limit of 5 gives 3 and does not.
    const std::size_t g = (limit.value_or(0) == 0) ? kept.size() : std::min<std::size_t>(*limit, kept.size());
    listing.truncated = g < kept.size();
    std::vector<std::pair<const Sw2CacheFileInfo*, Sw2MetaOnly>> read_now;
    const auto entry_for = [](const std::string& name, uint64_t size, uint64_t mtime, const Sw2MetaOnly& meta) {
        return Sw2CacheListingEntry{name, name, {name, name, name, size, mtime}, meta};
    };
    for (std::size_t i = 0; i < g; ++i) {
        if (budget != 0) {
            const uint64_t now = unix_time_ms();
            // The first test guards against a clock set back: with started 1000 and now 990, the
            // unsigned difference would wrap to a huge value and end the listing. The deadline is
            // checked between files, so a read already begun is finished.
            if (now >= started && now - started >= budget) {
                listing.truncated = true;
                break;
            }
        }
        const Sw2CacheFileInfo& f = *kept[i];
        // Stale entries are gone from the index, so a hit can be used without opening the file; it
        // counts as parsed too.
        if (auto it = indexed.find(f.name); it != indexed.end()) {
            listing.entries.push_back(entry_for(f.name, it->second->size, it->second->last_modified, it->second->meta));
            ++listing.parsed;
            continue;
        }
        // A name that breaks a name rule is one file that cannot be listed, not a failed listing.
        auto path = cache_entry_path(dir, f.name);
        auto meta = path ? read_sw2_entry_meta(*path) : Result<Sw2MetaOnly>(err(path.error()));
        if (!meta) {
            ++listing.skipped;
            continue;
        }
        listing.entries.push_back(entry_for(f.name, f.size, f.last_modified, *meta));
        read_now.emplace_back(&f, std::move(*meta));
        ++listing.parsed;
        changed = true;
    }
    if (changed) {
        // The changes are applied to the manifest as it is now, so entries that other
        // commands wrote meanwhile are kept.
        std::lock_guard<std::recursive_mutex> lock(manifest_lock());
        Sw2CacheManifest current = read_cache_manifest(dir);
        std::erase_if(current.entries, [&](const Sw2CacheManifestEntry& e) {
            auto it = by_name.find(e.entry_name);
            if (it == by_name.end()) {
                struct stat st {};
                return ::lstat(join_path(dir, e.entry_name).c_str(), &st) != 0;  // written after the scan: keep
            }
            // An entry that differs from the scan is dropped only if it was indexed no later than
            // the start. With started 1000, one indexed at 900 goes, while one indexed at 1200
            // describes a newer write and stays.
            return !matches_file(e) && e.indexed_at <= started;
        });
        // Added after the stale entries are gone. A failed manifest write is ignored, since the
        // listing is already complete and a later call can read the files again.
        for (const auto& [f, meta] : read_now) upsert_manifest_entry(current, f->name, f->size, f->last_modified, meta);
        (void)write_cache_manifest(dir, current);
    }
    return listing;
}

std::string listing_json(const Sw2CacheListing& listing) { return json::encode_text(listing); }

}  // namespace tillerwise::shell::sw2::cache
