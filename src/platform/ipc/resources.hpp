#pragma once
// Handles that the page holds on native objects (an open file, an update offer), by number.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace tillerwise::shell::platform {

class Resource {
public:
    virtual ~Resource() = default;
};

class ResourceTable {
public:
    uint64_t add(std::shared_ptr<Resource> resource);
    std::shared_ptr<Resource> get(uint64_t id) const;
    template <typename T>
    std::shared_ptr<T> get_as(uint64_t id) const {
        return std::dynamic_pointer_cast<T>(get(id));
    }
    // False when there was no such handle.
    bool close(uint64_t id);

private:
    mutable std::mutex mutex_;
    uint64_t next_ = 1;
    std::map<uint64_t, std::shared_ptr<Resource>> resources_;
};

}  // namespace tillerwise::shell::platform
