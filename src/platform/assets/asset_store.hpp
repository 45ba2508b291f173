#pragma once
// The packaged front-end asset store: a read-only table compiled into the program (see
// asset_table.hpp), read by the asset protocol from any thread without locks.

#include "platform/assets/asset_table.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::shell::platform {

class AssetStore {
public:
    // `table`'s blob must lie in the program file's read-only pages, as the packer places it: a
    // stream's whole pages are given back to the system once it is read.
    explicit AssetStore(const PackedAssetTable& table) : table_(&table) {}

    // The asset version stamp of the build ("<9 hex digits>-<UTC time with '-' for ':'>").
    std::string_view stamp() const { return table_->stamp; }
    // "/build/" + stamp + "/"
    std::string entry_prefix() const;

    bool contains(std::string_view key) const { return find(key) != nullptr; }
    // The decompressed bytes of the asset under `key`, or nothing (also for a damaged entry).
    std::optional<std::string> lookup(std::string_view key) const;

    // Every script hash source of the build followed by the inline-script hashes of `page`
    // (the root page by its key "/index.html", others by their path in the versioned folder).
    std::vector<std::string_view> hash_sources(std::string_view page) const;

    uint32_t size() const { return table_->asset_count; }
    // Every key, in slot order.
    std::vector<std::string_view> keys() const;

private:
    const PackedAsset* find(std::string_view key) const;

    const PackedAssetTable* table_;
};

}  // namespace tillerwise::shell::platform
