// Bounded access to the fields of a board line (NUL-terminated text).
#pragma once

#include <cstddef>
#include <cstring>

// The character at pos, or NUL when the text ends before pos.
inline char CharAt(const char* s, size_t pos) {
    for (size_t i = 0; i < pos; ++i)
        if (s[i] == '\0') return '\0';
    return s[pos];
}

// The text from pos on, or the empty text at the NUL when s is shorter.
inline const char* TextAt(const char* s, size_t pos) {
    for (size_t i = 0; i < pos; ++i)
        if (s[i] == '\0') return s + i;
    return s + pos;
}

// True when p points at the '*' of a trailing checksum: '*', two
// characters, then CR or LF.
inline bool IsChecksumStar(const char* p) { return p[0] == '*' && p[1] && p[2] && (p[3] == '\r' || p[3] == '\n'); }

// Copies src into a field of `size` bytes: at most size-1 characters and
// zeros after them, so nothing of an older, longer value stays in the
// record (or its file).
inline void CopyField(char* dst, size_t size, const char* src) {
    size_t n = strnlen(src, size - 1);
    std::memmove(dst, src, n);
    std::memset(dst + n, 0, size - n);
}
