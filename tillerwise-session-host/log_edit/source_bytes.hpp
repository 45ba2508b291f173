#pragma once
// The saved logs that the page's edit reads receive: base64 texts, their digest, and the
// little-endian numbers of their columns.

#include "base/result.hpp"
#include "codec/sha256.hpp"
#include "json/value.hpp"
#include "sw2/parsed_columnar.hpp"

#include <cmath>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::host::log_edit {

// Standard or URL-safe base64, padding optional; nothing else is accepted.
core::Result<std::vector<uint8_t>> decode_base64(std::string_view text);
std::string encode_base64(const std::vector<uint8_t>& bytes);

// Feeds each source as its 64-bit little-endian length and its bytes; `hex` gives the digest.
class SourceDigest {
public:
    void add(const std::vector<uint8_t>& bytes);
    std::string hex() const;

private:
    core::codec::Sha256 hasher_;
};

double f64_at(const std::vector<uint8_t>& bytes, std::size_t i);
void put_f64(std::vector<uint8_t>& bytes, std::size_t i, double v);
float f32_at(const std::vector<uint8_t>& bytes, std::size_t i);

// A saved log (SW2 version 4) as its columns, its time span, its first valid position and its
// title ("Log " + number when it has none).
struct SavedLog {
    core::sw2::Sw2ParsedColumnar columnar;
    double start = NAN;
    double end = NAN;
    double first_lat = NAN;
    double first_lon = NAN;
    std::string label;
};

// Errors begin with "Source " + the 1-based `index`; `tool` names the read in the version error.
core::Result<SavedLog> read_saved_log(const std::vector<uint8_t>& bytes, std::size_t index, std::string_view tool);

// A preview's last members: "canCreate" (no `unavailable` reason), "unavailableReason" and
// "sourceSha256" (`digest`).
void set_preview_outcome(core::json::Value& preview, const std::string& unavailable, const std::string& digest);

// Whether `options` asks to create ("create" true); refused when its "expectedSourceSha256" is not
// `digest` (the sources changed since the preview) or with the `unavailable` reason.
core::Result<bool> create_requested(const core::json::Value& options, const std::string& unavailable,
                                    const std::string& digest);

}  // namespace tillerwise::host::log_edit
