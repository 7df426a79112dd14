#include "text_compare.h"

#include <cstring>

int StartsWith_Aa(const char* text, const char* keyword) {
    return CompareString_Aa(text, keyword, std::strlen(keyword));
}

bool Contains(const char* text, const char* needle) { return std::strstr(text, needle) != nullptr; }
