#pragma once
// A description of the machine for the page's own reports: the build's architecture, the
// system's version, the machine's model, processor and memory (its size, and what the kernel
// can still give without swapping, which the page weighs a batch of log opens against), each
// null when unknown.

#include <optional>
#include <string>
#include <string_view>

namespace tillerwise::shell::observability {

struct SystemInfo {
    std::string architecture;
    std::optional<uint64_t> available_memory_bytes;
    std::optional<uint64_t> memory_bytes;
    std::optional<std::string> model;
    std::string os;
    std::optional<std::string> os_version;
    std::optional<std::string> processor;
};

// A source's text when it is valid UTF-8 whose trimmed text is 1 to 256 bytes long.
std::optional<std::string> source_value(std::string_view text);

// Reads <root>/etc/os-release, <root>/sys/devices/virtual/dmi/id/product_name,
// <root>/proc/cpuinfo and <root>/proc/meminfo ("" for the real ones).
SystemInfo local_system_info(const std::string& root = "");
// The JSON object, keys sorted.
std::string system_info_json(const SystemInfo& info);

}  // namespace tillerwise::shell::observability
