#pragma once
// C entry points of the WebAssembly module (also linked natively, where tests call them).
// Buffers are passed as pointer and length into the module's memory; a returned buffer is
// allocated with malloc and released by the caller with free.

#include <cstddef>
#include <cstdint>

extern "C" {

// CRC-32C (Castagnoli) of `size` bytes at `data`.
uint32_t tw_crc32c(const uint8_t* data, size_t size);

// Contract number text of `value` into `out` (at least 32 bytes); returns the length.
size_t tw_format_double(double value, char* out);

// Decimal text to double; `*ok` is 1 when the text is a number, else 0.
double tw_parse_double(const char* text, size_t size, int32_t* ok);

// Unicode lower-casing and white-space trimming of UTF-8 text; the result length goes to `*out_size`.
char* tw_to_lower_unicode(const char* text, size_t size, size_t* out_size);
char* tw_trim_unicode_whitespace(const char* text, size_t size, size_t* out_size);

// Parses JSON bytes and writes the value back compactly with sorted keys; a document that does
// not parse gives "error: " and the error text with its position.
char* tw_json_canonical(const char* text, size_t size, size_t* out_size);

}
