#pragma once
// The bits of a value as another type of the same size (the libc++ of the wasm build has no
// std::bit_cast).

#include <cstring>
#include <type_traits>

namespace tillerwise::core {

template <typename To, typename From>
To bit_cast(const From& from) {
    static_assert(sizeof(To) == sizeof(From), "bit_cast needs types of one size");
    static_assert(std::is_trivially_copyable_v<To> && std::is_trivially_copyable_v<From>);
    To to;
    std::memcpy(&to, &from, sizeof(To));
    return to;
}

}  // namespace tillerwise::core
