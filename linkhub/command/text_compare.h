// Character helpers shared by every keyword test of the command layer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "text_aa.h"

// CompareString_Aa (the board's letter-case rule) lives in common/text_aa.h.

// Two hexadecimal digit characters to one byte; a character that is not a
// decimal digit counts as a letter (its upper-case code minus 55). No
// validation: the caller decides which characters are present. Inline: it
// decodes every byte of a recording line.
inline uint8_t hex_nibble(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= '0' && u <= '9') return static_cast<uint8_t>(u - '0');
    if (u >= 'a' && u <= 'z') u = static_cast<unsigned char>(u - 32);
    return static_cast<uint8_t>(u - 55);
}
inline uint8_t char2HEX(char high, char low) { return static_cast<uint8_t>((hex_nibble(high) << 4) + hex_nibble(low)); }

// 1 when text starts with keyword, compared as CompareString_Aa over the
// keyword's own length.
int StartsWith_Aa(const char* text, const char* keyword);

// True when needle occurs in text (exact, both NUL-terminated).
bool Contains(const char* text, const char* needle);
