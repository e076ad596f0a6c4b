/*
 * Checks that text is well-formed UTF-8 free of control bytes, and rewrites text that is not. One
 * decoder measures the sequence at a given offset, and the validator, the replacer and the escaper
 * walk the text with it, so they agree on what is valid. On a valid sequence they step over its
 * whole length. On a bad byte the validator stops, while the two that rewrite step one byte and
 * try again.
 */
#include "base/path_text.h"

#include <cstdint>

#include <fmt/format.h>

namespace tavrosen {
namespace {

bool is_control_byte(unsigned char c) { return c < 32 || c == 127; }

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence that starts at i; 0 when none
// does. Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
std::size_t sequence_length(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t min = 0;
    if (c < 0x80) {
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        length = 2;
        min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        length = 3;
        min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        length = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    // The caller passes an i below text.size(), so the subtraction cannot wrap. A sequence cut off
    // by the end of the text counts as invalid.
    if (text.size() - i < length) return 0;
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
    // For E2 82 AC the code grows from 0x2 to 0x82 to 0x20AC.
    std::uint32_t code = c & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if (!is_continuation(next)) return 0;
        code = (code << 6) | (next & 0x3F);
    }
    // min catches overlong forms: C0 80 decodes to 0, below 0x80. F4 90 80 80 decodes to 0x110000
    // and fails the upper bound.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

}  // namespace

std::optional<std::string> path_text_refusal(std::string_view member, std::string_view text) {
    // NUL is a control byte too; testing it first over the whole text gives it its own wording
    // even when another control byte comes earlier.
    if (text.find('\0') != std::string_view::npos) return fmt::format("{} contains NUL", member);
    for (char c : text) {
        if (is_control_byte(static_cast<unsigned char>(c))) {
            return fmt::format("{} contains a control character", member);
        }
    }
    if (!is_valid_utf8(text)) return fmt::format("{} is not valid UTF-8", member);
    return std::nullopt;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = sequence_length(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string replace_invalid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = sequence_length(text, i);
        if (length == 0) {
            // One "_" for each bad byte keeps the length unchanged: E2 82 followed by "a" becomes
            // "__a".
            out.push_back('_');
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

std::string escaped_name(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = sequence_length(text, i);
        const auto c = static_cast<unsigned char>(text[i]);
        // The backslash is doubled so that a name holding the four characters \x0a reads
        // differently from one holding a newline byte.
        if (length == 0 || (length == 1 && is_control_byte(c)) || c == '\\') {
            out += c == '\\' ? std::string("\\\\") : fmt::format("\\x{:02x}", c);
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

}  // namespace tavrosen
