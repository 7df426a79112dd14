#include "shell.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "sys_helpers.h"

namespace app {

int exec_cmd(const char* format, ...) {
    char cmd[256];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(cmd, sizeof cmd, format, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= sizeof cmd) {
        printf("command too long, not run: %.60s...\n", cmd);
        return -1;
    }
    return sys::run_command(cmd);
}

void sleep_seconds(unsigned seconds) {
    timespec ts{static_cast<time_t>(seconds), 0};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace app
