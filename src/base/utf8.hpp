#pragma once

#include <cstddef>
#include <string_view>

namespace base {

// One UTF-8 sequence at the start of a non-empty text. A byte that starts no well-formed
// sequence (overlong, surrogate, beyond U+10FFFF, cut short) is one invalid rune of size 1.
struct Rune {
    char32_t value;
    std::size_t size;
    bool valid;
};

inline Rune decodeRune(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) return {lead, 1, true};
    constexpr Rune invalid{0xFFFD, 1, false};
    std::size_t continuation = 0;
    char32_t value = 0;
    char32_t smallest = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuation = 1;
        value = lead & 0x1F;
        smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        continuation = 2;
        value = lead & 0x0F;
        smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuation = 3;
        value = lead & 0x07;
        smallest = 0x10000;
    } else {
        return invalid;
    }
    if (text.size() <= continuation) return invalid;
    for (std::size_t i = 1; i <= continuation; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) != 0x80) return invalid;
        value = (value << 6) | (byte & 0x3F);
    }
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return invalid;
    return {value, continuation + 1, true};
}

}  // namespace base
