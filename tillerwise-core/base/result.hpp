/*
 * Holds either a value at variant index 0 or an error at index 1, and aborts the process when the
 * side not held is read. A function returns a plain value or an Err wrapper, and the implicit
 * constructors choose the side from that type. Callers test ok() before value() or error();
 * value_or needs no such test.
 */
#pragma once
// Result<T, E>: a value or an error, never an exception.

#include <cstdlib>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tillerwise::core {

template <typename E>
struct Err {
    E error;
};

template <typename E>
Err(E) -> Err<E>;

inline Err<std::string> err(std::string message) { return Err<std::string>{std::move(message)}; }
inline Err<std::string> err(const char* message) { return Err<std::string>{std::string(message)}; }

struct Unit {
    friend bool operator==(Unit, Unit) { return true; }
};

template <typename T, typename E = std::string>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    Result(const T& value) : state_(std::in_place_index<0>, value) {}
    Result(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}
    // Drops out of overload resolution unless E can be built from F, so err("text") also converts
    // to an error type that is constructible from std::string.
    template <typename F, typename = std::enable_if_t<std::is_constructible_v<E, F&&>>>
    Result(Err<F>&& e) : state_(std::in_place_index<1>, E(std::move(e.error))) {}
    template <typename F, typename = std::enable_if_t<std::is_constructible_v<E, const F&>>>
    Result(const Err<F>& e) : state_(std::in_place_index<1>, E(e.error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { check(ok()); return std::get<0>(state_); }
    const T& value() const& { check(ok()); return std::get<0>(state_); }
    // Gives a reference into this Result, not a new object: with a temporary Result it must be
    // used before the full expression ends.
    T&& value() && { check(ok()); return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { check(!ok()); return std::get<1>(state_); }
    const E& error() const& { check(!ok()); return std::get<1>(state_); }
    E&& error() && { check(!ok()); return std::get<1>(std::move(state_)); }

    template <typename U>
    T value_or(U&& fallback) const& { return ok() ? std::get<0>(state_) : T(std::forward<U>(fallback)); }

private:
    static void check(bool condition) {
        if (!condition) std::abort();  // programming error: wrong side of a Result read
    }
    // Chosen by index and not by type, so T and E may be the same type.
    std::variant<T, E> state_;
};

template <typename E>
using Status = Result<Unit, E>;

inline constexpr Unit unit{};

}  // namespace tillerwise::core
