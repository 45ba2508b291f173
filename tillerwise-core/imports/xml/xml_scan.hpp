#pragma once
// The small tolerant tag scanner that the GPX and KML readers share, and the track value column
// helpers of those readers. No validation: what cannot be read is skipped or ends a scan.
//
// Names compare by their ASCII-lower-cased local part (prefix and case ignored). The text-level
// routines (`find_xml_elements`, `xml_child_elements`, ...) index their text once; the KML reader
// indexes a document once (`XmlDocument`) and then walks scopes of it (`XmlScope`), so every
// search costs the tags of its scope and no tag is scanned twice, however unbalanced the input.
// The GPX reader steps through the tags once (`XmlTagScanner`) and keeps no index.

#include "base/large_buffer.hpp"
#include "imports/road/native_import.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tillerwise::core::imports {

// One scanning step.
struct XmlTag {
    std::string name;       // lower-case local name; empty for comments, CDATA, declarations
    std::string_view text;  // between the brackets, trimmed; for named tags without the slashes
    std::size_t start = 0;  // offset of "<"
    std::size_t end = 0;    // offset just after ">"
    bool closing = false;
    bool self_closing = false;
};

// An element found by name: its opening tag's text and the text up to its closing tag.
struct XmlElement {
    std::string_view tag_text;
    std::string_view inner;
};

// The first tag at or after `from`; nothing when there is none or an unterminated tag ends the text.
std::optional<XmlTag> next_xml_tag(std::string_view text, std::size_t from);

// The lower-case local name of a tag text: its first token without slashes, after the last ":".
std::string xml_tag_local_name(std::string_view tag_text);

// The decoded value of a quoted attribute (case-insensitive local name); nothing when absent or
// unquoted.
std::optional<std::string> xml_attribute_value(std::string_view tag_text, std::string_view name);
// The same as a view: into the tag text when the value holds no entity, else into `scratch`.
std::optional<std::string_view> xml_attribute_view(std::string_view tag_text, std::string_view name,
                                                   std::string& scratch);

// "&quot;" "&apos;" "&lt;" "&gt;" and last "&amp;"; nothing else.
std::string decode_xml_entities(std::string_view text);

// The character data of an element's inner text: tags dropped, entities decoded, CDATA verbatim.
std::string read_xml_text_content(std::string_view inner);

struct XmlTagSpan {
    std::size_t start = 0;
    std::size_t end = 0;
};

// The closing tag that matches an opening tag scanned from `text` (depth counted over tags of
// the same name).
std::optional<XmlTagSpan> find_matching_close_tag(std::string_view text, const XmlTag& open);

std::vector<XmlElement> find_xml_elements(std::string_view text, std::string_view name);
std::vector<XmlElement> xml_child_elements(std::string_view text, std::string_view name);
std::string xml_child_text(std::string_view text, std::string_view name);

// Adds every numeric leaf under `text` to `values` (key = normalised name, first occurrence
// wins, excluded keys skipped). Elements nested deeper than kMaxXmlScanDepth are passed over.
void collect_numeric_extension_values(std::string_view text, const std::set<std::string>& excluded,
                                      std::map<std::string, double>& values);
std::optional<double> first_numeric_element_value(std::string_view text, const std::vector<std::string_view>& names);

// A number text: trimmed, surrounding double quotes removed, trimmed again; finite decimals only.
std::optional<double> xml_number_text(std::string_view text);

// The file name's last path component without its extension, trimmed; `fallback` when empty.
std::string file_stem_or_default(std::string_view file_name, std::string_view fallback);

// What a file named "team-number" says of its boat: the team is the trimmed text before the first
// "-" (the whole stem without one, or with nothing before it) when it holds a letter; the boat
// number is one to three digits (an optional "+") after that same "-", when positive. A date
// ("2025-06-23") names no team, and a name with more parts ("garmin-edge-800") no number.
struct FileNameIdentity {
    std::string team_name;
    std::optional<int64_t> boat_number;
};
FileNameIdentity file_name_identity(std::string_view file_name);

// Appends a float32 column (missing values as NaN) and its key when at least one value is finite.
void push_float32_value_column(std::string key, std::span<const std::optional<double>> values,
                               std::vector<std::string>& value_keys,
                               std::vector<sw2::Sw2ValueColumnBytes>& value_columns);
void push_float32_value_column(std::string key, const std::vector<std::optional<double>>& values,
                               std::vector<std::string>& value_keys,
                               std::vector<sw2::Sw2ValueColumnBytes>& value_columns);

inline constexpr std::size_t kMaxXmlScanDepth = 256;

// The trimmed character data of an element's inner text, as `xml_node_text_view`: a view of
// `inner` when it holds plain text, else of `scratch`.
std::string_view xml_inner_text_view(std::string_view inner, std::string& scratch);

// One tag of a forward scan, classified as the indexed document classifies it.
struct XmlScannedTag {
    std::size_t start = 0;  // offset of "<"
    std::size_t end = 0;    // offset just after ">"
    std::string_view text;  // as XmlTag::text
    std::string_view name;  // lower-case local name; empty for nameless tags
    bool closing = false;
    bool self_closing = false;
};

