/*
 * Ties the JSON keys of a manifest and of its entries to their struct members, so that the generic
 * record code can work from a tuple of member pointers.
 */
#pragma once
// The JSON records of the log cache's manifest and of its entries; not part of the store's
// interface.

#include "json/record.hpp"
#include "sw2/cache/cache_store.hpp"

template <>
struct tillerwise::core::json::RecordContract<tillerwise::shell::sw2::cache::Sw2CacheManifestEntry> {
    using T = tillerwise::shell::sw2::cache::Sw2CacheManifestEntry;
    static constexpr std::string_view name = "Sw2CacheManifestEntry";
    static constexpr auto fields =
        std::make_tuple(field("entryName", &T::entry_name), field("size", &T::size),
                        field("lastModified", &T::last_modified), field("indexedAt", &T::indexed_at),
                        field("nativeDecodeReady", &T::native_decode_ready), field("meta", &T::meta));
};

template <>
struct tillerwise::core::json::RecordContract<tillerwise::shell::sw2::cache::Sw2CacheManifest> {
    using T = tillerwise::shell::sw2::cache::Sw2CacheManifest;
    static constexpr std::string_view name = "Sw2CacheManifest";
    // Keep `version` and `updatedAt` ahead of `entries`, as in the written form: `manifest_stamp`
    // reads the stamp from the first bytes of the text alone.
    static constexpr auto fields = std::make_tuple(field("version", &T::version), field("updatedAt", &T::updated_at),
                                                   field("entries", &T::entries));
};
