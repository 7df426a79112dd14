#include "shell.h"

#include <cstdarg>
#include <cstdio>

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

void sleep_seconds(unsigned seconds) { sys::sleep_ms(seconds * 1000u); }

}  // namespace app
