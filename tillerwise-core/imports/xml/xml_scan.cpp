/*
 * Reads XML leniently, without rejecting malformed text. A tag scanner walks the source and an
 * index records each named tag with its name number and the number of its partner tag; scopes and
 * nodes are ranges of that index, and the search functions move through them by jumping from an
 * opening tag to its match. Text is cut from the source on demand, so the source must outlive the
 * index and the views handed out. The functions that take plain text build a temporary index and
 * call the same searches. Helpers at the end derive names from file names and pack optional
 * numbers into float columns.
 */
#include "imports/xml/xml_scan.hpp"

#include "base/le_bytes.hpp"
#include "imports/road/csv_text.hpp"
#include "imports/road/field_key.hpp"
#include "text/ascii.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tillerwise::core::imports {

namespace {

// The vertical tab is not in this set, while first_token does split at it. Code that has to agree
// with first_token must test for it separately.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view xml_trim(std::string_view s) { return text::trim_unicode_whitespace(s); }

// The first of ">", '"' and "'" at or after `i`, `n` when there is none.
std::size_t next_tag_stop(const char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
    // Compares 16 bytes at once with the three stop characters. Bit k of the mask stands for byte
    // k, so hits in bytes 3 and 9 give 0x208 and the count of trailing zeros, 3, is the first hit.
    const __m128i gt = _mm_set1_epi8('>');
    const __m128i dq = _mm_set1_epi8('"');
    const __m128i sq = _mm_set1_epi8('\'');
    // A block is loaded only if it lies wholly inside the text. The bytes left over, fewer than
    // 16, go to the plain loop below, which also does all the work on builds without SSE2.
    while (i + 16 <= n) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, dq)), _mm_cmpeq_epi8(v, sq));
        const int mask = _mm_movemask_epi8(hit);
        if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        i += 16;
    }
#endif
    while (i < n && p[i] != '>' && p[i] != '"' && p[i] != '\'') ++i;
    return i;
}

// The offset of the ">" that ends a tag whose "<" is at `lt`, with quotes hiding ">"; npos when
// the text ends first.
std::size_t tag_close_offset(std::string_view text, std::size_t lt) {
    // In <a b=">"> the first stop is the quote at offset 5, its partner is at 7, the scan resumes
    // at 8, and the ">" there is the result. The one at 6 is never looked at.
    const char* p = text.data();
    const std::size_t n = text.size();
    std::size_t i = lt + 1;
    while (true) {
        i = next_tag_stop(p, i, n);
        if (i >= n) return std::string_view::npos;
        const char c = p[i];
        if (c == '>') return i;
        // A quoted run: only the same quote ends it.
        const void* q = std::memchr(p + i + 1, c, n - i - 1);
        // A quote without a partner hides the rest of the text, so the tag counts as unfinished.
        if (q == nullptr) return std::string_view::npos;
        i = static_cast<std::size_t>(static_cast<const char*>(q) - p) + 1;
    }
}

// The parts of a tag as views of the source. Nameless tags are those that start with "!" or "?",
// such as comments and declarations; their two flags stay false.
struct RawTag {
    std::string_view text;  // as XmlTag::text
    bool nameless = false;
    bool closing = false;
    bool self_closing = false;
};

// Takes what lies between the angle brackets. "/name " gives a closing tag with the text "name",
// and "br /" gives a self-closing one with the text "br".
RawTag classify_tag(std::string_view between) {
    RawTag out;
    std::string_view t = xml_trim(between);
    if (!t.empty() && (t.front() == '!' || t.front() == '?')) {
        out.nameless = true;
        out.text = t;
        return out;
    }
    out.closing = !t.empty() && t.front() == '/';
    while (!t.empty() && t.front() == '/') t.remove_prefix(1);
    t = xml_trim(t);
    // A leading slash wins: "/a/" is a closing tag and not a self-closing one. Slashes are removed
    // at both ends either way, so the text starts with the name.
    out.self_closing = !out.closing && !t.empty() && t.back() == '/';
    while (!t.empty() && t.back() == '/') t.remove_suffix(1);
    out.text = xml_trim(t);
    return out;
}

// The first token of a tag text, split at Unicode white space.
std::string_view first_token(std::string_view text) {
    // The end of the name may be a non-ASCII space, so bytes from 0x80 up are decoded before they
    // are tested. ASCII bytes take the short way.
    std::size_t pos = 0;
    const std::size_t n = text.size();
    // Skip leading white space (the text is trimmed, but be safe for direct callers).
    auto space_at = [&](std::size_t at, std::size_t& next) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c < 0x80) {
            next = at + 1;
            return c == ' ' || (c >= 0x09 && c <= 0x0d);
        }
        std::size_t p = at;
        const char32_t cp = text::decode_utf8(text, p);
        next = p > at ? p : at + 1;
        return text::is_unicode_whitespace(cp);
    };
    while (pos < n) {
        std::size_t next = pos;
        if (!space_at(pos, next)) break;
        pos = next;
    }
    const std::size_t begin = pos;
    while (pos < n) {
        std::size_t next = pos;
        if (space_at(pos, next)) break;
        pos = next;
    }
    return text.substr(begin, pos - begin);
}

