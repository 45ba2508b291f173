/*
 * Turns a background plus a boat number or colour into a fill and, where the contrast is too low,
 * an outline. The rules are parsed once from the embedded document into a shared Policy, and a
 * fault in that document aborts the process, while a fault in a request comes back as an error.
 * Each colour passes through read_colour, which yields canonical text and channels; luminance
 * reduces the channels to one number and contrast compares two such numbers. style runs the
 * sequence: background, chosen fill, neutral swap, outline colour, then trigger.
 */
#include "boat_color/boat_color.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace tillerwise::core::boat_color {

namespace {

#include "boat_color/policy_document.inc"

[[noreturn]] void stop() {
    std::fputs("boat color policy\n", stderr);
    std::abort();
}

// The text fields are stored as the document gives them. The palette is known to be non-empty, but
// its entries are not yet checked to be colours.
struct Policy {
    std::vector<std::string> palette;
    uint64_t neutral_slot = 0;
    std::string neutral_dark;
    std::string neutral_light;
    double text_trigger = 0.0;
    double line_trigger = 0.0;
    double outline_width = 0.0;
    double outline_opacity = 0.0;
};

// Returns a reference into the parsed tree, so it is valid only while that tree lives; policy()
// copies what it keeps. A non-object or a missing key aborts.
const json::Value& member(const json::Value& object, std::string_view key) {
    const json::Value* found = object.is_object() ? object.find(key) : nullptr;
    if (found == nullptr) stop();
    return *found;
}

std::string text_member(const json::Value& object, std::string_view key) {
    const json::Value& v = member(object, key);
    if (!v.is_string()) stop();
    return v.as_string();
}

double number_member(const json::Value& object, std::string_view key) {
    const json::Value& v = member(object, key);
    if (!v.is_number()) stop();
    return v.to_double();
}

// The function-local static makes the first caller parse and later callers share the result, with
// concurrent first calls serialised by the language.
const Policy& policy() {
    static const Policy parsed = [] {
        auto value = json::parse(std::string_view(kBoatColorPolicyDocument, kBoatColorPolicyDocumentSize));
        if (!value) stop();
        Policy p;
        const json::Value& palette = member(*value, "palette");
        // An empty palette must stop here, because style takes a remainder by its size.
        if (!palette.is_array() || palette.as_array().empty()) stop();
        for (const json::Value& entry : palette.as_array()) {
            if (!entry.is_string()) stop();
            p.palette.push_back(entry.as_string());
        }
        const json::Value& slot = member(*value, "neutralSlot");
        if (slot.kind() != json::Value::Kind::unsigned_integer) stop();
        p.neutral_slot = slot.as_unsigned();
        p.neutral_dark = text_member(*value, "neutralDark");
        p.neutral_light = text_member(*value, "neutralLight");
        p.text_trigger = number_member(*value, "textTriggerRatio");
        p.line_trigger = number_member(*value, "lineTriggerRatio");
        p.outline_width = number_member(*value, "outlineWidth");
        p.outline_opacity = number_member(*value, "outlineOpacity");
        return p;
    }();
    return parsed;
}

// Returns 0 to 15, or -1 for any other character, which read_colour turns into an error.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

struct Colour {
    std::string text;  // #RRGGBB in capitals
    std::array<double, 3> channels{};
};

// Accepts #RGB or #RRGGBB in either case and normalises both to capitals, so that equal colours
// compare equal as text. For example "#1aF" is widened to "11aaFF" and becomes "#11AAFF", with a
// first channel of 17 / 255.
Result<Colour> read_colour(std::string_view text) {
    // Length is counted in bytes, so a multi-byte character could make up a valid length. Such
    // text gets the format error instead of the digit error.
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (text.empty() || text[0] != '#' || !ascii || (text.size() != 4 && text.size() != 7)) {
        return err("color requires #RRGGBB");
    }
    std::string digits;
    if (text.size() == 4) {
        for (char c : text.substr(1)) digits.append(2, c);
    } else {
        digits = std::string(text.substr(1));
    }
    Colour colour;
    colour.text = "#";
    for (int i = 0; i < 3; ++i) {
        const int hi = hex_digit(digits[2 * i]);
        const int lo = hex_digit(digits[2 * i + 1]);
        if (hi < 0 || lo < 0) return err("invalid color");
        colour.channels[i] = static_cast<double>(hi * 16 + lo) / 255.0;
        static constexpr char kUpper[] = "0123456789ABCDEF";
        colour.text.push_back(kUpper[hi]);
        colour.text.push_back(kUpper[lo]);
    }
    return colour;
}

// Relative luminance of an sRGB colour: each channel is made linear before weighting. The weights
// sum to 1, so black gives 0 and white gives 1.
double luminance(const Colour& colour) {
    double linear[3];
    for (int i = 0; i < 3; ++i) {
        const double c = colour.channels[i];
        linear[i] = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    }
    return 0.2126 * linear[0] + 0.7152 * linear[1] + 0.0722 * linear[2];
}

// The order of the arguments does not matter. The result runs from 1 for equal luminances to 21
// for black on white, 1.05 / 0.05.
double contrast(double a, double b) { return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05); }

