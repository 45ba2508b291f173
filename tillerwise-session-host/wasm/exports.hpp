#pragma once
// C entry points of the WebAssembly module (also linked natively, where tests call them).
// Buffers are passed as pointer and length into the module's memory; a returned `char*` buffer
// is allocated with malloc and released by the caller with free, a `const` one is the callee's.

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

// The web-map tile hosts of the page for the track window's tile directories: a JSON object with
// the origins "openStreetMap", "carto", "esri" and "landSea" (missing or empty: none). Answers 1,
// or 0 (nothing changed) for text that is not such an object.
int32_t tw_set_track_map_tile_hosts(const char* text, size_t size);

// ---- the resident session host (the page's CoreSessionWasmHost) --------------------------------

// A new, empty resident session slot; released with tw_session_host_free.
void* tw_session_host_new(void);
void tw_session_host_free(void* host);

// The methods the host answers, one line each: "<method> <request> <answer>", request one of
// "none", "text", "text2", "bytes", "bytes+text", answer one of "text", "bytes", "handle",
// "pieces" (bytes in pieces: the answer is a table of each piece's address and length, two
// pointer-sized words a piece, which the caller reads in turn as one run of bytes).
char* tw_session_host_methods(size_t* out_size);

// A buffer of `size` bytes (aligned for an SW2 file) for the first argument of the host's next
// call, which takes it over: an attached file keeps it without a copy. Null when the memory
// cannot be had; a second request replaces the first.
uint8_t* tw_session_host_input(void* host, size_t size);

// Calls one method with up to two arguments (texts as UTF-8 bytes). `*status` is 0 for an
// answer (text, bytes, the table of "pieces", or for "handle" the decimal handle or "null") and 1 for the JSON text of
// a HostSessionError. A method the host does not know answers an error record too. The answer
// stays in the host, valid until its next call, tw_session_host_release_answer or its release;
// the caller does not free it.
const uint8_t* tw_session_host_call(void* host, const char* method, size_t method_size, const uint8_t* first,
                                    size_t first_size, const uint8_t* second, size_t second_size, size_t* out_size,
                                    int32_t* status);

// Frees the answer of the host's last call once the caller has read or copied it; the session
// itself keeps everything it holds.
void tw_session_host_release_answer(void* host);

// ---- the in-page track window store (the page's track scene worker) ----------------------------

// A new, empty store; released with tw_track_scene_store_free.
void* tw_track_scene_store_new(void);
void tw_track_scene_store_free(void* store);
// Installs one "TWTRS001" scene-source envelope; answers the source's identity, or (`*status` 1)
// the JSON text of a HostSessionError. Answers stay in the store until its next call.
const uint8_t* tw_track_scene_store_install(void* store, const uint8_t* envelope, size_t size, size_t* out_size,
                                            int32_t* status);
// Requests of a generation below `generation` answer "superseded" from now on.
void tw_track_scene_store_cancel_before(void* store, double generation);
// One track window request (JSON text) against the installed source: the "TWTRW002" envelope
// as the table of its pieces (each piece's address and length, two pointer-sized words a piece);
// `*status` 2 with the JSON object {"status": "superseded", ...} for a superseded generation,
// 1 with the JSON text of a HostSessionError.
const uint8_t* tw_track_scene_store_prepare(void* store, const char* request, size_t size, size_t* out_size,
                                            int32_t* status);

// ---- the host's static functions (no resident session) -----------------------------------------

// Their "wasm" binding names, one a line.
char* tw_host_static_methods(size_t* out_size);

// Calls one static function with up to two arguments (texts as UTF-8 bytes). `*status` is 0 for
// the answer and 1 for the JSON text of a HostSessionError; a function whose analysis the core
// does not offer yet answers an error record. The answer is valid until the next static call;
// the caller does not free it.
const char* tw_host_static_call(const char* method, size_t method_size, const uint8_t* first, size_t first_size,
                                const uint8_t* second, size_t second_size, size_t* out_size, int32_t* status);

// ---- the host application object (the page's hostApplication) ---------------------------------

// A host application that is not loaded yet; released with tw_host_application_free.
void* tw_host_application_new(void);
void tw_host_application_free(void* app);

// Calls "load" (registry text, stored snapshot text or none), "dispatch" (command text),
// "snapshot" or "runtimeState". `*status` is 0 for the JSON answer and 1 for the JSON text of a
// HostSessionError. The answer stays in the object until its next call.
const char* tw_host_application_call(void* app, const char* method, size_t method_size, const uint8_t* first,
                                     size_t first_size, const uint8_t* second, size_t second_size, size_t* out_size,
                                     int32_t* status);

// ---- the native import entry (the page's in-page import runtime) -------------------------------

// Imports one source: `request` is the import command's NativeImportSourceRequest as JSON text
// (its "bytes" member may be empty), `bytes` the source's bytes, which replace that member when
// given. Answers a malloc'd block of `*out_size` bytes that the caller frees: with `*status` 0 a
// u32 (little-endian) header length, the header JSON {"byteLengths": [...], "result": the
// command's answer with every "bytes" member empty}, then the SW2 files of the main output and of
// each split output in order, of those lengths; with `*status` 1 the command's error message as
// UTF-8 text. Null when memory ran out.
uint8_t* tw_parse_native_import_source(const char* request, size_t request_size, const uint8_t* bytes,
                                       size_t bytes_size, size_t* out_size, int32_t* status);

// The universal CSV inspection for import: `bytes` the source, `options` the JSON text of
// {sourceModifiedAtMs, csvMapping, savedMappings}. Answers the inspection document as JSON text
// (status 0) or a message (status 1, unreadable options). Free with std::free.
uint8_t* tw_inspect_universal_csv(const uint8_t* bytes, size_t bytes_size, const char* options, size_t options_size,
                                  size_t* out_size, int32_t* status);

// ---- the module's heap ----------------------------------------------------------------------------

// out[0]: bytes allocated now; out[1]: the most allocated (or reserved) so far.
void tw_memory_figures(double* out);

}
