#include "text_aa.h"

int CompareString_Aa(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        unsigned char ca = static_cast<unsigned char>(a[i]);
        unsigned char cb = static_cast<unsigned char>(b[i]);
        if (ca == 0 || cb == 0) return ca == cb;  // a NUL ends the text: never read past it
        if (ca != cb && ca + 32 != cb && cb + 32 != ca) return 0;
    }
    return 1;
}