// Reduces a tag text to the name used for comparison: "ns:Speed unit='x'" becomes "speed". Cutting
// the first token before looking for the colon keeps colons in attributes out of it. The result
// goes into the caller's string so that its storage can be reused.
void local_name_into(std::string_view tag_text, std::string& out) {
    std::string_view token = first_token(tag_text);
    while (!token.empty() && token.front() == '/') token.remove_prefix(1);
    while (!token.empty() && token.back() == '/') token.remove_suffix(1);
    token = xml_trim(token);
    const std::size_t colon = token.rfind(':');
    if (colon != std::string_view::npos) token.remove_prefix(colon + 1);
    out.assign(token);
    for (char& c : out) c = text::to_lower_ascii(c);
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = text::to_lower_ascii(c);
    return out;
}

// Text without an ampersand has nothing to decode and is appended without the temporary string.
void append_decoded(std::string& out, std::string_view text) {
    if (text.find('&') == std::string_view::npos) {
        out.append(text);
        return;
    }
    out += decode_xml_entities(text);
}

// Builds the result in one pass and never looks at inserted text again, so a replacement cannot
// trigger another one. The string is left as it is when nothing matches. The search text must not
// be empty, or the position would not advance.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    bool any = false;
    while (true) {
        const std::size_t hit = s.find(from, pos);
        if (hit == std::string::npos) break;
        any = true;
        out.append(s, pos, hit - pos);
        out.append(to);
        pos = hit + from.size();
    }
    if (!any) return;
    out.append(s, pos, std::string::npos);
    s = std::move(out);
}

// The views point into the text the index was built from and not into the index, so they stay
// valid after a temporary index is gone.
std::vector<XmlElement> to_elements(const XmlDocument& doc, const std::vector<XmlNode>& nodes) {
    std::vector<XmlElement> out;
    out.reserve(nodes.size());
    for (const XmlNode& node : nodes) out.push_back({doc.tag_text(node.open), node.inner_text(doc)});
    return out;
}

}  // namespace

std::optional<XmlTag> next_xml_tag(std::string_view text, std::size_t from) {
    if (from > text.size()) return std::nullopt;
    // Bytes of the form 10xxxxxx continue a UTF-8 character. A start offset on such a byte lies
    // inside a character and is refused; 0xA9, for example, gives 0x80 under the mask.
    if (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) return std::nullopt;
    const std::size_t lt = text.find('<', from);
    if (lt == std::string_view::npos || lt + 1 >= text.size()) return std::nullopt;
    const std::size_t gt = tag_close_offset(text, lt);
    if (gt == std::string_view::npos) return std::nullopt;
    const RawTag raw = classify_tag(text.substr(lt + 1, gt - lt - 1));
    XmlTag tag;
    tag.text = raw.text;
    tag.start = lt;
    // The end is the offset after ">", so it can be passed back as the start for the following
    // tag.
    tag.end = gt + 1;
    // A nameless tag keeps the default name and flags, which lets callers recognise it by its
    // empty name.
    if (!raw.nameless) {
        tag.closing = raw.closing;
        tag.self_closing = raw.self_closing;
        tag.name = xml_tag_local_name(raw.text);
    }
    return tag;
}

std::string xml_tag_local_name(std::string_view tag_text) {
    std::string out;
    local_name_into(tag_text, out);
    return out;
}

