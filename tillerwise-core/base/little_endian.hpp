#pragma once
// Little-endian scalars in byte arrays, read and written with memcpy (no alignment needed).

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <vector>

namespace tillerwise::core {

static_assert(std::endian::native == std::endian::little, "column bytes are read in place");

// The bits of `value` as a `To` of the same size (std::bit_cast is missing from the wasm
// build's standard library).
template <typename To, typename From>
To bit_copy(const From& value) {
    static_assert(sizeof(To) == sizeof(From) && std::is_trivially_copyable_v<From>);
    To out;
    std::memcpy(&out, &value, sizeof(To));
    return out;
}

// Element `index` of an array of T in `bytes`; none when the bytes do not hold it.
template <typename T>
std::optional<T> read_le(const std::vector<uint8_t>& bytes, uint64_t index) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (index >= bytes.size() / sizeof(T)) return std::nullopt;
    T value;
    std::memcpy(&value, bytes.data() + index * sizeof(T), sizeof(T));
    return value;
}

// The number of whole T elements in `bytes`.
template <typename T>
uint64_t le_count(const std::vector<uint8_t>& bytes) {
    return bytes.size() / sizeof(T);
}

template <typename T>
void append_le(std::vector<uint8_t>& out, T value) {
    static_assert(std::is_trivially_copyable_v<T>);
    const std::size_t at = out.size();
    out.resize(at + sizeof(T));
    std::memcpy(out.data() + at, &value, sizeof(T));
}

template <typename T>
std::vector<uint8_t> to_le_bytes(const std::vector<T>& values) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::vector<uint8_t> out(values.size() * sizeof(T));
    if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
    return out;
}

}  // namespace tillerwise::core
