#include "platform/ipc/resources.hpp"

namespace tillerwise::shell::platform {

uint64_t ResourceTable::add(std::shared_ptr<Resource> resource) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t id = next_++;
    resources_[id] = std::move(resource);
    return id;
}

std::shared_ptr<Resource> ResourceTable::get(uint64_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = resources_.find(id);
    return it == resources_.end() ? nullptr : it->second;
}

bool ResourceTable::close(uint64_t id) {
    std::shared_ptr<Resource> released;  // destroyed outside the lock
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = resources_.find(id);
    if (it == resources_.end()) return false;
    released = std::move(it->second);
    resources_.erase(it);
    return true;
}

}  // namespace tillerwise::shell::platform