// The neutral colour with the higher contrast against the background; light on a tie.
const std::string& neutral_choice(const Policy& p, double background) {
    const auto dark = read_colour(p.neutral_dark);
    const auto light = read_colour(p.neutral_light);
    // A neutral that is not a colour is detected here, on use, and not while the policy is parsed.
    if (!dark || !light) stop();
    return contrast(luminance(*dark), background) > contrast(luminance(*light), background) ? p.neutral_dark
                                                                                              : p.neutral_light;
}

// 9007199254740991, the largest integer up to which a double represents every integer exactly.
constexpr uint64_t kMaxSafeInteger = (uint64_t{1} << 53) - 1;

}  // namespace

std::string_view boat_color_policy_document() {
    return std::string_view(kBoatColorPolicyDocument, kBoatColorPolicyDocumentSize);
}

Result<json::Value> style(const json::Value& request) {
    const Policy& p = policy();
    const json::Value* background_text = request.find("background");
    if (background_text == nullptr || !background_text->is_string()) return err("boat style requires a background");
    Result<Colour> background = read_colour(background_text->as_string());
    if (!background) return err(background.error());
    const double lbg = luminance(*background);

    std::string chosen;
    // A boatNumber takes precedence over color. If it is present but invalid, the request fails
    // and does not fall back to color.
    if (const json::Value* number = request.find("boatNumber")) {
        if (number->kind() != json::Value::Kind::unsigned_integer || number->as_unsigned() < 1 ||
            number->as_unsigned() > kMaxSafeInteger) {
            return err("boat number must be a positive safe integer");
        }
        // Numbers repeat in a cycle of 20 slots counted from 1: boat 20 has slot 20 and boat 21
        // has slot 1 again.
        const uint64_t slot = (number->as_unsigned() - 1) % 20 + 1;
        if (slot == p.neutral_slot) {
            chosen = neutral_choice(p, lbg);
        } else {
            // A palette shorter than 20 wraps around: with 8 entries, slot 9 takes entry 0.
            chosen = p.palette[(slot - 1) % p.palette.size()];
        }
    } else {
        const json::Value* colour = request.find("color");
        if (colour == nullptr || !colour->is_string()) return err("boat style requires a positive boat number or color");
        chosen = colour->as_string();
    }
    Result<Colour> fill = read_colour(chosen);
    if (!fill) return err(fill.error());
    std::string fill_text = fill->text;
    // An explicit colour or palette entry equal to either neutral is also replaced by the neutral
    // that suits the background. fill_text is in canonical capitals, so a neutral matches only if
    // the policy stores it in that form.
    if (fill_text == p.neutral_dark || fill_text == p.neutral_light) {
        fill_text = neutral_choice(p, lbg);
        fill = read_colour(fill_text);
        if (!fill) stop();
    }
    const double lf = luminance(*fill);
    // The outline touches both fill and background, so each candidate is rated by its weaker
    // contrast. With fill 0.2 and background 0.5, black scores min(5, 11) = 5 and white min(4.2,
    // 1.91) = 1.91, so black wins; a tie also gives black.
    const double black = std::min(contrast(0.0, lf), contrast(0.0, lbg));
    const double white = std::min(contrast(1.0, lf), contrast(1.0, lbg));
    const char* outline_colour = white > black ? "#FFFFFF" : "#000000";

    // The text trigger applies when kind is absent or not a string; an unknown string is an error.
    double trigger = p.text_trigger;
    if (const json::Value* kind = request.find("kind"); kind != nullptr && kind->is_string()) {
        const std::string& k = kind->as_string();
        if (k == "line" || k == "shape") {
            trigger = p.line_trigger;
        } else if (k != "text") {
            return err("invalid boat style kind");
        }
    }

    // A contrast exactly at the trigger gets no outline. The reply has the same four keys either
    // way, with zero opacity and width when there is no outline.
    const bool outlined = contrast(lf, lbg) < trigger;
    json::Value out = json::Value::object();
    out.set("fill", json::Value::string(fill_text));
    out.set("outline", outlined ? json::Value::string(outline_colour) : json::Value());
    out.set("outlineOpacity", json::Value::floating(outlined ? p.outline_opacity : 0.0));
    out.set("outlineWidth", json::Value::floating(outlined ? p.outline_width : 0.0));
    return out;
}

}  // namespace tillerwise::core::boat_color
