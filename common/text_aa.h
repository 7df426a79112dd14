// The board protocol's letter-case rule, shared by the command layer and the
// links (keywords, link modes, data types).
#pragma once

#include <cstddef>

// Two characters match when equal or when their codes differ by exactly 32.
// Compares n characters; a NUL on either side ends the comparison and
// matches only a NUL, so the text is never read past its end. Returns 1 on
// a match, 0 otherwise; n = 0 matches.
int CompareString_Aa(const char* a, const char* b, size_t n);
