/*
 * Decodes the saved logs of an edit request into bytes, columns, a time span and a label, and ties
 * a preview to the later create by a digest. The digest text that set_preview_outcome writes is
 * the one create_requested expects back, so both must be given a digest fed with the same sources
 * in the same order. The column accessors address raw byte vectors by element index and read NaN
 * past the end, so read_saved_log passes over a missing value and one that is not finite in the
 * same way.
 */
#include "log_edit/source_bytes.hpp"

#include "json/value.hpp"
#include "sw2/file_version.hpp"
#include "sw2_v4/columnar.hpp"
#include "sw2_v4/file.hpp"

#include <cstring>
#include <limits>

namespace tillerwise::host::log_edit {

namespace {

// Both alphabets are taken side by side, so one text may mix "+" with "-". Any other byte gives
// -1, including whitespace and an "=" that is not at the end.
int base64_digit(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
}

}  // namespace

core::Result<std::vector<uint8_t>> decode_base64(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    // Four digits carry three bytes, and two or three left over carry one or two. One digit left
    // over holds 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return core::err(std::string("invalid base64"));
    std::vector<uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : text) {
        const int d = base64_digit(c);
        if (d < 0) return core::err(std::string("invalid base64"));
        // Old bits simply shift out of the top of `acc`; at most 12 are still needed. "TWE" has
        // the digits 19, 22, 4: after two digits acc is 1238 and 1238 >> 4 gives 77; the third
        // leaves 10 bits and gives 97. The last 2 bits are dropped whatever their value.
        acc = (acc << 6) | static_cast<uint32_t>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

std::string encode_base64(const std::vector<uint8_t>& bytes) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // Bytes past the end count as zero, so a single byte 0x4D gives n = 0x4D0000, the digits
        // 19 and 16 ("TQ"), and then "==".
        const uint32_t n = (uint32_t{bytes[i]} << 16) | (i + 1 < bytes.size() ? uint32_t{bytes[i + 1]} << 8 : 0) |
                           (i + 2 < bytes.size() ? uint32_t{bytes[i + 2]} : 0);
        out.push_back(kDigits[(n >> 18) & 63]);
        out.push_back(kDigits[(n >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? kDigits[(n >> 6) & 63] : '=');
        out.push_back(i + 2 < bytes.size() ? kDigits[n & 63] : '=');
    }
    return out;
}

void SourceDigest::add(const std::vector<uint8_t>& bytes) {
    const uint64_t n = bytes.size();
    uint8_t length[8];
    // The length keeps the borders between sources in the digest: "ab" + "c" and "a" + "bc" would
    // otherwise hash alike. Shifting makes the byte order the same on every host.
    for (int k = 0; k < 8; ++k) length[k] = static_cast<uint8_t>((n >> (8 * k)) & 0xFF);
    hasher_.update(length, 8);
    hasher_.update(bytes);
}

std::string SourceDigest::hex() const {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : hasher_.finish()) {
        // High half first and in lower case; create_requested compares this text exactly.
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

double f64_at(const std::vector<uint8_t>& bytes, std::size_t i) {
    double v = std::numeric_limits<double>::quiet_NaN();
    // memcpy, because the byte buffer promises no alignment for a double.
    if ((i + 1) * 8 <= bytes.size()) std::memcpy(&v, bytes.data() + i * 8, 8);
    return v;
}

void put_f64(std::vector<uint8_t>& bytes, std::size_t i, double v) {
    // A write past the end is dropped and the vector does not grow, so the column must have its
    // full size beforehand.
    if ((i + 1) * 8 <= bytes.size()) std::memcpy(bytes.data() + i * 8, &v, 8);
}

float f32_at(const std::vector<uint8_t>& bytes, std::size_t i) {
    float v = std::numeric_limits<float>::quiet_NaN();
    if ((i + 1) * 4 <= bytes.size()) std::memcpy(&v, bytes.data() + i * 4, 4);
    return v;
}

core::Result<SavedLog> read_saved_log(const std::vector<uint8_t>& bytes, std::size_t index, std::string_view tool) {
    namespace sw2 = core::sw2;
    namespace sw2_v4 = core::sw2_v4;
    const std::string which = "Source " + std::to_string(index + 1) + ": ";
    auto version = sw2::sw2_file_version(bytes);
    if (!version) return core::err(which + version.error());
    if (*version != 4) return core::err(which + std::string(tool) + " needs a saved log of SW2 version 4.");
    auto file = sw2_v4::open_sw2_v4_bytes(bytes, sw2_v4::kDefaultDecodedCacheBudget);
    if (!file) return core::err(which + file.error());
    auto columnar = sw2_v4::to_columnar(**file);
    if (!columnar) return core::err(which + columnar.error());
    SavedLog s;
    s.columnar = std::move(*columnar);
    for (uint32_t r = 0; r < s.columnar.row_count; ++r) {
        const double t = f64_at(s.columnar.core_columns.ts, r);
        // A row without a finite time counts neither for the span nor for the first position. Rows
        // need not be in time order, since the minimum and maximum are tracked separately.
        if (!std::isfinite(t)) continue;
        if (!std::isfinite(s.start) || t < s.start) s.start = t;
        if (!std::isfinite(s.end) || t > s.end) s.end = t;
        const double la = f64_at(s.columnar.core_columns.lat, r);
        const double lo = f64_at(s.columnar.core_columns.lon, r);
        // Exactly 0, 0 is passed over as no position, while 0, 5 is accepted. "First" means first
        // in row order, not earliest in time.
        if (!std::isfinite(s.first_lat) && std::isfinite(la) && std::isfinite(lo) && std::fabs(la) <= 90 && std::fabs(lo) <= 180 &&
            (la != 0 || lo != 0)) {
            s.first_lat = la;
            s.first_lon = lo;
        }
    }
    if (!std::isfinite(s.start)) return core::err(which + "the log has no recorded times.");
    const core::json::Value* name = s.columnar.meta.find("headerTitle");
    if (name == nullptr || !name->is_string() || name->as_string().empty()) name = s.columnar.meta.find("logName");
    s.label = name != nullptr && name->is_string() && !name->as_string().empty() ? name->as_string() : "Log " + std::to_string(index + 1);
    return s;
}

void set_preview_outcome(core::json::Value& preview, const std::string& unavailable, const std::string& digest) {
    preview.set("canCreate", core::json::Value::boolean(unavailable.empty()));
    preview.set("unavailableReason", core::json::Value::string(unavailable));
    preview.set("sourceSha256", core::json::Value::string(digest));
}

core::Result<bool> create_requested(const core::json::Value& options, const std::string& unavailable,
                                    const std::string& digest) {
    const core::json::Value* create = options.find("create");
    if (create == nullptr || !create->as_bool()) return false;
    const core::json::Value* expected = options.find("expectedSourceSha256");
    // Compared before `unavailable` is looked at, so a stale preview is reported as changed
    // sources even when the merge is also unavailable.
    if (expected == nullptr || !expected->is_string() || expected->as_string() != digest) {
        return core::err(std::string("The selected logs changed since the preview. Preview again."));
    }
    if (!unavailable.empty()) return core::err(unavailable);
    return true;
}

}  // namespace tillerwise::host::log_edit
