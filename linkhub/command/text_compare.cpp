#include "text_compare.h"

#include <cstring>

int CompareString_Aa(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        unsigned char ca = static_cast<unsigned char>(a[i]);
        unsigned char cb = static_cast<unsigned char>(b[i]);
        if (ca == 0 || cb == 0) return ca == cb;  // a NUL ends the text: never read past it
        if (ca != cb && ca + 32 != cb && cb + 32 != ca) return 0;
    }
    return 1;
}

static uint8_t nibble(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= '0' && u <= '9') return static_cast<uint8_t>(u - '0');
    if (u >= 'a' && u <= 'z') u = static_cast<unsigned char>(u - 32);
    return static_cast<uint8_t>(u - 55);
}

uint8_t char2HEX(char high, char low) {
    return static_cast<uint8_t>((nibble(high) << 4) + nibble(low));
}

int StartsWith_Aa(const char* text, const char* keyword) {
    return CompareString_Aa(text, keyword, std::strlen(keyword));
}

bool Contains(const char* text, const char* needle) { return std::strstr(text, needle) != nullptr; }
