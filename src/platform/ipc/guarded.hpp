#pragma once
// A value behind a mutex that stays refused for good once a holder failed while holding it
// (an exception left the locked scope): the "poisoned" lock of the shell's stores.

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace tillerwise::shell::platform {

template <typename T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}

    class Lock {
    public:
        Lock(Lock&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}
        Lock(const Lock&) = delete;
        ~Lock() {
            if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
        }
        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }
        // Marks the value as left in an unknown state.
        void poison() { owner_->poisoned_ = true; }

    private:
        friend class Guarded;
        explicit Lock(Guarded& owner)
            : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
        Guarded* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    // The locked value, or nothing when the lock is poisoned.
    std::optional<Lock> lock() {
        Lock lock(*this);
        if (poisoned_) return std::nullopt;
        return std::optional<Lock>(std::move(lock));
    }

    bool poisoned() {
        std::lock_guard<std::mutex> lock(mutex_);
        return poisoned_;
    }

private:
    std::mutex mutex_;
    bool poisoned_ = false;
    T value_{};
};

}  // namespace tillerwise::shell::platform
