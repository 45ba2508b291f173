// memcpy, memmove and memset of the WebAssembly module as the memory.copy and memory.fill
// instructions. The libc's own copy calls out to JS from 512 bytes on and copies and fills
// smaller blocks word by word. Only this unit is built with the bulk memory feature: with it,
// the compiler keeps thread-local variables as such, which the module (without threads) cannot
// link. Every browser that runs the module's 128-bit vector code has the instructions.

#include <cstddef>

#if defined(__EMSCRIPTEN__) && defined(__wasm_bulk_memory__)

extern "C" {

void* memcpy(void* __restrict dest, const void* __restrict src, std::size_t n) {
    __builtin_memcpy(dest, src, n);
    return dest;
}

void* memmove(void* dest, const void* src, std::size_t n) {
    __builtin_memmove(dest, src, n);
    return dest;
}

void* memset(void* dest, int c, std::size_t n) {
    __builtin_memset(dest, c, n);
    return dest;
}

}  // extern "C"

#endif
