#pragma once
// The asset route for local media (videos, photos): files of the access scope only, answered
// with HTTP Range semantics. Ranges are answered in pieces of at most kMaxRangeBytes.

#include "base/result.hpp"
#include "platform/assets/asset_protocol.hpp"
#include "platform/files/path_scope.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::shell::platform {

inline constexpr std::string_view kMediaRoutePrefix = "/asset/";
inline constexpr uint64_t kMaxRangeBytes = 8u << 20;

struct ByteRange {
    uint64_t start = 0;
    uint64_t length = 0;
};

// The single range of a Range header for a file of `size` bytes: nothing for no header (or a
// header that is not one "bytes=" range, which is then ignored); an unsatisfiable range gives
// length 0 at start `size`.
std::optional<ByteRange> parse_byte_range(std::string_view header, uint64_t size);

struct MediaPlan {
    int status = 200;  // 200, 206, 403, 404, 416
    std::string path;
    std::string mime;
    uint64_t start = 0;
    uint64_t length = 0;  // bytes of the body
    std::vector<HttpHeader> headers;
};

// What to answer for the media path (the request path after the prefix, percent-decoded).
MediaPlan plan_media_response(const PathScope& scope, std::string_view request_path, const std::string* range_header);

// Reads the planned bytes.
core::Result<std::string> read_media_bytes(const MediaPlan& plan);

}  // namespace tillerwise::shell::platform
