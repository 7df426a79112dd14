#include "sys_helpers.h"

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <sys/types.h>
#include <sys/wait.h>
#include <ctime>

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

static int exit_status(int raw) {
    if (raw == -1) return -1;
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    return -1;
}

int run_command(const std::string& cmd) { return exit_status(std::system(cmd.c_str())); }

std::string read_command(const std::string& cmd, size_t max_bytes, int* status) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        if (out.size() < max_bytes) out.append(buf, std::min(n, max_bytes - out.size()));
    }
    int raw = pclose(f);
    if (status) *status = exit_status(raw);
    return out;
}

}  // namespace sys