namespace {

// The undecoded text of a quoted attribute.
std::optional<std::string_view> raw_attribute_value(std::string_view tag_text, std::string_view name) {
    // Scans the tag text from left to right, past the element name first. Each turn of the loop
    // reads one attribute name and, if there is one, its quoted value; the first attribute with
    // the wanted name is returned.
    const std::size_t n = tag_text.size();
    std::size_t pos = 0;
    while (pos < n && !is_ascii_space(tag_text[pos])) ++pos;
    while (pos < n) {
        while (pos < n && is_ascii_space(tag_text[pos])) ++pos;
        if (pos >= n) break;
        const std::size_t name_begin = pos;
        while (pos < n && !is_ascii_space(tag_text[pos]) && tag_text[pos] != '/' && tag_text[pos] != '=') ++pos;
        // The prefix is dropped before comparing, so a request for "type" also finds "xsi:type".
        std::string_view attr = tag_text.substr(name_begin, pos - name_begin);
        const std::size_t colon = attr.rfind(':');
        if (colon != std::string_view::npos) attr.remove_prefix(colon + 1);
        while (pos < n && is_ascii_space(tag_text[pos])) ++pos;
        if (pos >= n) break;
        // A name without a value is passed over and the scan goes on with the text after it.
        if (tag_text[pos] != '=') {
            if (pos == name_begin) ++pos;  // a lone "/": step over it
            continue;
        }
        ++pos;
        while (pos < n && is_ascii_space(tag_text[pos])) ++pos;
        if (pos >= n) break;
        const char quote = tag_text[pos];
        // An unquoted value is not read as one. In a=1 b="2" the scan continues at the 1, takes it
        // for a name without a value, and still finds b.
        if (quote != '"' && quote != '\'') continue;
        const std::size_t value_begin = pos + 1;
        std::size_t value_end = tag_text.find(quote, value_begin);
        // Without a closing quote the value reaches to the end of the tag text.
        if (value_end == std::string_view::npos) value_end = n;
        // The position moves past the value before the name is compared, so a value that contains
        // something like x="1" in other quotes is not searched for attributes.
        pos = value_end < n ? value_end + 1 : n;
        if (text::equals_ascii_ignoring_case(attr, name)) {
            return tag_text.substr(value_begin, value_end - value_begin);
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> xml_attribute_value(std::string_view tag_text, std::string_view name) {
    const auto raw = raw_attribute_value(tag_text, name);
    if (!raw) return std::nullopt;
    return decode_xml_entities(*raw);
}

// Avoids a copy where it can: the result views the tag text, or scratch when entities had to be
// decoded. In the second case it is valid until scratch is changed.
std::optional<std::string_view> xml_attribute_view(std::string_view tag_text, std::string_view name,
                                                   std::string& scratch) {
    const auto raw = raw_attribute_value(tag_text, name);
    if (!raw || raw->find('&') == std::string_view::npos) return raw;
    scratch = decode_xml_entities(*raw);
    return std::string_view(scratch);
}

// Decodes the five predefined names; numeric references such as &#65; stay as they are.
std::string decode_xml_entities(std::string_view text) {
    std::string out(text);
    if (out.find('&') == std::string::npos) return out;
    replace_all(out, "&quot;", "\"");
    replace_all(out, "&apos;", "'");
    replace_all(out, "&lt;", "<");
    replace_all(out, "&gt;", ">");
    // The ampersand comes last. "&amp;lt;" has to become "&lt;", and decoding the ampersand first
    // would let a later step turn that into "<".
    replace_all(out, "&amp;", "&");
    return out;
}

// Joins the text at all depths and drops the tags: "a<b>c</b>d" gives "acd". Entities are decoded
// piece by piece, and nothing is trimmed here.
std::string read_xml_text_content(std::string_view inner) {
    std::string out;
    std::size_t pos = 0;
    // Once a CDATA start finds no "]]>" after it, no later one will.
    std::size_t no_cdata_end_from = std::string_view::npos;
    while (true) {
        const std::size_t lt = inner.find('<', pos);
        if (lt == std::string_view::npos) {
            append_decoded(out, inner.substr(pos));
            return out;
        }
        append_decoded(out, inner.substr(pos, lt - pos));
        constexpr std::string_view kCdata = "<![CDATA[";
        if (inner.substr(lt, kCdata.size()) == kCdata && lt < no_cdata_end_from) {
            const std::size_t body = lt + kCdata.size();
            const std::size_t close = inner.find("]]>", body);
            if (close != std::string_view::npos) {
                // CDATA is copied without decoding, so "a&amp;b" inside it keeps all its
                // characters.
                out.append(inner.substr(body, close - body));
                pos = close + 3;
                continue;
            }
            // Remembering this offset spares each later CDATA start another search to the end of
            // the text, which would make the work grow with the square of the length.
            no_cdata_end_from = lt;
        }
        const std::size_t gt = tag_close_offset(inner, lt);
        // A "<" that opens no complete tag is kept as text, together with all that follows it.
        if (gt == std::string_view::npos) {
            append_decoded(out, inner.substr(lt));
            return out;
        }
        pos = gt + 1;
    }
}

// Counts tags of the same name only, starting inside the opened element. In <a><a></a></a> the
// inner opening raises the depth to 2, the first closing lowers it to 1, and the second is
// returned. The open tag must come from this same text, as its end offset is the starting point.
std::optional<XmlTagSpan> find_matching_close_tag(std::string_view text, const XmlTag& open) {
    std::size_t depth = 1;
    std::size_t pos = open.end;
    while (auto tag = next_xml_tag(text, pos)) {
        pos = tag->end;
        if (tag->name.empty() || tag->name != open.name) continue;
        if (tag->closing) {
            if (depth == 1) return XmlTagSpan{tag->start, tag->end};
            --depth;
        } else if (!tag->self_closing) {
            ++depth;
        }
    }
    return std::nullopt;
}

std::optional<double> xml_number_text(std::string_view text) { return finite_number_cell(text); }

// ---- the indexed document ----

namespace {

// Equality for the short names of tags, without a library call.
bool same_short_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

// The casts matter where char is signed: bytes from 0x80 up would be negative and pass the upper
// test.
bool is_plain_ascii_byte(char c) { return static_cast<unsigned char>(c) > ' ' && static_cast<unsigned char>(c) < 0x80; }

// The common tag "<name attr=...>" or "</name>": ASCII name, no white space at the ends. Fills
// the raw tag and the lower-case local name; false when the general path must decide.
bool classify_plain_tag(std::string_view between, RawTag& raw, std::string& storage, std::string_view& name) {
    // A short cut for the tags met most often. When it returns true, its result must equal that of
    // classify_tag followed by local_name_into, so a change to either side needs the same change
    // on the other.
    if (between.empty() || !is_plain_ascii_byte(between.front()) || !is_plain_ascii_byte(between.back())) return false;
    if (between.front() == '!' || between.front() == '?') return false;
    std::string_view t = between;
    raw.nameless = false;
    raw.closing = t.front() == '/';
    while (!t.empty() && t.front() == '/') t.remove_prefix(1);
    if (t.empty() || !is_plain_ascii_byte(t.front())) return false;
    raw.self_closing = !raw.closing && t.back() == '/';
    while (!t.empty() && t.back() == '/') t.remove_suffix(1);
    if (t.empty() || !is_plain_ascii_byte(t.back())) return false;
    raw.text = t;
    std::size_t end = 0;
    while (end < t.size() && is_plain_ascii_byte(t[end])) ++end;
    // The name ended at a control or non-ASCII byte. That may be a Unicode space or part of the
    // name, which the general path decides by decoding.
    if (end < t.size() && !is_ascii_space(t[end]) && t[end] != '\v') return false;
    std::string_view token = t.substr(0, end);
    while (!token.empty() && token.back() == '/') token.remove_suffix(1);
    const std::size_t colon = token.rfind(':');
    if (colon != std::string_view::npos) token.remove_prefix(colon + 1);
    // Most names are lower-case already: they are used in place.
    bool lower = true;
    for (const char c : token) lower = lower && text::to_lower_ascii(c) == c;
    // The name then views the source and costs no copy. Otherwise it views storage, which is good
    // until storage is written again.
    if (lower) {
        name = token;
        return true;
    }
    storage.assign(token);
    for (char& c : storage) c = text::to_lower_ascii(c);
    name = storage;
    return true;
}

}  // namespace

// Valid input is viewed in place and storage is not touched; invalid input is converted into
// storage. The caller therefore has to keep both the bytes and storage alive while the view is
// used.
std::string_view utf8_source_view(const std::vector<uint8_t>& bytes, std::string& storage) {
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (text::is_valid_utf8(view)) return view;
    storage = text::to_utf8_lossy(view);
    return storage;
}

// The counterpart of next_xml_tag for whole documents: it keeps its own position and reuses one
// string for names. A name may point into that string, so it has to be used or copied before the
// next call.
bool XmlTagScanner::next(XmlScannedTag& tag) {
    const std::size_t n = text_.size();
    if (pos_ >= n) return false;
    const void* hit = std::memchr(text_.data() + pos_, '<', n - pos_);
    if (hit == nullptr) {
        pos_ = n;
        return false;
    }
    const std::size_t lt = static_cast<std::size_t>(static_cast<const char*>(hit) - text_.data());
    if (lt + 1 >= n) {
        // Each way of failing moves the position to the end, so further calls return at once
        // instead of scanning the same remainder again.
        pos_ = n;
        return false;
    }
    const std::size_t gt = tag_close_offset(text_, lt);
    if (gt == std::string_view::npos) {
        pos_ = n;
        return false;
    }
    const std::string_view between = text_.substr(lt + 1, gt - lt - 1);
    RawTag raw;
    std::string_view name;
    // When the short cut declines, its partial output is overwritten in full by the general path.
    if (!classify_plain_tag(between, raw, name_storage_, name)) {
        raw = classify_tag(between);
        name_storage_.clear();
        if (!raw.nameless) local_name_into(raw.text, name_storage_);
        name = name_storage_;
    }
    tag.start = lt;
    tag.end = gt + 1;
    tag.text = raw.text;
    tag.name = raw.nameless ? std::string_view() : name;
    tag.closing = !raw.nameless && raw.closing;
    tag.self_closing = !raw.nameless && raw.self_closing;
    pos_ = gt + 1;
    return true;
}

// Plain text, without tags and entities, is returned as a trimmed view of the source. Anything
// else is assembled in scratch first, and the view then points there.
std::string_view xml_inner_text_view(std::string_view inner, std::string& scratch) {
    bool plain = true;
    for (const char c : inner) plain = plain && c != '<' && c != '&';
    if (plain) return xml_trim(inner);
    scratch = read_xml_text_content(inner);
    return xml_trim(scratch);
}

// Builds the index in one pass. Each name has its own stack of open tags, kept without extra
// storage by linking the open tags through their match fields.
XmlDocument::XmlDocument(std::string_view text) : text_(text) {
    // Number 0 belongs to the empty name, so real names start at 1 and 0 can mean "not found" in
    // the loop below.
    names_.emplace(std::string(), 0);
    // The last open tag of each name; while a tag is open its match field links to the open tag
    // of its name before it.
    std::vector<uint32_t> last_open(1, kNone);
    // The empty starting entries cannot match, because tags with an empty name have been skipped
    // before this list is compared.
    std::array<std::pair<std::string, uint32_t>, 8> recent{};
    std::size_t next_recent = 0;
    // Offsets are stored in 32 bits, so text beyond that range is left out of the index.
    const std::size_t n = std::min<std::size_t>(text.size(), UINT32_MAX);
    text = text.substr(0, n);
    // The whole bound is reserved: the index is never copied, and pages never written cost
    // nothing.
    const std::size_t max_tags = std::min<std::size_t>(n / kBytesPerIndexedTag + 16, kMaxTags);
    tags_.reserve(max_tags);
    XmlTagScanner scanner(text);
    XmlScannedTag scanned;
    while (scanner.next(scanned)) {
        if (scanned.end > UINT32_MAX) break;
        const std::string_view name = scanned.name;
        if (name.empty()) continue;
        // At the bound the index ends early: the tags so far remain usable, and elements whose
        // closing tag lies further on count as unclosed.
        if (tags_.size() >= max_tags) break;
        // Documents use few names over and over: the recent ones are compared first.
        uint32_t id = 0;
        for (const auto& [recent_name, recent_id] : recent) {
            if (same_short_text(recent_name, name)) {
                id = recent_id;
                break;
            }
        }
        if (id == 0) {
            std::string key(name);
            const auto it = names_.find(key);
            if (it != names_.end()) {
                id = it->second;
            } else if (names_.size() < kMaxNames - 1) {
                // The table size is the next free number, and last_open grows in the same step.
                // The two must stay in line, because the number is used as the position in
                // last_open.
                id = static_cast<uint32_t>(names_.size());
                names_.emplace(key, id);
                last_open.push_back(kNone);
            } else {
                // Past the bound: the last id stands for every further name.
                id = kMaxNames - 1;
                // The shared number is not entered in the name table, so a lookup of one of these
                // names reports it as absent.
                last_open.resize(kMaxNames, kNone);
            }
            // Replaces the oldest of the eight entries in turn. The key is moved from here, so it
            // must not be used afterwards.
            recent[next_recent] = {std::move(key), id};
            next_recent = (next_recent + 1) % recent.size();
        }
        const uint32_t flags = (scanned.closing ? kClosing : 0) | (scanned.self_closing ? kSelfClosing : 0);
        const uint32_t index = static_cast<uint32_t>(tags_.size());
        // The flags take the two bits above a 30-bit name number, which keeps a tag down to three
        // 32-bit fields.
        Tag tag{static_cast<uint32_t>(scanned.start), id | (flags << 30), kNone};
        if (scanned.closing) {
            // Takes the innermost open tag of this name off its stack and links it to the closing
            // tag. For <a><a></a></a>, tags 0 to 3, tag 2 closes tag 1 and brings tag 0 back to
            // the top, then tag 3 closes tag 0. A closing tag without an open one changes nothing.
            const uint32_t open = last_open[id];
            if (open != kNone) {
                last_open[id] = tags_[open].match;
                tags_[open].match = index;
            }
        } else if (!scanned.self_closing) {
            // For the time being the match field holds the previous open tag of this name; the
            // closing tag will replace it.
            tag.match = last_open[id];
            last_open[id] = index;
        }
        tags_.push_back(tag);
    }
    // Tags still open have no match.
    for (uint32_t open : last_open) {
        while (open != kNone) {
            // The link has to be read before it is cleared, as it is the only way to the next open
            // tag. Left in place, it would pass for a match that lies before its own tag.
            const uint32_t before = tags_[open].match;
            tags_[open].match = kNone;
            open = before;
        }
    }
}

std::size_t XmlDocument::index_bytes() const {
    // A node of the name table: the key, the id, the links and the bucket pointer.
    std::size_t names = 0;
    for (const auto& [name, id] : names_) names += sizeof(std::string) + name.capacity() + 4 * sizeof(void*);
    // Capacity is counted and not size, so the figure includes tags that were reserved but never
    // written.
    return tags_.capacity() * sizeof(Tag) + names;
}

// The index stores where a tag starts, and its end is found again by scanning. This keeps the
// index small but costs a scan per call. The scan finds an end, since only complete tags were
// indexed.
std::size_t XmlDocument::tag_end(uint32_t tag) const { return tag_close_offset(text_, tags_[tag].start) + 1; }

// The name must already be lower-case. An unknown name gives kNone, which the search functions
// accept and answer with no result.
uint32_t XmlDocument::name_id(std::string_view lower_name) const {
    const auto it = names_.find(std::string(lower_name));
    return it == names_.end() ? kNone : it->second;
}

std::string_view XmlDocument::tag_text(uint32_t tag) const {
    const std::size_t start = tags_[tag].start;
    // The 2 stands for the two brackets: for "<ab>" at offset 10 the end is 14, so 2 characters
    // from offset 11 are taken.
    return classify_tag(text_.substr(start + 1, tag_end(tag) - start - 2)).text;
}

XmlScope XmlScope::whole(const XmlDocument& doc) {
    return XmlScope{&doc, 0, static_cast<uint32_t>(doc.tag_count())};
}

// A partner at or past the end of the scope counts as missing. Names are matched independently, so
// in <a><b></a></b> the b closes outside a, and within a it has to be treated as unclosed.
uint32_t XmlScope::match_in_scope(uint32_t tag) const {
    const uint32_t m = doc->match_of(tag);
    return m != XmlDocument::kNone && m < last ? m : XmlDocument::kNone;
}

// The range runs from the tag after the opening one up to the closing tag, which is excluded. An
// element without a closing tag gets an empty range.
XmlScope XmlNode::inner(const XmlDocument& doc) const {
    if (close == XmlDocument::kNone) return XmlScope{&doc, open + 1, open + 1};
    return XmlScope{&doc, open + 1, close};
}

// The text between the two tags, with inner markup and entities as they stand in the source.
std::string_view XmlNode::inner_text(const XmlDocument& doc) const {
    if (close == XmlDocument::kNone) return {};
    const std::size_t begin = doc.tag_end(open);
    return doc.text().substr(begin, doc.tag_start(close) - begin);
}

// Finds elements at any depth, but does not search inside one it has found: in <a><a/></a> a
// search for a returns the outer element alone. The limit lets callers that need one hit stop
// early.
std::vector<XmlNode> find_xml_nodes(XmlScope scope, uint32_t name, std::size_t limit) {
    std::vector<XmlNode> out;
    if (name == XmlDocument::kNone || name == 0) return out;
    const XmlDocument& doc = *scope.doc;
    uint32_t i = scope.first;
    while (i < scope.last && out.size() < limit) {
        if (doc.name_of(i) != name || doc.is_closing(i)) {
            ++i;
            continue;
        }
        // An empty element is a result too, marked by the missing closing tag.
        if (doc.is_self_closing(i)) {
            out.push_back({i, XmlDocument::kNone});
            ++i;
            continue;
        }
        const uint32_t m = scope.match_in_scope(i);
        // An element that is not closed within the scope is no result, but the search steps into
        // it, so what follows is still found.
        if (m == XmlDocument::kNone) {
            ++i;
            continue;
        }
        out.push_back({i, m});
        i = m + 1;
    }
    return out;
}

namespace {

// Walks the direct children of a scope; `visit` returns false to stop.
template <typename Visit>
void for_each_child(XmlScope scope, Visit&& visit) {
    // Jumping from each element to the tag after its end is what restricts the walk to direct
    // children. An unclosed tag is passed alone, so the elements after it are visited as children
    // of this scope.
    const XmlDocument& doc = *scope.doc;
    uint32_t i = scope.first;
    while (i < scope.last) {
        if (doc.is_closing(i) || doc.name_of(i) == 0) {
            ++i;
            continue;
        }
        if (doc.is_self_closing(i)) {
            if (!visit(XmlNode{i, XmlDocument::kNone})) return;
            ++i;
            continue;
        }
        const uint32_t m = scope.match_in_scope(i);
        if (m == XmlDocument::kNone) {
            ++i;
            continue;
        }
        if (!visit(XmlNode{i, m})) return;
        i = m + 1;
    }
}

std::optional<double> node_number(const XmlDocument& doc, const XmlNode& node) {
    return finite_number_cell(read_xml_text_content(node.inner_text(doc)));
}

}  // namespace

// The walk goes on after a hit, so the result has all direct children of this name in document
// order.
std::vector<XmlNode> xml_child_nodes(XmlScope scope, uint32_t name) {
    std::vector<XmlNode> out;
    if (name == XmlDocument::kNone || name == 0) return out;
    for_each_child(scope, [&](const XmlNode& node) {
        if (scope.doc->name_of(node.open) == name) out.push_back(node);
        return true;
    });
    return out;
}

std::optional<XmlNode> first_xml_child(XmlScope scope, uint32_t name) {
    std::optional<XmlNode> out;
    if (name == XmlDocument::kNone || name == 0) return out;
    for_each_child(scope, [&](const XmlNode& node) {
        // True asks for the next child. Returning false on the first hit leaves the remaining
        // children unread.
        if (scope.doc->name_of(node.open) != name) return true;
        out = node;
        return false;
    });
    return out;
}

// Returns a copy because the view may point into the local scratch string, which ends with this
// call.
std::string xml_node_text(const XmlDocument& doc, const XmlNode& node) {
    std::string scratch;
    return std::string(xml_node_text_view(doc, node, scratch));
}

std::string_view xml_node_text_view(const XmlDocument& doc, const XmlNode& node, std::string& scratch) {
    return xml_inner_text_view(node.inner_text(doc), scratch);
}

// Gathers the numbers of elements that contain no other element, at any depth, under their
// normalized names. An explicit list of end positions replaces recursion, so nesting in the input
// does not use up the call stack.
void collect_numeric_extension_values(XmlScope scope, const std::set<std::string>& excluded,
                                      std::map<std::string, double>& values) {
    const XmlDocument& doc = *scope.doc;
    // Names repeat often, so each is normalized once and then found by its number.
    std::vector<std::optional<std::string>> keys;  // per name id, computed on first use
    // The ends of the open scopes: the outermost one, then each element being read.
    std::vector<uint32_t> ends{scope.last};
    uint32_t i = scope.first;
    while (!ends.empty()) {
        const uint32_t last = ends.back();
        // The current element is finished. Its end is the position of its closing tag, so the walk
        // resumes one further on, in the element around it; after the outermost scope the list is
        // empty and the loop ends.
        if (i >= last) {
            ends.pop_back();
            if (!ends.empty()) i = last + 1;
            continue;
        }
        const uint32_t name = doc.name_of(i);
        if (doc.is_closing(i) || name == 0 || doc.is_self_closing(i)) {
            ++i;
            continue;
        }
        if (name >= keys.size()) keys.resize(name + 1);
        if (!keys[name]) keys[name] = normalize_field_key(xml_tag_local_name(doc.tag_text(i)));
        const std::string& key = *keys[name];
        const uint32_t m = doc.match_of(i);
        // Such a tag is passed alone and not with its content, so elements after it are still
        // examined as part of the current one.
        if (key.empty() || m == XmlDocument::kNone || m >= last) {
            ++i;
            continue;
        }
        bool leaf = true;
        // Any opening or self-closing tag before the end makes this a container. The loop stops at
        // the first one, so large containers are not read through here.
        for (uint32_t j = i + 1; j < m; ++j) {
            if (!doc.is_closing(j) && doc.name_of(j) != 0) {
                leaf = false;
                break;
            }
        }
        if (leaf) {
            // The first number under a key stays, including one the caller had put into the map
            // before: <b>7</b><b>9</b> keeps 7. Exclusion applies to the value only; a container
            // with an excluded name is still entered.
            if (excluded.count(key) == 0 && values.count(key) == 0) {
                if (const auto number = node_number(doc, XmlNode{i, m})) values.emplace(key, *number);
            }
            i = m + 1;
            continue;
        }
        if (ends.size() >= kMaxXmlScanDepth) {
            i = m + 1;  // too deep: the element is passed over whole
            continue;
        }
        // The container's closing tag becomes the new limit, and the walk goes on with its first
        // inner tag.
        ends.push_back(m);
        ++i;
    }
}

// The order in the document decides, not the order of the names. An element whose text is no
// number is passed over whole and the search goes on, so <s>x</s><s>4</s> gives 4.
std::optional<double> first_numeric_element_value(XmlScope scope, const std::vector<uint32_t>& names) {
    const XmlDocument& doc = *scope.doc;
    uint32_t i = scope.first;
    while (i < scope.last) {
        const uint32_t name = doc.name_of(i);
        bool wanted = name != 0 && !doc.is_closing(i) && !doc.is_self_closing(i);
        if (wanted) {
            wanted = false;
            // Numbers of names the document lacks are kNone and equal no tag's number, so callers
            // need not filter them out.
            for (const uint32_t n : names) wanted = wanted || n == name;
        }
        const uint32_t m = wanted ? scope.match_in_scope(i) : XmlDocument::kNone;
        if (m == XmlDocument::kNone) {
            ++i;
            continue;
        }
        if (const auto number = node_number(doc, XmlNode{i, m})) return number;
        i = m + 1;
    }
    return std::nullopt;
}

// ---- text-level forms ----

std::vector<XmlElement> find_xml_elements(std::string_view text, std::string_view name) {
    // Each call indexes the whole text again. For several questions about one text, one
    // XmlDocument with the node functions avoids the repeated work.
    const XmlDocument doc(text);
    return to_elements(doc, find_xml_nodes(XmlScope::whole(doc), doc.name_id(lower_ascii(name))));
}

std::vector<XmlElement> xml_child_elements(std::string_view text, std::string_view name) {
    const XmlDocument doc(text);
    return to_elements(doc, xml_child_nodes(XmlScope::whole(doc), doc.name_id(lower_ascii(name))));
}

std::string xml_child_text(std::string_view text, std::string_view name) {
    const XmlDocument doc(text);
    const auto child = first_xml_child(XmlScope::whole(doc), doc.name_id(lower_ascii(name)));
    // A missing child and an empty one give the same empty string.
    return child ? xml_node_text(doc, *child) : std::string();
}

void collect_numeric_extension_values(std::string_view text, const std::set<std::string>& excluded,
                                      std::map<std::string, double>& values) {
    const XmlDocument doc(text);
    collect_numeric_extension_values(XmlScope::whole(doc), excluded, values);
}

std::optional<double> first_numeric_element_value(std::string_view text, const std::vector<std::string_view>& names) {
    const XmlDocument doc(text);
    std::vector<uint32_t> ids;
    for (const std::string_view name : names) ids.push_back(doc.name_id(lower_ascii(name)));
    return first_numeric_element_value(XmlScope::whole(doc), ids);
}

std::string file_stem_or_default(std::string_view file_name, std::string_view fallback) {
    // Both slash styles are accepted whatever the host system. "logs\Swift.v2.gpx" gives
    // "Swift.v2", as only the last extension is cut, and ".gpx" leaves nothing and gives the
    // fallback.
    const std::size_t slash = file_name.find_last_of("/\\");
    std::string_view stem = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
    stem = xml_trim(stem);
    const std::size_t dot = stem.rfind('.');
    if (dot != std::string_view::npos) stem = stem.substr(0, dot);
    stem = xml_trim(stem);
    return std::string(stem.empty() ? fallback : stem);
}

// Splits names of the form "<team>-<number>": "Swift-07.gpx" gives the team "Swift" and boat
// number 7. The team can be set without a number, but not the number without a team.
FileNameIdentity file_name_identity(std::string_view file_name) {
    const std::string stem = file_stem_or_default(file_name, "Boat");
    // Bytes from 0x80 up count as letters, so names in other scripts qualify without being
    // decoded. A purely numeric name such as "2024" gives no team.
    const auto has_letter = [](std::string_view t) {
        return std::any_of(t.begin(), t.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u >= 0x80 || text::is_ascii_upper(c) || text::is_ascii_lower(c);
        });
    };
    FileNameIdentity out;
    const std::size_t dash = stem.find('-');
    std::string_view team = dash == std::string::npos ? std::string_view(stem)
                                                      : text::trim_unicode_whitespace(std::string_view(stem).substr(0, dash));
    // With nothing before the dash the whole stem stands in for the team; the comparison with the
    // stem below then ends the search for a number.
    if (team.empty()) team = stem;
    if (has_letter(team)) out.team_name = std::string(team);
    // More than one dash makes the number ambiguous, so "a-b-1" gives the team "a" and no number.
    if (dash == std::string::npos || stem.find('-', dash + 1) != std::string::npos || out.team_name.empty() ||
        out.team_name == stem) {
        return out;
    }
    std::string_view number = text::trim_unicode_whitespace(std::string_view(stem).substr(dash + 1));
    if (!number.empty() && number.front() == '+') number.remove_prefix(1);
    // Longer digit groups, such as a year, are not taken for boat numbers. The limit of three also
    // keeps the sum below far from overflow.
    if (number.empty() || number.size() > 3 ||
        !std::all_of(number.begin(), number.end(), text::is_ascii_digit)) {
        return out;
    }
    int64_t value = 0;
    for (const char c : number) value = value * 10 + (c - '0');
    // Zero is not a boat number: "Swift-000" keeps the team and leaves the number unset.
    if (value > 0) out.boat_number = value;
    return out;
}

void push_float32_value_column(std::string key, std::span<const std::optional<double>> values,
                               std::vector<std::string>& value_keys,
                               std::vector<sw2::Sw2ValueColumnBytes>& value_columns) {
    bool any = false;
    for (const auto& v : values) {
        // The test is made on the narrowed value, since a double can be finite and still not fit a
        // float. If no value passes, neither list is touched.
        if (v && std::isfinite(static_cast<float>(*v))) {
            any = true;
            break;
        }
    }
    if (!any) return;
    sw2::Sw2ValueColumnBytes column;
    column.key = key;
    column.type = std::string(sw2::kSw2ScalarFloat32);
    // Little-endian hosts only (see base/le_bytes.hpp): the floats are stored as they are.
    column.bytes.resize(values.size() * sizeof(float));
    uint8_t* out = column.bytes.data();
    for (const auto& v : values) {
        // A missing value becomes NaN and still takes up its four bytes, so entry r of the column
        // belongs to row r.
        const float f = v ? static_cast<float>(*v) : std::numeric_limits<float>::quiet_NaN();
        std::memcpy(out, &f, sizeof f);
        out += sizeof f;
    }
    column.length = static_cast<uint32_t>(values.size());
    // The key and the column are appended together, which keeps both lists in the same order. The
    // column already has its own copy of the key, so this one may be moved.
    value_keys.push_back(std::move(key));
    value_columns.push_back(std::move(column));
}

void push_float32_value_column(std::string key, const std::vector<std::optional<double>>& values,
                               std::vector<std::string>& value_keys,
                               std::vector<sw2::Sw2ValueColumnBytes>& value_columns) {
    push_float32_value_column(std::move(key), std::span<const std::optional<double>>(values), value_keys,
                              value_columns);
}

}  // namespace tillerwise::core::imports
