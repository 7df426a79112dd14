// Character helpers shared by every keyword test of the command layer.
#pragma once

#include <cstddef>
#include <cstdint>

// Case-insensitive comparison of the board's protocol: two characters match
// when equal or when their codes differ by exactly 32. Compares n
// characters; a NUL on either side ends the comparison and matches only a
// NUL, so the text is never read past its end. Returns 1 on a match, 0
// otherwise; n = 0 matches.
int CompareString_Aa(const char* a, const char* b, size_t n);

// Two hexadecimal digit characters to one byte; a character that is not a
// decimal digit counts as a letter (its upper-case code minus 55). No
// validation: the caller decides which characters are present.
uint8_t char2HEX(char high, char low);

// 1 when text starts with keyword, compared as CompareString_Aa over the
// keyword's own length.
int StartsWith_Aa(const char* text, const char* keyword);

// True when needle occurs in text (exact, both NUL-terminated).
bool Contains(const char* text, const char* needle);