// The tags of a text in order, each scanned once; the scan ends at an unterminated tag.
class XmlTagScanner {
public:
    explicit XmlTagScanner(std::string_view text) : text_(text) {}
    // The next tag; false at the end. `tag.name` may point into the scanner: it holds until the
    // next call.
    bool next(XmlScannedTag& tag);
    std::size_t position() const { return pos_; }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    std::string name_storage_;
};

// The tags of one text, scanned once, each opening tag paired with its closing tag.
// Source text as UTF-8: a view of the bytes when they are valid UTF-8, else the lossy copy
// held in `storage`.
std::string_view utf8_source_view(const std::vector<uint8_t>& bytes, std::string& storage);

class XmlDocument {
public:
    explicit XmlDocument(std::string_view text);

    static constexpr uint32_t kNone = UINT32_MAX;
    // At most this many tags are indexed; the scan ends there.
    static constexpr uint32_t kMaxTags = (uint32_t{1} << 30) - 2;
    // The index also stops after one tag per this many bytes of text (real documents take
    // twice that and more): hostile input of tiny tags costs at most 1.5 times its size.
    static constexpr std::size_t kBytesPerIndexedTag = 8;
    // Distinct names get ids up to this bound; the names past it share one id.
    static constexpr uint32_t kMaxNames = uint32_t{1} << 16;

    std::string_view text() const { return text_; }
    // Only named tags are indexed: comments, declarations and tags without a name are not.
    std::size_t tag_count() const { return tags_.size(); }
    // The id of a lower-case name, kNone when no tag carries it. Id 0 is the empty name.
    uint32_t name_id(std::string_view lower_name) const;
    uint32_t name_of(uint32_t tag) const { return tags_[tag].name_flags & kNameMask; }
    bool is_closing(uint32_t tag) const { return ((tags_[tag].name_flags >> 30) & kClosing) != 0; }
    bool is_self_closing(uint32_t tag) const { return ((tags_[tag].name_flags >> 30) & kSelfClosing) != 0; }
    // The index of the tag's closing tag, kNone when it has none (or is not an opening tag).
    uint32_t match_of(uint32_t tag) const { return tags_[tag].match; }
    std::size_t tag_start(uint32_t tag) const { return tags_[tag].start; }
    std::size_t tag_end(uint32_t tag) const;
    // The tag's text as `XmlTag::text`.
    std::string_view tag_text(uint32_t tag) const;
    // The memory the index holds: its tag list (reserved once) and an estimate of its name table.
    std::size_t index_bytes() const;

private:
    static constexpr uint8_t kClosing = 1;
    static constexpr uint8_t kSelfClosing = 2;
    // Offsets are 32-bit: a text is indexed up to its first 4 GiB, where the scan ends. The end
    // of a tag is found again from its start.
    struct Tag {
        uint32_t start;
        uint32_t name_flags;  // name id in the low 30 bits, the flags above
        uint32_t match;
    };
    static constexpr uint32_t kNameMask = (uint32_t{1} << 30) - 1;
    std::string_view text_;
    std::vector<Tag, LargeBufferAllocator<Tag>> tags_;
    std::unordered_map<std::string, uint32_t> names_;
};

// The tags [first, last) of a document: the whole document or an element's inner text. An
// opening tag counts as closed inside the scope only when its closing tag lies in it.
struct XmlScope {
    const XmlDocument* doc = nullptr;
    uint32_t first = 0;
    uint32_t last = 0;

    static XmlScope whole(const XmlDocument& doc);
    // The closing tag of an opening tag inside this scope, XmlDocument::kNone when none.
    uint32_t match_in_scope(uint32_t tag) const;
};

// An element of a scope: its opening tag and, unless self-closing, its closing tag.
struct XmlNode {
    uint32_t open = 0;
    uint32_t close = XmlDocument::kNone;  // kNone for a self-closing element

    XmlScope inner(const XmlDocument& doc) const;
    std::string_view inner_text(const XmlDocument& doc) const;
};

std::vector<XmlNode> find_xml_nodes(XmlScope scope, uint32_t name, std::size_t limit = SIZE_MAX);
std::vector<XmlNode> xml_child_nodes(XmlScope scope, uint32_t name);
std::optional<XmlNode> first_xml_child(XmlScope scope, uint32_t name);
// The trimmed character data of an element (empty for a self-closing one).
std::string xml_node_text(const XmlDocument& doc, const XmlNode& node);
// The same as a view: into the document when the element holds plain text, else into `scratch`.
std::string_view xml_node_text_view(const XmlDocument& doc, const XmlNode& node, std::string& scratch);
void collect_numeric_extension_values(XmlScope scope, const std::set<std::string>& excluded,
                                      std::map<std::string, double>& values);
std::optional<double> first_numeric_element_value(XmlScope scope, const std::vector<uint32_t>& names);

}  // namespace tillerwise::core::imports
