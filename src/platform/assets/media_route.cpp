/*
 * Answers a media request in two steps. The plan settles status, headers and byte span from the
 * access scope, the file's metadata and the Range header; a separate read then fetches that span.
 * The Content-Range header is worked out from the same start and length that the read uses, so a
 * change to the span must change both. Plans with status 403, 404 or 416 keep a length of 0.
 */
#include "platform/assets/media_route.hpp"

#include "platform/web/mime.hpp"
#include "platform/web/url.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tillerwise::shell::platform {

namespace {

std::optional<uint64_t> parse_number(std::string_view s) {
    // Any number of 19 digits fits into 64 unsigned bits, so the multiplication below cannot
    // overflow; longer input is refused, even with leading zeros.
    if (s.empty() || s.size() > 19) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<ByteRange> parse_byte_range(std::string_view header, uint64_t size) {
    header = trim(header);
    if (header.substr(0, 6) != "bytes=") return std::nullopt;
    const std::string_view spec = trim(header.substr(6));
    if (spec.find(',') != std::string_view::npos) return std::nullopt;
    const std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view first = trim(spec.substr(0, dash));
    const std::string_view last = trim(spec.substr(dash + 1));
    // Without a first number the range counts from the end: "bytes=-500" of a 2000-byte file gives
    // start 1500 and length 500, and a suffix of 3000 gives the whole file.
    if (first.empty()) {
        const auto suffix = parse_number(last);
        if (!suffix) return std::nullopt;
        if (*suffix == 0 || size == 0) return ByteRange{size, 0};
        const uint64_t length = *suffix < size ? *suffix : size;
        return ByteRange{size - length, length};
    }
    const auto start = parse_number(first);
    if (!start) return std::nullopt;
    std::optional<uint64_t> end;
    if (!last.empty()) {
        end = parse_number(last);
        // A reversed range such as "9-5" counts as malformed and the header is ignored, whereas a
        // start at or past the end is reported as unsatisfiable below.
        if (!end || *end < *start) return std::nullopt;
    }
    if (*start >= size) return ByteRange{size, 0};
    // `size` is above `*start` here, so it is at least 1 and size - 1 cannot wrap. The end is
    // inclusive: "0-99" of 1000 bytes gives stop 99 and length 100.
    const uint64_t stop = end && *end < size - 1 ? *end : size - 1;
    return ByteRange{*start, stop - *start + 1};
}

MediaPlan plan_media_response(const PathScope& scope, std::string_view request_path, const std::string* range_header) {
    MediaPlan plan;
    plan.path = percent_decode(request_path);
    if (plan.path.empty() || plan.path[0] != '/') plan.path = "/" + plan.path;
    // A zero byte would end the C string given to stat early, so the path checked would not be the
    // path used. The scope is asked before the file system, so a path outside it gets 403 whether
    // or not the file exists.
    if (plan.path.find('\0') != std::string::npos || !scope.allows(plan.path)) {
        plan.status = 403;
        return plan;
    }
    struct stat st {};
    if (::stat(plan.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        plan.status = 404;
        return plan;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    plan.mime = mime_type_for(plan.path, "");
    if (plan.mime == "text/plain" || plan.mime == "application/octet-stream") plan.mime = "application/octet-stream";
    plan.headers.push_back({"Accept-Ranges", "bytes"});
    plan.headers.push_back({"Content-Type", plan.mime});
    const auto range = range_header ? parse_byte_range(*range_header, size) : std::nullopt;
    if (!range) {
        plan.status = 200;
        plan.start = 0;
        plan.length = size;
        return plan;
    }
    if (range->length == 0) {
        plan.status = 416;
        plan.headers.push_back({"Content-Range", "bytes */" + std::to_string(size)});
        return plan;
    }
    plan.status = 206;
    plan.start = range->start;
    // "bytes=0-" on a file of 20971520 bytes is cut to 8388608 bytes and answered as
    // 0-8388607/20971520, from which the client can tell what to ask for next.
    plan.length = range->length < kMaxRangeBytes ? range->length : kMaxRangeBytes;
    plan.headers.push_back({"Content-Range", "bytes " + std::to_string(plan.start) + "-" +
                                                 std::to_string(plan.start + plan.length - 1) + "/" + std::to_string(size)});
    return plan;
}

core::Result<std::string> read_media_bytes(const MediaPlan& plan) {
    const int fd = ::open(plan.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return core::err(std::string("cannot open the media file: ") + std::strerror(errno));
    std::string out(static_cast<std::size_t>(plan.length), '\0');
    uint64_t done = 0;
    while (done < plan.length) {
        // pread may return fewer bytes than asked, so the loop goes on from `done`; a call
        // interrupted by a signal is repeated.
        const ssize_t n = ::pread(fd, out.data() + done, static_cast<std::size_t>(plan.length - done),
                                  static_cast<off_t>(plan.start + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<uint64_t>(n);
    }
    ::close(fd);
    // Cuts off the zero bytes left from the initial fill when the loop ended before the planned
    // length.
    out.resize(static_cast<std::size_t>(done));
    return out;
}

}  // namespace tillerwise::shell::platform
