#pragma once
// Helpers shared by the files of the log cache store; not part of its interface.

#include "sw2/cache/cache_store.hpp"
#include "sw2_v4/policy.hpp"

#include <chrono>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

struct stat;

namespace tillerwise::shell::sw2::cache::detail {

std::string errno_text(int e);
std::string file_name_of(const std::string& path);
uint64_t mtime_ms(const struct stat& st);
std::span<const uint8_t> as_bytes(std::string_view text);

// The whole file (links not followed); the system's reason on failure.
Result<Bytes> read_whole(const std::string& path);
// The same read into `out` after its first `offset` bytes (whatever they hold), which it keeps.
Status<std::string> read_whole_after(const std::string& path, std::string& out, std::size_t offset);

// Writes `content` to the new file `temp` (a left-over one is removed first), syncs it,
// renames it over `target` and syncs the folder. The target is never written in place.
Status<std::string> replace_through(const std::string& dir, const std::string& temp, const std::string& target,
                                    std::span<const uint8_t> content, unsigned mode);

core::sw2_v4::Sw2V4WritePolicy speed_first();

// Serialises a metadata rewrite with the repair of the same entries.
std::mutex& entry_rewrite_lock();

double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b);

// Bytes that begin with the payload magic: a gzip-wrapped SW2 file.
bool is_wrapped(std::span<const uint8_t> bytes);

// The metadata record of SW2 bytes of any version (already unwrapped).
Result<core::sw2::Sw2MetaOnly> sw2_meta_of_bytes(std::span<const uint8_t> bytes);

}  // namespace tillerwise::shell::sw2::cache::detail
