#include "sys_helpers.h"

#include <ctime>
#include <sys/types.h>

// Every program reads the clock and the board's dates past 19 January 2038
// and writes recordings past 2 GiB: on the 32-bit module that needs glibc's
// 64-bit time_t and off_t (-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64).
static_assert(sizeof(time_t) == 8, "time_t must be 64 bits: build with -D_TIME_BITS=64");
static_assert(sizeof(off_t) == 8, "off_t must be 64 bits: build with -D_FILE_OFFSET_BITS=64");

namespace sys {

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else if (c != '\0')
            out += c;
    }
    out += "'";
    return out;
}

}  // namespace sys
