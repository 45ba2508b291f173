#pragma once
// The managed state of the video media registry: the lock that serialises reads and writes of
// "video-media-references-v1.json" (it guards no data of its own).

#include <mutex>
#include <string_view>

namespace tillerwise::shell {

struct VideoMediaRegistryState {
    static constexpr std::string_view kStateName = "VideoMediaRegistryState";

    std::mutex lock;
};

}  // namespace tillerwise::shell
