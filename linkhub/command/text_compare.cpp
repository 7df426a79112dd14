#include "text_compare.h"

#include <cstring>

static uint8_t nibble(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= '0' && u <= '9') return static_cast<uint8_t>(u - '0');
    if (u >= 'a' && u <= 'z') u = static_cast<unsigned char>(u - 32);
    return static_cast<uint8_t>(u - 55);
}

uint8_t char2HEX(char high, char low) { return static_cast<uint8_t>((nibble(high) << 4) + nibble(low)); }

int StartsWith_Aa(const char* text, const char* keyword) {
    return CompareString_Aa(text, keyword, std::strlen(keyword));
}

bool Contains(const char* text, const char* needle) { return std::strstr(text, needle) != nullptr; }
